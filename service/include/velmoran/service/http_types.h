// Transport-neutral request and response values; the Beast server converts to and from them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmoran/service/event_broadcast.h"

namespace velmoran::service {

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // after "?", empty when none
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (names compare without regard to case).
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<Header> headers;

  static HttpResponse json(unsigned status, std::string body);
  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse empty(unsigned status);
  // {"error": message}
  static HttpResponse error(unsigned status, std::string_view message);
};

// A Server-Sent Events answer: the server writes the subscription's events until it closes or
// the client goes away, with a keep-alive comment after every idle interval.
struct EventStreamReply {
  std::unique_ptr<EventBroadcast::Subscription> subscription;
  std::shared_ptr<Waker> waker;  // the AsyncWaker the subscription notifies
};

using Reply = std::variant<HttpResponse, EventStreamReply>;

}  // namespace velmoran::service
