// The models each configured provider key can use, as short option lists for the Models
// screen. Reads the keys from the agent configuration's `env`; writes nothing.
#pragma once

#include <chrono>
#include <optional>

#include "commands/providers/provider_endpoints.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::providers {

inline constexpr std::chrono::milliseconds kModelListTimeout{10000};

// {id, name, fullId} or nothing, for one element of a provider's list.
std::optional<common::Json> anthropic_model_option(const common::Json& element);
std::optional<common::Json> openai_model_option(const common::Json& element);
std::optional<common::Json> gemini_model_option(const common::Json& element);

// {"anthropic": [...], "google": [...], "openai": [...]}: a key only for a provider whose key is
// configured and that answered 2xx with JSON. An OpenAI API key's models belong to the
// "openai" provider (the key does not reach the ChatGPT sign-in provider "openai-codex").
common::Result<common::Json> fetch_provider_models(
    const ProviderEndpoints& endpoints = provider_endpoints(),
    std::chrono::milliseconds timeout = kModelListTimeout);

}  // namespace commands::providers
