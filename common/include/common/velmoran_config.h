// The policy service's configuration file, shared by the service (which writes it) and the
// desktop application (which reads it to reach the service).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

struct VelmoranConfig {
  std::uint16_t port = 7523;
  std::string token;         // admin token: every API call but GET /health
  std::string plugin_token;  // agent side: authorize, prompt wait and hook heartbeat only
  std::string db_path;
  std::uint64_t prompt_timeout_secs = 120;
  std::vector<std::string> workspace_roots;

  bool operator==(const VelmoranConfig&) const = default;
};

inline constexpr std::uint16_t kDefaultVelmoranPort = 7523;
inline constexpr std::size_t kVelmoranTokenLength = 40;

// Every key optional (defaults above), unknown keys ignored, a key given twice refused. The
// error message is the JSON reader's text with its place ("... at line L column C").
Result<VelmoranConfig> decode_velmoran_config(std::string_view text);

// Pretty text, keys in the order port, token, plugin_token, db_path, prompt_timeout_secs,
// workspace_roots; two-space indentation, no newline after the closing brace.
std::string encode_velmoran_config(const VelmoranConfig& config);

// Reads and decodes the file; the message names the path or the decoding fault.
Result<VelmoranConfig> load_velmoran_config(const std::filesystem::path& path);

// Writes atomically (temp file beside it, then rename) with mode 0600: it holds the tokens.
Status write_velmoran_config(const std::filesystem::path& path, const VelmoranConfig& config);

}  // namespace common
