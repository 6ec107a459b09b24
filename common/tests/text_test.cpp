/*
 * Tests the text helpers: percent decoding and encoding, UTF-8 validation and ASCII-only trimming.
 * It also tests the escaping done by one_line and escape_controls, which turns control bytes into
 * visible escape text so logged input cannot start a new line.
 */
#include "common/text.h"

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "common/one_line.h"

namespace {

TEST(Text, PercentDecoding) {
  struct Case {
    const char* in;
    bool plus_as_blank;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%zz%4", false, "%zz%4"},
      {"%", false, "%"},
      {"%41%4a", false, "AJ"},
      {"%00x", false, std::string("\0x", 2)},
  };
  // Malformed escapes such as "%zz" or a lone "%" pass through unchanged. "+" becomes a blank only
  // when asked, and "%00" yields a real NUL byte.
  for (const auto& c : cases) EXPECT_EQ(common::percent_decode(c.in, c.plus_as_blank), c.out);
}

TEST(Text, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(common::percent_encode("AIza-_.~09"), "AIza-_.~09");
  // Every byte other than letters, digits and "-_.~" becomes "%" plus two uppercase hex digits.
  EXPECT_EQ(common::percent_encode("k&alt=x#y z/+%"), "k%26alt%3Dx%23y%20z%2F%2B%25");
  EXPECT_EQ(common::percent_encode("\xC3\xA9"), "%C3%A9");
  // Decoding an encoded string gives back the original.
  EXPECT_EQ(common::percent_decode(common::percent_encode("a&b=c d")), "a&b=c d");
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(common::is_valid_utf8(""));
  EXPECT_TRUE(common::is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // Rejected are an invalid lead byte, truncated sequences, a stray continuation byte, and a
  // sequence cut short by an ASCII character.
  for (const char* bad : {"\xFF", "\xC3", "\xE2\x82", "\x80", "a\xC3(b"}) {
    EXPECT_FALSE(common::is_valid_utf8(bad)) << bad;
  }
}

}  // namespace

TEST(OneLine, ControlCharactersCannotStartALine) {
  EXPECT_EQ(common::one_line("plain text ü"), "plain text ü");
  // Carriage returns and newlines become visible backslash escapes, so the forged "INFO" stays on
  // the same line.
  EXPECT_EQ(common::one_line("a\nINFO forged\r\nb"), "a\\nINFO forged\\r\\nb");
  EXPECT_EQ(common::one_line("tab\there"), "tab\\there");
  // Controls without a short escape, NUL and DEL included, become \x plus two hex digits.
  EXPECT_EQ(common::one_line(std::string("nul\0bell\a\x7f", 10)), "nul\\x00bell\\x07\\x7f");
  // Backslashes are doubled, so an escaped newline and a literal backslash-n stay distinguishable.
  EXPECT_EQ(common::one_line("back\\nslash"), "back\\\\nslash");  // never mistaken for an escape
}

TEST(OneLine, QuotedFormEscapesTheQuoteAndBracesControls) {
  // The explicit length of 15 keeps the embedded NUL and the bytes after it.
  const std::string text("say \"hi\"\\\n\0\x01\x1b\x7f'", 15);
  EXPECT_EQ(common::escape_controls(text, common::ControlEscape::Braced, '"'),
            "say \\\"hi\\\"\\\\\\n\\0\\u{1}\\u{1b}\\u{7f}'");
  EXPECT_EQ(common::escape_controls(text, common::ControlEscape::Hex),
            "say \"hi\"\\\\\\n\\x00\\x01\\x1b\\x7f'");
}

TEST(Text, AsciiTrimKeepsInnerSpaceAndUnicodeSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"},
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},
  };
  // Only ASCII blanks are trimmed; a no-break space at either end stays.
  for (const auto& [in, out] : cases) EXPECT_EQ(common::trim_ascii_space(in), out) << in;
}
