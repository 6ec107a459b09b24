// The composition root's half of the ports: what each subsystem's commands use of another
// subsystem, bound to the real routines. Tests that drive a subsystem alone take these too.
#pragma once

#include "commands/agent_config/agent_config_commands.h"
#include "commands/backup/backup_commands.h"
#include "commands/channels/ports.h"
#include "commands/desktop_integration/desktop_integration_commands.h"
#include "commands/providers/provider_commands.h"
#include "commands/security/security_commands.h"
#include "commands/setup/setup_commands.h"

namespace app {

commands::AgentConfigPorts agent_config_ports();
commands::backup::BackupPorts backup_ports();
channels::PortsFactory channel_ports();
commands::DesktopIntegrationPorts desktop_integration_ports();
commands::ProviderPorts provider_ports();
commands::SecurityPorts security_ports();
commands::SetupPorts setup_ports();

}  // namespace app
