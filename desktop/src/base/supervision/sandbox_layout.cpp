#include "base/supervision/sandbox_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>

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

// What must stay read-only wherever the agent may write.
std::vector<fs::path> protected_paths(const LayoutInput& in) {
  std::vector<fs::path> out = {resolved(in.agent_home)};
  for (const auto& relative : protected_home_paths()) {
    out.push_back(resolved(protected_path(in, relative)));
  }
  for (const auto& folder : in.app_folders) out.push_back(resolved(folder));
  return out;
}

std::vector<fs::path> writable_bases(const LayoutInput& in) {
  const fs::path home = resolved(in.home);
  const auto guarded = protected_paths(in);
  std::vector<fs::path> out;
  if (in.write_everywhere) out.push_back(home);
  for (const auto& folder : in.rule_folders) {
    const fs::path c = resolved(folder);
    if (in.write_everywhere && within(c, home)) continue;
    // A rule never opens what stays protected.
    if (std::any_of(guarded.begin(), guarded.end(),
                    [&](const fs::path& g) { return within(c, g); })) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void gateway_binds(const LayoutInput& in, Binds& binds) {
  const auto writable = writable_bases(in);
  for (const auto& w : writable) binds.set(w, Access::Writable);
  for (const auto& p : protected_paths(in)) {
    for (const auto& w : writable) {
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
  // What the agent's ordinary tools need; the app never uses them.
  binds.set(in.home / ".cache", Access::Writable);
  binds.set(in.home / ".npm", Access::Writable);
  // Where plugins were staged and searched: never the agent's to change.
  binds.set(in.workspace / ".dravimor", Access::ReadOnly);
}

}  // namespace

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

bool never_create(const fs::path& relative) {
  return relative == ".bash_profile" || relative == ".bash_login";
}

platform::SandboxSpec sandbox_layout(const LayoutInput& in) {
  Binds binds;
  // The home as it is, also where it lies under the private /tmp (tests).
  binds.set(in.home, Access::ReadOnly);
  if (!within(resolved(in.agent_home), resolved(in.home))) {
    binds.set(in.agent_home, Access::ReadOnly);
  }
  switch (in.role) {
    case SandboxRole::Gateway:
      gateway_binds(in, binds);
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

  platform::SandboxSpec spec;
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

void make_protected_mount_points(const LayoutInput& in) {
  if (in.role != SandboxRole::Gateway) return;
  std::error_code made;
  // Bound only when they exist: what the agent may write, and .dravimor read-only inside the
  // writable workspace.
  for (const auto& folder :
       {in.workspace / ".dravimor", in.state_dir, in.home / ".cache", in.home / ".npm"}) {
    fs::create_directories(folder, made);
  }
  const auto writable = writable_bases(in);
  for (const auto& relative : protected_home_paths()) {
    const fs::path path = resolved(protected_path(in, relative));
    if (never_create(relative)) continue;
    const bool exposed = std::any_of(writable.begin(), writable.end(),
                                     [&](const fs::path& w) { return within(path, w); });
    std::error_code ec;
    if (!exposed || fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;
    const bool is_file = relative.filename().string().starts_with('.') &&
                         relative.parent_path().empty() && relative != ".ssh";
    if (is_file) {
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    } else {
      fs::create_directories(path, ec);
      fs::permissions(path, fs::perms::owner_all, ec);
    }
  }
}

}  // namespace base
