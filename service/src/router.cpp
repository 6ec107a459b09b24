/*
 * Matches a request method and path against routes in the order they were added, capturing the
 * value of a ':'-prefixed pattern segment. The first route whose pattern and method both fit wins,
 * and GET routes also serve HEAD. If the path fits some routes but no method does, the result is
 * MethodNotAllowed with an Allow list built from every fitting route. Raw path segments are
 * percent-decoded separately and must decode to valid UTF-8.
 */
#include "velmoran/service/router.h"

#include <optional>

#include "common/text.h"

namespace velmoran::service {
namespace {

// Matches and returns the parameter segment ("" when the pattern has none). Walks both texts
// segment by segment: a request is matched against every route, so nothing is allocated.
std::optional<std::string_view> match_pattern(std::string_view pattern, std::string_view path) {
  constexpr auto npos = std::string_view::npos;
  if (!pattern.starts_with('/') || !path.starts_with('/')) return std::nullopt;
  std::string_view id;
  std::size_t p = 1;
  std::size_t q = 1;
  for (;;) {
    const std::size_t p_end = pattern.find('/', p);
    const std::size_t q_end = path.find('/', q);
    const std::string_view want = pattern.substr(p, p_end == npos ? npos : p_end - p);
    const std::string_view got = path.substr(q, q_end == npos ? npos : q_end - q);
    if (!want.empty() && want.front() == ':') {
      // A parameter segment must be non-empty, so "/rules/" does not match "/rules/:id".
      if (got.empty()) return std::nullopt;
      id = got;
    } else if (want != got) {
      return std::nullopt;
    }
    if ((p_end == npos) != (q_end == npos)) return std::nullopt;  // not as many segments
    if (p_end == npos) return id;
    p = p_end + 1;
    q = q_end + 1;
  }
}

}  // namespace

std::optional<std::string> decode_path_segment(std::string_view raw) {
  std::string out = common::percent_decode(raw);
  // Escapes that decode to invalid UTF-8 make the segment unusable, so callers get nullopt.
  if (!common::is_valid_utf8(out)) return std::nullopt;
  return out;
}

void Router::add(std::string method, std::string pattern, Access access, BodyKind body,
                 Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), access, body, std::move(handler)});
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::vector<std::string_view> methods;
  for (const auto& route : routes_) {
    auto id = match_pattern(route.pattern, path);
    if (!id) continue;
    methods.push_back(route.method);
    // Later routes are still checked after a match, so every fitting method reaches the Allow list
    // if no method matches.
    if (route.method == method || (method == "HEAD" && route.method == "GET")) {
      if (m.outcome != Outcome::Found) {
        m.outcome = Outcome::Found;
        m.route = &route;
        m.raw_id = std::string(*id);
      }
    }
  }
  if (m.outcome == Outcome::Found) return m;
  if (methods.empty()) return m;
  m.outcome = Outcome::MethodNotAllowed;
  for (std::string_view name : methods) {
    if (!m.allow.empty()) m.allow += ",";
    m.allow += name;
    // For example, GET and DELETE routes on one path, added in that order, give "GET,HEAD,DELETE".
    if (name == "GET") m.allow += ",HEAD";
  }
  return m;
}

}  // namespace velmoran::service
