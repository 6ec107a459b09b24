/*
 * Tests the port-owner helpers. parse_listening_sockets reads text in the /proc/net/tcp format,
 * and parse_pid accepts only plain positive decimals. find_port_owner locates a socket this test
 * process listens on. kill_own_process refuses this process and processes of other users.
 * find_processes_running matches an argument exactly and can spare one pid.
 */
#include "platform/port_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

// Two listeners (7523 and 752) and a connected socket on 7523.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1D63 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "111 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:02F0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
    "222 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:1D63 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "333 1 0000000000000000 100 0 0 10 0\n"
    "   3: garbage line\n";

// Ports are hex in the table: 1D63 is 7523, 02F0 is 752, and 9C40 is 40000. State 0A marks
// listeners and 01 the connection. So only rows 0 and 1 can match, each on the exact port, and the
// garbage line is skipped.
TEST(PortOwners, ListenersMatchThePortExactly) {
  auto on_7523 = platform::parse_listening_sockets(kTable, 7523);
  ASSERT_EQ(on_7523.size(), 1u);
  EXPECT_EQ(on_7523[0].inode, 111u);
  EXPECT_EQ(on_7523[0].uid, 1000u);
  auto on_752 = platform::parse_listening_sockets(kTable, 752);
  ASSERT_EQ(on_752.size(), 1u) << "752 is not a prefix match of 7523";
  EXPECT_EQ(on_752[0].inode, 222u);
  EXPECT_TRUE(platform::parse_listening_sockets(kTable, 75).empty());
  EXPECT_TRUE(platform::parse_listening_sockets(kTable, 40000).empty())
      << "a connection's remote port is not a listener";
}

TEST(PortOwners, PidTexts) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  // A leading + is accepted. Zero, signs other than +, a leading space and trailing letters are
  // rejected. 4294967296 exceeds 32 bits, and 3000000000 exceeds the largest positive pid_t of
  // 2147483647.
  const Case cases[] = {{"1234", 1234},
                        {"+42", 42},
                        {"", std::nullopt},
                        {"0", std::nullopt},
                        {"12a", std::nullopt},
                        {"-5", std::nullopt},
                        {" 12", std::nullopt},
                        {"4294967296", std::nullopt},
                        {"3000000000", std::nullopt},
                        {"unknown", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(platform::parse_pid(c.text), c.pid) << c.text;
}

TEST(PortOwners, FindsOurListenerAndKillsOnlyOwnProcesses) {
  // Binding to port 0 lets the kernel choose one, which getsockname then reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto owner = platform::find_port_owner(ntohs(addr.sin_port));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  EXPECT_FALSE(owner->process_name.empty());
  ::close(fd);

  // pid 1 is refused as well as this process itself.
  EXPECT_FALSE(platform::kill_own_process(::getpid())) << "never ourselves";
  EXPECT_FALSE(platform::kill_own_process(1));

  auto sleeper = platform::ChildProcess::spawn({"sleep", "30"});
  ASSERT_TRUE(sleeper);
  // Until the child has exec'd, its command line is still ours.
  auto running = [&] {
    auto found = platform::find_processes_running({"30"}, std::nullopt);
    return std::find(found.begin(), found.end(), sleeper->pid()) != found.end();
  };
  // Polls up to 500 times at 10 ms, about 5 seconds, for the child to exec sleep.
  for (int i = 0; i < 500 && !running(); ++i) usleep(10000);
  EXPECT_TRUE(running());
  // The argument "3" is a prefix of "30", yet it must not match.
  auto partial = platform::find_processes_running({"3"}, std::nullopt);
  EXPECT_EQ(std::find(partial.begin(), partial.end(), sleeper->pid()), partial.end())
      << "an argument must equal the program, not merely contain it";
  // The second argument excludes that pid from the result.
  auto spared = platform::find_processes_running({"30"}, sleeper->pid());
  EXPECT_EQ(std::find(spared.begin(), spared.end(), sleeper->pid()), spared.end());
  EXPECT_TRUE(platform::kill_own_process(sleeper->pid()));
  // A SIGKILL death is reported as 128 + 9.
  EXPECT_EQ(sleeper->wait(), 128 + 9);
}

TEST(PortOwners, ProcessesOfAnotherUserAreNeitherMatchedNorKilled) {
  std::optional<platform::ChildProcess> other;
  std::optional<pid_t> foreign;
  // As root, the test starts its own sleep under uid and gid 65534 through setpriv and waits 200
  // ms for it to switch. Otherwise it borrows any running process of another user with a pid above
  // 1.
  if (::getuid() == 0) {
    auto child = platform::ChildProcess::spawn(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "31"});
    if (child) {
      foreign = child->pid();
      other = std::move(*child);
      usleep(200000);
    }
  } else {
    for (const auto& p : platform::list_processes()) {
      if (p.uid != ::getuid() && p.pid > 1) {
        foreign = p.pid;
        break;
      }
    }
  }
  if (!foreign) GTEST_SKIP() << "no process of another user to try";
  EXPECT_FALSE(platform::kill_own_process(*foreign));
  // process_uid still returning a value shows the process exists after the refused kill.
  EXPECT_TRUE(platform::process_uid(*foreign).has_value()) << "still alive";
  // The matching check runs only for the child started here, since only its argument "31" is
  // known.
  if (other) {
    auto found = platform::find_processes_running({"31"}, std::nullopt);
    EXPECT_EQ(std::find(found.begin(), found.end(), *foreign), found.end());
  }
}

}  // namespace
