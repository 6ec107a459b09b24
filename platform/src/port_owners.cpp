/*
 * Finds, and can kill, the local process listening on a TCP port, and lists this user's processes
 * by command line. Listening sockets are read from /proc/net/tcp and tcp6 as inode numbers, each
 * inode is matched against socket links under /proc/<pid>/fd to find its pid, and kill_own_process
 * signals only processes running under the current uid. Everything is read from /proc at call
 * time, so results can change between calls.
 */
#include "platform/port_owners.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <sstream>

#include "common/fs.h"

namespace platform {

namespace {

// An unreadable file reads as empty, which callers treat as no data.
std::string read_all(const std::filesystem::path& path) {
  return common::read_file(path).value_or("");
}

template <typename T>
std::optional<T> parse_hex(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be hex: "1F90" gives 8080, "1F90x" gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pid owning socket `inode`, looked up through every readable /proc/<pid>/fd.
std::optional<pid_t> owner_of_inode(std::uint64_t inode) {
  // Socket descriptors link to names of the form "socket:[12345]".
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = parse_pid(entry.path().filename().string());
    if (!pid) continue;
    std::error_code fd_ec;
    // Descriptor folders that cannot be listed are skipped, so sockets of such processes find no
    // owner.
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (!link_ec && target.native() == wanted) return *pid;
    }
  }
  return std::nullopt;
}

std::string process_name(pid_t pid) {
  auto name = read_all("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, std::uint16_t port) {
  // The state column is hex, and 0A there means listening.
  constexpr std::string_view kListen = "0A";
  std::vector<ListeningSocket> out;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Lines with fewer than ten fields up to the inode are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListen) continue;
    // The port is hex after the last colon: "0100007F:1F90" is port 8080.
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    auto local_port = parse_hex<unsigned>(std::string_view(local).substr(colon + 1));
    if (!local_port || *local_port != port) continue;
    ListeningSocket socket;
    unsigned long long node = 0;
    auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), node);
    // Inode 0 is skipped, as no descriptor links to it.
    if (ec != std::errc() || end != inode.data() + inode.size() || node == 0) continue;
    unsigned long owner = 0;
    auto [uend, uec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (uec != std::errc() || uend != uid.data() + uid.size()) continue;
    socket.inode = node;
    socket.uid = static_cast<uid_t>(owner);
    out.push_back(socket);
  }
  return out;
}

std::optional<PortOwner> find_port_owner(std::uint16_t port) {
  // IPv4 first, then IPv6; the first socket whose owner is found wins.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& socket : parse_listening_sockets(read_all(table), port)) {
      if (auto pid = owner_of_inode(socket.inode)) return PortOwner{*pid, process_name(*pid)};
    }
  }
  return std::nullopt;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  // "+12" gives 12; "0", "-1" and "12a" give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  // pid_t is signed: ids above its range are not processes.
  if (value > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<uid_t> process_uid(pid_t pid) {
  struct stat st {};
  // The uid is taken from the owner of the process's /proc folder.
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = parse_pid(entry.path().filename().string());
    if (!pid) continue;
    auto uid = process_uid(*pid);
    if (!uid) continue;
    auto raw = read_all(entry.path() / "cmdline");
    // Processes with an empty command line are skipped.
    if (raw.empty()) continue;
    ProcessEntry process{*pid, *uid, {}};
    std::size_t start = 0;
    // Arguments are NUL-separated; the final NUL ends the loop without adding an empty argument.
    while (start < raw.size()) {
      auto end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      process.argv.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    out.push_back(std::move(process));
  }
  return out;
}

std::vector<pid_t> find_processes_running(const std::vector<std::string>& programs,
                                          std::optional<pid_t> spare) {
  std::vector<pid_t> out;
  const uid_t me = ::getuid();
  for (const auto& process : list_processes()) {
    // Skips other users, this process and `spare`; a match needs one argument equal to a non-empty
    // program string exactly, so "/usr/bin/node" does not match "node".
    if (process.uid != me || process.pid == ::getpid() || process.pid == spare) continue;
    bool runs = false;
    for (const auto& arg : process.argv) {
      for (const auto& program : programs) runs = runs || (!program.empty() && arg == program);
    }
    if (runs) out.push_back(process.pid);
  }
  return out;
}

bool kill_own_process(pid_t pid) {
  // Refuses pid 1, zero, negative pids and this process.
  if (pid <= 1 || pid == ::getpid()) return false;
  // A pidfd pins the process, so the owner checked is the one that gets the signal.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto uid = process_uid(pid);
  bool ours = uid && *uid == ::getuid();
  bool sent = false;
  if (ours) {
    // Without pidfd support it falls back to kill by pid.
    if (pidfd >= 0) {
      sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    } else {
      sent = ::kill(pid, SIGKILL) == 0;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return sent;
}

bool descends_from(pid_t pid, pid_t ancestor) {
  // Follows parent links for at most 64 steps, stopping at pid 1 or an unreadable process; a pid
  // counts as its own ancestor.
  for (int hops = 0; pid > 1 && hops < 64; ++hops) {
    if (pid == ancestor) return true;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // Fields are parsed after the last ')', since comm itself may contain one.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) return false;
    pid = parent;
  }
  return pid == ancestor;
}

std::optional<PortOwner> kill_port_owner(std::uint16_t port) {
  auto owner = find_port_owner(port);
  // Returns the owner only when SIGKILL was sent; it does not wait for the process to exit.
  if (!owner || !kill_own_process(owner->pid)) return std::nullopt;
  return owner;
}

}  // namespace platform
