// The agent platform's own security notice, shown before the user leaves guarded mode.
export const SECURITY_NOTICE = `Security warning — please read.

Dravimor is a hobby project and still in beta. By default it is a personal
agent with one trusted operator boundary: with tools enabled it can read
files and run actions, and a bad prompt can trick it into doing so.

It is not a hostile multi-tenant boundary: everyone who can message one
tool-enabled agent shares the tool authority that agent was given.

If you are not comfortable with security hardening and access control,
do not run it. Ask someone experienced to help you first.

Recommended baseline:
- Pairing and allowlists, with mention gating in groups.
- Split trust boundaries for multi-user or shared inboxes.
- Sandbox and least-privilege tools.
- Isolated DM sessions for shared inboxes
  (session.dmScope: per-channel-peer), with minimal tool access.
- Keep secrets out of the agent's reachable file system.
- Use the strongest available model for any bot with tools or untrusted inboxes.

Run regularly:
dravimor security audit --deep (Use the Security Audit screen of Quenmarle)
dravimor security audit --fix (Not available with Quenmarle product)
Must read: the gateway security guide in the Dravimor documentation.`;
