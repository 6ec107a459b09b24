/*
 * Provides helpers for the agent's JSON files. They cover member lookups and inserting setters
 * over common::Json, a reader that classifies each file as Ok, Missing, Unreadable or Invalid, and
 * a keeper of dated copies of unparsable content. They also provide the single serialized
 * read-modify-write of the agent config. update_agent_config holds a process mutex, a thread-local
 * re-entry flag and an flock on a lock file; it reads through read_json_file, lets the caller's
 * change decide what to write, and writes atomically. edit_agent_config wraps it and turns each
 * outcome into a message for the user.
 */
#include "base/agent_platform/json_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/logging.h"
#include "common/fs.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/app_folders.h"

namespace base {

namespace fs = std::filesystem;

// For keys {"a","b","c"} on {"a":{"b":1}}, the probe finds "a" as an object, then "b" as not an
// object, and returns false. On {"x":1}, "a" is missing, so the second pass inserts a:{} and
// a.b:{}, then sets c. The last key is never probed, so an existing member there of any kind is
// overwritten.
bool set_json_path(Json& root, const std::vector<std::string>& keys, Json value) {
  if (keys.empty() || !root.is_object()) return false;
  // Check the whole walk first, so a refusal leaves no empty objects behind.
  const Json* probe = &root;
  for (std::size_t i = 0; i + 1 < keys.size() && probe; ++i) {
    auto it = probe->find(keys[i]);
    if (it == probe->end()) {
      probe = nullptr;  // everything below is made fresh
    } else if (!it->is_object()) {
      return false;
    } else {
      probe = &*it;
    }
  }
  Json* cur = &root;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    auto it = cur->find(keys[i]);
    // emplace returns an iterator and a flag, and .first is the member just inserted.
    if (it == cur->end()) it = cur->emplace(keys[i], Json::object()).first;
    cur = &*it;
  }
  (*cur)[keys.back()] = std::move(value);
  return true;
}

// An existing member that is not an object is left as it is, and null is returned.
Json* object_member(Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  if (it == parent.end()) it = parent.emplace(std::string(key), Json::object()).first;
  return it->is_object() ? &*it : nullptr;
}

Json* find_member(Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

const Json* find_member(const Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

// An empty key list returns the root itself.
const Json* find_path(const Json& root, const std::vector<std::string>& keys) {
  const Json* cur = &root;
  for (const auto& key : keys) {
    cur = find_member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// A null pointer gives false, so find_member results can be passed in directly.
bool holds_string(const Json* list, std::string_view text) {
  if (!list || !list->is_array()) return false;
  for (const auto& e : *list) {
    if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

JsonFile read_json_file(const fs::path& path) {
  return read_json_file(path, kAgentFileMaxBytes);
}

JsonFile read_json_file(const fs::path& path, std::uintmax_t max_bytes) {
  JsonFile file;
  common::FileFault fault = common::FileFault::None;
  auto text = read_agent_file(path, max_bytes, &fault);
  if (!text) {
    // Only FileFault::Missing counts as Missing. Any other refusal, such as a link, a non-regular
    // file, an oversized file or an I/O error, counts as Unreadable with the chained error text.
    if (fault == common::FileFault::Missing) {
      file.state = ReadState::Missing;
      file.error = "not found";
      return file;
    }
    file.state = ReadState::Unreadable;
    file.error = common::chained_text(text.error());
    return file;
  }
  // UTF-8 is checked before parsing. Bad encoding counts as Unreadable rather than Invalid, and
  // file.text stays empty.
  if (!common::is_valid_utf8(*text)) {
    file.state = ReadState::Unreadable;
    file.error = "not valid UTF-8";
    return file;
  }
  // The text is kept even when parsing fails, so a caller can preserve the bytes; the normaliser
  // hands them to keep_dated_copy.
  file.text = std::move(*text);
  if (auto err = common::strict_json::parse_value(file.text, file.doc)) {
    file.state = ReadState::Invalid;
    file.error = err->message();
    // The document is reset to null, so a partly filled document never reaches a change callback.
    file.doc = Json();
    return file;
  }
  file.state = ReadState::Ok;
  return file;
}

namespace {

// Earlier copies compared against a new one; past this many a new copy is simply made, so a
// folder the agent fills with such names costs a bounded amount of reading.
constexpr std::size_t kCopiesCompared = 64;

std::string entry_kind_text(common::DirEntry::Kind kind) {
  return kind == common::DirEntry::Kind::Link ? "a link" : "not a regular file";
}

}  // namespace

std::optional<fs::path> keep_dated_copy(const fs::path& path, std::string_view text) {
  // Beside the agent's config lies what the agent can plant: a pipe, a link, a sparse giant.
  // Only regular files no larger than the text are read, beneath the folder, never waiting.
  auto folder = common::open_base(path.parent_path());
  if (!folder) {
    log()->warn("keep_dated_copy: {}", common::chained_text(folder.error()));
    return std::nullopt;
  }
  // For example, "config.json" gives the prefix "config.json.corrupt-".
  const std::string prefix = path.filename().string() + ".corrupt-";
  std::size_t compared = 0;
  if (auto listing = common::list_folder(*folder)) {
    if (listing->cut) {
      log()->info("keep_dated_copy: {} holds more than {} names; only those were looked at",
                  path_text(folder->path()), common::kMaxListed);
    }
    for (const auto& entry : listing->entries) {
      // Once 64 matching names have been counted, any further matches are passed over, while the
      // rest of the listing is still walked.
      if (!entry.name.starts_with(prefix) || compared >= kCopiesCompared) continue;
      const fs::path shown = folder->path() / entry.name;
      // Planted links and pipes count too, so the log lines they cause stay bounded.
      ++compared;
      if (entry.kind != common::DirEntry::Kind::File) {
        log()->warn("keep_dated_copy: skipped {}: {}", path_text(shown),
                    entry_kind_text(entry.kind));
        continue;
      }
      common::FileFault fault = common::FileFault::None;
      // The read limit is text.size(), because a larger copy cannot equal the text. Such a copy
      // fails with TooLarge, and that expected case is logged at info level only.
      auto kept = common::read_beneath(*folder, entry.name, text.size(), &fault);
      // An identical earlier copy is returned instead of a new one, so the same content is kept
      // only once however often it fails to parse.
      if (kept && *kept == text) return shown;
      if (!kept && fault == common::FileFault::TooLarge) {
        log()->info("keep_dated_copy: skipped {}", common::chained_text(kept.error()));
      } else if (!kept) {
        log()->warn("keep_dated_copy: skipped {}", common::chained_text(kept.error()));
      }
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  // The stamp is UTC to the second, year first, ending in 'Z'. Two copies made in the same second
  // would share a name, which the loop below resolves.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = prefix + stamp;
  for (int n = 1; n <= 100; ++n) {
    common::FileFault fault = common::FileFault::None;
    // Existing::Keep makes the write fail with Exists rather than replace a file. The names tried
    // are the stamp, then stamp-1 up to stamp-99: a hundred attempts in all, then nothing.
    auto written = common::write_beneath(*folder, name, text, 0600, common::Existing::Keep, &fault);
    if (written) return folder->path() / name;
    // Any fault other than Exists ends the attempts.
    if (fault != common::FileFault::Exists) {
      log()->warn("keep_dated_copy: {}", common::chained_text(written.error()));
      return std::nullopt;
    }
    name = prefix + stamp + "-" + std::to_string(n);
  }
  return std::nullopt;
}

namespace {

std::mutex& agent_config_mutex() {
  static std::mutex m;
  return m;
}

// A same-thread re-entry would deadlock on the non-recursive mutex, so this flag refuses it with
// an error before locking.
thread_local bool updating_agent_config = false;

}  // namespace

common::Result<ConfigWrite> update_agent_config(const AgentConfigChange& change) {
  if (updating_agent_config) {
    return common::Error{"the agent's config is already being changed on this thread"};
  }
  // The mutex serializes threads of this process, and the flock below serializes processes. Reset
  // clears the flag on every return path.
  std::lock_guard process_lock(agent_config_mutex());
  updating_agent_config = true;
  struct Reset {
    ~Reset() { updating_agent_config = false; }
  } reset;
  // The lock file lies in the app's own folder: one the agent can write could be a link.
  std::error_code ec;
  const fs::path lock_dir = platform::app_data_dir();
  // A failure to create the folder is ignored here and shows up as the open error below.
  fs::create_directories(lock_dir, ec);
  const fs::path lock_path = lock_dir / "agent-config.lock";
  // O_NOFOLLOW refuses a link at the lock file's name, and a new lock file gets mode 0600.
  common::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return common::Error{"cannot open " + lock_path.string(), std::strerror(errno)};
  // A signal can interrupt flock. EINTR retries, and any other error ends the call.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return common::Error{"cannot lock " + lock_path.string(), std::strerror(errno)};
    }
  }
  const fs::path path = agent_config_path();
  JsonFile file = read_json_file(path);
  // Unreadable stops here, before change is called. Missing and Invalid both reach change.
  if (file.state == ReadState::Unreadable) {
    return common::Error{
        "the agent's config " + path.string() + " could not be read; it was left untouched",
        file.error};
  }
  // The change may edit file.doc or file.text in place. The value it returns chooses what is
  // written, and Keep writes nothing.
  auto decided = change(file);
  if (!decided) return decided.error();
  common::Status written;
  if (*decided == ConfigWrite::Doc) {
    written = write_json_atomic(path, file.doc, common::kSecretFileMode);
  } else if (*decided == ConfigWrite::Text) {
    written = write_json_atomic(path, std::string_view(file.text), common::kSecretFileMode);
  }
  if (!written) return written.error();
  return *decided;
}

common::Status edit_agent_config(const std::function<common::Status(Json&)>& change,
                                 std::string_view not_object) {
  // These flags record how far the callback got, so the final error names the step that failed.
  bool read = false;
  bool changed = false;
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    read = true;
    if (file.state == ReadState::Missing) {
      return common::Error{"Failed to read config: " + file.error};
    }
    if (file.state == ReadState::Invalid) {
      return common::Error{"Failed to parse config: " + file.error};
    }
    if (!file.doc.is_object()) return common::Error{std::string(not_object)};
    if (auto done = change(file.doc); !done) return done.error();
    changed = true;
    return ConfigWrite::Doc;
  });
  if (updated) return {};
  // A failure after the change ran is a write failure, and an error the callback built itself is
  // passed through unchanged.
  if (changed) return common::caused_by("Failed to write config", updated.error());
  if (read) return updated.error();
  // A link, a pipe or an oversized file: refused before any change.
  return common::Error{"Failed to read config: " + common::chained_text(updated.error())};
}

}  // namespace base
