// The vault: credentials keyed by the environment variable the agent platform reads, kept in
// vault.json in the data folder (values protected at rest, file mode 0600).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/agent_platform/vault_entry.h"
#include "common/json.h"
#include "common/result.h"

namespace base {

// The entry where the front end keeps its own cloud-account session; it reads it back whole
// and it never reaches the agent.
inline constexpr std::string_view kSessionEntry = "SUPABASE_SESSION";

std::filesystem::path vault_path();
std::filesystem::path vault_key_path();

// Entries in file order with plain values (none when the file is missing or unreadable), and
// what was wrong with a file that exists but could not be read. Such a file is kept as a dated
// copy ("vault.json.corrupt-<time>") before anything can overwrite it. For reading only: every
// change goes through update_vault.
struct VaultRead {
  std::vector<VaultEntry> entries;
  std::optional<std::string> problem;
  // Name and stored text of the values that cannot be decrypted (a lost or replaced key
  // file); their entries carry "" here.
  std::vector<std::pair<std::string, std::string>> sealed;
};
VaultRead read_vault();

// The one way to change the vault. Under the process's lock and the file lock on
// "vault.json.lock", reads the entries, lets `change` edit them and writes the whole list
// atomically when it succeeded and changed something; a failing change writes nothing and its
// error is returned. Write failures read "Failed to write vault.json: <reason>". A value that
// cannot be decrypted and is not replaced is written back as it was stored, after the file has
// been kept aside as a dated copy. `change` must not call back into the vault's writers.
using VaultChange = std::function<common::Status(std::vector<VaultEntry>&)>;
common::Status update_vault(const VaultChange& change);

// Writes every entry again under a new key, under the vault's one change lock, then puts the new
// key file in place and empties the old one's inode. For a key that may have been read.
common::Status rotate_vault_key();

// When the vault file was last written by this process.
std::optional<std::chrono::steady_clock::time_point> vault_written_at();

// A name may not be empty, hold "=" or NUL, or override what the agent platform and its
// gateway are started with (DRAVIMOR_*, VELMORAN_*, PATH, NODE_OPTIONS, LD_*, BROWSER,
// NO_PROXY). The error text says why.
common::Status check_vault_name(std::string_view name);

// A value kept under a key's or a bot token's name ("..._API_KEY", "..._BOT_TOKEN") is sent in
// a request header or line, where a control character would start a header of its own: such a
// value is refused, with this one message at save and wherever a stored one is used. Values of
// other names may hold line breaks.
common::Status check_header_secret(std::string_view env_var, std::string_view value);

// Adds the entry or replaces value and label of the first one with that name (keeping its
// place), then brings auth profiles and the configuration's env section up to date.
// A key's value is checked first (check_header_secret).
common::Status save_vault_entry(std::string_view env_var, std::string_view value,
                                std::optional<std::string> label);
// Removes every entry of that name; the file is rewritten even when there was none.
common::Status delete_vault_entry(std::string_view env_var);

// The first entry's plain value, or "". For native code only.
std::string get_vault_value(std::string_view env_var);

// What a page may see of a value: "" when empty, "****" up to 8 bytes, else the first and
// last four characters around "...".
std::string masked_value(std::string_view value);

// The page's view of the vault: {env_var, has_value, key, label} per entry, without the
// front end's own session entry. Fails only when the file exists and cannot be read.
common::Result<common::Json> list_vault_entries();

// The variables a child of the app receives from the vault, in vault order, through the one
// filter of base/child_env.h.
std::vector<std::pair<std::string, std::string>> vault_env_vars();

// Vault values reach the gateway through its environment only: removes from the agent
// configuration's `env` section the copies of vault values that older versions wrote there.
// Never fails.
void inject_vault_env_to_config();
// Writes the three model providers' keys as api-key auth profiles; a provider's OAuth profile
// is never replaced by a key. Never fails.
void sync_vault_to_auth_profiles();

}  // namespace base
