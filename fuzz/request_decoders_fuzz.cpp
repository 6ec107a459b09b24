// Every request decoder on the same bytes: bodies and query strings from any client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmoran/service/api_requests.h"
#include "velmoran/service/request_decoding.h"

using namespace velmoran::service;

// Feeds the same bytes to each decoder and discards every result, so only crashes or sanitizer
// reports count as findings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view holds arbitrary bytes, including NUL, with no terminator.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_authorize_request(text);
  (void)decode_decide_request(text);
  (void)decode_wait_query(text);
  (void)decode_upsert_rule_request(text);
  (void)decode_import_policies_request(text);
  (void)decode_apply_preset_request(text);
  (void)decode_upsert_secret_request(text);
  (void)decode_set_online_mode_request(text);
  (void)decode_set_velmoran_mode_request(text);
  (void)decode_inspect_request(text);
  (void)decode_json_body(text);
  (void)decode_audit_query(text);
  // libFuzzer expects 0 from a run that should be kept.
  return 0;
}
