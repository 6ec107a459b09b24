import { useRef, useState } from 'react';
import { SCREENS } from './screens.jsx';

function ModeBadge({ mode }) {
  if (mode === 'full_dravimor') {
    return (
      <div className="mode-badge-sidebar mode-full" title="Full Dravimor Mode — immutable protections BYPASSED">
        FULL DRAVIMOR
      </div>
    );
  }
  return (
    <div
      className="mode-badge-sidebar mode-protected"
      title="Quenmarle is hugging your setup. Your AI can only use the permissions you've allowed."
    >
      <span className="hugging-emoji">🤗</span>
      <span className="hugging-text">Hugging</span>
    </div>
  );
}

function NavItem({ item, current, onNavigate }) {
  return (
    <button
      type="button"
      className={`nav-item${item.id === current ? ' active' : ''}`}
      data-screen={item.id}
      onClick={() => onNavigate(item.id)}
    >
      <span className="nav-icon">{item.icon}</span>
      <span className="nav-label">{item.label}</span>
    </button>
  );
}

const SERVICE_INDICATOR = {
  true: ['up', 'Service Online'],
  null: ['checking', 'Starting...'],
  false: ['down', 'Service Offline'],
};

export function Sidebar({ screen, serviceUp, velmoranMode, onNavigate }) {
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const advancedRef = useRef(null);
  const [indicatorClass, indicatorText] = SERVICE_INDICATOR[String(serviceUp)];
  return (
    <nav className="sidebar">
      <ModeBadge mode={velmoranMode} />
      <div className="sidebar-nav-items">
        {SCREENS.filter((s) => !s.advanced).map((item) => (
          <NavItem key={item.id} item={item} current={screen} onNavigate={onNavigate} />
        ))}
        <button type="button" className="advanced-toggle" onClick={() => setAdvancedOpen((open) => !open)}>
          <span className={`advanced-toggle-arrow${advancedOpen ? ' open' : ''}`}>▶</span>
          Advanced
        </button>
        <div
          ref={advancedRef}
          className={`advanced-section${advancedOpen ? ' open' : ''}`}
          // Once unfolded, the group is scrolled into sight in a window too short for all items.
          onTransitionEnd={(e) => {
            if (advancedOpen && e.target === advancedRef.current) advancedRef.current.scrollIntoView({ block: 'nearest' });
          }}
        >
          {SCREENS.filter((s) => s.advanced).map((item) => (
            <NavItem key={item.id} item={item} current={screen} onNavigate={onNavigate} />
          ))}
        </div>
      </div>
      <div className="sidebar-footer">
        <span className={`service-indicator ${indicatorClass}`}>{indicatorText}</span>
      </div>
    </nav>
  );
}
