/*
 * Decides where the agent platform package comes from and runs npm once to install it.
 * install_source reads QUENMARLE_AGENT_SOURCE, or else falls back to the folder shipped beside the
 * executable. package_argument validates the version with is_exact_version and turns it into
 * either a registry spec or a tarball path in that folder. npm_install_args and npm_install then
 * run npm against the managed prefix and collect its redacted output into an NpmRun.
 */
#include "commands/setup/install_source.h"

#include <cstdlib>

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/ports/gateway_probes.h"
#include "base/supervision/run_output.h"
#include "commands/setup/node_discovery.h"
#include "common/text.h"
#include "platform/process.h"

namespace commands::setup {

namespace fs = std::filesystem;

namespace {

// Accepts digits only, with no leading zero unless the part is "0". "0" and "10" pass, while "07"
// and "" fail.
bool is_number(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return part.size() == 1 || part[0] != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release without leading
// zeros.
bool are_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // Each dot-separated id must be non-empty, so "rc..1" or a trailing dot fails.
    auto dot = text.find('.', start);
    auto id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') digits = false;
    }
    // Only numeric pre-release ids are checked for leading zeros: "-01" fails, but build metadata
    // "+007" passes.
    if (pre_release && digits && !is_number(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_exact_version(std::string_view text) {
  // Anything over 128 characters is refused outright.
  if (text.empty() || text.size() > 128) return false;
  // The build part is cut at the first '+' before the pre-release is looked for. A '-' inside the
  // build, as in "1.0.0+b-1", is therefore not taken as a pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!are_identifiers(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!are_identifiers(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    if (!is_number(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return true;
}

namespace {

fs::path shipped_packages_dir() {
  // If no "agent-platform" folder sits beside the executable, the build-time folder is used when
  // one is compiled in, else an empty path.
  if (auto exe = platform::current_exe()) {
    auto beside = exe->parent_path() / "agent-platform";
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside;
  }
#ifdef QM_BUILD_AGENT_PACKAGES_DIR
  return fs::path(QM_BUILD_AGENT_PACKAGES_DIR);
#else
  return {};
#endif
}

std::string clean(const std::string& bytes) {
  return base::redact_secrets(common::lossy_utf8(bytes));
}

}  // namespace

InstallSource install_source() {
  const char* setting = std::getenv("QUENMARLE_AGENT_SOURCE");
  if (setting && *setting) {
    // Only exactly "registry" selects the registry; any other non-empty value names a folder.
    if (std::string_view(setting) == "registry") return InstallSource{};
    // npm reads a relative folder name such as "packs/x" as a GitHub shorthand.
    std::error_code ec;
    // A relative value is made absolute against the working directory. If that fails, the text is
    // kept as given.
    auto folder = fs::absolute(fs::path(setting), ec);
    return InstallSource{ec ? fs::path(setting) : folder.lexically_normal()};
  }
  return InstallSource{shipped_packages_dir()};
}

common::Result<std::string> package_argument(std::string_view version) {
  if (!is_exact_version(version)) {
    return common::Error{"Invalid target version \"" + std::string(version) +
                         "\": expected an exact version such as " + kPinnedDravimorVersion};
  }
  auto source = install_source();
  if (!source.folder) return std::string(kAgentPackageName) + "@" + std::string(version);
  auto tarball =
      *source.folder / (std::string(kAgentPackageName) + "-" + std::string(version) + ".tgz");
  std::error_code ec;
  if (!fs::is_regular_file(tarball, ec)) {
    return common::Error{"Dravimor " + std::string(version) + " is not available from " +
                         base::path_text(*source.folder) + " (no " +
                         base::path_text(tarball.filename()) + ")"};
  }
  return base::path_text(tarball);
}

fs::path managed_cli_dir() {
  return base::agent_home_dir() / "cli";
}

std::vector<std::string> npm_install_args(const fs::path& prefix, const std::string& package) {
  // A source folder gets --offline, so npm does not go to the network. The registry source gets
  // --prefer-offline, which reads the cache first. --ignore-scripts keeps the package's install
  // scripts from running.
  bool from_registry = !install_source().folder.has_value();
  return {"install",
          "--prefix",
          base::path_text(prefix),
          "--no-audit",
          "--no-fund",
          "--ignore-scripts",
          from_registry ? "--prefer-offline" : "--offline",
          package};
}

NpmRun npm_install(const fs::path& npm, const fs::path& prefix, const std::string& package) {
  NpmRun result;
  auto run = base::run_cli_command(base::CliCommand{npm.string(), npm_install_args(prefix, package),
                                                    node_child_env(), kNpmInstallTimeout,
                                                    base::SandboxRole::Npm, prefix});
  // A launch failure leaves started false and exit_code at -1.
  if (!run) {
    result.launch_error = common::chained_text(run.error());
    return result;
  }
  result.started = true;
  result.exit_code = run->exit_code;
  // Both streams are decoded lossily and redacted. Stdout is kept in the form used for the log,
  // stderr only as its tail.
  result.stdout_text = base::output_for_log(clean(run->stdout_bytes), run->stdout_dropped);
  result.stderr_text = base::output_tail(clean(run->stderr_bytes), run->stderr_dropped);
  // A timeout keeps started true and the exit code but sets launch_error, so ok() is false even
  // when the code reads 0. With kNpmInstallTimeout at 10, the text says "10 minutes".
  if (run->timed_out) {
    result.launch_error = "npm install did not finish within " +
                          std::to_string(kNpmInstallTimeout.count()) + " minutes and was stopped";
  }
  return result;
}

}  // namespace commands::setup
