// Who listens on a TCP port, which processes run a given program, and killing a process of
// our own user. Linux: /proc/net/tcp{,6} → socket inode → /proc/<pid>/fd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ListeningSocket {
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// Sockets of a /proc/net/tcp or tcp6 table in the listening state on exactly `port`.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, std::uint16_t port);

struct PortOwner {
  pid_t pid = 0;
  std::string process_name;  // empty when unknown
};

// The first process found listening on `port` (IPv4 first, then IPv6). Only our own user's
// processes can be seen.
std::optional<PortOwner> find_port_owner(std::uint16_t port);

// A decimal process id ("+" allowed in front) that fits 32 bits and is above zero.
std::optional<pid_t> parse_pid(std::string_view text);

struct ProcessEntry {
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<std::string> argv;
};

// Every process whose command line can be read.
std::vector<ProcessEntry> list_processes();

// Processes of our user with one of `programs` as an exact argument of their command line
// (a script run by an interpreter has its path there), except `spare`.
std::vector<pid_t> find_processes_running(const std::vector<std::string>& programs,
                                          std::optional<pid_t> spare);

// SIGKILL to `pid` when it is a process of our own user other than us; false otherwise.
bool kill_own_process(pid_t pid);

// Whether `pid` is `ancestor` or one of its descendants (a sandboxed child runs under the
// sandbox's own process).
bool descends_from(pid_t pid, pid_t ancestor);

// Kills the listener on `port` when kill_own_process may; the process killed, if one was.
std::optional<PortOwner> kill_port_owner(std::uint16_t port);

std::optional<uid_t> process_uid(pid_t pid);

}  // namespace platform
