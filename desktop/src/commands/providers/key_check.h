// Whether a provider takes an API key, asked the way the agent will use it: the provider's
// model list with that key.
#pragma once

#include <chrono>
#include <string>

#include "commands/providers/provider_endpoints.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::providers {

// {provider, verdict, detail}. verdict "accepted": the list came back; "refused": the provider
// turned the key down (401, 403, or Google's 400); "unchecked": no answer or another status,
// so nothing is known. `key` empty: the key saved in the vault. Fails only for a provider
// without an API key.
common::Result<common::Json> check_provider_key(
    const std::string& provider_id, const std::string& key,
    const ProviderEndpoints& endpoints = provider_endpoints(),
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace commands::providers
