// The one HTTP client of a process (libcurl): no proxy, pooled connections, a time-out per
// request. Blocking; safe to use from any number of threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Zero: no time-out.
  std::chrono::milliseconds timeout{0};
};

enum class HttpFailure { None, Timeout, Connect, Other };

struct HttpResponse {
  HttpFailure failure = HttpFailure::None;
  std::string error;  // the client's text when failure is not None
  long status = 0;
  std::string body;  // as received (bytes)

  bool answered() const { return failure == HttpFailure::None; }
  bool success() const { return answered() && status >= 200 && status < 300; }
};

class HttpClient {
 public:
  // The process-wide client, built on first use.
  static HttpClient& shared();

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse send(const HttpRequest& request);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// No control character: a line break would end the header and start one of the sender's
// choosing. Every request's header names and values are checked with it before anything is sent.
bool safe_header_text(std::string_view text);

// "503 Service Unavailable"; "<unknown status code>" stands in for a phrase the standard lacks.
std::string status_with_reason(long status);

}  // namespace common
