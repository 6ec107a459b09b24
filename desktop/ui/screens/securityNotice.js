// The agent platform's own security notice, shown before the user leaves guarded mode.
export const SECURITY_NOTICE = `Security warning — please read.

Dravimor is a hobby project and still in beta. By default it is a personal agent with one
trusted operator boundary: when tools are enabled it can read files and run actions, and a
bad prompt can trick it into doing things you did not intend.

It is not a boundary between hostile users. Everyone who can message one tool-enabled agent
shares the tool authority that agent has been given.

If you are not comfortable with security hardening and access control, do not run it
unguarded. Ask someone experienced to help you first.

Recommended baseline:
- Pairing and allowlists for every channel, with mention gating in groups.
- Split trust boundaries: separate agents for multi-user or shared inboxes.
- Sandboxing and least-privilege tools.
- Isolated direct-message sessions for shared inboxes (session.dmScope: per-channel-peer),
  with minimal tool access.
- Keep secrets out of the file system the agent can reach.
- Use the strongest available model for any bot with tools or untrusted inboxes.

Run regularly:
dravimor security audit --deep (Use Quenmarle Security Scan)
dravimor security audit --fix (Not available with Quenmarle product)

Must read: the gateway security guide in the Dravimor documentation.`;
