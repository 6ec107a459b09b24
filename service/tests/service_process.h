// Test helper: the real velmoran-service binary on a free loopback port with its own HOME,
// plus a small HTTP client (libcurl) and raw-socket streams for SSE and long-polls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace velmoran::service::testing {

struct HttpResult {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  common::Json json() const;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ServiceProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // extra environment
    std::optional<std::string> config_text;  // written to the config file before start; "@DB@"
                                             // becomes the default store path
    bool wait_ready = true;
    // Runs the binary with this hard limit on open descriptors (and a soft one of 64 or less).
    std::optional<int> descriptor_limit;
  };

  ServiceProcess();
  explicit ServiceProcess(Options options);
  ~ServiceProcess();

  // Starts the binary; with wait_ready, returns once /health answers.
  void start();
  // Sends a signal and waits for the exit code (-1 when it did not end in time).
  int stop(int signal, std::chrono::seconds timeout = std::chrono::seconds(15));
  int wait_exit(std::chrono::seconds timeout);
  void kill9();

  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const;
  std::filesystem::path config_path() const { return data_dir() / "config.json"; }
  std::filesystem::path db_path() const { return data_dir() / "velmoran.db"; }
  std::filesystem::path agent_config_path() const;
  std::string token() const;
  std::string plugin_token() const;
  std::string output() const;  // stdout + stderr so far

  HttpResult request(const std::string& method, const std::string& target,
                     const std::optional<std::string>& token = std::nullopt,
                     const std::optional<std::string>& body = std::nullopt,
                     const std::vector<std::string>& headers = {}) const;
  HttpResult get(const std::string& target) const { return request("GET", target, token()); }
  HttpResult post_json(const std::string& target, const std::string& body) const {
    return request("POST", target, token(), body, {"Content-Type: application/json"});
  }

 private:
  TempDir home_;
  Options options_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path log_path_;
};

// A raw HTTP/1.1 connection that sends one request and reads the answer as it arrives.
class RawStream {
 public:
  RawStream(int port, const std::string& request_text);
  ~RawStream();
  RawStream(RawStream&& other) noexcept;
  RawStream(const RawStream&) = delete;

  // Reads until `needle` appears in everything received, or the timeout. True when found.
  bool read_until(const std::string& needle, std::chrono::milliseconds timeout);
  // Reads until the peer closes or the timeout. True when closed.
  bool read_to_close(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

std::string get_request_text(const std::string& target, const std::string& token);

// The data lines of an SSE body, in order.
std::vector<common::Json> sse_events(const std::string& raw);

int free_port();

}  // namespace velmoran::service::testing
