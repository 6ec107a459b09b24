#include "velmoran/service/router.h"

#include <optional>

#include "common/text.h"

namespace velmoran::service {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Matches and returns the parameter segment ("" when the pattern has none).
std::optional<std::string_view> match_pattern(std::string_view pattern, std::string_view path) {
  auto want = split_path(pattern);
  auto got = split_path(path);
  if (want.size() != got.size() || got.empty()) return std::nullopt;
  std::string_view id;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].front() == ':') {
      if (got[i].empty()) return std::nullopt;
      id = got[i];
    } else if (want[i] != got[i]) {
      return std::nullopt;
    }
  }
  return id;
}

}  // namespace

std::optional<std::string> decode_path_segment(std::string_view raw) {
  std::string out = common::percent_decode(raw);
  if (!common::is_valid_utf8(out)) return std::nullopt;
  return out;
}

void Router::add(std::string method, std::string pattern, BodyKind body, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), body, std::move(handler)});
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::vector<std::string> methods;
  for (const auto& route : routes_) {
    auto id = match_pattern(route.pattern, path);
    if (!id) continue;
    methods.push_back(route.method);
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
  for (const auto& name : methods) {
    if (!m.allow.empty()) m.allow += ",";
    m.allow += name;
    if (name == "GET") m.allow += ",HEAD";
  }
  return m;
}

}  // namespace velmoran::service
