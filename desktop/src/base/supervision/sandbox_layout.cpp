#include "base/supervision/sandbox_layout.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "common/fs.h"

namespace base {

namespace {

namespace fs = std::filesystem;
using platform::Access;

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : c;
}

// `path` is `folder` or lies inside it.
bool within(const fs::path& path, const fs::path& folder) {
  return common::within(path.native(), folder.native());
}

// Binds kept by path and emitted in path order, so a folder is bound before the ones inside
// it: a later bind of a parent would come from the original tree and hide them.
class Binds {
 public:
  void set(const fs::path& folder, Access access) {
    if (!folder.empty()) binds_[resolved(folder)] = access;
  }
  // Bound as it is unless something else was said for it.
  void pin(const fs::path& folder) { binds_.try_emplace(resolved(folder), Access::Writable); }
  // The folders between `outer` and `inner` (both left out) bound over themselves: a mount
  // point cannot be renamed, so no rename moves `inner` away.
  void pin_between(const fs::path& outer, const fs::path& inner) {
    for (fs::path a = inner.parent_path(); a != outer && within(a, outer) && a != a.root_path();
         a = a.parent_path()) {
      pin(a);
    }
  }
  std::vector<platform::Bind> take() const {
    std::vector<platform::Bind> out;
    for (const auto& [folder, access] : binds_) out.push_back({folder, access});
    return out;
  }

 private:
  std::map<fs::path, Access> binds_;
};

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A folder, not a link to one.
bool real_folder(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A dot-file or dot-folder at the top of the home, or something inside one.
bool under_hidden_entry(const fs::path& path, const fs::path& home) {
  if (path == home || !within(path, home)) return false;
  const fs::path relative = path.lexically_relative(home);
  return !relative.empty() && relative.begin()->native().starts_with('.');
}

// The entries at the top of the home (none when it cannot be listed).
std::vector<fs::directory_entry> top_entries(const fs::path& home) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(*it);
  }
  return out;
}

// What must stay read-only wherever the agent may write.
std::vector<fs::path> protected_paths(const LayoutInput& in) {
  std::vector<fs::path> out = {resolved(in.agent_home)};
  for (const auto& relative : protected_home_paths()) {
    out.push_back(resolved(protected_path(in, relative)));
  }
  for (const auto& folder : in.app_folders) out.push_back(resolved(folder));
  for (const auto& folder : in.settings_homes) out.push_back(resolved(folder));
  for (const auto& folder : in.denied_folders) out.push_back(resolved(folder));
  // What a hidden link leads to is as much the user's configuration as the link itself.
  const fs::path home = resolved(in.home);
  for (const auto& entry : top_entries(home)) {
    std::error_code ec;
    if (entry.path().filename().native().starts_with('.') && entry.is_symlink(ec)) {
      out.push_back(resolved(entry.path()));
    }
  }
  return out;
}

// The path, or where it is missing the nearest folder above it that exists: what the agent
// made there would take its place.
fs::path existing_part(fs::path path) {
  while (!path.empty() && path != path.root_path() && !exists_here(path)) {
    path = path.parent_path();
  }
  return path;
}

std::vector<fs::path> writable_bases(const LayoutInput& in, const std::vector<fs::path>& guarded) {
  const fs::path home = resolved(in.home);
  // Configuration is never opened: neither the home's hidden entries nor the protected set.
  auto may_open = [&](const fs::path& c) {
    return !under_hidden_entry(c, home) &&
           std::none_of(guarded.begin(), guarded.end(),
                        [&](const fs::path& g) { return within(c, g); });
  };
  std::vector<fs::path> out;
  if (in.write_everywhere) {
    // A link is left as it is: where it leads is writable on its own or not at all.
    for (const auto& entry : top_entries(home)) {
      std::error_code ec;
      if (entry.is_symlink(ec) || !(entry.is_directory(ec) || entry.is_regular_file(ec))) continue;
      if (may_open(entry.path())) out.push_back(entry.path());
    }
  }
  for (const auto& folder : in.rule_folders) {
    const fs::path c = resolved(folder);
    if (in.write_everywhere && within(c, home)) continue;
    if (may_open(c)) out.push_back(c);
  }
  return out;
}

void gateway_binds(const LayoutInput& in, Binds& binds, platform::SandboxSpec& spec) {
  const auto guarded = protected_paths(in);
  const auto writable = writable_bases(in, guarded);
  for (const auto& w : writable) binds.set(w, Access::Writable);
  // The workspace and the state folder are writable too, so what is guarded in them is pinned.
  auto guard_bases = writable;
  guard_bases.push_back(resolved(in.workspace));
  guard_bases.push_back(resolved(in.state_dir));
  for (const auto& g : guarded) {
    const fs::path p = existing_part(g);
    for (const auto& w : guard_bases) {
      if (!within(p, w)) continue;
      binds.pin_between(w, p);
      binds.set(p, Access::ReadOnly);
    }
  }
  // The covers stay where they are: their parents cannot be renamed either.
  for (const auto& covered : {resolved(in.data_dir), resolved(in.logs_dir)}) {
    for (const auto& w : writable) {
      if (within(covered, w) && covered != w) binds.pin_between(w, covered);
    }
  }
  binds.set(in.workspace, Access::Writable);
  binds.set(in.state_dir, Access::Writable);
  // Caches of its own: other programs of the user run what lies in theirs. Taken only as the
  // real folders they were made, never through a link the agent put there.
  const fs::path cache = in.agent_cache;
  if (real_folder(cache)) {
    binds.set(cache, Access::Writable);
    std::error_code ec;
    for (const auto& [name, source] :
         {std::pair{".cache", agent_xdg_cache(cache)}, std::pair{".npm", agent_npm_cache(cache)}}) {
      const fs::path place = in.home / name;
      if (fs::is_directory(place, ec) && real_folder(source)) {
        spec.bound_over.push_back({source, place, true});
      }
    }
  }
  // Where plugins were staged and searched: never the agent's to change.
  binds.set(in.workspace / ".dravimor", Access::ReadOnly);
}

}  // namespace

fs::path agent_xdg_cache(const fs::path& agent_cache) {
  return agent_cache / "cache";
}

fs::path agent_npm_cache(const fs::path& agent_cache) {
  return agent_cache / "npm";
}

const std::vector<fs::path>& protected_home_paths() {
  static const std::vector<fs::path> paths = {
      ".bashrc",
      ".profile",
      ".bash_profile",
      ".bash_login",
      ".zshrc",
      ".zprofile",
      ".xprofile",
      ".xsessionrc",
      ".pam_environment",
      ".config/fish",
      ".config/autostart",
      ".config/systemd",
      ".local/share/systemd",
      ".config/environment.d",
      ".local/share/dbus-1",
      ".local/share/applications",
      ".local/bin",
      "bin",
      ".npmrc",
      ".ssh",
  };
  return paths;
}

fs::path protected_path(const LayoutInput& in, const fs::path& relative) {
  auto first = relative.begin();
  if (first != relative.end() && *first == ".config" && !in.config_home.empty()) {
    return in.config_home / relative.lexically_relative(".config");
  }
  return in.home / relative;
}

platform::SandboxSpec sandbox_layout(const LayoutInput& in) {
  platform::SandboxSpec spec;
  Binds binds;
  // The home as it is, also where it lies under the private /tmp (tests).
  binds.set(in.home, Access::ReadOnly);
  if (!within(resolved(in.agent_home), resolved(in.home))) {
    binds.set(in.agent_home, Access::ReadOnly);
  }
  switch (in.role) {
    case SandboxRole::Gateway:
      gateway_binds(in, binds, spec);
      break;
    case SandboxRole::Cli:
      // The platform's own tool keeps its config and state; its code stays as installed.
      binds.set(in.agent_home, Access::Writable);
      binds.set(in.cli_dir, Access::ReadOnly);
      binds.set(in.workspace / ".dravimor", Access::ReadOnly);
      break;
    case SandboxRole::Npm:
      binds.set(in.cli_dir, Access::Writable);
      break;
  }
  for (const auto& folder : in.app_folders) binds.set(folder, Access::ReadOnly);

  spec.binds = binds.take();
  if (in.role == SandboxRole::Npm) {
    // An install of the app's own (in its data folder) is mounted into the folder's cover,
    // which would hide a bind beneath it.
    const fs::path data = resolved(in.data_dir);
    std::erase_if(spec.binds, [&](const platform::Bind& bind) {
      if (bind.folder == data || !within(bind.folder, data)) return false;
      spec.inner_mounts.push_back({bind.folder, bind.folder, bind.access == Access::Writable});
      return true;
    });
  }
  spec.hidden = {in.data_dir, in.logs_dir};
  // The session's live channels: its bus (systemd-run --user starts anything unconfined),
  // the Wayland socket. All of /run/user is covered where it exists: it stays while a login's
  // own folder in it comes and goes, so no start races a logout.
  const fs::path run_user = "/run/user";
  std::error_code ec;
  if (fs::is_directory(run_user, ec)) spec.hidden.push_back(run_user);
  // Sockets that stay visible outside /run/user: the system bus (polkit lets the active
  // session reboot or change the network through it) and container engines (root by proxy).
  // Never /run wholesale: /etc/resolv.conf often links into it.
  for (const char* folder :
       {"/run/dbus", "/run/docker", "/run/podman", "/run/containerd", "/run/crio"}) {
    if (fs::is_directory(folder, ec)) spec.hidden.push_back(folder);
  }
  for (const char* socket : {"/run/docker.sock", "/var/run/docker.sock", "/run/snapd.socket",
                             "/run/snapd-snap.socket"}) {
    if (fs::exists(socket, ec)) spec.hidden_files.push_back(socket);
  }
  if (!in.plugin_source.empty()) {
    spec.inner_mounts.push_back({in.plugin_source, in.plugin_mount, false});
  }
  if (in.role == SandboxRole::Npm && !in.npm_cache.empty()) {
    spec.inner_mounts.push_back({in.npm_cache, in.npm_cache, true});
  }
  if (in.xauthority && !within(resolved(*in.xauthority), run_user)) {
    spec.hidden_files.push_back(*in.xauthority);
  }
  return spec;
}

}  // namespace base
