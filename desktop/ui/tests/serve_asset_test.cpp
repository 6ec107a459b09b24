/*
 * Checks serve_asset() against the files of the built UI folder and the embedded asset table:
 * bodies byte for byte, MIME types, which responses carry a content security policy, and how that
 * policy is put together. For HTML, the policy is the configured text plus a script-src of 'self'
 * and one sha256 source per embedded script, recomputed here with OpenSSL. A true second argument
 * adds an origin to connect-src, and a third argument replaces the gateway port. Path resolution
 * is a parameterised suite in which unknown or malformed paths must fall back to the main page.
 */
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "desktop_ui/app_config.h"
#include "desktop_ui/assets.h"

namespace desktop_ui {
namespace {

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string,
// because the stream simply fails.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps a URL path to its built file by dropping the first character, for example "/index.html"
// becomes "<dist>/index.html". The path must not be empty, or substr(1) throws.
std::string built(std::string_view url_path) {
  return read_bytes(std::filesystem::path(QM_UI_DIST_DIR) / std::string(url_path.substr(1)));
}

// Builds a CSP hash source: the SHA-256 of the script bytes, Base64-encoded and written as
// 'sha256-…'.
std::string policy_hash(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  // A 32-byte digest needs 4*((32+2)/3) = 44 characters, plus one for the NUL that EVP_EncodeBlock
  // writes. Resizing to the returned length of 44 drops that NUL.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

// Collects embedded asset paths ending in the suffix, in table order.
std::vector<std::string> asset_paths_ending(std::string_view suffix) {
  std::vector<std::string> paths;
  for (const auto& entry : detail::asset_table().entries) {
    if (entry.path.ends_with(suffix)) paths.emplace_back(entry.path);
  }
  return paths;
}

// Counts every match, including overlapping ones, because each search resumes one character past
// the previous match's start.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(ServeAsset, RootServesTheMainPageWithOneHashPerScript) {
  const AssetResponse response = serve_asset("/", false);
  EXPECT_EQ(response.body, built("/index.html"));
  EXPECT_EQ(response.mime_type, "text/html");
  ASSERT_TRUE(response.content_security_policy.has_value());
  const std::string& policy = *response.content_security_policy;

  const auto scripts = asset_paths_ending(".js");
  ASSERT_FALSE(scripts.empty());
  // Exactly one hash per embedded script: a stale or duplicate hash changes the count.
  EXPECT_EQ(count(policy, "'sha256-"), scripts.size());
  for (const auto& script : scripts) {
    EXPECT_NE(policy.find(policy_hash(serve_asset(script, false).body)), std::string::npos)
        << script;
  }
  // The exact text is the configured policy, then "; script-src 'self' ", then the table's
  // script_hashes separated by single spaces.
  EXPECT_EQ(
      policy, std::string(configured_content_security_policy()) + "; script-src 'self' " + [&] {
        std::string hashes;
        for (const auto hash : detail::asset_table().script_hashes)
          hashes += (hashes.empty() ? "" : " ") + std::string(hash);
        return hashes;
      }());
}

TEST(ServeAsset, OverHttpTheBridgeOriginJoinsConnectSrcOnly) {
  const auto over_http = *serve_asset("/index.html", true).content_security_policy;
  const auto in_shell = *serve_asset("/index.html", false).content_security_policy;
  EXPECT_NE(over_http.find("connect-src 'self' http://127.0.0.1:7523"), std::string::npos)
      << over_http;
  // Without the flag, connect-src keeps the configured sources and gains no 'self' origin.
  EXPECT_EQ(in_shell.find("connect-src 'self'"), std::string::npos) << in_shell;
  EXPECT_NE(in_shell.find("default-src 'self' blob:; "), std::string::npos);
}

TEST(ServeAsset, TheGatewaySourcesNameTheGatewayPort) {
  // Port 18800 must appear in both the http and ws gateway sources, the default gateway port must
  // vanish, and the other connect-src origin must stay. Passing kConfiguredGatewayPort must give
  // the same text as omitting the port.
  const auto moved = *serve_asset("/index.html", true, 18800).content_security_policy;
  EXPECT_NE(moved.find("http://127.0.0.1:18800 ws://127.0.0.1:18800"), std::string::npos) << moved;
  EXPECT_EQ(moved.find(":18789"), std::string::npos) << moved;
  EXPECT_NE(moved.find("http://127.0.0.1:7523"), std::string::npos) << moved;
  EXPECT_EQ(*serve_asset("/index.html", true, kConfiguredGatewayPort).content_security_policy,
            *serve_asset("/index.html", true).content_security_policy);
}

// A requested path and the built file, as a URL path, whose bytes it must serve.
struct Resolution {
  std::string requested;
  std::string served;
};

// Readable in test listings instead of the object's bytes (which hold heap addresses).
void PrintTo(const Resolution& r, std::ostream* os) {
  *os << testing::PrintToString(r.requested.substr(0, 40)) << " -> " << r.served;
}

class PathResolution : public testing::TestWithParam<Resolution> {};

TEST_P(PathResolution, ServesTheExpectedAsset) {
  EXPECT_EQ(serve_asset(GetParam().requested, false).body, built(GetParam().served));
}

// Covers trailing slashes, names without ".html", percent escapes, query and fragment, an unknown
// module, broken and truncated escapes, encoded "..", an embedded NUL and a 70,000-character path.
// Every case is expected to serve a real page, and anything unresolvable serves index.html.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathResolution,
    testing::Values(Resolution{"", "/index.html"}, Resolution{"/", "/index.html"},
                    Resolution{"/index.html/", "/index.html"},
                    Resolution{"/prompt-overlay", "/prompt-overlay.html"},
                    Resolution{"/prompt-overlay/", "/prompt-overlay.html"},
                    Resolution{"/reminder-overlay.html", "/reminder-overlay.html"},
                    Resolution{"/prompt%2Doverlay.html", "/prompt-overlay.html"},
                    Resolution{"reminder-overlay", "/reminder-overlay.html"},
                    Resolution{"/prompt-overlay.html?x=1#top", "/prompt-overlay.html"},
                    Resolution{"/assets/no-such-module.js", "/index.html"},
                    Resolution{"/no/such/page", "/index.html"}, Resolution{"/%", "/index.html"},
                    Resolution{"/%zz%4", "/index.html"},
                    Resolution{"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
                    Resolution{"//", "/index.html"}, Resolution{"/%00", "/index.html"},
                    Resolution{std::string("/index.html\0.js", 15), "/index.html"},
                    Resolution{"/" + std::string(70000, 'a'), "/index.html"}));

// The MIME type follows the requested suffix, not the file that is served: a missing .js still
// answers text/javascript. Only text/html responses carry a policy.
TEST(ServeAsset, TypesFollowTheRequestedPathAndOnlyHtmlGetsAPolicy) {
  const auto css = asset_paths_ending(".css").at(0);
  const auto js = asset_paths_ending(".js").at(0);
  struct Case {
    std::string path;
    std::string mime;
    bool policy;
  };
  const Case cases[] = {
      {"/", "text/html", true},
      {"/prompt-overlay", "text/html", true},
      {"/unknown-screen", "text/html", true},
      {css, "text/css", false},
      {js, "text/javascript", false},
      {"/assets/no-such-module.js", "text/javascript", false},
      {"/assets/no-such-sheet.css", "text/css", false},
  };
  for (const auto& c : cases) {
    const auto response = serve_asset(c.path, false);
    EXPECT_EQ(response.mime_type, c.mime) << c.path;
    EXPECT_EQ(response.content_security_policy.has_value(), c.policy) << c.path;
  }
}

// Exactly one PNG must be embedded, and it must equal the logo source file byte for byte.
TEST(ServeAsset, LogoIsServedByteForByteAsPng) {
  const auto images = asset_paths_ending(".png");
  ASSERT_EQ(images.size(), 1u);
  const auto response = serve_asset(images[0], false);
  EXPECT_EQ(response.body, read_bytes(QM_UI_LOGO_PNG));
  EXPECT_EQ(response.mime_type, "image/png");
  EXPECT_FALSE(response.content_security_policy.has_value());
}

// Walks every regular file under the built folder. Each file must be found under its exact
// "/"-prefixed path with identical bytes, and the file count must equal the number of table
// entries, so the table holds nothing extra.
TEST(AssetTable, EveryBuiltFileIsEmbeddedAndFoundByItsExactPath) {
  std::size_t files = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(QM_UI_DIST_DIR)) {
    if (!file.is_regular_file()) continue;
    ++files;
    // generic_string() gives forward slashes, which matches the URL form of the table paths.
    const auto path = "/" + std::filesystem::relative(file.path(), QM_UI_DIST_DIR).generic_string();
    const auto* entry = detail::find_asset(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->path, path);
    EXPECT_EQ(serve_asset(path, false).body, read_bytes(file.path())) << path;
    // Near misses share the slot arithmetic but never the entry.
    EXPECT_EQ(detail::find_asset(path + "x"), nullptr);
    // Lookup needs the leading '/'; the bare relative path must not match.
    EXPECT_EQ(detail::find_asset(path.substr(1)), nullptr);
  }
  EXPECT_EQ(files, detail::asset_table().entries.size());
  for (const auto page : {"/index.html", "/prompt-overlay.html", "/reminder-overlay.html"}) {
    EXPECT_NE(detail::find_asset(page), nullptr) << page;
  }
}

}  // namespace
}  // namespace desktop_ui
