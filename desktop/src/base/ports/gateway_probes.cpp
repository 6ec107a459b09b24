/*
 * Probes the local gateway and turns its state into text for messages: the port (an environment
 * override read once), an HTTP check with a TCP fallback, and the tail of its log file. Secrets
 * are removed from any text that leaves here: known_tokens gathers the service, plugin and gateway
 * tokens from their config files, and redact_secrets strips those before the shared pattern-based
 * redaction runs. gateway_log_last_lines reads only the end of the file, redacts it whole and then
 * cuts it into lines. The token loaders read the gateway's token from the agent configuration, one
 * of them with a short retry.
 */
#include "base/ports/gateway_probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/agent_platform/agent_platform.h"
#include "base/logging.h"
#include "base/ports/port_numbers.h"
#include "base/service/service_connection.h"
#include "base/supervision/run_output.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/redact.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"

namespace base {

namespace {

constexpr const char* kRedacted = "[REDACTED]";
// Only the last 64 KiB of gateway.log are read, so fewer than n lines come back when that window
// holds fewer.
constexpr std::uint64_t kLogTailWindow = 64 * 1024;
constexpr std::size_t kLogTailWidth = 300;

}  // namespace

std::uint16_t gateway_port() {
  // Computed on the first call and kept for the life of the process; a later change to the
  // variable is not seen.
  static const std::uint16_t port = [] {
    const char* text = std::getenv("QUENMARLE_GATEWAY_PORT");
    if (text && *text) {
      char* end = nullptr;
      long v = std::strtol(text, &end, 10);
      // The whole text must be digits in 1..65535: "12a" stops strtol at 'a', "0" fails v > 0, and
      // "70000" or an overflowing value (strtol clamps it to LONG_MAX) fails the upper bound; each
      // of these falls back to kGatewayPort.
      if (*end == '\0' && v > 0 && v <= 65535) return static_cast<std::uint16_t>(v);
    }
    return kGatewayPort;
  }();
  return port;
}

std::string gateway_root_url() {
  return "http://127.0.0.1:" + std::to_string(gateway_port()) + "/";
}

bool tcp_port_probe(std::uint16_t port) {
  // Non-blocking, so connect returns at once and the wait is bounded by the poll below rather than
  // by the kernel's connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 3000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

bool gateway_health_ok() {
  auto response = http_client().send({"GET", gateway_root_url(), {}, std::nullopt, Millis(5000)});
  if (response.answered()) return true;
  // A refused connection or any other transport error is final; only a timeout gets the TCP probe,
  // which counts a bare accepted connection as alive.
  if (response.failure != common::HttpFailure::Timeout) return false;
  if (tcp_port_probe(gateway_port())) {
    log()->info(
        "gateway_health_ok: HTTP probe timed out but TCP connect succeeded — gateway IS "
        "listening");
    return true;
  }
  log()->info("gateway_health_ok: both HTTP and TCP probes failed — gateway not reachable");
  return false;
}

std::filesystem::path gateway_log_path() {
  return platform::logs_dir() / "gateway.log";
}

std::vector<std::string> known_tokens() {
  std::vector<std::string> known;
  // When the velmoran config cannot be loaded its two tokens are left out; the gateway token is
  // always appended, even when it is empty.
  if (auto config = common::load_velmoran_config(velmoran_config_path())) {
    known.push_back(config->token);
    known.push_back(config->plugin_token);
  }
  known.push_back(read_gateway_token(agent_config_path()));
  return known;
}

std::string redact_secrets(std::string_view text) {
  return redact_secrets(text, known_tokens());
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& tokens) {
  std::string out(text);
  // The tokens we know of are removed wherever they appear, whatever surrounds them.
  for (const auto& secret : tokens) {
    // Tokens under 8 characters are skipped, empty ones included, so a short value cannot blank
    // out ordinary text.
    if (secret.size() < 8) continue;
    // Each occurrence is replaced in turn, and the next search starts at the position of the
    // marker just written.
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  // The shared redaction then runs on the result to catch secret-shaped text that is not in the
  // list.
  return common::redact_secrets(out);
}

std::string gateway_log_last_lines(std::size_t n) {
  auto path = gateway_log_path();
  // O_NOFOLLOW refuses a symlink at the log path, and the fstat below rejects anything that is not
  // a regular file.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return "(gateway.log does not exist)";
    return "(failed to read gateway.log: " + std::string(std::strerror(errno)) + ")";
  }
  // Only the end is read: a gateway that printed without end leaves a large file.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "(failed to read gateway.log: not a regular file)";
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Example: a 100000-byte file gives start = 100000 - 65536 = 34464 and a 65536-byte buffer; a
  // file under 64 KiB is read whole from offset 0.
  const std::uint64_t start = size > kLogTailWindow ? size - kLogTailWindow : 0;
  std::string text(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  // pread may return short counts: EINTR is retried, while an error or end of file stops early and
  // the buffer is trimmed to what arrived.
  while (got < text.size()) {
    const ssize_t r =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(start + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  // A window that starts mid-file starts mid-line; that partial line is dropped.
  if (start > 0) {
    const auto nl = text.find('\n');
    // With no newline in the window, the whole text is one partial line and all of it is dropped.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  // Redacted whole, then cut: a cut never leaves half a secret behind a marker.
  const std::string redacted = redact_secrets(common::lossy_utf8(text));
  std::vector<std::string_view> lines;
  std::string_view rest = redacted;
  // Splits on '\n' and drops a '\r' only where it comes right before a newline; a trailing newline
  // adds no empty line, so "a\nb\n" gives two lines.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += cut_line(lines[i], kLogTailWidth);
  }
  return tail;
}

std::string load_gateway_token() {
  auto path = agent_config_path();
  auto token = read_gateway_token(path);
  if (!token.empty()) {
    log()->info("load_gateway_token: source={}, token_len={}", path.string(), token.size());
  } else {
    log()->info("load_gateway_token: gateway token not found in {}", path.string());
  }
  return token;
}

std::string load_gateway_token_with_retry() {
  // The loop reads four times, pausing 500 ms after each of the first three, and one more read
  // follows it: up to five reads over about 1.5 s, and the last result is returned even when it is
  // empty.
  for (int a = 0; a <= 3; ++a) {
    auto token = load_gateway_token();
    if (!token.empty()) return token;
    if (a < 3) {
      log()->info("load_gateway_token_with_retry: token empty, retrying ({}/{})", a + 1, 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  return load_gateway_token();
}

}  // namespace base
