#include "common/redact.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(Redact, SecretsGoValuesAroundThemStay) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc.def-123", "Authorization: [REDACTED] [REDACTED]"},
      {"curl -H 'bearer XYZ'", "curl -H 'bearer [REDACTED]'"},
      {"login --token=hunter2 --json", "login --token=[REDACTED] --json"},
      {"login --api-key k9 --json", "login --api-key [REDACTED] --json"},
      {R"({"token": "abc", "port": 1})", R"({"token": "[REDACTED]", "port": 1})"},
      {R"({"auth": {"token": "a\"b"}})", R"({"auth": {"token": "[REDACTED]"}})"},
      {"OPENAI_API_KEY=sk-abcdefghijklmnopqrstuv", "OPENAI_API_KEY=[REDACTED]"},
      {"key is sk-abcdefghijklmnopqrstuvwx here", "key is [REDACTED] here"},
      {"bot 123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ ok", "bot [REDACTED] ok"},
      {R"("tokens": {"operator": {}})", R"("tokens": {"operator": {}})"},
      {"GET https://api.telegram.org/bot123456:AAbb-cc_dd/getMe failed",
       "GET https://api.telegram.org/bot[REDACTED]/getMe failed"},
      {"url=https://api.telegram.org/bot42:x?offset=1",
       "url=https://api.telegram.org/bot[REDACTED]?offset=1"},
      {R"({"apiKey":"abc123","model":"m"})", R"({"apiKey":"[REDACTED]","model":"m"})"},
      {"apiKey: abc123 next", "apiKey: [REDACTED] next"},
      {R"({"api_key" : "x y"})", R"({"api_key" : "[REDACTED]"})"},
      {R"("password":"p4ss")", R"("password":"[REDACTED]")"},
      {"x-api-key sk-ant-api03-abcdefghijklmnop", "x-api-key [REDACTED]"},
      {"DRAVIMOR_VELMORAN_TOKEN=abc rest", "DRAVIMOR_VELMORAN_TOKEN=[REDACTED] rest"},
      {"access_token=abc&x=1", "access_token=[REDACTED]&x=1"},
      {"the robot/bottle stays", "the robot/bottle stays"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: [REDACTED] [REDACTED]"},
      {"-H 'Proxy-Authorization: Basic abc==' next",
       "-H 'Proxy-Authorization: [REDACTED] [REDACTED]' next"},
      {"proxy https://user:pass@host:8080/x", "proxy https://[REDACTED]@host:8080/x"},
      {"git clone https://ghp_tok@github.com/a/b", "git clone https://[REDACTED]@github.com/a/b"},
      {"see https://example.com/a@b and basic settings",
       "see https://example.com/a@b and basic settings"},
      {"plugins list --json", "plugins list --json"},
      {"dravimor-velmoran loaded", "dravimor-velmoran loaded"},
      {"port=1, token_len=32, url=x", "port=1, token_len=32, url=x"},
      {"api_key_length: 40", "api_key_length: 40"},
      {"token_len=abc", "token_len=[REDACTED]"},
      {"token_size=12ab", "token_size=[REDACTED]"},
      {"secret=32", "secret=[REDACTED]"},
      {"open HTTPS://Auth.example/authorize?client_id=c&STATE=abc123 now",
       "open HTTPS://Auth.example/authorize?client_id=c&STATE=[REDACTED] now"},
      {"http://127.0.0.1:1455/cb?code=xyz&state=s1#x",
       "http://127.0.0.1:1455/cb?code=[REDACTED]&state=[REDACTED]#x"},
      {"exit code=1, state=ready", "exit code=1, state=ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::redact_secrets(c.in), c.out) << c.in;
}

// Logs name a link by its origin: a path, query or user part may hold a state, a code or a
// password.
TEST(UrlForLog, OriginOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://Auth.Example.com/oauth?state=abc&code=x", "https://auth.example.com"},
      {"https://user:pass@host.example:8443/p", "https://host.example:8443"},
      {"https://a@b@host.example/", "https://host.example"},
      {"http://[::1]:18790/cb?state=s", "http://[::1]:18790"},
      {"https://host.example#frag", "https://host.example"},
      {"https://evil.example\\@good.example/", "https://evil.example"},
      {"mailto:someone@example.com?subject=x", "mailto:"},
      {"https://host\x1b[2J.example/", "https://host?[2j.example"},
      {"no address here", "(not a web address)"},
      {"://x", "(not a web address)"},
      {"https://" + std::string(300, 'h'), "https://" + std::string(255, 'h') + "\u2026"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(common::url_for_log(url), shown) << url;
}

}  // namespace
