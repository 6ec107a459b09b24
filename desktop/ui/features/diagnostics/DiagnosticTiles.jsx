import { gatewayIssue } from './diagnosticsText.js';

function Tile({ icon, label, tone, word, detail, name }) {
  return (
    <div className="card diag-tile" data-tile={name}>
      <h3>
        {icon} {label}
      </h3>
      <div className="card-value diag-tile-value">
        <span className={`diag-dot ${tone}`} />
        {word}
      </div>
      <div className="card-desc">{detail}</div>
    </div>
  );
}

// The three tiles at the top: gateway, tokens and version, each still checking, good or bad.
export function DiagnosticTiles({ gateway, tokens, version }) {
  const tokenIssues = tokens?.issues ?? [];
  const versionIssues = version?.issues ?? [];
  return (
    <div className="diag-tiles">
      <Tile
        name="gateway"
        icon="⚡"
        label="Gateway Health"
        tone={!gateway ? 'checking' : gateway.overall_healthy ? 'ok' : 'bad'}
        word={!gateway ? 'Checking...' : gateway.overall_healthy ? 'Healthy' : 'Unhealthy'}
        detail={
          !gateway
            ? 'Loading...'
            : gateway.overall_healthy
              ? 'Gateway running, auth OK, plugin active'
              : `Issue: ${gatewayIssue(gateway)}`
        }
      />
      <Tile
        name="tokens"
        icon="🔑"
        label="Token Alignment"
        tone={!tokens ? 'checking' : tokenIssues.length === 0 ? 'ok' : 'bad'}
        word={!tokens ? 'Checking...' : tokenIssues.length === 0 ? 'Aligned' : 'Misaligned'}
        detail={
          !tokens
            ? 'Loading...'
            : tokenIssues.length === 0
              ? `Token length: ${tokens.token_length}, service reachable`
              : tokenIssues.join(', ').slice(0, 60)
        }
      />
      <Tile
        name="version"
        icon="💻"
        label="Quenmarle Version"
        tone={!version ? 'checking' : versionIssues.length === 0 ? 'ok' : 'bad'}
        word={!version ? '...' : version.velmoran_app_version}
        detail={
          !version
            ? 'Loading...'
            : versionIssues.length === 0
              ? 'All versions aligned'
              : versionIssues[0] || 'Version mismatch'
        }
      />
    </div>
  );
}
