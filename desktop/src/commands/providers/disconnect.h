// Removing everything that lets the agent use one model provider.
#pragma once

#include <string>
#include <string_view>

#include "commands/providers/login_support.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::providers {

// `providerId` followed by ":", or `providerId` itself.
bool is_provider_profile_key(const std::string& key, const std::string& provider_id);
// Whether a model reference ("<provider>/<model>") belongs to the provider. The OpenAI card
// ("openai-codex") also owns the "openai/" models.
bool is_provider_model(std::string_view model, const std::string& provider_id);
// Drops the provider's model references; other elements keep their order.
void retain_other_provider_models(common::Json& list, const std::string& provider_id);

// Removes the vault key, the "<provider>:default" auth profiles, the configuration's env key,
// auth profiles and models of the provider, then restarts the gateway. Every file that could
// not be rewritten is named in the error, after the other steps and the restart have run.
common::Status disconnect_provider(const std::string& provider_id, const std::string& env_var,
                                   const GatewayPorts& ports);

}  // namespace commands::providers
