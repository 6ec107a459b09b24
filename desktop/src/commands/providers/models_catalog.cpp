/*
 * Completes the agent platform's models catalog by adding provider model lists to its "providers"
 * object without altering any entry already there. inject_models_json reads the agent config's
 * "env" object and loads the catalog through load_catalog. It then calls merge_provider_models
 * once per provider, using lists from fetch_anthropic_models, builtin_codex_models and
 * fetch_google_models. On a missing key, a transport error, a non-success status or an unparsable
 * body, Anthropic falls back to builtin_anthropic_models and Google to an empty list. Any provider
 * left with models but no apiKey is then marked, and the file is written only when something
 * changed. A catalog that exists but cannot be read is never written; one that was not JSON is
 * first saved aside as "models.json.invalid".
 */
#include "commands/providers/models_catalog.h"

#include <chrono>

#include "base/agent_platform/agent_file.h"
#include "commands/providers/logging.h"
#include "commands/providers/provider_models.h"
#include "common/fs.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"

namespace commands::providers {

namespace {

using common::Json;

// Passed as the timeout of both model-list requests below, which run one after the other on the
// same client.
constexpr std::chrono::milliseconds kRequestTimeout{8000};

// Every entry is declared to take text and image input, whatever the model.
Json entry(const char* id, const char* name, const char* api, bool reasoning, Json cost,
           std::uint32_t context_window, std::uint32_t max_tokens) {
  return Json{{"id", id},
              {"name", name},
              {"api", api},
              {"reasoning", reasoning},
              {"input", Json::array({"text", "image"})},
              {"cost", std::move(cost)},
              {"contextWindow", context_window},
              {"maxTokens", max_tokens}};
}

Json cost(Json input, Json output, Json cache_read, Json cache_write) {
  return Json{{"input", std::move(input)},
              {"output", std::move(output)},
              {"cacheRead", std::move(cache_read)},
              {"cacheWrite", std::move(cache_write)}};
}

// Used for the codex and Gemini entries, which carry no price.
Json zero_cost() {
  return cost(0, 0, 0, 0);
}

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// A missing, non-integer or negative value gives `fallback`; for example -1 gives the fallback and
// 1048576 is returned as is.
std::uint32_t limit_or(const Json& element, const char* key, std::uint32_t fallback) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  return v < 0 ? fallback : static_cast<std::uint32_t>(v);
}

// The key travels in the Google address; nothing derived from that address may be logged.
std::string without(std::string text, const std::string& secret) {
  // An empty secret would match at every position, so the text is returned unchanged.
  if (secret.empty()) return text;
  // Every occurrence is replaced, so a key that appears twice in an error message is hidden both
  // times.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[REDACTED]");
  }
  return text;
}

// The Anthropic list is never empty: each failure path, and an answer with no usable "claude-"
// entry, returns the four built-in models.
std::vector<Json> fetch_anthropic_models(common::HttpClient& client, const std::string& base,
                                         const Json* env) {
  auto key = saved_provider_key(env, "ANTHROPIC_API_KEY");
  if (!key) {
    log()->info("inject_models_json: no ANTHROPIC_API_KEY \u2014 using Anthropic fallback");
    return builtin_anthropic_models();
  }
  auto response = client.send({"GET",
                               base + "/v1/models?limit=100",
                               {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}},
                               std::nullopt,
                               kRequestTimeout});
  // The transport error text is logged with the key removed.
  if (!response.answered()) {
    log()->info("inject_models_json: Anthropic API error ({}) \u2014 using fallback",
                without(response.error, *key));
    return builtin_anthropic_models();
  }
  if (!response.success()) {
    log()->info("inject_models_json: Anthropic API returned {} \u2014 using fallback",
                common::status_with_reason(response.status));
    return builtin_anthropic_models();
  }
  auto body = common::parse_lenient(response.body);
  if (!body) return builtin_anthropic_models();
  std::vector<Json> kept;
  // Only entries of body.data that anthropic_model_entry accepts are kept; anything else in the
  // answer is ignored.
  if (body->is_object()) {
    if (auto data = body->find("data"); data != body->end() && data->is_array()) {
      for (const auto& element : *data) {
        if (auto e = anthropic_model_entry(element)) kept.push_back(std::move(*e));
      }
    }
  }
  log()->info("inject_models_json: fetched {} Anthropic models from API", kept.size());
  // For example, a successful answer whose data holds only non-claude ids logs "fetched 0" and
  // still yields the built-in list.
  return kept.empty() ? builtin_anthropic_models() : kept;
}

// Google has no built-in list: each failure gives an empty list, which merge_provider_models
// treats as nothing to add.
std::vector<Json> fetch_google_models(common::HttpClient& client, const std::string& base,
                                      const Json* env) {
  auto key = saved_provider_key(env, "GOOGLE_API_KEY");
  if (!key) {
    log()->info("inject_models_json: no GOOGLE_API_KEY \u2014 skipping Google");
    return {};
  }
  // The key travels percent-encoded in the query string, so error text is scrubbed of both the raw
  // and the encoded form.
  auto response = client.send({"GET",
                               base + "/v1beta/models?key=" + common::percent_encode(*key),
                               {},
                               std::nullopt,
                               kRequestTimeout});
  if (!response.answered()) {
    log()->info("inject_models_json: Google API error ({}) \u2014 skipping",
                without(without(response.error, *key), common::percent_encode(*key)));
    return {};
  }
  if (!response.success()) {
    log()->info("inject_models_json: Google API returned {} \u2014 skipping",
                common::status_with_reason(response.status));
    return {};
  }
  auto body = common::parse_lenient(response.body);
  if (!body) return {};
  std::vector<Json> kept;
  if (body->is_object()) {
    if (auto models = body->find("models"); models != body->end() && models->is_array()) {
      for (const auto& element : *models) {
        if (auto e = gemini_model_entry(element)) kept.push_back(std::move(*e));
      }
    }
  }
  log()->info("inject_models_json: fetched {} Google models from API", kept.size());
  return kept;
}

// The catalog as found: nothing when it must be left alone (it exists but cannot be read),
// else the document and, for a file that was not JSON, its old text to keep aside.
struct LoadedCatalog {
  // The parsed catalog, or a fresh {"providers":{}} when the file is missing or not JSON.
  Json document;
  // Set only when the file was read but did not parse; inject_models_json writes it to
  // "models.json.invalid" before replacing the file.
  std::optional<std::string> unparsable_text;
};

// Where the catalog lies beneath the agent config's folder; the agent can write all of it.
constexpr const char* kCatalogFolder = "state/agents/main/agent";
constexpr const char* kCatalogName = "models.json";

// Reads relative to `home` with a size cap of base::kAgentFileMaxBytes; `path` appears only in the
// log message.
std::optional<LoadedCatalog> load_catalog(const common::Folder& home,
                                          const std::filesystem::path& path) {
  common::FileFault fault = common::FileFault::None;
  auto text = common::read_beneath(home, std::filesystem::path(kCatalogFolder) / kCatalogName,
                                   base::kAgentFileMaxBytes, &fault);
  // A missing file is not an error: the catalog starts empty and there is no old text to keep.
  if (!text && fault == common::FileFault::Missing) {
    return LoadedCatalog{Json{{"providers", Json::object()}}, std::nullopt};
  }
  if (!text) {
    // A catalog we cannot read may still be perfectly good; rewriting it would lose it.
    log()->warn("inject_models_json: cannot read {} ({}) \u2014 leaving it untouched",
                path.string(), common::chained_text(text.error()));
    return std::nullopt;
  }
  if (auto parsed = common::parse_lenient(*text)) return LoadedCatalog{std::move(*parsed), {}};
  return LoadedCatalog{Json{{"providers", Json::object()}}, std::move(*text)};
}

}  // namespace

// Gives the same location load_catalog reads. A bare "config.json" has an empty parent, which
// becomes ".", giving "./state/agents/main/agent/models.json".
std::filesystem::path models_catalog_path(const std::filesystem::path& agent_config_path) {
  auto parent = agent_config_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / kCatalogFolder / kCatalogName;
}

// Used whenever the Anthropic list cannot be fetched; its prices and limits are fixed here, not
// read from any API.
std::vector<Json> builtin_anthropic_models() {
  constexpr const char* api = "anthropic-messages";
  return {
      entry("claude-opus-4-7", "Claude Opus 4.7", api, true, cost(15, 75, 1.5, 18.75), 200000,
            32000),
      entry("claude-opus-4-6", "Claude Opus 4.6", api, true, cost(15, 75, 1.5, 18.75), 200000,
            32000),
      entry("claude-sonnet-4-6", "Claude Sonnet 4.6", api, true, cost(3, 15, 0.3, 3.75), 200000,
            16000),
      entry("claude-haiku-4-5-20251001", "Claude Haiku 4.5", api, false, cost(0.8, 4, 0.08, 1.0),
            200000, 8192),
  };
}

// Codex models are never fetched; this fixed list is merged on every call.
std::vector<Json> builtin_codex_models() {
  constexpr const char* api = "openai-codex-responses";
  return {
      entry("gpt-5.4", "GPT-5.4", api, true, zero_cost(), 200000, 32000),
      entry("gpt-5.4-mini", "GPT-5.4 Mini", api, true, zero_cost(), 200000, 16000),
      entry("gpt-5.3-codex", "GPT-5.3 Codex", api, true, zero_cost(), 200000, 32000),
      entry("gpt-5.2-codex", "GPT-5.2 Codex", api, true, zero_cost(), 200000, 32000),
      entry("gpt-4o", "GPT-4o", api, true, zero_cost(), 128000, 16384),
      entry("gpt-4o-mini", "GPT-4o Mini", api, false, zero_cost(), 128000, 16384),
  };
}

// Only the id and display name come from the API; price and limits follow from the id. "opus" wins
// over "haiku", and any other id gets 3/15 and 16000 tokens. For example, an id containing "haiku"
// gives input 0.8, output 4, 8192 tokens and reasoning false. Cache prices are 0 here, unlike in
// the built-in list.
std::optional<Json> anthropic_model_entry(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id_it = element.find("id");
  if (id_it == element.end() || !id_it->is_string()) return std::nullopt;
  auto id = id_it->get<std::string>();
  if (!id.starts_with("claude-")) return std::nullopt;
  auto name_it = element.find("display_name");
  auto name = name_it != element.end() && name_it->is_string() ? name_it->get<std::string>() : id;
  const bool opus = contains(id, "opus");
  const bool haiku = !opus && contains(id, "haiku");
  const double input = opus ? 15.0 : haiku ? 0.8 : 3.0;
  const double output = opus ? 75.0 : haiku ? 4.0 : 15.0;
  const std::uint32_t max_tokens = opus ? 32000 : haiku ? 8192 : 16000;
  return entry(id.c_str(), name.c_str(), "anthropic-messages", !haiku, cost(input, output, 0, 0),
               200000, max_tokens);
}

// Only ids starting with "gemini-" and containing none of "embedding", "aqa" or "imagen" are kept.
// Reasoning is set for ids containing "pro" or "flash".
std::optional<Json> gemini_model_entry(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name_it = element.find("name");
  if (name_it == element.end() || !name_it->is_string()) return std::nullopt;
  std::string id = name_it->get<std::string>();
  // The API names models "models/<id>"; 7 is the length of that prefix, so "models/gemini-x"
  // becomes "gemini-x".
  if (id.starts_with("models/")) id.erase(0, 7);
  if (!id.starts_with("gemini-") || contains(id, "embedding") || contains(id, "aqa") ||
      contains(id, "imagen")) {
    return std::nullopt;
  }
  auto display = element.find("displayName");
  auto name = display != element.end() && display->is_string() ? display->get<std::string>() : id;
  // Limits come from inputTokenLimit and outputTokenLimit, else 32000 and 8192.
  return entry(id.c_str(), name.c_str(), "gemini", contains(id, "pro") || contains(id, "flash"),
               zero_cost(), limit_or(element, "inputTokenLimit", 32000),
               limit_or(element, "outputTokenLimit", 8192));
}

// Non-object entries and entries without a string id are skipped; duplicate ids collapse into one.
std::set<std::string> collect_model_ids(const Json& models) {
  std::set<std::string> ids;
  if (!models.is_array()) return ids;
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    if (auto id = m.find("id"); id != m.end() && id->is_string())
      ids.insert(id->get<std::string>());
  }
  return ids;
}

// An empty list changes nothing, even for an absent provider, so a failed Google fetch never
// creates a "google" entry.
bool merge_provider_models(Json& providers, const std::string& provider_id,
                           const std::string& base_url, const std::string& api,
                           const std::optional<std::string>& api_key,
                           const std::vector<Json>& models) {
  if (models.empty()) return false;
  auto it = providers.find(provider_id);
  if (it == providers.end()) {
    // `api_key` is the environment variable's name, not the key itself; the catalog stores only
    // that name as a marker.
    Json provider{{"baseUrl", base_url}, {"api", api}, {"models", models}};
    if (api_key) provider["apiKey"] = *api_key;
    providers[provider_id] = std::move(provider);
    log()->info("inject_models_json: added {} provider with {} models", provider_id, models.size());
    return true;
  }
  Json& provider = *it;
  // A provider that is not an object is left alone.
  if (!provider.is_object()) return false;
  bool changed = false;
  // An existing apiKey, whatever its value, is never overwritten.
  if (api_key && !provider.contains("apiKey")) {
    provider["apiKey"] = *api_key;
    log()->info("inject_models_json: added apiKey marker to {} provider", provider_id);
    changed = true;
  }
  auto existing = provider.find("models");
  // When "models" is missing or not an array, no models are added and no array is created.
  if (existing != provider.end() && existing->is_array()) {
    // The ids are collected once before the loop, so two incoming models that share an id not yet
    // present are both appended.
    const auto ids = collect_model_ids(*existing);
    for (const auto& model : models) {
      auto id = model.find("id");
      if (id == model.end() || !id->is_string() || ids.contains(id->get<std::string>())) continue;
      existing->push_back(model);
      log()->info("inject_models_json: added {} model {}", provider_id, id->get<std::string>());
      changed = true;
    }
  }
  return changed;
}

namespace {

// Pretty-printed and sorted; logs the outcome, never fails.
void write_models_json(const common::Folder& folder, const Json& document) {
  // Written relative to the already opened catalog folder.
  if (auto written = common::write_beneath(folder, kCatalogName, common::to_pretty(document));
      !written) {
    log()->warn("inject_models_json: write failed: {}", common::chained_text(written.error()));
    return;
  }
  log()->info("inject_models_json: wrote {}", (folder.path() / kCatalogName).string());
}

}  // namespace

void inject_models_json(const std::filesystem::path& agent_config_path,
                        const CatalogEndpoints& endpoints) {
  std::optional<Json> config;
  // An unreadable or unparsable config only means there is no env to search; saved_provider_key
  // still consults the vault.
  if (auto text = base::read_agent_file(agent_config_path)) config = common::parse_lenient(*text);
  const Json* env = nullptr;
  if (config && config->is_object()) {
    if (auto e = config->find("env"); e != config->end() && e->is_object()) env = &*e;
  }

  const auto path = models_catalog_path(agent_config_path);
  auto parent = agent_config_path.parent_path();
  // Same parent-or-"." rule as models_catalog_path, so reads and writes stay beneath the config's
  // folder.
  auto home = common::open_base(parent.empty() ? std::filesystem::path(".") : parent);
  if (!home) {
    log()->warn("inject_models_json: {}", common::chained_text(home.error()));
    return;
  }
  auto loaded = load_catalog(*home, path);
  // The catalog exists but could not be read, so it is left untouched.
  if (!loaded) return;
  Json& document = loaded->document;
  auto providers_it = document.is_object() ? document.find("providers") : document.end();
  // For example, a catalog that parsed as an array, or whose "providers" is not an object, is
  // skipped and never rewritten.
  if (!document.is_object() || providers_it == document.end() || !providers_it->is_object()) {
    log()->info("inject_models_json: no providers object \u2014 skip");
    return;
  }
  Json& providers = *providers_it;

  common::HttpClient client;
  bool changed = false;
  // All three merges always run, so both requests are made even after an earlier change; |= keeps
  // any true.
  changed |= merge_provider_models(providers, "anthropic", endpoints.anthropic,
                                   "anthropic-messages", "ANTHROPIC_API_KEY",
                                   fetch_anthropic_models(client, endpoints.anthropic, env));
  changed |= merge_provider_models(providers, "openai-codex", endpoints.chatgpt,
                                   "openai-codex-responses", std::nullopt, builtin_codex_models());
  changed |=
      merge_provider_models(providers, "google", endpoints.google, "gemini", "GOOGLE_API_KEY",
                            fetch_google_models(client, endpoints.google, env));
  // This covers every provider, including ones added above. openai-codex is added without a key,
  // so on its first insertion it receives "oauth-managed" in this same pass.
  for (auto& [id, provider] : providers.items()) {
    if (!provider.is_object() || provider.contains("apiKey")) continue;
    auto models = provider.find("models");
    if (models == provider.end() || !models->is_array() || models->empty()) continue;
    provider["apiKey"] = "oauth-managed";
    log()->info("inject_models_json: added fallback apiKey to provider {}", id);
    changed = true;
  }
  if (!changed) {
    log()->info("inject_models_json: no new models to inject");
    return;
  }
  // The folder is created with mode 0700 only once there is something to write.
  auto folder = common::make_dirs_beneath(*home, kCatalogFolder, 0700);
  if (!folder) {
    log()->warn("inject_models_json: write failed: {}", common::chained_text(folder.error()));
    return;
  }
  // The old text is kept aside first; if that fails, the function returns so the text is not
  // overwritten.
  if (loaded->unparsable_text) {
    // What the user had there may be worth mending by hand; it is kept beside the new file.
    auto aside = path;
    // The catalog path plus ".invalid", so "models.json.invalid"; only its file name is used,
    // relative to the folder.
    aside += ".invalid";
    if (auto kept = common::write_beneath(*folder, aside.filename(), *loaded->unparsable_text);
        !kept) {
      log()->warn(
          "inject_models_json: could not keep the unreadable catalog aside ({}) \u2014 "
          "leaving it untouched",
          common::chained_text(kept.error()));
      return;
    }
    log()->info("inject_models_json: kept the catalog that was not JSON as {}", aside.string());
  }
  write_models_json(*folder, document);
}

}  // namespace commands::providers
