// Small probes around the agent gateway: is it alive, its output file and last lines, and
// the gateway's own auth token from the agent configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// 18789; the test suites move it with QUENMARLE_GATEWAY_PORT (read once) so that parallel
// runs never meet.
std::uint16_t gateway_port();
std::string gateway_root_url();  // "http://127.0.0.1:<port>/"

// Any HTTP answer counts as alive; a timed-out request falls back to a TCP connect.
bool gateway_health_ok();
bool tcp_port_probe(std::uint16_t port);

std::filesystem::path gateway_log_path();

// The last `n` lines (read from the end of the file, each cut to 300 characters), decoded
// lossily and with secrets redacted (they reach pages and error texts).
std::string gateway_log_last_lines(std::size_t n);

// The known tokens (service and gateway) and anything shaped like a secret, as "[REDACTED]".
std::string redact_secrets(std::string_view text);
// The tokens redact_secrets() removes, read from their config files; for redacting many texts
// with one read.
std::vector<std::string> known_tokens();
std::string redact_secrets(std::string_view text, const std::vector<std::string>& tokens);

std::string load_gateway_token();
std::string load_gateway_token_with_retry();

}  // namespace base
