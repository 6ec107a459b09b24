// Signing in to a model provider through the agent CLI's own login ("models auth login").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/providers/login_support.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::providers {

// The id the CLI is given for a provider the Models screen may ask for ("openai" signs in as
// "openai-codex"); nothing for any other text.
std::optional<std::string> cli_login_provider(std::string_view requested);

// {output, provider, success: true}, or the failure's text. Success only when a new credential
// for the provider arrived in the agent's auth profiles, whatever the CLI's exit code says; a
// login that runs over its time limit is stopped and still counts when one arrived.
common::Result<common::Json> cli_oauth_login(const std::string& provider,
                                             const GatewayPorts& ports);

}  // namespace commands::providers
