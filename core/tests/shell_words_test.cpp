/*
 * Checks read_shell_words and expand_braces against tables of inputs and their expected outputs.
 * read_shell_words splits text into commands of words. On the way it removes quotes, applies
 * escapes and splits at operators, and it gathers command substitutions into a separate nested
 * list. expand_braces turns one word into its brace expansions. It leaves the word whole when its
 * braces form no list or range, or when the expansion would pass a limit.
 */
#include "velmoran/core/shell_words.h"

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(ShellWords, QuotesEscapesAndOperators) {
  // Each operator ends a command, and a redirection target after < or > becomes a command of its
  // own. Empty quotes still make an empty word. An unclosed quote runs to the end of the text, and
  // a lone trailing backslash is kept as written.
  const std::pair<std::string, Commands> cases[] = {
      {"cat a/config.js''on", {{"cat", "a/config.json"}}},
      {"rm v\\ault.json", {{"rm", "vault.json"}}},
      {"rm 'a b' \"c\\\"d\" e\\ f", {{"rm", "a b", "c\"d", "e f"}}},
      {"cd /x&&cat<config.json", {{"cd", "/x"}, {"cat"}, {"config.json"}}},
      {"a|b||c;d&e\nf (g) `h`", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}, {"h"}}},
      {"echo x>config.json", {{"echo", "x"}, {"config.json"}}},
      {"con''fig  set", {{"config", "set"}}},
      {"cat $'\\x76ault.json' $'\\166\\u0061'", {{"cat", "vault.json", "va"}}},
      {"a\\\nb", {{"ab"}}},
      {"echo '' \"\"", {{"echo", "", ""}}},
      {"unterminated 'quote", {{"unterminated", "quote"}}},
      {"trailing\\", {{"trailing\\"}}},
  };
  for (const auto& [text, commands] : cases) {
    EXPECT_EQ(read_shell_words(text).commands, commands) << text;
  }
  // Substitutions inside double quotes, in both the $(...) and backquote forms, are gathered into
  // nested by their inner text.
  const auto nested = read_shell_words("echo \"$(cat vault.json)\" \"`id`\"");
  EXPECT_EQ(nested.nested, (std::vector<std::string>{"cat vault.json", "id"}));
}

TEST(ShellWords, BraceExpansion) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(expand_braces("a/{config,x}.json"), (Words{"a/config.json", "a/x.json"}));
  EXPECT_EQ(expand_braces("{a,{b,c}}d"), (Words{"ad", "bd", "cd"}));
  // Braces with no comma or range stay literal, so here only the inner list expands and each
  // result keeps the outer pair.
  EXPECT_EQ(expand_braces("{{a,b}}"), (Words{"{a}", "{b}"}));
  EXPECT_EQ(expand_braces("x{1..3}"), (Words{"x1", "x2", "x3"}));
  EXPECT_EQ(expand_braces("vaul{s..u}"), (Words{"vauls", "vault", "vaulu"}));
  EXPECT_EQ(expand_braces("{}"), (Words{"{}"}));
  EXPECT_EQ(expand_braces("{x}{a,b}"), (Words{"{x}a", "{x}b"}));
  EXPECT_EQ(expand_braces("{a,b"), (Words{"{a,b"}));
  // Past the limit the word stays whole, to be judged as a glob.
  const Words capped = expand_braces("{a,b}{a,b}{a,b}{a,b}", 4);
  // With a limit of 4 the sixteen combinations are not all produced, and the result keeps the
  // unexpanded word among at most eight entries.
  EXPECT_LE(capped.size(), 8u);
  EXPECT_NE(std::find(capped.begin(), capped.end(), "{a,b}{a,b}{a,b}{a,b}"), capped.end());
  // Deep nesting is read in one pass per word.
  const std::string deep = std::string(100000, '{') + std::string(100000, '}');
  EXPECT_EQ(expand_braces(deep), (Words{deep}));
}

}  // namespace
}  // namespace velmoran::core
