/*
 * Answers a page request from the embedded, Brotli-compressed front end. serve_asset runs its
 * steps in a fixed order: request_path normalises the URL path, resolve looks it up with .html,
 * /index.html and finally main-page fallbacks, decompress restores the recorded size, and
 * mime_type types the body. mime_type sees the requested path, not the resolved one, so a fallback
 * keeps the type the request implied. Only HTML answers get a policy header.
 */
#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "asset_table.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop_ui/assets.h"
#include "page_policy.h"

namespace desktop_ui {
namespace {

using detail::AssetEntry;

constexpr std::string_view k_main_page = "/index.html";

std::string request_path(std::string_view url_path) {
  // The shell may hand over the path with its query or fragment.
  if (const auto cut = url_path.find_first_of("?#"); cut != std::string_view::npos) {
    // Example: /app.js?v=2#top becomes /app.js.
    url_path = url_path.substr(0, cut);
  }
  // One trailing slash is dropped, so /settings/ resolves like /settings and / becomes empty.
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  // Malformed escapes stay as written; the lookup then simply misses.
  std::string path = common::percent_decode(url_path);
  // An empty path, from / or from a bare query, maps to the main page.
  if (path.empty()) return std::string(k_main_page);
  // Stored paths begin with "/", so a path handed over without one gets it.
  if (!path.starts_with('/')) path.insert(0, 1, '/');
  return path;
}

const AssetEntry& resolve(const std::string& path) {
  const auto log = common::logger("desktop_ui");
  if (const AssetEntry* entry = detail::find_asset(path)) return *entry;
  log->debug("asset {} not found, trying {}.html", path, path);
  // Example: /settings tries /settings, then /settings.html, then /settings/index.html.
  if (const AssetEntry* entry = detail::find_asset(path + ".html")) return *entry;
  log->debug("asset {}.html not found, trying {}/index.html", path, path);
  if (const AssetEntry* entry = detail::find_asset(path + "/index.html")) return *entry;
  log->debug("asset {}/index.html not found, serving {}", path, k_main_page);
  // The build refuses a front end without its main page.
  return *detail::find_asset(k_main_page);
}

std::string decompress(const AssetEntry& entry) {
  // The buffer is sized to served_size in advance, and the decoder writes into it directly without
  // growing it.
  std::string body(entry.served_size, '\0');
  std::size_t decoded = body.size();
  const auto result = BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(body.data()));
  // A short output counts as failure too, so the body is either the whole asset or empty.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.served_size) {
    common::logger("desktop_ui")->error("embedded asset {} does not decompress", entry.path);
    return {};
  }
  return body;
}

std::string_view extension(std::string_view path) {
  // With no slash, rfind returns npos, and npos + 1 wraps to 0, so the whole path is the name.
  const auto name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // Only the last dot of the last segment counts: /a.b/c has no extension, and /x.min.js gives
  // .js.
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only the text is lowered, so the prefix must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view sniff(std::string_view body) {
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP")
    return "image/webp";
  // Leading whitespace is skipped before the HTML check, so a page that starts with a newline is
  // still typed text/html.
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos) {
    const auto text = body.substr(start);
    if (starts_with_ignoring_case(text, "<!doctype html") ||
        starts_with_ignoring_case(text, "<html")) {
      return "text/html";
    }
  }
  return "application/octet-stream";
}

// Typed by the requested path, so a script path answered with the main page stays
// a script (and fails to load) instead of becoming a page.
std::string mime_type(std::string_view requested, std::string_view body) {
  const auto ext = extension(requested);
  // Extensions match case-sensitively, so .HTML falls through to sniffing.
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return std::string(sniff(body));
}

}  // namespace

AssetResponse serve_asset(std::string_view url_path, bool bridge_over_http,
                          std::uint16_t gateway_port) {
  const std::string path = request_path(url_path);
  AssetResponse response;
  // The body is decompressed before typing because sniffing needs it. A failed decompression
  // leaves an empty body, typed by its extension or as application/octet-stream.
  response.body = decompress(resolve(path));
  response.mime_type = mime_type(path, response.body);
  // Other types leave content_security_policy unset.
  if (response.mime_type == "text/html") {
    response.content_security_policy =
        detail::page_content_security_policy(bridge_over_http, gateway_port);
  }
  return response;
}

}  // namespace desktop_ui
