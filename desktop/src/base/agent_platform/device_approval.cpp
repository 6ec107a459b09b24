/*
 * Pre-approves the agent platform's own device in its state files, so the local gateway grants it
 * the operator scopes. ensure_device_admin_scope reads identity/device.json for the device id and
 * public key, then adds or upgrades the device's record in devices/paired.json. It writes or
 * updates identity/device-auth.json with the operator token, and drops that device's entries from
 * devices/pending.json. Each step stops with a log line on missing, unreadable or malformed input,
 * and every write goes through write_state_file.
 */
#include "base/agent_platform/device_approval.h"

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/logging.h"
#include "common/random.h"
#include "common/time.h"

namespace base {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEd25519Prefix = "MCowBQYDK2VwAyEA";

// One list serves as scopes, approvedScopes and the token's scopes, and each use gets its own
// freshly built array.
Json operator_scopes() {
  return Json::array({"operator.admin", "operator.read", "operator.write", "operator.approvals",
                      "operator.pairing"});
}

// The first eight characters of the id, then "…".
std::string short_id(const std::string& id) {
  // For example, "abcdef0123456789" becomes "abcdef01…". An id of eight characters or fewer is
  // kept whole and still gets the ellipsis.
  return (id.size() <= 8 ? id : id.substr(0, 8)) + "\u2026";
}

// Writes a state file of the agent platform; it holds tokens, so mode 0600. The agent can
// replace any folder on the way by a link: the write never follows one.
common::Status write_state_file(const fs::path& path, const Json& doc) {
  return write_agent_file(path, common::to_pretty(doc), 0600);
}

}  // namespace

// Collects the PEM body by splitting on '\n', trimming a trailing '\r', skipping armour lines that
// start with "-----" and joining the rest. For example, "-----BEGIN X-----\r\nAB\r\nCD\r\n-----END
// X-----" gives the body "ABCD".
std::string ed25519_public_key_from_pem(std::string_view pem) {
  std::string body;
  while (!pem.empty()) {
    auto end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    // When no newline is left, the remainder is the last line and pem becomes empty, which ends
    // the loop.
    pem = end == std::string_view::npos ? std::string_view() : pem.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("-----")) continue;
    body += line;
  }
  // Only a body that starts with kEd25519Prefix is accepted, and everything after the prefix is
  // taken as the key text.
  if (body.size() < kEd25519Prefix.size() || !body.starts_with(kEd25519Prefix)) return {};
  std::string key = body.substr(kEd25519Prefix.size());
  // Turns base64 into base64url by mapping '+' to '-' and '/' to '_', then strips '=' padding. For
  // example, "a+b/c=" becomes "a-b_c".
  for (char& c : key) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!key.empty() && key.back() == '=') key.pop_back();
  return key;
}

void ensure_device_admin_scope() {
  const fs::path state = agent_state_dir();
  const fs::path identity_path = state / "identity" / "device.json";
  const fs::path paired_path = state / "devices" / "paired.json";
  const fs::path auth_path = state / "identity" / "device-auth.json";
  const fs::path pending_path = state / "devices" / "pending.json";

  auto identity = read_json_file(identity_path);
  // A missing identity means the device has not been created yet. Each of the three failures
  // returns before any file is touched.
  if (identity.state == ReadState::Missing) {
    log()->info("ensure_device_admin_scope: no device identity yet \u2014 skipping");
    return;
  }
  if (identity.state == ReadState::Unreadable) {
    log()->warn("ensure_device_admin_scope: device identity not read: {}", identity.error);
    return;
  }
  if (identity.state == ReadState::Invalid) {
    log()->info("ensure_device_admin_scope: invalid identity JSON: {}", identity.error);
    return;
  }
  const Json* id_value = find_member(identity.doc, "deviceId");
  // Without a string deviceId there is no key for paired.json, so nothing is done. A missing
  // publicKeyPem only leaves publicKey as "".
  if (!id_value || !id_value->is_string()) return;
  const std::string device_id = id_value->get<std::string>();
  const Json* pem_value = find_member(identity.doc, "publicKeyPem");
  const std::string pem = pem_value && pem_value->is_string() ? pem_value->get<std::string>() : "";

  auto paired_file = read_json_file(paired_path);
  Json paired = Json::object();
  if (paired_file.state == ReadState::Ok) {
    // A file holding JSON null is treated like an empty object.
    if (paired_file.doc.is_null()) {
      paired = Json::object();
    } else if (!paired_file.doc.is_object()) {
      log()->warn(
          "ensure_device_admin_scope: paired.json is not a JSON object \u2014 left as it is");
      return;
    } else {
      paired = std::move(paired_file.doc);
    }
  } else if (paired_file.state != ReadState::Missing) {
    log()->warn("ensure_device_admin_scope: paired.json left as it is: {}", paired_file.error);
    return;
  }

  Json* entry = find_member(paired, device_id);
  // A device already approved for operator.admin returns here, so device-auth.json and
  // pending.json are not touched either.
  if (entry && entry->is_object() &&
      holds_string(find_member(*entry, "approvedScopes"), "operator.admin")) {
    log()->info("ensure_device_admin_scope: device {} already has admin scope",
                short_id(device_id));
    return;
  }
  if (entry && !entry->is_object()) {
    // Not a record the platform could have written; the fresh entry below replaces it.
    paired.erase(device_id);
    entry = nullptr;
  }
  // One timestamp serves every created, approved and updated field written in this call.
  const std::int64_t now = common::unix_millis(common::now_utc());
  if (!entry) {
    // The same random token goes into the gateway's record and into device-auth.json, so the
    // device's own credential matches what the gateway stores.
    const std::string token = common::uuid_v4();
    paired[device_id] = {
        {"deviceId", device_id},
        {"publicKey", ed25519_public_key_from_pem(pem)},
        {"displayName", "agent"},
        {"platform", "windows"},
        {"clientId", "gateway-client"},
        {"clientMode", "backend"},
        {"role", "operator"},
        {"roles", Json::array({"operator"})},
        {"scopes", operator_scopes()},
        {"approvedScopes", operator_scopes()},
        {"tokens",
         {{"operator",
           {{"token", token},
            {"role", "operator"},
            {"scopes", operator_scopes()},
            {"createdAtMs", now}}}}},
        {"createdAtMs", now},
        {"approvedAtMs", now},
    };
    Json auth = {{"version", 1},
                 {"deviceId", device_id},
                 {"tokens",
                  {{"operator",
                    {{"token", token},
                     {"role", "operator"},
                     {"scopes", operator_scopes()},
                     {"updatedAtMs", now}}}}}};
    // A failed auth write is only logged, and paired.json is still written below.
    if (auto written = write_state_file(auth_path, auth); !written) {
      log()->warn("ensure_device_admin_scope: failed to write device-auth.json: {}",
                  common::chained_text(written.error()));
    }
    log()->info("ensure_device_admin_scope: created admin-scoped entry for device {}",
                short_id(device_id));
  } else {
    (*entry)["scopes"] = operator_scopes();
    (*entry)["approvedScopes"] = operator_scopes();
    if (Json* tokens = find_member(*entry, "tokens")) {
      if (Json* op = find_member(*tokens, "operator"); op && op->is_object()) {
        (*op)["scopes"] = operator_scopes();
      }
    }
    log()->info("ensure_device_admin_scope: upgraded device {} to admin scope",
                short_id(device_id));
  }

  // When paired.json cannot be written, the auth and pending files are left unchanged.
  if (auto written = write_state_file(paired_path, paired); !written) {
    log()->warn("ensure_device_admin_scope: failed to write paired.json: {}",
                common::chained_text(written.error()));
    return;
  }

  // Re-reads device-auth.json so an operator token record already there gets the full scopes too.
  // A failed write here is ignored.
  if (auto auth = read_json_file(auth_path); auth.state == ReadState::Ok) {
    if (Json* tokens = find_member(auth.doc, "tokens")) {
      if (Json* op = find_member(*tokens, "operator"); op && op->is_object()) {
        (*op)["scopes"] = operator_scopes();
        (void)write_state_file(auth_path, auth.doc);
      }
    }
  }

  auto pending = read_json_file(pending_path);
  if (pending.state != ReadState::Ok || !pending.doc.is_object()) return;
  // Request ids are collected first and erased afterwards, because erasing inside the items() loop
  // would invalidate its iteration.
  std::vector<std::string> mine;
  for (const auto& [request_id, request] : pending.doc.items()) {
    const Json* owner = find_member(request, "deviceId");
    if (owner && owner->is_string() && owner->get_ref<const std::string&>() == device_id) {
      mine.push_back(request_id);
    }
  }
  if (mine.empty()) return;
  for (const auto& id : mine) pending.doc.erase(id);
  // The count is logged only when the write succeeded.
  if (write_state_file(pending_path, pending.doc)) {
    log()->info("ensure_device_admin_scope: cleared {} pending request(s)", mine.size());
  }
}

}  // namespace base
