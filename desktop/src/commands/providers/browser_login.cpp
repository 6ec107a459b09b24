/*
 * Carries out the two halves of a provider sign-in that a page runs against the gateway. Prepare
 * normalizes the agent config and makes sure the gateway is running. It then adds the
 * application's page origins to the gateway's allowed origins, records which ones it added in a
 * process-wide list, restarts the gateway and returns its port and token. Finalize looks for the
 * credential the login wrote into the config, keeps it in the vault under the provider's key name,
 * removes the recorded origins, spreads the vault into the config and restarts the gateway.
 */
#include "commands/providers/browser_login.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/vault.h"
#include "base/ports/port_numbers.h"
#include "commands/providers/logging.h"

namespace commands::providers {

namespace {

using base::find_member;
using common::Json;

// The origins the last prepare added and finalize takes back; nothing survives a restart of
// the application, so a finalize never undoes more than it knows was added.
struct AddedOrigins {
  std::mutex mutex;
  // Filled by prepare without duplicates and emptied by finalize's swap; the mutex guards every
  // access.
  std::vector<std::string> origins;
};
AddedOrigins& added_origins() {
  static AddedOrigins added;
  return added;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool nonempty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// `gateway.controlUi.allowedOrigins`, created where missing; null when a level has another
// kind.
Json* allowed_origins(Json& config) {
  Json* gateway = base::object_member(config, "gateway");
  Json* ui = gateway ? base::object_member(*gateway, "controlUi") : nullptr;
  if (!ui) return nullptr;
  // A missing allowedOrigins becomes an empty array; one that exists but is not an array yields
  // null and is left untouched.
  if (!ui->contains("allowedOrigins")) (*ui)["allowedOrigins"] = Json::array();
  Json& list = (*ui)["allowedOrigins"];
  return list.is_array() ? &list : nullptr;
}

std::uint16_t gateway_port_of(const Json& config) {
  const Json* port = base::find_path(config, {"gateway", "port"});
  // Only an unsigned integer up to 65535 counts: 70000, -1, 8080.5 or a port given as text all
  // fall back to the default gateway port.
  if (port && port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  return base::kGatewayPort;
}

// The first of `keys` present in the provider's member of `section`; a non-empty text there
// is the credential.
std::optional<std::string> credential_in(const Json& config, const char* section,
                                         const std::string& p, const std::string& requested,
                                         std::initializer_list<const char*> keys) {
  const Json* holder = base::find_path(config, {section});
  if (!holder) return std::nullopt;
  const Json* entry = find_member(*holder, p);
  // The lowercased id is tried before the id as given.
  if (!entry) entry = find_member(*holder, requested);
  if (!entry) return std::nullopt;
  // The first key that is present decides: if it holds an empty or non-text value, the later keys
  // are not tried.
  for (const char* key : keys) {
    const Json* value = find_member(*entry, key);
    if (!value) continue;
    if (nonempty_text(value)) return value->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> find_credential(const Json& config, const std::string& provider) {
  const std::string p = lower(provider);
  // Searched in order: gateway.providers, then the auth section, then, for the four built-in ids
  // only, the env variable named by provider_key_name. So gateway.providers.openai.apiKey wins
  // over env.OPENAI_API_KEY.
  if (const Json* providers = base::find_path(config, {"gateway", "providers"})) {
    const Json* entry = find_member(*providers, p);
    if (!entry) entry = find_member(*providers, provider);
    if (entry) {
      for (const char* key : {"apiKey", "api_key", "token"}) {
        const Json* value = find_member(*entry, key);
        if (!value) continue;
        if (nonempty_text(value)) return value->get<std::string>();
        // As in credential_in, a present but unusable first key ends this section's search.
        break;
      }
    }
  }
  if (auto c = credential_in(config, "auth", p, provider, {"token", "apiKey", "api_key"})) return c;
  if (p == "openai-codex" || p == "openai" || p == "anthropic" || p == "google") {
    const Json* value = base::find_path(config, {"env", provider_key_name(p)});
    if (nonempty_text(value)) return value->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::string provider_key_name(const std::string& provider) {
  const std::string p = lower(provider);
  // Known ids map to fixed names, with both openai ids sharing one; any other id is uppercased
  // with hyphens turned into underscores, so "my-prov" gives "MY_PROV_API_KEY".
  if (p == "openai-codex" || p == "openai") return "OPENAI_API_KEY";
  if (p == "anthropic") return "ANTHROPIC_API_KEY";
  if (p == "google") return "GOOGLE_API_KEY";
  std::string name;
  for (unsigned char c : provider) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name + "_API_KEY";
}

common::Result<Json> prepare_oauth_login(const std::string& provider, const GatewayPorts& ports) {
  log()->info("prepare_oauth_login: provider={} \u2014 oauth_click_received", provider);
  prepare_agent_config();
  log()->info("prepare_oauth_login: config normalized, token bootstrapped");
  // A failure here stops the login before the gateway is started or the config is changed.
  if (auto cleared = clear_stale_gateway_state("prepare_oauth_login"); !cleared)
    return cleared.error();
  if (!ports.healthy()) {
    log()->info("prepare_oauth_login: gateway not healthy \u2014 starting");
    if (auto started = ports.start(); !started) return started.error();
  }

  std::vector<std::string> added;
  // These flags tell which step failed: never read means the config could not be loaded, read but
  // undecided means the callback returned an error, and decided means the write itself failed.
  bool read = false;
  bool decided = false;
  auto updated =
      base::update_agent_config([&](base::JsonFile& file) -> common::Result<base::ConfigWrite> {
        read = true;
        // An invalid or unreadable config aborts the login instead of being overwritten.
        if (file.state == base::ReadState::Invalid) {
          return common::Error{"Invalid config: " + file.error};
        }
        if (file.state != base::ReadState::Ok) {
          return common::Error{"Failed to read config: " + file.error};
        }
        if (Json* origins = allowed_origins(file.doc)) {
          for (const auto& origin : base::page_origins()) {
            // Origins already listed are neither added again nor recorded, so finalize never
            // removes an origin that was there before.
            if (base::holds_string(origins, origin)) continue;
            origins->push_back(origin);
            added.push_back(origin);
          }
        }
        decided = true;
        // The document is written even when nothing was added.
        return base::ConfigWrite::Doc;
      });
  if (!updated) {
    if (!read) {
      return common::Error{"Failed to read config: " + common::chained_text(updated.error())};
    }
    if (!decided) return updated.error();
    return common::caused_by("Failed to write config", updated.error());
  }
  {
    auto& record = added_origins();
    std::lock_guard lock(record.mutex);
    for (auto& origin : added) {
      // Merged into the record without duplicates, and only after the write succeeded, so a failed
      // prepare records nothing.
      if (std::find(record.origins.begin(), record.origins.end(), origin) == record.origins.end()) {
        record.origins.push_back(std::move(origin));
      }
    }
  }
  // The watchdog's block and the canary stay as they are: nothing has been signed in yet.
  log()->info("prepare_oauth_login: restarting gateway to reload origins");
  // The restart makes the gateway reload its origins; the page gets an answer only once the
  // gateway is healthy again.
  if (auto restarted = ports.restart(); !restarted) return restarted.error();
  auto waited = wait_until_healthy(ports);
  if (!waited) {
    return common::Error{"Gateway did not become healthy after restart. Check the Services page."};
  }
  log()->info("prepare_oauth_login: gateway healthy after {}ms", *waited);

  // The config is read again after the restart, so the port and token returned are the ones it
  // holds now.
  auto again = base::read_json_file(base::agent_config_path());
  if (again.state == base::ReadState::Invalid) {
    return common::Error{"Invalid config after restart: " + again.error};
  }
  if (again.state != base::ReadState::Ok) {
    return common::Error{"Failed to re-read config after restart: " + again.error};
  }
  const std::uint16_t port = gateway_port_of(again.doc);
  const Json* token = base::find_path(again.doc, {"gateway", "auth", "token"});
  // The page gets the gateway's own token or none: the policy service's admin token never
  // leaves native code.
  if (!nonempty_text(token)) {
    return common::Error{
        "No authentication token available for gateway WebSocket. The Velmoran service may not "
        "have started yet. Check the Services page."};
  }
  const std::string value = token->get<std::string>();
  log()->info("prepare_oauth_login: returning port={}, token_len={}", port, value.size());
  return Json{{"port", port}, {"token", value}};
}

common::Result<Json> finalize_oauth_login(const std::string& provider, const GatewayPorts& ports) {
  const auto config_path = base::agent_config_path();
  auto file = base::read_json_file(config_path);
  // When the config cannot be read, no credential is looked for and no origins are removed. The
  // vault is still spread, the gateway still restarted, and the swap below still empties the
  // record.
  const bool readable = file.state == base::ReadState::Ok;
  std::optional<std::string> credential;
  if (readable) credential = find_credential(file.doc, provider);
  const std::string key_name = provider_key_name(provider);

  bool saved = false;
  std::optional<common::Error> not_kept;
  // A provider id of the page's choosing must not name a variable the agent is started with.
  if (credential && !base::check_vault_name(key_name)) {
    log()->warn("OAuth finalize: {} is not a name a credential may be kept under", key_name);
    credential.reset();
  }
  if (credential) {
    if (auto usable = base::check_header_secret(key_name, *credential); !usable) {
      log()->warn("OAuth finalize: {}", usable.error().message);
      credential.reset();
    }
  }
  if (credential) {
    log()->info("OAuth finalize: extracted credential for {} ({}), saving to vault", provider,
                key_name);
    auto stored = base::update_vault([&](std::vector<base::VaultEntry>& vault) -> common::Status {
      // An entry with the same variable name is overwritten in place; otherwise a new one is added
      // with a description naming the provider.
      auto it = std::find_if(vault.begin(), vault.end(),
                             [&](const base::VaultEntry& e) { return e.env_var == key_name; });
      if (it != vault.end()) {
        it->value = *credential;
      } else {
        vault.push_back({key_name, *credential, provider + " (OAuth)"});
      }
      return {};
    });
    if (!stored) {
      log()->warn("Failed to save OAuth credential to vault: {}",
                  common::chained_text(stored.error()));
      // Remembered rather than returned, so the origins are still taken back and the gateway still
      // restarted.
      not_kept = common::Error{"Failed to save OAuth credential to vault: " +
                               common::chained_text(stored.error())};
    } else {
      saved = true;
    }
  } else {
    log()->info("OAuth finalize: no credential found in config for provider {}", provider);
  }

  std::vector<std::string> added;
  {
    auto& record = added_origins();
    std::lock_guard lock(record.mutex);
    // Swapping empties the record, so a second finalize removes nothing.
    added.swap(record.origins);
  }
  // The credential itself is never copied into config.json: a saved one reaches the gateway
  // through its environment, and one the vault could not take goes nowhere.
  if (readable && !added.empty()) {
    auto updated = base::update_agent_config(
        [&](base::JsonFile& current) -> common::Result<base::ConfigWrite> {
          // Removes only string entries that prepare recorded, and writes only when the array
          // actually shrank.
          if (current.state != base::ReadState::Ok) return base::ConfigWrite::Keep;
          Json* origins = allowed_origins(current.doc);
          if (!origins) return base::ConfigWrite::Keep;
          const auto before = origins->size();
          origins->erase(std::remove_if(origins->begin(), origins->end(),
                                        [&](const Json& o) {
                                          return o.is_string() &&
                                                 std::find(added.begin(), added.end(),
                                                           o.get<std::string>()) != added.end();
                                        }),
                         origins->end());
          return origins->size() != before ? base::ConfigWrite::Doc : base::ConfigWrite::Keep;
        });
    // A failed cleanup is only logged; the login's result does not depend on it.
    if (!updated) {
      log()->warn("finalize_oauth_login: failed to write config: {}",
                  common::chained_text(updated.error()));
    }
  }
  base::inject_vault_env_to_config();
  // The ports are unblocked only once a credential has reached the vault.
  if (saved) ports.unblock();
  auto restarted = ports.restart();
  // The gateway is restarted in every case; a vault failure is reported ahead of a restart
  // failure.
  if (not_kept) return *not_kept;
  if (!restarted) return restarted.error();
  return Json{{"credential_saved", saved}, {"ok", true}};
}

}  // namespace commands::providers
