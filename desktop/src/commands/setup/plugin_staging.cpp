/*
 * Keeps a plugin folder under the agent home's workspace matched to the plugin shipped beside the
 * executable, and registers that plugin in the agent's config.json. Staging copies the shipped
 * tree (into dist/ when the source lacks that layout), writes the manifest, package.json and
 * possibly index.ts, then swaps the new folder in by rename under a process-wide mutex.
 * ensure_plugin_staged compares the deployed package.json version and per-file BLAKE3 digests with
 * the shipped source, and re-stages only when they differ. install_velmoran_plugin always stages,
 * then probes CLI discovery and writes the config entry. The discovery probe, the plugins.allow
 * check and the doctor run only log.
 */
#include "commands/setup/plugin_staging.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "app/app_handle.h"
#include "commands/agent_config/cli.h"
#include "commands/agent_config/json_file.h"
#include "commands/agent_config/paths.h"
#include "commands/agent_config/service_link.h"
#include "commands/gateway/agent_platform.h"
#include "commands/gateway/service_connection.h"
#include "commands/setup/logging.h"
#include "commands/setup/setup_events.h"
#include "common/blake3.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/process.h"

namespace commands::setup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// The plugin version equals the app version. After every app update, ensure_plugin_staged
// therefore sees a version mismatch and re-stages.
constexpr const char* kPluginVersion = gateway::kAppVersion;
// An index.ts that re-exports the compiled entry. It is written only when the target had no
// index.ts and dist/index.js was staged.
constexpr const char* kIndexTs = "export = require(\"./dist/index.js\");\n";
// Files the staging writes itself rather than copies.
constexpr const char* kWrittenFiles[] = {"dravimor.plugin.json", "package.json", "index.ts"};

// True for a dangling symlink as well: symlink_status looks at the link itself, while the second
// test follows it. Errors count as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// An unreadable or unparsable file, a non-object document, or a version that is absent or not a
// string all yield nothing. ensure_plugin_staged reports that as "none" and treats it as a
// mismatch.
std::optional<std::string> package_version(const fs::path& dir) {
  auto text = common::read_file(dir / "package.json");
  if (!text) return std::nullopt;
  auto json = common::parse_lenient(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto v = json->find("version");
  if (v == json->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Used both when copying and when digesting, so node_modules and dot-entries are neither staged
// nor compared.
bool skipped_name(const std::string& name) {
  return name == "node_modules" || (!name.empty() && name[0] == '.');
}

// The schema requires endpoint and failClosed and forbids other keys, with decisionKey optional.
// This matches the config object that write_plugin_config_entry builds.
Json manifest(bool with_ui_hints) {
  Json m = {{"configSchema",
             {{"additionalProperties", false},
              {"properties",
               {{"decisionKey", {{"type", "string"}}},
                {"endpoint", {{"type", "string"}}},
                {"failClosed", {{"type", "boolean"}}}}},
              {"required", {"endpoint", "failClosed"}},
              {"type", "object"}}},
            {"description", "Velmoran enforcement / approvals / audit"},
            {"id", kPluginId},
            {"name", "Dravimor Velmoran"},
            {"version", kPluginVersion}};
  // Hints are added only on the setup path; ensure_plugin_staged stages without them.
  if (with_ui_hints) {
    m["uiHints"] = {{"decisionKey", {{"label", "Velmoran decision key"}, {"sensitive", false}}},
                    {"endpoint", {{"label", "Velmoran service endpoint"}, {"sensitive", false}}},
                    {"failClosed", {{"label", "Fail closed"}, {"sensitive", false}}}};
  }
  return m;
}

// "main" points at dist/index.js, which staging provides by copying a non-dist source into dist/.
Json package_file() {
  return Json{{"description", "Dravimor Velmoran enforcement plugin"},
              {"main", "dist/index.js"},
              {"name", "dravimor-velmoran-plugin"},
              {"type", "module"},
              {"version", kPluginVersion}};
}

// A source that already has dist/index.js is copied as it is; otherwise its files go under dist/.
bool is_dist_layout(const fs::path& source) {
  return present(source / "dist" / "index.js");
}

// Builds a bracketed, comma-separated list of quoted paths for log and error messages, putting a
// backslash before each backslash or double quote.
std::string candidates_text() {
  std::string out = "[";
  bool first = true;
  for (const auto& c : plugin_source_candidates()) {
    if (!first) out += ", ";
    first = false;
    std::string text = agent_config::path_text(c);
    std::string escaped;
    for (char ch : text) {
      if (ch == '\\' || ch == '"') escaped += '\\';
      escaped += ch;
    }
    out += "\"" + escaped + "\"";
  }
  return out + "]";
}

// What the staged folder must hold, besides the files staging writes itself.
std::map<std::string, std::string> expected_digests(const fs::path& source) {
  // Source paths are remapped to where stage_into puts them: in a non-dist source, "index.js" is
  // expected at "dist/index.js". The top-level generated files are then dropped, because staging
  // writes them rather than copying them.
  auto digests = tree_digests(source);
  std::map<std::string, std::string> expected;
  bool dist = is_dist_layout(source);
  for (auto& [rel, digest] : digests) {
    expected[dist ? rel : "dist/" + rel] = digest;
  }
  for (const char* name : kWrittenFiles) expected.erase(name);
  return expected;
}

// The deployed folder's digests minus the same top-level generated files, so the comparison covers
// only copied content.
std::map<std::string, std::string> staged_digests(const fs::path& target) {
  auto digests = tree_digests(target);
  for (const char* name : kWrittenFiles) digests.erase(name);
  return digests;
}

// The stream is closed before the check so that a failure while flushing shows in its state.
common::Status write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return common::Error{"writing " + agent_config::path_text(path) + " failed"};
  return {};
}

// Builds the complete staged folder beside the target, then swaps it in, so the target ends
// with exactly the shipped files and never half a copy. An existing index.ts is carried over;
// `with_ui_hints` and `write_index_ts` are the setup step's extras.
common::Status stage_into(const fs::path& source, const fs::path& target, bool with_ui_hints,
                          bool write_index_ts) {
  // The gateway start, the start-up task and setup may stage at once; one swap at a time.
  static std::mutex staging;
  std::lock_guard lock(staging);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return common::Error{ec.message()};
  // The pid tag gives separate processes staging the same target different scratch folders.
  auto tag = std::to_string(::getpid());
  auto fresh = target.parent_path() / (target.filename().string() + ".staging-" + tag);
  auto old = target.parent_path() / (target.filename().string() + ".previous-" + tag);
  // Leftovers from an earlier run with the same tag are cleared first; errors are ignored.
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
  // A non-dist source goes under fresh/dist, so the staged tree has dist/index.js where the
  // manifest and package.json point.
  auto copied = is_dist_layout(source) ? copy_dir_recursive(source, fresh)
                                       : copy_dir_recursive(source, fresh / "dist");
  // Every failure before the swap removes the scratch folder and leaves the existing target
  // untouched.
  if (!copied) {
    fs::remove_all(fresh, ec);
    return copied;
  }
  if (auto w =
          write_text(fresh / "dravimor.plugin.json", common::to_pretty(manifest(with_ui_hints)));
      !w) {
    fs::remove_all(fresh, ec);
    return w;
  }
  if (auto w = write_text(fresh / "package.json", common::to_pretty(package_file())); !w) {
    fs::remove_all(fresh, ec);
    return w;
  }
  // An index.ts already in the target wins over the generated one. An error copying it is ignored.
  if (present(target / "index.ts")) {
    fs::copy_file(target / "index.ts", fresh / "index.ts", fs::copy_options::overwrite_existing,
                  ec);
  } else if (write_index_ts && present(fresh / "dist" / "index.js")) {
    if (auto w = write_text(fresh / "index.ts", kIndexTs); !w) {
      fs::remove_all(fresh, ec);
      return w;
    }
  }
  // The swap uses two renames: the target moves aside to `old`, then `fresh` takes its place.
  if (present(target)) {
    fs::rename(target, old, ec);
    if (ec) {
      auto failed =
          common::Error{"replacing " + agent_config::path_text(target) + ": " + ec.message()};
      fs::remove_all(fresh, ec);
      return failed;
    }
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    auto failed = common::Error{"placing " + agent_config::path_text(target) + ": " + ec.message()};
    std::error_code back;
    // The rollback uses its own error code so `ec` still holds the placing error. Rollback errors
    // are ignored.
    fs::rename(old, target, back);
    fs::remove_all(fresh, back);
    return failed;
  }
  // The previous copy is removed only after the new one is in place.
  fs::remove_all(old, ec);
  return {};
}

// Backslashes become forward slashes so config paths share one form.
std::string slashed(const fs::path& path) {
  auto text = agent_config::path_text(path);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// A linear scan keeps first-seen order. Only string items are compared.
void add_unique(Json& list, const std::string& value) {
  for (const auto& item : list) {
    if (item.is_string() && item.get<std::string>() == value) return;
  }
  list.push_back(value);
}

// Logs only, so the read-back never fails the setup step. The output is decoded lossily and
// trimmed before the '[' test.
void verify_plugins_allow(app::App& app) {
  emit_setup_log(app, "plugin", "info", "Verifying plugins.allow was written correctly\u2026");
  auto run = agent_config::run_managed_cli(app, "plugin",
                                           {"--no-color", "config", "get", "plugins.allow"});
  if (!run) {
    emit_setup_log(app, "plugin", "warn",
                   "Could not verify plugins.allow: " + common::chained_text(run.error()));
    return;
  }
  auto out = std::string(common::trim_unicode_space(common::lossy_utf8(run->stdout_bytes)));
  auto err = std::string(common::trim_unicode_space(common::lossy_utf8(run->stderr_bytes)));
  if (run->exit_code != 0) {
    emit_setup_log(app, "plugin", "warn", "config get plugins.allow failed: " + out + " " + err);
  } else if (!out.empty() && out[0] == '[') {
    emit_setup_log(app, "plugin", "info", "plugins.allow verified as array: " + out);
  } else {
    emit_setup_log(app, "plugin", "warn",
                   "plugins.allow may not be an array (CLI returned: " + out +
                       "). config.json was written correctly by Velmoran's own JSON writer; "
                       "the CLI may be mis-reporting.");
  }
}

// Informational: no outcome changes the install result.
void run_setup_doctor(app::App& app) {
  emit_setup_log(app, "plugin", "info", "Running dravimor doctor (informational)\u2026");
  auto run = agent_config::run_managed_cli(app, "plugin", {"doctor", "--non-interactive", "--yes"});
  if (!run) {
    emit_setup_log(app, "plugin", "warn",
                   "Doctor command not available: " + common::chained_text(run.error()));
  } else if (run->exit_code != 0) {
    emit_setup_log(app, "plugin", "warn", "Doctor reported issues (non-blocking).");
  } else {
    emit_setup_log(app, "plugin", "info", "Doctor check passed.");
  }
}

// JSON listing first, plain listing as the fallback. A substring match of kPluginId in either
// counts, including in the stderr of a failed JSON run.
bool discovered(app::App& app) {
  auto json_run =
      agent_config::run_managed_cli(app, "plugin", {"--no-color", "plugins", "list", "--json"});
  if (json_run) {
    std::string text = json_run->stdout_bytes;
    if (json_run->exit_code != 0) text += "\n" + json_run->stderr_bytes;
    if (text.find(kPluginId) != std::string::npos) return true;
  }
  auto plain = agent_config::run_managed_cli(app, "plugin", {"--no-color", "plugins", "list"});
  return plain && plain->stdout_bytes.find(kPluginId) != std::string::npos;
}

}  // namespace

// The alternate locations are only synced to, in ensure_plugin_staged; they are never the target.
fs::path plugin_extension_dir() {
  return gateway::agent_home_dir() / "workspace" / ".dravimor" / "extensions" / kPluginId;
}

PluginCheck plugin_installed_and_enabled() {
  auto dir = plugin_extension_dir();
  bool index = present(dir / "dist" / "index.js");
  bool manifest_file = present(dir / "dravimor.plugin.json");
  PluginCheck check;
  check.files_present = index && manifest_file;
  if (!check.files_present) {
    // Names exactly the missing file or files. With both absent, for example, it gives
    // "dist/index.js and dravimor.plugin.json".
    const char* missing = !index && !manifest_file ? "dist/index.js and dravimor.plugin.json"
                          : !index                 ? "dist/index.js"
                                                   : "dravimor.plugin.json";
    check.message = std::string("Plugin files missing: ") + missing + " (in " + dir.string() + ")";
    return check;
  }
  auto config = gateway::read_agent_config();
  bool enabled = false;
  if (config && config->is_object()) {
    auto ptr = common::Json::json_pointer("/plugins/entries/dravimor-velmoran/enabled");
    // contains guards the at calls, which throw on a missing path. The is_boolean test means only
    // a real boolean true counts.
    enabled = config->contains(ptr) && config->at(ptr).is_boolean() && config->at(ptr) == true;
  }
  check.ok = enabled;
  check.message = enabled ? "Plugin files present, config enabled"
                          : "Plugin not enabled in config.json "
                            "(plugins.entries.dravimor-velmoran.enabled != true)";
  return check;
}

std::vector<fs::path> plugin_source_candidates() {
  auto exe = platform::current_exe();
  // Without a known executable path, the candidates resolve relative to the working directory.
  fs::path dir = exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  std::vector<fs::path> candidates = {dir / "plugin", dir / "resources" / "plugin"};
#ifdef QM_BUILD_PLUGIN_DIR
  // A build tree ships the plugin from the source tree.
  candidates.emplace_back(QM_BUILD_PLUGIN_DIR);
#endif
  return candidates;
}

std::optional<fs::path> shipped_plugin_dir() {
  for (const auto& candidate : plugin_source_candidates()) {
    // A candidate counts in either layout, dist/index.js or a top-level index.js. These are the
    // two layouts stage_into knows how to copy.
    if (present(candidate / "dist" / "index.js") || present(candidate / "index.js")) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Descends only into real folders; a symlink to a folder is handed to copy_file. Skipped names are
// left out. The first error returns at once, and any partial copy stays behind for the caller to
// handle.
common::Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return common::Error{ec.message()};
  fs::directory_iterator it(from, ec);
  if (ec) return common::Error{ec.message()};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::Error{ec.message()};
    auto name = common::lossy_utf8(it->path().filename().string());
    if (skipped_name(name)) continue;
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (auto copied = copy_dir_recursive(it->path(), to / name); !copied) return copied;
    } else {
      fs::copy_file(it->path(), to / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return common::Error{ec.message()};
    }
  }
  // Reports an increment error that ended the loop.
  if (ec) return common::Error{ec.message()};
  return {};
}

// Maps each file's root-relative, forward-slash path to its BLAKE3 hex, or to "unreadable". A
// traversal error stops the walk, and the digests gathered so far are returned.
std::map<std::string, std::string> tree_digests(const fs::path& root) {
  std::map<std::string, std::string> digests;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    auto name = common::lossy_utf8(it->path().filename().string());
    if (skipped_name(name)) {
      // Prunes node_modules and dot-folders, so nothing below them is digested.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec)) continue;
    auto rel = it->path().lexically_relative(root).generic_string();
    auto bytes = common::read_file(it->path());
    digests[rel] = bytes ? common::blake3_hex(*bytes) : std::string("unreadable");
  }
  return digests;
}

// Checks version and content first and re-stages only when the entry file is missing, the version
// differs, or the digests differ.
void ensure_plugin_staged(const app::App&) {
  constexpr const char* P = "ensure_plugin_staged";
  auto target = plugin_extension_dir();
  auto source = shipped_plugin_dir();
  auto deployed = package_version(target);
  bool entry = present(target / "dist" / "index.js");
  // A missing version gives nullopt, which never equals the app version.
  bool same_version = deployed == std::string(kPluginVersion);
  bool same_files =
      source && entry && same_version && staged_digests(target) == expected_digests(*source);
  // Without a source the content cannot be compared, so a present entry with a matching version is
  // accepted, with a warning.
  if (entry && same_version && (same_files || !source)) {
    if (!source) log()->warn("{}: no bundled plugin source found in {}", P, candidates_text());
    log()->info("{}: plugin v{} already deployed", P, kPluginVersion);
    return;
  }
  // Given the return above, "content mismatch" is reached only when a source exists and its
  // digests differ.
  const char* why = !entry ? "missing" : !same_version ? "version mismatch" : "content mismatch";
  log()->info("{}: plugin {} at {} (deployed={}, app={}) \u2014 re-staging from bundle", P, why,
              target.string(), deployed.value_or("none"), kPluginVersion);
  if (!source) {
    log()->warn("{}: no bundled plugin source found in {}", P, candidates_text());
    return;
  }
  // No UI hints and no generated index.ts on this path, unlike the setup step.
  if (auto staged = stage_into(*source, target, false, false); !staged) {
    log()->warn("{}: staging failed: {}", P, common::chained_text(staged.error()));
    return;
  }
  log()->info("Velmoran plugin deployed: v{}", kPluginVersion);
  auto home = gateway::agent_home_dir();
  // Copies the fresh dist/ into other extension locations that already have one. The copy result
  // is ignored.
  for (const auto& alternate :
       {home / "extensions" / kPluginId, home / "workspace.dravimor" / "extensions" / kPluginId}) {
    if (!present(alternate / "dist")) continue;
    std::error_code e1, e2;
    auto a = fs::canonical(alternate, e1);
    auto t = fs::canonical(target, e2);
    // Skipped when both canonical paths fail, or when both resolve to the target itself, so the
    // target is never copied onto itself.
    if ((e1 && e2) || (!e1 && !e2 && a == t)) continue;
    log()->info("{}: syncing dist/ to alternate path {}", P, (alternate / "dist").string());
    (void)copy_dir_recursive(target / "dist", alternate / "dist");
  }
}

// Always re-stages, even when the folder is current, then writes the config entry whatever
// discovery found. Only a missing source, a failed staging or a failed write is returned.
common::Status install_velmoran_plugin(app::App& app) {
  auto target = plugin_extension_dir();
  auto source = shipped_plugin_dir();
  if (!source) {
    return common::Error{"Bundled plugin not found in any candidate location: " +
                         candidates_text() + ". Please reinstall Dravimor Velmoran."};
  }
  if (auto staged = stage_into(*source, target, true, true); !staged) {
    // The staging error is flattened to its chained text.
    return common::Error{common::chained_text(staged.error())};
  }
  emit_setup_log(app, "plugin", "info",
                 "Extension staged at " + target.string() + " (from " + source->string() + ")");
  emit_setup_log(app, "plugin", "info", "Verifying extension discovery\u2026");
  bool found = discovered(app);
  if (found) {
    emit_setup_log(app, "plugin", "info", "Extension discovery confirmed.");
  } else {
    emit_setup_log(app, "plugin", "warn",
                   "Extension not discovered by CLI \u2014 writing config directly.");
  }
  if (auto written = write_plugin_config_entry(app, gateway::load_velmoran_config()); !written) {
    return written;
  }
  verify_plugins_allow(app);
  if (found) {
    emit_setup_log(app, "plugin", "info", "Validating Dravimor config\u2026");
    auto run = agent_config::run_managed_cli(app, "plugin", {"config", "validate"});
    if (!run) {
      emit_setup_log(app, "plugin", "warn",
                     "config validate not available: " + common::chained_text(run.error()));
    } else if (run->exit_code == 0) {
      emit_setup_log(app, "plugin", "info", "Config validation passed.");
    } else {
      auto out = std::string(common::trim_unicode_space(common::lossy_utf8(run->stdout_bytes)));
      auto err = std::string(common::trim_unicode_space(common::lossy_utf8(run->stderr_bytes)));
      emit_setup_log(app, "plugin", "warn",
                     "Config validation failed: " + out + (err.empty() ? "" : " | " + err));
    }
  }
  run_setup_doctor(app);
  emit_setup_log(app, "plugin", "info", "Extension configured at " + target.string());
  return {};
}

// A read-modify-write of config.json. The document starts empty for any read state other than Ok
// or Invalid, and an Invalid file fails without writing. Keys not handled here are kept.
common::Status write_plugin_config_entry(const app::App& app,
                                         const gateway::VelmoranConnection& connection) {
  auto path = agent_config::agent_config_path();
  auto file = agent_config::read_json_file(path);
  Json doc = Json::object();
  if (file.state == agent_config::ReadState::Ok) {
    doc = std::move(file.doc);
  } else if (file.state == agent_config::ReadState::Invalid) {
    return common::Error{file.error};
  }
  if (!doc.is_object()) return common::Error{"config is not an object"};

  // A plugins value that is not an object is replaced by an empty object.
  Json* plugins = agent_config::find_member(doc, "plugins");
  if (!plugins || !plugins->is_object()) {
    doc["plugins"] = Json::object();
    plugins = &doc["plugins"];
  }
  // The built-in ids come first in fixed order, followed by earlier string entries not already
  // present. An old list ["x", "memory-core"] gives the five ids and then "x".
  Json allow = Json::array();
  for (const char* id : {kPluginId, "device-pair", "memory-core", "phone-control", "talk-voice"}) {
    allow.push_back(id);
  }
  if (auto* old = agent_config::find_member(*plugins, "allow"); old && old->is_array()) {
    for (const auto& item : *old) {
      if (item.is_string()) add_unique(allow, item.get<std::string>());
    }
  }
  (*plugins)["allow"] = std::move(allow);
  Json* entries = agent_config::object_member(*plugins, "entries");
  if (!entries) {
    (*plugins)["entries"] = Json::object();
    entries = &(*plugins)["entries"];
  }
  // operator[] creates the entry when it is absent; a value that is not an object is replaced.
  Json& entry = (*entries)[kPluginId];
  if (!entry.is_object()) entry = Json::object();
  entry["enabled"] = true;
  // config is rewritten whole, so any other keys it held before are dropped on every run.
  entry["config"] = {{"endpoint", connection.url}, {"failClosed", true}};
  // With its endpoint the plugin gets the key the service signs its decisions with.
  if (auto key = agent_config::agent_service_link().decision_key; !key.empty()) {
    entry["config"]["decisionKey"] = key;
  }
  Json* load = agent_config::object_member(*plugins, "load");
  if (!load) {
    (*plugins)["load"] = Json::object();
    load = &(*plugins)["load"];
  }
  // The extensions folder and the plugin folder itself lead the list, followed by earlier string
  // paths not already present.
  Json paths =
      Json::array({slashed(plugin_extension_dir().parent_path()), slashed(plugin_extension_dir())});
  if (auto* old = agent_config::find_member(*load, "paths"); old && old->is_array()) {
    for (const auto& item : *old) {
      if (item.is_string()) add_unique(paths, item.get<std::string>());
    }
  }
  (*load)["paths"] = std::move(paths);
  // meta is updated only when it already exists as an object; it is not created here.
  if (Json* meta = agent_config::object_member(doc, "meta")) {
    (*meta)["lastTouchedVersion"] = agent_config::dravimor_cli_version().value_or("unknown");
  }
  // Nothing reaches disk until the whole document is built, so an earlier return leaves
  // config.json unchanged.
  if (auto written = agent_config::write_agent_config(doc); !written) return written;
  emit_setup_log(app, "plugin", "info", "Extension config written directly to config.json");
  return {};
}

}  // namespace commands::setup
