// Route table: exact segment matching with ":id" parameters, method selection with HEAD for
// GET routes, and the Allow list for 405 answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/awaitable.hpp>

#include "velmoran/service/http_types.h"
#include "velmoran/service/service_state.h"
#include "velmoran/service/waker.h"

namespace velmoran::service {

class Runtime;

// Tells a handler that waits whether its client has closed the connection meanwhile.
class PeerWatch {
 public:
  virtual ~PeerWatch() = default;
  // From the handler's own strand: wakes `waker` once the client has gone.
  virtual void watch(std::shared_ptr<Waker> waker) = 0;
  virtual bool gone() const = 0;
};

struct RequestContext {
  const HttpRequest& request;
  std::string path_id;  // the ":id" segment, percent-decoded
  ServiceState state;
  Runtime& runtime;
  PeerWatch* peer = nullptr;  // absent where nothing watches the connection
};

using Handler = std::function<boost::asio::awaitable<Reply>(RequestContext&)>;

// Whether the server must read the body as JSON (content type, size limit) before the handler.
enum class BodyKind { None, Json };

// Which token a route needs, checked in this one place: the server checks it from the headers
// before it reads or judges the body, so a caller without it learns nothing of what its body
// would have got. Handlers do not check it again.
enum class Access { Open, AdminOrPlugin, AdminOnly };

struct Route {
  std::string method;
  std::string pattern;
  Access access = Access::AdminOnly;
  BodyKind body = BodyKind::None;
  Handler handler;
};

class Router {
 public:
  enum class Outcome { Found, NotFound, MethodNotAllowed };
  struct Match {
    Outcome outcome = Outcome::NotFound;
    const Route* route = nullptr;
    std::string raw_id;  // undecoded ":id" segment
    std::string allow;   // for MethodNotAllowed: "GET,HEAD", "PUT,DELETE", ...
  };

  void add(std::string method, std::string pattern, Access access, BodyKind body, Handler handler);
  Match match(std::string_view method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Percent-decodes a path segment; nothing when the result is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view raw);

}  // namespace velmoran::service
