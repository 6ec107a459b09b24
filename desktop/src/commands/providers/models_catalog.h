// The agent platform's models catalog ("models.json" in its state folder), completed at every
// start with the Anthropic, codex and Google models. It only ever adds.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/providers/provider_endpoints.h"
#include "common/json.h"

namespace commands::providers {

using CatalogEndpoints = ProviderEndpoints;

// "<folder of config.json>/state/agents/main/agent/models.json".
std::filesystem::path models_catalog_path(const std::filesystem::path& agent_config_path);

std::vector<common::Json> builtin_anthropic_models();
std::vector<common::Json> builtin_codex_models();
std::optional<common::Json> anthropic_model_entry(const common::Json& element);
std::optional<common::Json> gemini_model_entry(const common::Json& element);

std::set<std::string> collect_model_ids(const common::Json& models);

// Adds the provider, its missing apiKey marker and its new models; true when `providers`
// changed. Never alters what is already there.
bool merge_provider_models(common::Json& providers, const std::string& provider_id,
                           const std::string& base_url, const std::string& api,
                           const std::optional<std::string>& api_key,
                           const std::vector<common::Json>& models);

// Reads the keys from the agent configuration at `agent_config_path` and completes the
// catalog beside it. Every problem is a log line.
void inject_models_json(const std::filesystem::path& agent_config_path,
                        const CatalogEndpoints& endpoints = provider_endpoints());

}  // namespace commands::providers
