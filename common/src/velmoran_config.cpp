#include "common/velmoran_config.h"

#include <array>

#include "common/fs.h"
#include "common/json.h"
#include "common/strict_json.h"

namespace common {

namespace sj = strict_json;

Result<VelmoranConfig> decode_velmoran_config(std::string_view text) {
  VelmoranConfig config;
  const std::array<sj::Field, 6> fields{{
      {"port", false, [&](sj::Reader& r) { return r.read_u16(config.port); }},
      {"token", false, [&](sj::Reader& r) { return r.read_string(config.token); }},
      {"plugin_token", false, [&](sj::Reader& r) { return r.read_string(config.plugin_token); }},
      {"db_path", false, [&](sj::Reader& r) { return r.read_string(config.db_path); }},
      {"prompt_timeout_secs", false,
       [&](sj::Reader& r) { return r.read_u64(config.prompt_timeout_secs); }},
      {"workspace_roots", false,
       [&](sj::Reader& r) { return r.read_string_list(config.workspace_roots); }},
  }};
  if (auto err = sj::decode_record(text, "VelmoranConfig", fields)) {
    return Error{err->message()};
  }
  return config;
}

std::string encode_velmoran_config(const VelmoranConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["port"] = config.port;
  out["token"] = config.token;
  out["plugin_token"] = config.plugin_token;
  out["db_path"] = config.db_path;
  out["prompt_timeout_secs"] = config.prompt_timeout_secs;
  out["workspace_roots"] = config.workspace_roots;
  return to_pretty(out);
}

Result<VelmoranConfig> load_velmoran_config(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return caused_by("reading config at " + path.string(), text.error());
  auto config = decode_velmoran_config(*text);
  if (!config) return caused_by("parsing config JSON", config.error());
  return config;
}

Status write_velmoran_config(const std::filesystem::path& path, const VelmoranConfig& config) {
  using std::filesystem::perms;
  return write_file_atomic(path, encode_velmoran_config(config),
                           perms::owner_read | perms::owner_write);
}

}  // namespace common
