/*
 * Keeps the secret vault in vault.json as an array of named values protected with the key in
 * vault.key, and hands the plain values on for the agent's environment. Changes made through
 * update_vault, save_vault_entry and delete_vault_entry follow one path: the process-wide mutex,
 * then a flock on vault.json.lock, then read_vault, the caller's edit of the entry list, and
 * save_vault, which writes the whole document atomically. rotate_vault_key takes the same two
 * locks. read_vault decrypts protected values, and any value it cannot open is listed as sealed
 * with an empty value, so a later save writes its stored text back unchanged. Each successful
 * write stamps written_at.
 */
#include "base/agent_platform/vault.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault_crypto.h"
#include "base/child_env.h"
#include "base/guarded.h"
#include "base/logging.h"
#include "common/fs.h"
#include "common/http_client.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "platform/app_folders.h"

namespace base {

namespace fs = std::filesystem;
namespace sj = common::strict_json;

namespace {

// Read-modify-write of the vault file: one change at a time, whichever thread asks.
std::mutex& change_mutex() {
  static std::mutex m;
  return m;
}

// Steady-clock time of the last vault write by this process, empty until one happens;
// vault_written_at reads it.
Guarded<std::optional<std::chrono::steady_clock::time_point>>& written_at() {
  static Guarded<std::optional<std::chrono::steady_clock::time_point>> at;
  return at;
}

// An entry as stored on disk: value may still be protected text until read_vault opens it.
struct StoredEntry {
  std::string env_var;
  std::string value;
  std::optional<std::string> label;
};

// A JSON array of {"env_var", "value", "label"} objects; anything else makes the file unreadable.
std::optional<sj::DecodeError> decode_vault(std::string_view text, std::vector<StoredEntry>& out) {
  sj::Reader reader(text);
  // Each element must decode as a record with env_var and value strings and an optional label; the
  // first decode error stops the read.
  auto err = reader.read_sequence([&](sj::Reader& r) -> sj::MaybeError {
    StoredEntry e;
    const std::array<sj::Field, 3> fields{{
        {"env_var", true, [&](sj::Reader& rr) { return rr.read_string(e.env_var); }},
        {"value", true, [&](sj::Reader& rr) { return rr.read_string(e.value); }},
        {"label", false, [&](sj::Reader& rr) { return rr.read_optional_string(e.label); }},
    }};
    if (auto fail = r.read_record("VaultEntry", fields)) return fail;
    out.push_back(std::move(e));
    return std::nullopt;
  });
  if (err) return err;
  // finish reports any text left after the array.
  if (auto tail = reader.finish()) return tail;
  // The record reader also takes the array form of a record; the file only has objects.
  Json tree;
  if (auto syntax = sj::parse_value(text, tree)) return syntax;
  for (const auto& element : tree) {
    if (!element.is_object()) {
      sj::DecodeError e;
      e.what = "an entry is not an object";
      return e;
    }
  }
  return std::nullopt;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void note_written() {
  written_at().set(std::chrono::steady_clock::now());
}

common::Error write_failure(const std::string& cause) {
  return common::Error{"Failed to write vault.json: " + cause};
}

// Held while the vault is read, changed and written: other processes that write the same
// file (a second instance, a test) take it too. The file itself is replaced by rename, so
// the lock lives on a file of its own.
class VaultFileLock {
 public:
  // Creates the data folder first so the lock file can be opened on a first run; O_NOFOLLOW makes
  // the open fail if the lock path is a symbolic link.
  static common::Result<VaultFileLock> acquire() {
    std::error_code ec;
    fs::create_directories(platform::app_data_dir(), ec);
    const fs::path path = platform::app_data_dir() / "vault.json.lock";
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return write_failure("cannot open vault.json.lock: " + std::string(strerror(errno)));
    int rc;
    // flock waits for any other holder to release the lock; a call interrupted by a signal is
    // simply retried.
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
      return write_failure("cannot lock vault.json.lock: " + std::string(strerror(errno)));
    return VaultFileLock(std::move(fd));
  }

 private:
  // Only acquire constructs one, so every instance owns a descriptor that is already locked.
  explicit VaultFileLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;  // closing it releases the lock
};

// The file's text for `entries`, values protected with `key`. A value that cannot be decrypted
// now may be again once its key file is back: it is kept as stored (`sealed`), unless the
// caller replaced or removed it.
common::OrderedJson vault_document(const std::vector<VaultEntry>& entries, const VaultKey& key,
                                   const std::vector<std::pair<std::string, std::string>>& sealed) {
  // An entry falls back to its sealed text only while its value is still empty, meaning the caller
  // did not give it a new value; removed entries are no longer in the list, so they are never
  // looked up.
  auto sealed_text = [&](const VaultEntry& e) -> const std::string* {
    if (!e.value.empty()) return nullptr;
    for (const auto& [name, stored] : sealed) {
      if (name == e.env_var) return &stored;
    }
    return nullptr;
  };
  common::OrderedJson doc = common::OrderedJson::array();
  for (const auto& e : entries) {
    common::OrderedJson item = common::OrderedJson::object();
    item["env_var"] = e.env_var;
    const std::string* stored = sealed_text(e);
    // Empty values are written as empty strings; other values are protected with their env_var
    // passed along, the same name read_vault passes to unprotect.
    item["value"] = stored            ? *stored
                    : e.value.empty() ? std::string()
                                      : key.protect(e.value, e.env_var);
    // An entry without a label gets "label": null, which decode_vault accepts as the optional
    // field.
    item["label"] = e.label ? common::OrderedJson(*e.label) : common::OrderedJson(nullptr);
    doc.push_back(std::move(item));
  }
  return doc;
}

// Writes the whole list atomically. `current` is what the file held when the change began.
common::Status save_vault(const VaultRead& current, const std::vector<VaultEntry>& entries) {
  std::error_code ec;
  fs::create_directories(platform::app_data_dir(), ec);
  auto failed = [](const common::Error& e) {
    return write_failure(e.cause.empty() ? e.message : e.cause);
  };
  // When sealed values are about to be carried over, the file as it stands is copied aside first,
  // and the number of such values is logged.
  if (!current.sealed.empty()) {
    if (auto text = common::read_file(vault_path())) {
      auto copy = keep_dated_copy(vault_path(), *text);
      log()->warn("save_vault: {} value(s) cannot be decrypted; vault.json kept as {}",
                  current.sealed.size(), copy ? copy->filename().string() : "(no copy)");
    }
  }
  // load_or_create makes a key on the first save, so the key file appears together with the first
  // written vault.
  auto key = VaultKey::load_or_create(vault_key_path());
  if (!key) return failed(key.error());
  if (auto written = write_json_atomic(vault_path(), vault_document(entries, *key, current.sealed),
                                       fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    return failed(written.error());
  }
  note_written();
  return {};
}

enum class Write { IfChanged, Always };

// The locked read-modify-write behind update_vault.
common::Status change_vault(const VaultChange& change, Write when) {
  std::lock_guard change_lock(change_mutex());
  auto file_lock = VaultFileLock::acquire();
  if (!file_lock) return file_lock.error();
  // A damaged file is kept aside by the read, before this write replaces it.
  VaultRead current = read_vault();
  std::vector<VaultEntry> entries = current.entries;
  // A failing change returns before anything is written.
  if (auto changed = change(entries); !changed) return changed;
  // Comparing with the list as read lets update_vault skip the write, and the timestamp, when the
  // change altered nothing; save and delete pass Always and write even then.
  if (when == Write::IfChanged && entries == current.entries) return {};
  return save_vault(current, entries);
}

}  // namespace

fs::path vault_path() {
  return platform::app_data_dir() / "vault.json";
}
fs::path vault_key_path() {
  return platform::app_data_dir() / "vault.key";
}

// A missing file gives an empty read with no problem; a file that cannot be read or decoded sets
// problem and leaves entries empty.
VaultRead read_vault() {
  VaultRead read;
  const fs::path path = vault_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return read;
  auto text = common::read_file(path);
  if (!text) {
    read.problem = "vault.json could not be read: " + common::chained_text(text.error());
    return read;
  }
  std::vector<StoredEntry> stored;
  if (auto err = decode_vault(*text, stored)) {
    auto copy = keep_dated_copy(path, *text);
    read.problem = "vault.json is damaged (" + err->message() + "); " +
                   (copy ? "its content was kept as " + copy->filename().string()
                         : std::string("a copy could not be kept"));
    log()->warn("load_vault: {}", *read.problem);
    return read;
  }
  // The key is loaded lazily, at most once, and only if some value is protected; a load error is
  // kept and reused for every later protected value.
  std::optional<common::Result<VaultKey>> key;
  for (auto& e : stored) {
    // Values that are not protected pass through as stored.
    if (is_protected_value(e.value)) {
      if (!key) key = VaultKey::load(vault_key_path());
      auto plain =
          *key ? (*key)->unprotect(e.value, e.env_var) : common::Result<std::string>(key->error());
      if (!plain) {
        // The value cannot be recovered; it is never handed on as ciphertext.
        log()->warn("load_vault: value of {} cannot be opened: {}", e.env_var,
                    common::chained_text(plain.error()));
        read.sealed.emplace_back(e.env_var, e.value);
        e.value.clear();
      } else {
        e.value = std::move(*plain);
      }
    }
    read.entries.push_back(
        VaultEntry{std::move(e.env_var), std::move(e.value), std::move(e.label)});
  }
  return read;
}

common::Status update_vault(const VaultChange& change) {
  return change_vault(change, Write::IfChanged);
}

// A damaged or unreadable vault stops the rotation before any key is made. Otherwise the new key
// is created at vault.key.new, the vault is rewritten under it, and only then is it renamed over
// vault.key; if the write fails, the new key file is removed and the old key stays in use.
common::Status rotate_vault_key() {
  std::lock_guard change(change_mutex());
  auto file_lock = VaultFileLock::acquire();
  if (!file_lock) return file_lock.error();
  auto read = read_vault();
  if (read.problem) return common::Error{*read.problem};
  const fs::path key_path = vault_key_path();
  const fs::path fresh_path = key_path.string() + ".new";
  // The old key's own inode is emptied at the end: another link to it must not keep the key.
  common::UniqueFd old(::open(key_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  std::error_code ec;
  // A leftover .new file is removed so that load_or_create makes a fresh key instead of loading
  // the old one.
  fs::remove(fresh_path, ec);
  auto fresh = VaultKey::load_or_create(fresh_path);
  if (!fresh) return fresh.error();
  // Without a vault file, only the key file changes.
  if (fs::exists(vault_path(), ec)) {
    if (auto written =
            write_json_atomic(vault_path(), vault_document(read.entries, *fresh, read.sealed),
                              common::kSecretFileMode);
        !written) {
      fs::remove(fresh_path, ec);
      return written.error();
    }
    note_written();
  }
  if (::rename(fresh_path.c_str(), key_path.c_str()) != 0) {
    return common::Error{"cannot put the new vault key in place", std::strerror(errno)};
  }
  if (old) (void)::ftruncate(old.get(), 0);
  return {};
}

std::optional<std::chrono::steady_clock::time_point> vault_written_at() {
  return written_at().get();
}

// Rejects names that would break a NAME=value environment entry or override a start-up variable:
// "ld_preload" upper-cases to "LD_PRELOAD" and matches the LD_ prefix, and "Path" matches PATH.
common::Status check_vault_name(std::string_view name) {
  if (name.empty()) return common::Error{"A vault entry needs a name."};
  const std::string quoted = "\"" + std::string(name) + "\"";
  if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return common::Error{"The vault name " + quoted + " may not contain \"=\" or NUL."};
  }
  // Names compare without case: on the product's own platform variables are case-blind.
  const std::string u = upper(name);
  constexpr std::array<std::string_view, 4> kExact = {"PATH", "NODE_OPTIONS", "BROWSER",
                                                      "NO_PROXY"};
  constexpr std::array<std::string_view, 3> kPrefixes = {"DRAVIMOR_", "VELMORAN_", "LD_"};
  bool reserved = false;
  for (auto e : kExact) reserved = reserved || u == e;
  for (auto p : kPrefixes) reserved = reserved || u.starts_with(p);
  if (reserved) {
    return common::Error{"The vault name " + quoted +
                         " is reserved: it would override a variable the agent platform is "
                         "started with."};
  }
  return {};
}

// Only names ending in _API_KEY or _BOT_TOKEN are checked with safe_header_text: "my_api_key" is
// checked, "API_KEY_OLD" is not.
common::Status check_header_secret(std::string_view env_var, std::string_view value) {
  const std::string u = upper(env_var);
  if (!u.ends_with("_API_KEY") && !u.ends_with("_BOT_TOKEN")) return {};
  if (common::safe_header_text(value)) return {};
  return common::Error{std::string(env_var) +
                       " holds a line break or another control character, which a key cannot "
                       "have. Paste the key again as one line."};
}

// Both checks run before any lock is taken. The write uses Always, so it happens even for an
// unchanged value, and the two sync calls follow only after it succeeds.
common::Status save_vault_entry(std::string_view env_var, std::string_view value,
                                std::optional<std::string> label) {
  if (auto ok = check_vault_name(env_var); !ok) return ok;
  if (auto ok = check_header_secret(env_var, value); !ok) return ok;
  auto saved = change_vault(
      [&](std::vector<VaultEntry>& entries) -> common::Status {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const VaultEntry& e) { return e.env_var == env_var; });
        // An existing name is updated in place, keeping its position, and its label is replaced
        // even when none is given; a new name is appended.
        if (it != entries.end()) {
          it->value = std::string(value);
          it->label = std::move(label);
        } else {
          entries.push_back(VaultEntry{std::string(env_var), std::string(value), std::move(label)});
        }
        return {};
      },
      Write::Always);
  if (!saved) return saved;
  sync_vault_to_auth_profiles();
  inject_vault_env_to_config();
  return {};
}

// Removing a name that is not present still rewrites the file, since the mode is Always; unlike
// saving, no sync calls follow.
common::Status delete_vault_entry(std::string_view env_var) {
  return change_vault(
      [&](std::vector<VaultEntry>& entries) -> common::Status {
        std::erase_if(entries, [&](const VaultEntry& e) { return e.env_var == env_var; });
        return {};
      },
      Write::Always);
}

// Reads the whole vault on each call; an absent name and a value that could not be opened both
// give an empty string.
std::string get_vault_value(std::string_view env_var) {
  for (auto& e : read_vault().entries) {
    if (e.env_var == env_var) return std::move(e.value);
  }
  return {};
}

// Keeps up to four characters at each end: "sk-abcdefghijkl" (15 bytes) becomes "sk-a...ijkl".
// Values of eight bytes or fewer become "****", so no part of them shows.
std::string masked_value(std::string_view value) {
  if (value.empty()) return {};
  if (value.size() <= 8) return "****";
  // Whole UTF-8 characters at both ends.
  auto is_cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t head = 0;
  for (int n = 0; n < 4 && head < value.size(); ++n) {
    ++head;
    while (head < value.size() && is_cont(value[head])) ++head;
  }
  std::size_t tail = value.size();
  // tail never moves below head, so the two ends never overlap, whatever the byte length of the
  // characters.
  for (int n = 0; n < 4 && tail > head; ++n) {
    --tail;
    while (tail > head && is_cont(value[tail])) --tail;
  }
  return std::string(value.substr(0, head)) + "..." + std::string(value.substr(tail));
}

// A damaged vault is an error here rather than an empty list; the session entry is left out, and
// values appear only as has_value.
common::Result<common::Json> list_vault_entries() {
  auto read = read_vault();
  if (read.problem) return common::Error{*read.problem};
  common::Json list = common::Json::array();
  for (const auto& e : read.entries) {
    if (e.env_var == kSessionEntry) continue;
    list.push_back({{"env_var", e.env_var},
                    {"has_value", !e.value.empty()},
                    {"key", e.env_var},
                    {"label", e.label ? common::Json(*e.label) : common::Json(nullptr)}});
  }
  return list;
}

// Built from entries read at the time of the call, so any value that could not be opened reaches
// child_env_from_vault as an empty string.
std::vector<std::pair<std::string, std::string>> vault_env_vars() {
  return child_env_from_vault(read_vault().entries);
}

}  // namespace base
