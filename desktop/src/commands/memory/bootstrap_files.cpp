/*
 * Writes the agent's bootstrap files into its workspace and reads the agent's name back out.
 * generate_tamsk_md writes TAMSK.MD once the workspace opens below the agent home, adds a
 * TAMSK-USER.md scaffold when neither spelling exists, then makes sure AGENTS.md points at
 * TAMSK.MD. deploy_hatching_templates uses the first candidate folder that exists. It overwrites
 * the kImmutable files on every run, copies the kFirstRun files only where nothing is at the
 * destination, and ends with the same AGENTS.md step. Every write goes through
 * base::write_agent_file with mode 0644. read_agent_name scans IDENTITY.md line by line for a
 * "**Name:**" marker.
 */
#include "commands/memory/bootstrap_files.h"

#include <unistd.h>

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "commands/memory/logging.h"
#include "commands/memory/tamsk_text.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"

namespace commands::memory {

namespace fs = std::filesystem;

namespace {

// symlink_status looks at a link itself, not at its target, so a dangling link still counts as
// present. Any error, including a missing file, counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// The workspace files are the agent's to read and change as well as the user's.
constexpr mode_t kFileMode = 0644;

// The workspace is opened, not made: TAMSK.MD goes only into one that exists.
common::Status open_workspace() {
  auto home = common::open_base(base::agent_home_dir());
  if (!home) return home.error();
  // The opened folder is dropped at once; only whether the workspace opens below the home decides
  // if TAMSK.MD may be written.
  if (auto workspace = common::open_dir_beneath(*home, "workspace"); !workspace) {
    return workspace.error();
  }
  return {};
}

// Pairs of (name in the template folder, destination under the workspace). The case can differ
// between the two, as TAMSK.md becomes TAMSK.MD.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kImmutable{{
    {"TAMSK.md", "TAMSK.MD"},
    {"BOOTSTRAP.md", "BOOTSTRAP.md"},
    {"startup-self-check-reference.md", "startup-self-check-reference.md"},
    {"supported-capabilities-reference.md", "supported-capabilities-reference.md"},
}};

// Destinations may lie in subfolders, such as "memory/lessons.md".
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kFirstRun{{
    {"tamsk-user.md", "tamsk-user.md"},
    {"memory-lessons.md", "memory/lessons.md"},
    {"memory-procedures-README.md", "memory/procedures/README.md"},
    {"groceries.md", "groceries.md"},
    {"tasks-README.md", "tasks/README.md"},
    {"tasks-inbox.md", "tasks/inbox.md"},
    {"tasks-active.md", "tasks/active.md"},
    {"tasks-waiting.md", "tasks/waiting.md"},
    {"tasks-done.md", "tasks/done.md"},
    {"calendar-README.md", "calendar/README.md"},
    {"calendar-inbox.md", "calendar/inbox.md"},
    {"calendar-events.md", "calendar/events.md"},
}};

// Copies through a temp file and a rename, so a link planted at the destination is replaced,
// never followed.
common::Status copy_template(const fs::path& from, const fs::path& to) {
  // The whole source is read into memory first, so a read failure returns before anything is
  // written.
  auto bytes = common::read_file(from);
  if (!bytes) return bytes.error();
  return base::write_agent_file(to, *bytes, kFileMode);
}

// On failure the path is empty, so the candidates become the relative "hatching-templates" and
// "resources/hatching-templates", resolved against the working directory.
fs::path program_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

common::Result<common::Json> generate_tamsk_md() {
  const auto workspace = base::workspace_dir();
  const auto tamsk = workspace / "TAMSK.MD";
  auto written = open_workspace();
  // The write runs only when the workspace opened. Either failure ends in the same "Failed to
  // write TAMSK.MD" error.
  if (written) written = base::write_agent_file(tamsk, tamsk_bootstrap_text(), kFileMode);
  if (!written) {
    return common::caused_by("Failed to write TAMSK.MD", written.error());
  }
  log()->info("Generated TAMSK.MD at {}", base::path_text(tamsk));
  const auto user = workspace / "TAMSK-USER.md";
  // Both spellings are checked, so a lowercase tamsk-user.md deployed from kFirstRun is not joined
  // by a second, uppercase scaffold. A failed scaffold write is ignored.
  if (!exists_no_follow(user) && !exists_no_follow(workspace / "tamsk-user.md")) {
    (void)base::write_agent_file(user, tamsk_user_scaffold(), kFileMode);
    log()->info("Generated TAMSK-USER.md scaffold at {}", base::path_text(user));
  }
  ensure_agents_md_tamsk_pointer(workspace / "AGENTS.md");
  return common::Json{{"ok", true}, {"path", base::path_text(tamsk)}};
}

void ensure_agents_md_tamsk_pointer(const fs::path& agents_md) {
  if (!exists_no_follow(agents_md)) {
    std::string text(agents_md_title());
    text += agents_md_pointer_block();
    (void)base::write_agent_file(agents_md, text, kFileMode);
    log()->info("ensure_agents_md_tamsk_pointer: created AGENTS.md with TAMSK pointer");
    return;
  }
  auto text = base::read_agent_file(agents_md);
  if (!text) {
    log()->warn("ensure_agents_md_tamsk_pointer: {}", common::chained_text(text.error()));
    return;
  }
  // Text that is not valid UTF-8 is left untouched rather than rewritten.
  if (!common::is_valid_utf8(*text)) return;
  // Any mention of "TAMSK.MD" counts, matched case-sensitively.
  if (text->find("TAMSK.MD") != std::string::npos) return;
  auto trimmed = common::trim_unicode_space(*text);
  // keep is the end of the trimmed text within the original, so trailing whitespace goes and
  // leading whitespace stays. For "  # A\n\n", trimmed is "# A" at offset 2, so keep is 2+3=5. A
  // whitespace-only file gives 0 and ends up holding just the pointer block, with no title.
  std::size_t keep = trimmed.empty()
                         ? 0
                         : static_cast<std::size_t>(trimmed.data() - text->data()) + trimmed.size();
  std::string out = text->substr(0, keep);
  out += agents_md_pointer_block();
  (void)base::write_agent_file(agents_md, out, kFileMode);
  log()->info("ensure_agents_md_tamsk_pointer: appended TAMSK pointer to existing AGENTS.md");
}

std::vector<fs::path> hatching_template_candidates() {
  const auto dir = program_dir();
  // Order matters: the folder next to the executable first, then its resources subfolder, then the
  // build-time folder when one is defined.
  std::vector<fs::path> out{dir / "hatching-templates", dir / "resources" / "hatching-templates"};
#ifdef QM_BUILD_HATCHING_TEMPLATES_DIR
  out.emplace_back(QM_BUILD_HATCHING_TEMPLATES_DIR);
#endif
  return out;
}

void deploy_hatching_templates(const std::vector<fs::path>& candidates) {
  const auto workspace = base::workspace_dir();
  // Unlike generate_tamsk_md, this creates the workspace when it is missing.
  if (auto made = base::make_agent_dir(workspace); !made) {
    log()->warn("deploy_hatching_templates: {}", common::chained_text(made.error()));
    return;
  }
  std::error_code ec;
  std::optional<fs::path> source;
  for (const auto& c : candidates) {
    // The error code is reused across checks; an error counts as "not a directory", and the search
    // moves on.
    if (fs::is_directory(c, ec)) {
      source = c;
      break;
    }
  }
  if (!source) {
    log()->warn("deploy_hatching_templates: bundled templates dir not found \u2014 skip");
    return;
  }
  log()->info("deploy_hatching_templates: source dir = {}", base::path_text(*source));
  for (const auto& [from, to] : kImmutable) {
    auto src = *source / from;
    // A template missing from the source folder is skipped without a log line.
    if (!fs::is_regular_file(src, ec)) continue;
    if (auto copied = copy_template(src, workspace / to); !copied) {
      log()->warn("deploy_hatching_templates: failed to deploy {}: {}", to,
                  common::chained_text(copied.error()));
    } else {
      log()->info("deploy_hatching_templates: deployed {} (immutable)", to);
    }
  }
  for (const auto& [from, to] : kFirstRun) {
    auto src = *source / from;
    auto dst = workspace / to;
    // Any existing entry at the destination, even a link, is kept, so the agent's or user's edits
    // survive later deploys.
    if (!fs::is_regular_file(src, ec) || exists_no_follow(dst)) continue;
    if (auto copied = copy_template(src, dst); !copied) {
      log()->warn("deploy_hatching_templates: failed to deploy {}: {}", to,
                  common::chained_text(copied.error()));
    } else {
      log()->info("deploy_hatching_templates: deployed {} (mutable, first-run)", to);
    }
  }
  ensure_agents_md_tamsk_pointer(workspace / "AGENTS.md");
  log()->info("deploy_hatching_templates: complete");
}

std::string read_agent_name() {
  auto text = base::read_agent_file(base::workspace_dir() / "IDENTITY.md");
  if (!text) {
    log()->warn("read_agent_name: {}", common::chained_text(text.error()));
    return "";
  }
  if (!common::is_valid_utf8(*text)) return "";
  std::size_t from = 0;
  // Using <= lets a last line without a newline be checked. Text ending in '\n' gives one empty
  // final line at from == size.
  while (from <= text->size()) {
    auto nl = text->find('\n', from);
    auto line = std::string_view(*text).substr(
        from, nl == std::string::npos ? std::string::npos : nl - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto t = common::trim_unicode_space(line);
    while (t.starts_with('-')) t.remove_prefix(1);
    t = common::trim_unicode_space(t);
    constexpr std::string_view kMarker = "**Name:**";
    if (t.starts_with(kMarker)) {
      auto name = common::trim_unicode_space(t.substr(kMarker.size()));
      // A marker with nothing after it does not end the search; the first line with a non-empty
      // name wins.
      if (!name.empty()) {
        log()->info("read_agent_name: found '{}'", name);
        return std::string(name);
      }
    }
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return "";
}

}  // namespace commands::memory
