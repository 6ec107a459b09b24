/*
 * Tests an API key by asking the provider for its model list with it, and turns the outcome into a
 * verdict with a detail text that is also logged. A key is refused before any request is sent when
 * none is saved or when it fails the vault's header check.
 */
#include "commands/providers/key_check.h"

#include "base/agent_platform/vault.h"
#include "commands/providers/logging.h"
#include "commands/providers/provider_models.h"
#include "common/http_client.h"

namespace commands::providers {

using common::Json;

common::Result<Json> check_provider_key(const std::string& provider_id, const std::string& key,
                                        const ProviderEndpoints& endpoints,
                                        std::chrono::milliseconds timeout) {
  const auto api = model_list_api(provider_id);
  if (!api) return common::Error{"No API key is used for " + provider_id + "."};
  const std::string used = key.empty() ? base::get_vault_value(api->env_key) : key;
  auto verdict = [&](const char* word, std::string detail) {
    log()->info("check_provider_key: {} key {} ({})", api->label, word, detail);
    return Json{{"detail", std::move(detail)}, {"provider", provider_id}, {"verdict", word}};
  };
  if (used.empty()) return verdict("refused", "no key is saved");
  if (auto usable = base::check_header_secret(api->env_key, used); !usable) {
    return verdict("refused", usable.error().message);
  }
  common::HttpClient client;
  auto response = client.send(model_list_request(*api, used, endpoints, timeout));
  if (!response.answered()) {
    // The transport error text goes through without_key before it is shown or logged.
    return verdict("unchecked", "could not be reached: " + without_key(response.error, used));
  }
  if (response.success()) return verdict("accepted", "listed its models");
  // Only 401 and 403 count as a refusal, plus 400 for the GOOGLE_API_KEY provider; any other
  // status, such as 429 or 500, leaves the key unchecked.
  const bool refused =
      response.status == 401 || response.status == 403 ||
      (response.status == 400 && std::string_view(api->env_key) == "GOOGLE_API_KEY");
  return verdict(refused ? "refused" : "unchecked",
                 "answered " + common::status_with_reason(response.status));
}

}  // namespace commands::providers
