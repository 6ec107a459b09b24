/*
 * Copies the agent configuration into a dated snapshot before a change and later puts back what
 * the live file lost, using a chosen snapshot. snapshot_config writes config.<label>.<ms>.json
 * atomically, records its name in latest-snapshot.txt and prunes older snapshots.
 * deep_validate_config reads a snapshot leniently and then works inside update_agent_config. There
 * it restores the whole file when the current one is missing or not JSON; otherwise it restores
 * only the critical keys and env members that are absent. Every return path goes through finish,
 * which sets ok exactly when failed is empty.
 */
#include "base/agent_platform/snapshots.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/logging.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/app_folders.h"

namespace base {

namespace fs = std::filesystem;

namespace {

// Number of snapshots left in the folder after pruning, the new one included.
constexpr std::size_t kKeep = 5;

// The settings restore_keys puts back when they are absent or null in the live file, each given as
// the chain of member names from the root.
const std::array<std::vector<std::string>, 12>& critical_keys() {
  static const std::array<std::vector<std::string>, 12> kKeys = {{
      {"gateway", "auth", "token"},
      {"gateway", "controlUi", "allowedOrigins"},
      {"gateway", "mode"},
      {"gateway", "port"},
      {"gateway", "bind"},
      {"plugins", "entries", "dravimor-velmoran"},
      {"plugins", "entries", "telegram"},
      {"plugins", "entries", "whatsapp"},
      {"plugins", "allow"},
      {"agents", "list"},
      {"channels", "telegram"},
      {"channels", "whatsapp"},
  }};
  return kKeys;
}

// Joins a key path for logs and reports: {"gateway","auth","token"} becomes "gateway.auth.token".
std::string dotted(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ".") + k;
  return out;
}

// The time in "config.<label>.<ms>.json"; -1 when the name has none.
long long snapshot_time(const fs::path& path) {
  // For "config.update.1234.json" the stem is "config.update.1234" and the text after its last dot
  // parses to 1234; for a stem like "config.update", "update" fails to parse and the result is -1.
  std::string stem = path.stem().string();  // "config.<label>.<ms>"
  auto dot = stem.rfind('.');
  if (dot == std::string::npos) return -1;
  long long ms = -1;
  auto [p, ec] = std::from_chars(stem.data() + dot + 1, stem.data() + stem.size(), ms);
  // The whole remainder must be a number: "12ab" is rejected rather than read as 12.
  if (ec != std::errc() || p != stem.data() + stem.size()) return -1;
  return ms;
}

void finish(ConfigValidationReport& report) {
  report.ok = report.failed.empty();
}

// The configuration becomes the snapshot's bytes (written with the config's mode, 0600).
common::Result<ConfigWrite> restore_whole(JsonFile& file, const std::string& snapshot_text) {
  // The snapshot text is taken as it is, so members beyond the critical keys come back too.
  file.text = snapshot_text;
  return ConfigWrite::Text;
}

}  // namespace

common::OrderedJson ConfigValidationReport::to_json() const {
  common::OrderedJson out;
  out["restored"] = restored;
  out["ok"] = ok;
  out["failed"] = failed;
  return out;
}

fs::path snapshot_dir() {
  return platform::app_data_dir() / "config-snapshots";
}

// Matches by name only, on a lossily decoded filename, so latest-snapshot.txt and unrelated files
// are skipped.
bool is_config_snapshot_name(const fs::path& path) {
  std::string name = common::lossy_utf8(path.filename().string());
  return name.starts_with("config.") && name.ends_with(".json");
}

std::vector<fs::path> list_config_snapshots(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code form, a folder that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (is_config_snapshot_name(entry.path())) out.push_back(entry.path());
  }
  return out;
}

std::optional<fs::path> snapshot_config(std::string_view label) {
  std::error_code ec;
  const fs::path config = agent_config_path();
  if (!fs::exists(config, ec)) {
    log()->info("snapshot_config: config.json does not exist, skipping snapshot");
    return std::nullopt;
  }
  const fs::path dir = snapshot_dir();
  fs::create_directories(dir, ec);
  // Clamped at zero so a clock before the epoch cannot put a minus sign into the file name.
  const long long ms = std::max<long long>(0, common::unix_millis(common::now_utc()));
  const std::string name = "config." + std::string(label) + "." + std::to_string(ms) + ".json";
  const fs::path target = dir / name;
  // A read failure is turned into a Status so that both kinds of failure share the one warning
  // below.
  auto text = read_agent_file(config);
  common::Status copied = text ? common::write_file_atomic(target, *text, common::kSecretFileMode)
                               : common::Status(text.error());
  if (!copied) {
    log()->warn("snapshot_config: failed to copy config.json: {}",
                common::chained_text(copied.error()));
    return std::nullopt;
  }
  log()->info("snapshot_config: saved {}", name);
  (void)common::write_file_atomic(dir / "latest-snapshot.txt", name);

  // Oldest first by the time in the name (names without one count as oldest); the snapshot
  // just taken is never among those removed, whatever its label sorts like.
  auto snapshots = list_config_snapshots(dir);
  // The new file is removed from the list before sorting, so it cannot be pruned even when a clock
  // step gives it a smaller time than older snapshots.
  std::erase(snapshots, target);
  std::sort(snapshots.begin(), snapshots.end(), [](const fs::path& a, const fs::path& b) {
    auto ta = snapshot_time(a), tb = snapshot_time(b);
    // Equal times, including two names that both give -1, fall back to path order, which keeps the
    // sort deterministic.
    return ta != tb ? ta < tb : a < b;
  });
  // The +1 counts the new snapshot: with seven older ones, three are removed and four stay beside
  // it, five in all. A failed removal is ignored, but the path still leaves the list.
  while (snapshots.size() + 1 > kKeep) {
    fs::remove(snapshots.front(), ec);
    snapshots.erase(snapshots.begin());
  }
  return target;
}

namespace {

// Fills each critical path that the snapshot has and that the live document lacks or holds as
// null; a present non-null value, even a different one, is left alone.
void restore_keys(Json& doc, const Json& snapshot, ConfigValidationReport& report) {
  for (const auto& keys : critical_keys()) {
    const Json* wanted = find_path(snapshot, keys);
    if (!wanted) continue;
    const Json* present = find_path(doc, keys);
    if (present && !present->is_null()) continue;
    const std::string path = dotted(keys);
    log()->info("deep_validate_config: restoring missing key: {}", path);
    if (set_json_path(doc, keys, *wanted)) {
      report.restored.push_back(path);
    } else {
      log()->warn("deep_validate_config: failed to restore key: {}", path);
      report.failed.push_back(path);
    }
  }
  // env members are merged by name only when both sides already hold an env object; a live file
  // without one gets no env added.
  const Json* snap_env = find_member(snapshot, "env");
  Json* env = find_member(doc, "env");
  if (doc.is_object() && env && env->is_object() && snap_env && snap_env->is_object()) {
    for (const auto& [name, value] : snap_env->items()) {
      if (env->contains(name)) continue;
      log()->info("deep_validate_config: restoring missing env key: {}", name);
      (*env)[name] = value;
      report.restored.push_back("env." + name);
    }
  }
}

}  // namespace

// Failures end up as short codes in report.failed and restored paths in report.restored;
// *entire_config* marks a whole-file restore.
ConfigValidationReport deep_validate_config(const fs::path& snapshot_path) {
  ConfigValidationReport report;
  auto snap_text = common::read_file(snapshot_path);
  if (!snap_text) {
    log()->warn("deep_validate_config: cannot read snapshot: {}",
                common::chained_text(snap_text.error()));
    report.failed = {"snapshot_unreadable"};
    finish(report);
    return report;
  }
  // Parsed once for key lookups; the raw text is kept as well for a whole-file restore.
  auto snapshot = common::parse_lenient(*snap_text);
  if (!snapshot) {
    log()->warn("deep_validate_config: snapshot is invalid JSON: {}", snapshot_path.string());
    report.failed = {"snapshot_invalid_json"};
    finish(report);
    return report;
  }
  const fs::path config_path = agent_config_path();
  // Records which branch the callback took: it runs inside update_agent_config, so its outcome can
  // only be acted on after the call returns.
  enum class Case { Missing, Corrupt, Keys } seen = Case::Keys;
  std::string corrupt;
  auto updated = update_agent_config([&](JsonFile& current) -> common::Result<ConfigWrite> {
    if (current.state == ReadState::Missing) {
      log()->warn("deep_validate_config: config.json missing \u2014 restoring entire snapshot");
      seen = Case::Missing;
      return restore_whole(current, *snap_text);
    }
    if (current.state == ReadState::Invalid) {
      log()->warn("deep_validate_config: current config is corrupt \u2014 restoring snapshot");
      seen = Case::Corrupt;
      // The corrupt bytes are captured here, while the update holds the file, and are copied aside
      // only after it returns.
      corrupt = current.text;
      return restore_whole(current, *snap_text);
    }
    restore_keys(current.doc, *snapshot, report);
    // Keep leaves the file untouched when nothing was restored, so an intact config is not
    // rewritten.
    return report.restored.empty() ? ConfigWrite::Keep : ConfigWrite::Doc;
  });
  // What the update left is kept, its bytes taken under the lock, the copy made outside it.
  if (seen == Case::Corrupt) {
    if (auto copy = keep_dated_copy(config_path, corrupt)) {
      log()->warn("deep_validate_config: the corrupt file is kept as {}", copy->string());
    }
  }
  // A whole-file restore replaces any key-level results: the report holds either a single failure
  // code or *entire_config*.
  if (seen != Case::Keys) {
    if (!updated) {
      log()->error("deep_validate_config: full restore failed: {}",
                   common::chained_text(updated.error()));
      // Only the corrupt case carries the error text inside the code.
      report.failed = {seen == Case::Missing
                           ? std::string("full_restore_failed")
                           : "full_restore_failed: " + common::chained_text(updated.error())};
    } else {
      report.restored = {"*entire_config*"};
    }
    finish(report);
    return report;
  }
  // An update error with nothing put back is reported as an unreadable config.
  if (!updated && report.restored.empty()) {
    log()->warn("deep_validate_config: cannot read current config: {}",
                common::chained_text(updated.error()));
    report.failed = {"config_unreadable"};
    finish(report);
    return report;
  }
  // Keys restored in memory but not written stay in restored while write_failed joins failed, so
  // ok ends up false.
  if (!report.restored.empty()) {
    if (!updated) {
      log()->warn("deep_validate_config: write failed: {}", common::chained_text(updated.error()));
      report.failed.push_back("write_failed");
    } else {
      log()->info("deep_validate_config: restored {} keys from snapshot", report.restored.size());
    }
  }
  // Reached with both lists empty only when every critical path and env member was already present
  // or absent from the snapshot.
  if (report.restored.empty() && report.failed.empty()) {
    log()->info("deep_validate_config: all critical keys intact");
  }
  finish(report);
  return report;
}

}  // namespace base
