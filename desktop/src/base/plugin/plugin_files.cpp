/*
 * Stages the bundled enforcement plugin into the app's data folder and checks that it is present
 * and enabled. ensure_plugin_staged finds the shipped copy among the candidate folders and
 * compares the deployed package.json version and per-file digests with it. Only on a difference
 * does it call stage_plugin, which builds a fresh folder beside the target and swaps it in by
 * renames. After staging succeeds it also copies dist/ into older plugin folders under the agent's
 * home that already have one. plugin_installed_and_enabled only reads the staged files and
 * config.json.
 */
#include "base/plugin/plugin_files.h"

#include <unistd.h>

#include <mutex>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/json_file.h"
#include "base/logging.h"
#include "base/service/service_connection.h"
#include "common/beneath.h"
#include "common/blake3.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/app_folders.h"
#include "platform/process.h"

namespace base {

namespace fs = std::filesystem;
using common::Json;

namespace {

// The plugin version equals the app version, so every new app release differs from the deployed
// package.json and causes a restage.
constexpr const char* kPluginVersion = kAppVersion;
constexpr const char* kIndexTs = "export = require(\"./dist/index.js\");\n";
// Files the staging writes itself rather than copies.
constexpr const char* kWrittenFiles[] = {"dravimor.plugin.json", "package.json", "index.ts"};

// A link counts as present even when its target is missing, because the link itself is checked
// first. Errors count as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// Returns nothing when package.json is unreadable, is not a JSON object, or has no string
// "version".
std::optional<std::string> package_version(const fs::path& dir) {
  auto text = common::read_file(dir / "package.json");
  if (!text) return std::nullopt;
  auto json = common::parse_lenient(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto v = json->find("version");
  if (v == json->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Skipping happens at copy time and at digest time alike, so node_modules and dot-named entries
// never make the digests differ.
bool skipped_name(const std::string& name) {
  return name == "node_modules" || (!name.empty() && name[0] == '.');
}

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
  // UI hints are added only when the setup step asks for them. ensure_plugin_staged stages without
  // them.
  if (with_ui_hints) {
    m["uiHints"] = {{"decisionKey", {{"label", "Velmoran decision key"}, {"sensitive", false}}},
                    {"endpoint", {{"label", "Velmoran service endpoint"}, {"sensitive", false}}},
                    {"failClosed", {{"label", "Fail closed"}, {"sensitive", false}}}};
  }
  return m;
}

Json package_file() {
  return Json{{"description", "Dravimor Velmoran enforcement plugin"},
              {"main", "dist/index.js"},
              {"name", "dravimor-velmoran-plugin"},
              {"type", "module"},
              {"version", kPluginVersion}};
}

// With a dist/index.js, only dist/ is taken from the source. Otherwise the whole source folder
// becomes the staged dist/.
bool is_dist_layout(const fs::path& source) {
  return present(source / "dist" / "index.js");
}

}  // namespace

// Joins the candidates as a bracketed list of quoted paths with backslashes and quotes escaped: a
// candidate C:\p gives ["C:\\p"].
std::string plugin_candidates_text() {
  std::string out = "[";
  bool first = true;
  for (const auto& c : plugin_source_candidates()) {
    if (!first) out += ", ";
    first = false;
    std::string text = path_text(c);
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
namespace {

std::map<std::string, std::string> expected_digests(const fs::path& source) {
  // Only what ships: the code under dist/ (a source tree's tests and lockfile stay behind).
  auto digests = tree_digests(is_dist_layout(source) ? source / "dist" : source);
  std::map<std::string, std::string> expected;
  // Keys get a "dist/" prefix to match the staged layout: source dist/a.js becomes "dist/a.js", as
  // tree_digests names it under the target.
  for (auto& [rel, digest] : digests) expected["dist/" + rel] = digest;
  for (const char* name : kWrittenFiles) expected.erase(name);
  return expected;
}

std::map<std::string, std::string> staged_digests(const fs::path& target) {
  auto digests = tree_digests(target);
  // The three written files are generated, not copied, so they are left out of the staged side of
  // the comparison.
  for (const char* name : kWrittenFiles) digests.erase(name);
  return digests;
}

common::Status write_text(const fs::path& path, std::string_view text) {
  if (auto written = common::write_file_atomic(path, text); !written) {
    return common::caused_by("writing " + path_text(path) + " failed", written.error());
  }
  return {};
}

}  // namespace

// Builds the complete staged folder beside the target, then swaps it in, so the target ends
// with exactly the shipped files and never half a copy. An existing index.ts is carried over;
// `with_ui_hints` and `write_index_ts` are the setup step's extras.
common::Status stage_plugin(const fs::path& source, const fs::path& target, bool with_ui_hints,
                            bool write_index_ts) {
  // The gateway start, the start-up task and setup may stage at once; one swap at a time.
  static std::mutex staging;
  // The lock serializes staging only within this process. The pid-tagged names below keep separate
  // processes' temporary folders apart.
  std::lock_guard lock(staging);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return common::Error{ec.message()};
  auto tag = std::to_string(::getpid());
  auto fresh = target.parent_path() / (target.filename().string() + ".staging-" + tag);
  auto old = target.parent_path() / (target.filename().string() + ".previous-" + tag);
  // Leftovers from an earlier interrupted staging by a process with this pid are cleared first, so
  // the copy starts into an empty folder.
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
  auto copied =
      copy_dir_recursive(is_dist_layout(source) ? source / "dist" : source, fresh / "dist");
  // On any failure before the swap, the fresh folder is removed and the current target stays as it
  // was.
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
  // An existing index.ts in the target takes precedence over writing a new one, so it survives
  // every restage.
  if (present(target / "index.ts")) {
    fs::copy_file(target / "index.ts", fresh / "index.ts", fs::copy_options::overwrite_existing,
                  ec);
  } else if (write_index_ts && present(fresh / "dist" / "index.js")) {
    if (auto w = write_text(fresh / "index.ts", kIndexTs); !w) {
      fs::remove_all(fresh, ec);
      return w;
    }
  }
  // The current target is moved aside rather than deleted, so it can be put back if placing the
  // new folder fails.
  if (present(target)) {
    fs::rename(target, old, ec);
    if (ec) {
      auto failed = common::Error{"replacing " + path_text(target), ec.message()};
      fs::remove_all(fresh, ec);
      return failed;
    }
  }
  // If the target was absent, there is no old folder. Moving it back then fails into `back` and is
  // ignored.
  fs::rename(fresh, target, ec);
  if (ec) {
    auto failed = common::Error{"placing " + path_text(target), ec.message()};
    std::error_code back;
    fs::rename(old, target, back);
    fs::remove_all(fresh, back);
    return failed;
  }
  // The previous copy is deleted only once the new folder is in place.
  fs::remove_all(old, ec);
  return {};
}

fs::path plugin_extension_dir() {
  // Outside the agent's home, in the covered data folder: every sandbox mounts it read-only at
  // this same path, inside a read-only cover whose folders cannot be renamed.
  return platform::app_data_dir() / "agent-plugins" / kPluginId;
}

// Files are checked before the config, so missing files are reported without reading config.json,
// and ok stays false in both failure cases.
PluginCheck plugin_installed_and_enabled() {
  auto dir = plugin_extension_dir();
  bool index = present(dir / "dist" / "index.js");
  bool manifest_file = present(dir / "dravimor.plugin.json");
  PluginCheck check;
  check.files_present = index && manifest_file;
  if (!check.files_present) {
    // Names exactly what is absent: both files, or just one of them.
    const char* missing = !index && !manifest_file ? "dist/index.js and dravimor.plugin.json"
                          : !index                 ? "dist/index.js"
                                                   : "dravimor.plugin.json";
    check.message = std::string("Plugin files missing: ") + missing + " (in " + dir.string() + ")";
    return check;
  }
  auto config = read_agent_config();
  bool enabled = false;
  if (config && config->is_object()) {
    auto ptr = common::Json::json_pointer("/plugins/entries/dravimor-velmoran/enabled");
    // The flag must be the boolean true: a string "true" or the number 1 counts as not enabled.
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
  // Without a known executable path, the candidates are taken relative to the working directory.
  fs::path dir = exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  std::vector<fs::path> candidates = {dir / "plugin", dir / "resources" / "plugin"};
#ifdef QM_BUILD_PLUGIN_DIR
  // A build tree ships the plugin from the source tree.
  candidates.emplace_back(QM_BUILD_PLUGIN_DIR);
#endif
  return candidates;
}

// Candidates are tried in order and the first holding dist/index.js or a top-level index.js wins.
std::optional<fs::path> shipped_plugin_dir() {
  for (const auto& candidate : plugin_source_candidates()) {
    if (present(candidate / "dist" / "index.js") || present(candidate / "index.js")) {
      return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// The copy itself, into a folder that may lie where the agent writes: made and written
// beneath it, so no link there is followed.
common::Status copy_into(const fs::path& from, const common::Folder& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return common::Error{ec.message()};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::Error{ec.message()};
    auto name = common::lossy_utf8(it->path().filename().string());
    if (skipped_name(name)) continue;
    // Links to folders are not descended: they take the file branch below, like every other
    // non-folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      auto sub = common::make_dirs_beneath(to, name, 0755);
      if (!sub) return sub.error();
      // The first failure ends the whole copy and leaves whatever was already copied. stage_plugin
      // removes that partial folder itself.
      if (auto copied = copy_into(it->path(), *sub); !copied) return copied;
    } else {
      auto source = common::open_regular_file(it->path());
      if (!source) return source.error();
      if (auto copied = common::copy_beneath(to, name, source->get()); !copied) return copied;
    }
  }
  // An iteration error sets the iterator to the end and exits the loop before the check at its top
  // runs, so it is caught here.
  if (ec) return common::Error{ec.message()};
  return {};
}

}  // namespace

common::Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  // Everything below is created beneath this opened base folder.
  auto folder = common::make_base(to);
  if (!folder) return folder.error();
  return copy_into(from, *folder);
}

std::map<std::string, std::string> tree_digests(const fs::path& root) {
  std::map<std::string, std::string> digests;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  // The first iteration error ends the walk silently, and the digests gathered so far are
  // returned.
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    auto name = common::lossy_utf8(it->path().filename().string());
    if (skipped_name(name)) {
      // Pruning skipped folders keeps node_modules and dot-named folders from being walked at all.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec)) continue;
    // Keys are relative paths with "/" separators on every platform: root/dist/a.js gives
    // "dist/a.js".
    auto rel = it->path().lexically_relative(root).generic_string();
    auto bytes = common::read_file(it->path());
    // An unreadable file still gets an entry, so both sides compare equal only when both are
    // unreadable at the same path.
    digests[rel] = bytes ? common::blake3_hex(*bytes) : std::string("unreadable");
  }
  return digests;
}

void ensure_plugin_staged(const app::App&) {
  constexpr const char* P = "ensure_plugin_staged";
  auto target = plugin_extension_dir();
  auto source = shipped_plugin_dir();
  auto deployed = package_version(target);
  bool entry = present(target / "dist" / "index.js");
  bool same_version = deployed == std::string(kPluginVersion);
  // Digests are computed only when a source exists and the entry point and version already match,
  // so a plain version change never hashes the tree.
  bool same_files =
      source && entry && same_version && staged_digests(target) == expected_digests(*source);
  // Without a bundled source, a deployed copy of the right version is kept as it is, with a
  // warning, since there is nothing to restage from.
  if (entry && same_version && (same_files || !source)) {
    if (!source)
      log()->warn("{}: no bundled plugin source found in {}", P, plugin_candidates_text());
    log()->info("{}: plugin v{} already deployed", P, kPluginVersion);
    return;
  }
  // Reasons are checked in order: a missing entry point first, then the version, then the content.
  const char* why = !entry ? "missing" : !same_version ? "version mismatch" : "content mismatch";
  log()->info("{}: plugin {} at {} (deployed={}, app={}) \u2014 re-staging from bundle", P, why,
              target.string(), deployed.value_or("none"), kPluginVersion);
  if (!source) {
    log()->warn("{}: no bundled plugin source found in {}", P, plugin_candidates_text());
    return;
  }
  // Staged without UI hints or a new index.ts, unlike the setup step.
  if (auto staged = stage_plugin(*source, target, false, false); !staged) {
    log()->warn("{}: staging failed: {}", P, common::chained_text(staged.error()));
    return;
  }
  log()->info("Velmoran plugin deployed: v{}", kPluginVersion);
  // Older copies in the agent's home are the agent's to replace: they are reached beneath it.
  common::FileFault fault = common::FileFault::None;
  auto home = common::open_base(agent_home_dir(), &fault);
  // Failing to open the agent's home skips the alternate syncs silently. The main staging has
  // already succeeded.
  if (!home) return;
  // Only alternates whose dist/ already exists are refreshed. A missing one is skipped without a
  // log line, and any other fault is logged.
  for (const auto& alternate : {fs::path("extensions") / kPluginId,
                                fs::path("workspace.dravimor") / "extensions" / kPluginId}) {
    auto dist = common::open_dir_beneath(*home, alternate / "dist", &fault);
    if (!dist) {
      if (fault != common::FileFault::Missing) {
        log()->warn("{}: alternate path left alone: {}", P, common::chained_text(dist.error()));
      }
      continue;
    }
    log()->info("{}: syncing dist/ to alternate path {}", P, dist->path().string());
    // The copy only adds and overwrites entries: files already in an alternate dist/ that the
    // bundle lacks are left in place.
    if (auto copied = copy_into(target / "dist", *dist); !copied) {
      log()->warn("{}: {}", P, common::chained_text(copied.error()));
    }
  }
}

}  // namespace base
