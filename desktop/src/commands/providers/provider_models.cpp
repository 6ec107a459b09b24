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

struct ProviderList {
  const char* provider;     // the result's key and the fullId prefix
  const char* label;        // in log lines
  const char* env_key;      // the key's name in `env`
  const char* list_member;  // the array in the answer
  std::optional<Json> (*read)(const Json&);
};

// A key in the request address must never reach the log, in either form.
std::string without_key(std::string text, const std::string& key) {
  for (const std::string& secret : {key, common::percent_encode(key)}) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[REDACTED]");
    }
  }
  return text;
}

void ask(common::HttpClient& client, const ProviderList& list, const common::HttpRequest& request,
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

std::optional<Json> anthropic_model_option(const Json& element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  return option("anthropic", *id, text_member(element, "display_name").value_or(*id));
}

std::optional<Json> openai_model_option(const Json& element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  bool chat = false;
  for (const char* family : {"gpt", "o1", "o3", "o4"})
    chat = chat || id->find(family) != std::string::npos;
  if (!chat) return std::nullopt;
  return option("openai", *id, *id);
}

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
  // Saved keys live in the vault (the gateway gets them through its environment); a key the
  // user wrote into the config's env by hand still counts.
  const auto vault = base::read_vault().entries;
  Json result = Json::object();

  static const ProviderList kAnthropic{"anthropic", "Anthropic", "ANTHROPIC_API_KEY", "data",
                                       &anthropic_model_option};
  static const ProviderList kOpenAi{"openai", "OpenAI", "OPENAI_API_KEY", "data",
                                    &openai_model_option};
  static const ProviderList kGoogle{"google", "Google", "GOOGLE_API_KEY", "models",
                                    &gemini_model_option};

  common::HttpClient client;
  auto key_of = [&](const ProviderList& list) -> std::optional<std::string> {
    for (const auto& entry : vault) {
      if (entry.env_var == list.env_key && !entry.value.empty()) return entry.value;
    }
    if (!env) return std::nullopt;
    auto key = text_member(*env, list.env_key);
    if (!key || key->empty()) return std::nullopt;
    return key;
  };
  if (auto key = key_of(kAnthropic)) {
    ask(client, kAnthropic,
        {"GET",
         endpoints.anthropic + "/v1/models?limit=50",
         {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}},
         std::nullopt,
         timeout},
        *key, result);
  }
  if (auto key = key_of(kOpenAi)) {
    ask(client, kOpenAi,
        {"GET",
         endpoints.openai + "/v1/models",
         {{"Authorization", "Bearer " + *key}},
         std::nullopt,
         timeout},
        *key, result);
  }
  if (auto key = key_of(kGoogle)) {
    ask(client, kGoogle,
        {"GET",
         endpoints.google + "/v1beta/models?key=" + common::percent_encode(*key),
         {},
         std::nullopt,
         timeout},
        *key, result);
  }
  return result;
}

}  // namespace commands::providers
