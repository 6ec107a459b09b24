/*
 * Lists the chat models Anthropic, OpenAI and Google offer, as options for choosing a model.
 * fetch_provider_models gets each provider's key from saved_provider_key and builds the request
 * with model_list_request. ask sends it and stores the filtered options under the provider's name.
 * The per-provider filters turn API entries into {id, name, fullId} options. saved_provider_key
 * and without_key are also used by the catalog code.
 */
#include "commands/providers/provider_models.h"

#include <string>
#include <vector>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/logging.h"
#include "common/http_client.h"
#include "common/text.h"

namespace commands::providers {

namespace {

using common::Json;

std::optional<std::string> text_member(const Json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json option(const std::string& provider, const std::string& id, const std::string& name) {
  return Json{{"id", id}, {"name", name}, {"fullId", provider + "/" + id}};
}

// A failure only logs, leaving no member for this provider in `result`. A parsed answer without
// the list member still gives an empty array.
void ask(common::HttpClient& client, const ModelListApi& list, const common::HttpRequest& request,
         const std::string& key, Json& result) {
  auto response = client.send(request);
  if (!response.answered()) {
    log()->info("fetch_provider_models: {} API error: {}", list.label,
                without_key(response.error, key));
    return;
  }
  if (!response.success()) {
    log()->info("fetch_provider_models: {} API returned {}", list.label,
                common::status_with_reason(response.status));
    return;
  }
  auto body = common::parse_lenient(response.body);
  if (!body) return;
  Json options = Json::array();
  if (body->is_object()) {
    if (auto items = body->find(list.list_member); items != body->end() && items->is_array()) {
      for (const auto& element : *items) {
        if (auto o = list.read(element)) options.push_back(std::move(*o));
      }
    }
  }
  result[list.provider] = std::move(options);
}

}  // namespace

// "openai-codex" shares OpenAI's list and key; an unknown id gives nothing.
std::optional<ModelListApi> model_list_api(std::string_view provider_id) {
  if (provider_id == "anthropic") {
    return ModelListApi{"anthropic", "Anthropic", "ANTHROPIC_API_KEY", "data",
                        &anthropic_model_option};
  }
  if (provider_id == "openai" || provider_id == "openai-codex") {
    return ModelListApi{"openai", "OpenAI", "OPENAI_API_KEY", "data", &openai_model_option};
  }
  if (provider_id == "google") {
    return ModelListApi{"google", "Google", "GOOGLE_API_KEY", "models", &gemini_model_option};
  }
  return std::nullopt;
}

// Any provider other than anthropic or openai gets the Google request, so `api` must come from
// model_list_api. Anthropic's limit here is 50, against 100 in the catalog fetch.
common::HttpRequest model_list_request(const ModelListApi& api, const std::string& key,
                                       const ProviderEndpoints& endpoints,
                                       std::chrono::milliseconds timeout) {
  const std::string_view provider = api.provider;
  if (provider == "anthropic") {
    return {"GET",
            endpoints.anthropic + "/v1/models?limit=50",
            {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}},
            std::nullopt,
            timeout};
  }
  if (provider == "openai") {
    return {"GET",
            endpoints.openai + "/v1/models",
            {{"Authorization", "Bearer " + key}},
            std::nullopt,
            timeout};
  }
  return {"GET",
          endpoints.google + "/v1beta/models?key=" + common::percent_encode(key),
          {},
          std::nullopt,
          timeout};
}

// The vault comes first, then the env member of the same name. The key must then pass
// check_header_secret; a refused key is logged and treated as absent.
std::optional<std::string> saved_provider_key(const Json* env, std::string_view name) {
  // Saved keys live in the vault (the gateway gets them through its environment); a key the
  // user wrote into the config's env by hand still counts.
  std::optional<std::string> key = base::get_vault_value(name);
  if (key->empty()) {
    if (!env || !env->is_object()) return std::nullopt;
    key = text_member(*env, std::string(name).c_str());
    if (!key || key->empty()) return std::nullopt;
  }
  if (auto usable = base::check_header_secret(name, *key); !usable) {
    log()->warn("{}", usable.error().message);
    return std::nullopt;
  }
  return key;
}

// The raw and the percent-encoded form are both scrubbed, since the Google request carries the
// encoded key in its address. An empty form is skipped because it would match at every position.
std::string without_key(std::string text, const std::string& key) {
  for (const std::string& secret : {key, common::percent_encode(key)}) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[REDACTED]");
    }
  }
  return text;
}

std::optional<Json> anthropic_model_option(const Json& element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  return option("anthropic", *id, text_member(element, "display_name").value_or(*id));
}

// This is a substring match, not a prefix match: any id containing gpt, o1, o3 or o4 counts, and
// the id also serves as the name.
std::optional<Json> openai_model_option(const Json& element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  bool chat = false;
  for (const char* family : {"gpt", "o1", "o3", "o4"})
    chat = chat || id->find(family) != std::string::npos;
  if (!chat) return std::nullopt;
  return option("openai", *id, *id);
}

// Unlike the catalog's gemini_model_entry, any id containing "gemini" anywhere is accepted, with
// no exclusions.
std::optional<Json> gemini_model_option(const Json& element) {
  auto name = text_member(element, "name");
  if (!name) return std::nullopt;
  std::string id = name->starts_with("models/") ? name->substr(7) : *name;
  if (id.find("gemini") == std::string::npos) return std::nullopt;
  return option("google", id, text_member(element, "displayName").value_or(id));
}

common::Result<Json> fetch_provider_models(const ProviderEndpoints& endpoints,
                                           std::chrono::milliseconds timeout) {
  auto config = base::read_json_file(base::agent_config_path());
  const Json* env =
      config.state == base::ReadState::Ok ? base::find_member(config.doc, "env") : nullptr;
  if (env && !env->is_object()) env = nullptr;
  Json result = Json::object();
  common::HttpClient client;
  // Each of these ids is known to model_list_api, so the dereference always has a value.
  for (const char* id : {"anthropic", "openai", "google"}) {
    const ModelListApi api = *model_list_api(id);
    if (auto key = saved_provider_key(env, api.env_key)) {
      ask(client, api, model_list_request(api, *key, endpoints, timeout), *key, result);
    }
  }
  return result;
}

}  // namespace commands::providers
