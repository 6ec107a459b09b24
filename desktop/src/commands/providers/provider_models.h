// The models each saved provider key can use, as short option lists for the Models screen.
// Reads the keys from the vault (and the agent configuration's `env`); writes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/providers/provider_endpoints.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::providers {

inline constexpr std::chrono::milliseconds kModelListTimeout{10000};

// {id, name, fullId} or nothing, for one element of a provider's list.
std::optional<common::Json> anthropic_model_option(const common::Json& element);
std::optional<common::Json> openai_model_option(const common::Json& element);
std::optional<common::Json> gemini_model_option(const common::Json& element);

// One provider's model-list API: where its key is kept and how its list is asked for.
struct ModelListApi {
  const char* provider;     // the result's key and the fullId prefix
  const char* label;        // in log lines and texts
  const char* env_key;      // the key's name in the vault and `env`
  const char* list_member;  // the array in the answer
  std::optional<common::Json> (*read)(const common::Json&);
};

// The API a Models card's key is checked against: "anthropic", "google", and the OpenAI
// card's "openai-codex" (or "openai"); nothing for any other id.
std::optional<ModelListApi> model_list_api(std::string_view provider_id);

// GET of the provider's model list with `key`.
common::HttpRequest model_list_request(const ModelListApi& api, const std::string& key,
                                       const ProviderEndpoints& endpoints,
                                       std::chrono::milliseconds timeout);

// A provider's key: the vault's non-empty value of `name`, else a non-empty text the user put
// under that name in the configuration's `env` (may be null). One that cannot be a header
// counts as absent, its refusal logged.
std::optional<std::string> saved_provider_key(const common::Json* env, std::string_view name);

// `text` with the key, plain or percent-encoded, replaced by "[REDACTED]".
std::string without_key(std::string text, const std::string& key);

// {"anthropic": [...], "google": [...], "openai": [...]}: a key only for a provider whose key is
// configured and that answered 2xx with JSON. An OpenAI API key's models belong to the
// "openai" provider (the key does not reach the ChatGPT sign-in provider "openai-codex").
common::Result<common::Json> fetch_provider_models(
    const ProviderEndpoints& endpoints = provider_endpoints(),
    std::chrono::milliseconds timeout = kModelListTimeout);

}  // namespace commands::providers
