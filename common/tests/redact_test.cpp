/*
 * Checks redact_secrets against a table of input and expected lines. Values after an authorization
 * header, a lowercase bearer word, a token or api-key option, a JSON "token" member or a key
 * variable become [REDACTED], while quotes, separators and the following options stay. Long
 * key-shaped words and bot-token-shaped words are caught on their own. The last three cases must
 * come out unchanged: a "tokens" member holding an object, and ordinary words.
 */
#include "common/redact.h"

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
      {"plugins list --json", "plugins list --json"},
      {"dravimor-velmoran loaded", "dravimor-velmoran loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
