import { Suspense, lazy } from 'react';
import { QuenmarleChat } from '../features/chat/Chat.jsx';
import { RepairBanner, ServiceUnavailableBanner, StartingBanner, VersionMismatchBanner } from './Banners.jsx';
import { SCREENS } from './screens.jsx';
import { Sidebar } from './Sidebar.jsx';
import { TitleBar } from './TitleBar.jsx';

// Loaded when first opened, as the screens other than Chat are.
const PendingApprovals = lazy(() =>
  import('../features/approvals/PendingApprovals.jsx').then((module) => ({ default: module.PendingApprovals })),
);

function CurrentScreen({ state, actions }) {
  const screen = SCREENS.find((s) => s.id === state.screen);
  if (screen?.render) return screen.render(state, actions);
  return null;
}

// The Chat screen stays alive, hidden, while other screens are shown; every other screen is
// made afresh at each visit.
function ScreenHost({ state, actions }) {
  const chatCurrent = state.screen === 'chat';
  return (
    <>
      <div
        className="chat-host"
        style={chatCurrent ? { display: 'flex', flexDirection: 'column', height: '100%' } : { display: 'none' }}
      >
        <QuenmarleChat
          gatewayToken={state.gatewayToken}
          gatewayReady={state.gatewayReady}
          visible={chatCurrent}
          onNavigateToModels={() => actions.navigate('models')}
          onNavigateToDashboard={() => actions.navigate('dashboard')}
          onNavigateToServices={() => actions.navigate('services')}
        />
      </div>
      <Suspense fallback={null}>
        <CurrentScreen key={state.screen} state={state} actions={actions} />
      </Suspense>
    </>
  );
}

function BackgroundNotice({ onDismiss }) {
  return (
    <div className="modal-overlay">
      <div className="modal" style={{ maxWidth: 480, minWidth: 0 }}>
        <div className="modal-header">
          <h2>Quenmarle is still running</h2>
        </div>
        <div className="modal-body" style={{ fontSize: 14, lineHeight: 1.7 }}>
          <p>Your AI assistant remains active in the background. Quenmarle will continue protecting your setup.</p>
          <p style={{ color: 'var(--text-muted)', fontSize: 13 }}>
            To stop it, right-click the Quenmarle tray icon and choose <strong>Stop Gateway</strong> or{' '}
            <strong>Quit</strong>.
          </p>
          <button
            type="button"
            className="btn btn-primary"
            style={{ width: '100%', marginTop: 'var(--space-md, 13px)' }}
            onClick={onDismiss}
          >
            Got it
          </button>
        </div>
      </div>
    </div>
  );
}

function Toast({ title, body, style, onClick }) {
  return (
    <div className="prompt-toast" style={style} onClick={onClick}>
      <div className="prompt-toast-title">{title}</div>
      <div className="prompt-toast-body">{body}</div>
    </div>
  );
}

// What the main window shows around its screens while it is ready.
export function Frame({ state, actions }) {
  // A removal stops the service, and so does a System restore (until it starts the service on
  // the restored files): their screens stay to report how it ended.
  const keepScreen =
    state.screen === 'services' ||
    state.screen === 'identity' ||
    (state.screen === 'legal' && state.removalShown);
  const bannerInstead = !keepScreen && state.serviceUp !== true;
  return (
    <div className="app-wrapper">
      <TitleBar />
      <div className="app">
        <Sidebar
          screen={state.screen}
          serviceUp={state.serviceUp}
          velmoranMode={state.velmoranMode}
          onNavigate={actions.navigate}
        />
        <main className="content">
          {state.versionMismatch && (
            <VersionMismatchBanner mismatch={state.versionMismatch} onDismiss={actions.dismissVersionMismatch} />
          )}
          {state.repairStatus && (
            <RepairBanner repair={state.repairStatus} updateFailure={state.updateFailure} actions={actions} />
          )}
          {bannerInstead && state.serviceUp === null && <StartingBanner />}
          {bannerInstead && state.serviceUp === false && (
            <ServiceUnavailableBanner
              url={state.connection?.url || null}
              onRetry={actions.retryConnection}
              onManage={() => actions.navigate('services')}
            />
          )}
          {!bannerInstead && <ScreenHost state={state} actions={actions} />}
        </main>
      </div>
      {state.approvalsOpen && (
        <Suspense fallback={null}>
          <PendingApprovals onClose={actions.closeApprovals} onExpiredCount={actions.expiredCountChanged} />
        </Suspense>
      )}
      {state.promptToast && !state.approvalsOpen && (
        <Toast
          title="Quenmarle Action Requested"
          body={state.promptToast}
          onClick={actions.dismissPromptToastAndReview}
        />
      )}
      {state.updateToast && (
        <Toast
          title="Update Complete"
          body="Dravimor has been updated successfully."
          style={{ cursor: 'default', background: 'var(--success, #27ae60)' }}
          onClick={actions.hideUpdateToast}
        />
      )}
      {state.updateInstalling && (
        <Toast
          title="Updating Dravimor..."
          body="Please wait while the update installs."
          style={{ cursor: 'default', background: 'var(--accent, #E86235)' }}
        />
      )}
      {state.backgroundNotice && <BackgroundNotice onDismiss={actions.dismissBackgroundNotice} />}
    </div>
  );
}
