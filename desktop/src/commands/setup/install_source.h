// Where the agent platform is installed from, and the one npm run that installs it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace commands::setup {

inline constexpr const char* kAgentPackageName = "dravimor";
inline constexpr const char* kPinnedDravimorVersion = "2026.3.28";
inline constexpr std::chrono::minutes kNpmInstallTimeout{10};

// "MAJOR.MINOR.PATCH" with optional pre-release and build parts, numbers without leading
// zeros: no tags, ranges, URLs, paths or git specs.
bool is_exact_version(std::string_view text);

// The setting QUENMARLE_AGENT_SOURCE: "registry" installs "dravimor@<version>" from npm's
// configured registry; any other value is a folder of packed tarballs
// ("dravimor-<version>.tgz"). Unset: the folder shipped with the application, so nothing
// unknown comes from a registry by default.
struct InstallSource {
  std::optional<std::filesystem::path> folder;  // nothing: the registry
};
InstallSource install_source();

// The single npm argument that names `version`: the tarball in the source folder, or
// "dravimor@<version>". Fails for a version that is not exact or a tarball that is missing.
common::Result<std::string> package_argument(std::string_view version);

// <agent home>/cli, where npm puts the platform.
std::filesystem::path managed_cli_dir();

struct NpmRun {
  bool started = false;
  std::string launch_error;  // when not started, or stopped at the time limit
  int exit_code = -1;
  std::string stdout_text;  // decoded and redacted
  std::string stderr_text;  // decoded and redacted
  bool ok() const { return started && exit_code == 0 && launch_error.empty(); }
};

// The arguments after npm: install into `prefix`, scripts off, no audit or funding chatter.
std::vector<std::string> npm_install_args(const std::filesystem::path& prefix,
                                          const std::string& package);

// npm install --prefix <prefix> with scripts off, within kNpmInstallTimeout (the whole
// process group is stopped past it), with the located node on the child's PATH.
NpmRun npm_install(const std::filesystem::path& npm, const std::filesystem::path& prefix,
                   const std::string& package);

}  // namespace commands::setup
