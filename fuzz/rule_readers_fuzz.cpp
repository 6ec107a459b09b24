// The readers of rules, target specs and scopes: stored column texts, request trees and the
// strict reader of imported rules. A rule that reads must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/strict_json.h"
#include "velmoran/core/text_forms.h"
#include "velmoran/service/record_json.h"

namespace sj = common::strict_json;
using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto spec = core::target_spec_from_json_text(text)) {
    auto again = core::target_spec_from_json_text(core::target_spec_to_json_text(*spec));
    if (!again || !(*again == *spec)) std::abort();
  }
  if (auto scope = core::scope_from_json_text(text)) {
    auto again = core::scope_from_json_text(core::scope_to_json_text(*scope));
    if (!again || !(*again == *scope)) std::abort();
  }
  if (auto tree = common::parse_lenient(text)) {
    (void)core::target_spec_from_json(*tree);
    (void)core::scope_from_json(*tree);
  }
  sj::Reader reader(text);
  core::Rule rule;
  if (!service::read_rule(reader, rule) && !reader.finish()) {
    std::string written = common::to_compact(service::rule_to_json(rule));
    sj::Reader back(written);
    core::Rule again;
    if (service::read_rule(back, again) || !(again == rule)) std::abort();
  }
  return 0;
}
