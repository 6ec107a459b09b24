/*
 * Runs the service binary as a child process on a loopback port and talks to it over HTTP.
 * ServiceProcess owns a TempDir used as HOME and XDG_DATA_HOME and picks its port at construction.
 * start() spawns the binary with stdout and stderr appended to a log, then polls /health through
 * request() until it answers. request() uses libcurl for one-shot calls, while RawStream keeps a
 * plain socket open so streamed answers can be read as bytes arrive. token() and plugin_token()
 * read the config file on every call, so it must exist, written by the service or from
 * config_text, before get() or post_json() are used.
 */
#include "service_process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/fs.h"

extern char** environ;

namespace velmoran::service::testing {

namespace fs = std::filesystem;

// An empty or unparseable body yields a null Json instead of throwing, so lookups on it simply
// find nothing.
common::Json HttpResult::json() const {
  auto parsed = common::parse_lenient(body);
  return parsed ? *parsed : common::Json();
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the edited pattern is the created folder's
  // path.
  std::string pattern = (fs::temp_directory_path() / "velmoran-svc-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A port free on both loopback addresses the service listens on: a port taken on [::1] alone
// would send the IPv6 requests of a test to another server.
int free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    addr6.sin6_port = htons(static_cast<uint16_t>(port));
    bool v6_free = bind(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0;
    close(fd6);
    close(fd);
    if (v6_free) return port;
  }
  return 0;
}

ServiceProcess::ServiceProcess() : ServiceProcess(Options()) {}

ServiceProcess::ServiceProcess(Options options) : options_(std::move(options)) {
  port_ = free_port();
  log_path_ = home_.path() / "service.log";
  if (options_.config_text) {
    fs::create_directories(data_dir());
    std::string text = *options_.config_text;
    // Each "@DB@" placeholder becomes db_path(), so a config can name the store without knowing
    // the temporary HOME.
    for (auto at = text.find("@DB@"); at != std::string::npos; at = text.find("@DB@")) {
      text.replace(at, 4, db_path().string());
    }
    std::ofstream(config_path()) << text;
  }
}

ServiceProcess::~ServiceProcess() {
  // A process still running is killed and reaped so no child outlives the object; pid_ is -1 after
  // any reaped exit, which skips this.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

fs::path ServiceProcess::data_dir() const {
  return home_.path() / "data" / "dravimor-velmoran";
}

fs::path ServiceProcess::agent_config_path() const {
  return home_.path() / "data" / "DravimorVelmoran" / "dravimor" / "config.json";
}

void ServiceProcess::start() {
  std::map<std::string, std::string> env;
  // Every VELMORAN_ variable of the parent is dropped, so the caller's own settings cannot reach
  // the service.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (name.rfind("VELMORAN_", 0) == 0) continue;
    env[name] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.path().string();
  env["XDG_DATA_HOME"] = (home_.path() / "data").string();
  env["VELMORAN_PORT"] = std::to_string(port_);
  env["NO_COLOR"] = "1";
  // Options::env is applied last, so it can override HOME, the port or any copied variable.
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout is appended to the log with owner-only mode and stderr is made a copy of it, so
  // output() shows both streams and earlier runs stay in the file.
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Another build of the service can be put under the same tests.
  const char* other = std::getenv("QM_SERVICE_UNDER_TEST");
  std::string bin = other != nullptr ? other : VELMORAN_SERVICE_BIN;
  std::vector<std::string> args = {bin};
  // With a limit the binary runs under /bin/sh, which sets the soft limit to min(hard, 64) before
  // the hard one and execs the binary passed as $0: 256 gives soft 64 and hard 256, 32 gives 32
  // for both. Lowering the soft limit first keeps it within the hard limit.
  if (options_.descriptor_limit) {
    int hard = *options_.descriptor_limit;
    args = {"/bin/sh", "-c",
            "ulimit -S -n " + std::to_string(std::min(hard, 64)) + " && ulimit -H -n " +
                std::to_string(hard) + " && exec \"$0\"",
            bin};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  if (!options_.wait_ready) return;
  // Up to 300 polls 20 ms apart, about six seconds plus request time; a refused connection leaves
  // status 0 and the loop tries again.
  for (int i = 0; i < 300; ++i) {
    auto r = request("GET", "/health");
    if (r.status == 200) return;
    int status = 0;
    // A child that already exited is reaped here and pid_ cleared so the destructor signals
    // nothing; its log goes into the exception.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("service exited during start-up:\n" + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("service did not become ready:\n" + output());
}

// A normal exit gives its code, a death by signal 128 plus the signal (SIGTERM gives 143), and a
// timeout -1 with pid_ kept so the destructor still kills the process.
int ServiceProcess::wait_exit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

int ServiceProcess::stop(int signal, std::chrono::seconds timeout) {
  ::kill(pid_, signal);
  return wait_exit(timeout);
}

void ServiceProcess::kill9() {
  ::kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(10));
}

std::string ServiceProcess::token() const {
  // Read fresh on each call, so a token changed across a restart is seen at once; value() throws
  // when the file does not parse.
  return common::parse_lenient(*common::read_file(config_path())).value()["token"];
}

std::string ServiceProcess::plugin_token() const {
  return common::parse_lenient(*common::read_file(config_path())).value()["plugin_token"];
}

std::string ServiceProcess::output() const {
  auto text = common::read_file(log_path_);
  return text ? *text : std::string();
}

namespace {

// Returning size * n tells libcurl every byte was taken; any other count aborts the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line, the status line and the final blank line included; lines without a
// colon are skipped. Names are lower-cased to match HttpResult::headers, and a repeated header
// keeps its last value.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpResult*>(user)->headers[name] = value;
  }
  return size * n;
}

}  // namespace

HttpResult ServiceProcess::request(const std::string& method, const std::string& target,
                                   const std::optional<std::string>& token,
                                   const std::optional<std::string>& body,
                                   const std::vector<std::string>& headers) const {
  HttpResult result;
  CURL* curl = curl_easy_init();
  // A full URL reaches another listener (such as [::1]); a path goes to 127.0.0.1.
  std::string url = target.rfind("http://", 0) == 0
                        ? target
                        : "http://127.0.0.1:" + std::to_string(port_) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy overrides any proxy named in the environment, so requests go straight to
  // loopback.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // HEAD also needs NOBODY, or libcurl would wait for a body that never comes.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  if (token) list = curl_slist_append(list, ("Authorization: Bearer " + *token).c_str());
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // A bare "Expect:" stops libcurl adding "Expect: 100-continue" to larger bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (body) {
    // The explicit size lets the body hold any bytes; libcurl does not copy it, and the referenced
    // string outlives curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  // On a transport failure status stays 0, which start() reads as not ready; body and headers keep
  // what arrived.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

RawStream::RawStream(int port, const std::string& request_text) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  send(request_text);
}

void RawStream::send(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // Partial sends resume at the offset; MSG_NOSIGNAL turns a closed peer into an exception
    // instead of SIGPIPE ending the process.
    auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

RawStream::~RawStream() {
  if (fd_ >= 0) close(fd_);
}

// The moved-from stream gets fd -1, so only one destructor closes the socket.
RawStream::RawStream(RawStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)) {}

bool RawStream::read_until(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // What was already received is searched first, so a needle buffered by an earlier read returns
  // true without waiting.
  while (received_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    // On close or error the result is whether the needle arrived in the last bytes read.
    if (n <= 0) return received_.find(needle) != std::string::npos;
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool RawStream::read_to_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 or an error counts as closed; on timeout false is returned and the bytes
    // stay in received_.
    if (n <= 0) return true;
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string get_request_text(const std::string& target, const std::string& token) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\n\r\n";
}

std::vector<common::Json> sse_events(const std::string& raw) {
  std::vector<common::Json> out;
  std::size_t pos = 0;
  // Each "data: " up to the next newline is parsed as JSON; text that does not parse is skipped,
  // and a line still lacking its newline is not counted.
  while ((pos = raw.find("data: ", pos)) != std::string::npos) {
    auto end = raw.find('\n', pos);
    if (end == std::string::npos) break;
    if (auto j = common::parse_lenient(raw.substr(pos + 6, end - pos - 6))) out.push_back(*j);
    pos = end;
  }
  return out;
}

}  // namespace velmoran::service::testing
