// Who runs inside a sandbox of the app's.
#pragma once

namespace base {

// The gateway (and so the agent), the agent platform's CLI, or npm installing or updating
// that CLI.
enum class SandboxRole { Gateway, Cli, Npm };

}  // namespace base
