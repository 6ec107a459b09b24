/*
 * Keeps two JSON files in the application data folder: the update settings, which hold an
 * auto-update flag and a deferral deadline in epoch milliseconds, and the status of the last
 * update. Settings are read strictly and changed by load, modify and save, so a command that
 * touches one field keeps the other. The status file is read leniently and is written whole, with
 * a timestamp on each write. Because the deadline is compared with now_ms, a deferral lapses on
 * its own.
 */
#include "commands/setup/update_files.h"

#include <chrono>
#include <set>

#include "base/agent_platform/json_file.h"
#include "commands/setup/logging.h"
#include "common/fs.h"
#include "common/strict_json.h"
#include "platform/app_folders.h"

namespace commands::setup {

namespace fs = std::filesystem;
using common::Json;

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Clamped so that a clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

fs::path update_settings_path() {
  return platform::app_data_dir() / "update-settings.json";
}

fs::path update_status_path() {
  return platform::app_data_dir() / "update-status.json";
}

UpdateSettings load_update_settings() {
  auto text = common::read_file(update_settings_path());
  if (!text) return {};
  // Strict: a repeated member, a wrong type or trailing text makes the whole file unreadable.
  UpdateSettings settings;
  namespace sj = common::strict_json;
  const sj::Field fields[] = {
      {"auto_update", false, [&](sj::Reader& r) { return r.read_bool(settings.auto_update); }},
      {"deferred_until_ms", false,
       [&](sj::Reader& r) { return r.read_u64(settings.deferred_until_ms); }},
  };
  // When decode_record's result tests true, the defaults are returned whole and nothing read so
  // far is kept.
  if (sj::decode_record(*text, "UpdateSettings", fields)) return {};
  return settings;
}

void save_update_settings(const UpdateSettings& settings) {
  std::error_code ec;
  fs::create_directories(platform::app_data_dir(), ec);
  common::OrderedJson doc;
  doc["auto_update"] = settings.auto_update;
  doc["deferred_until_ms"] = settings.deferred_until_ms;
  (void)common::write_file_atomic(update_settings_path(), common::to_pretty(doc));
}

void write_update_status(std::string_view status, const Json& detail) {
  Json doc = {{"detail", detail}, {"status", status}, {"updated_at_ms", now_ms()}};
  (void)common::write_file_atomic(update_status_path(), common::to_pretty(doc));
}

void set_update_status_idle() {
  write_update_status("idle", Json::object());
}

bool read_update_status_outcome() {
  auto text = common::read_file(update_status_path());
  if (!text) return false;
  auto doc = common::parse_lenient(*text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("status");
  // Any other status, a missing file or a status that is not a string gives false.
  return it != doc->end() && it->is_string() && (*it == "failed" || *it == "installing");
}

Json get_update_settings() {
  auto settings = load_update_settings();
  // A deadline of 0, or any deadline already past, reads as not deferred; the old value stays in
  // the file until a later save replaces it.
  return Json{{"auto_update", settings.auto_update},
              {"deferred", settings.deferred_until_ms > now_ms()},
              {"deferred_until_ms", settings.deferred_until_ms}};
}

Json set_auto_update(bool enabled) {
  auto settings = load_update_settings();
  settings.auto_update = enabled;
  save_update_settings(settings);
  log()->info("set_auto_update: auto_update={}", enabled);
  return Json{{"auto_update", enabled}};
}

Json defer_update() {
  auto settings = load_update_settings();
  // With now at 1,000 ms the deadline becomes 86,401,000, which is 24 hours later. Deferring again
  // starts the 24 hours over from the new now.
  settings.deferred_until_ms = now_ms() + kDeferMs;
  save_update_settings(settings);
  log()->info("defer_update: deferred until {} (24h cooldown)", settings.deferred_until_ms);
  return Json{{"deferred", true}, {"deferred_until_ms", settings.deferred_until_ms}};
}

Json get_update_status_file() {
  auto text = common::read_file(update_status_path());
  if (text) {
    if (auto doc = common::parse_lenient(*text)) return *doc;
  }
  // A missing or unparseable file reads as idle; a document that parses is returned as it is,
  // whatever its shape.
  return Json{{"status", "idle"}};
}

}  // namespace commands::setup
