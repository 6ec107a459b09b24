/*
 * Tests the strict JSON decoder, whose errors carry a kind (syntax or data), a member path, and a
 * line and column. decode_decide describes a three-field record through a Field table of name,
 * required flag and reader callback. decode_record accepts that record as an object or as an array
 * in field order. read_inner does the same for a nested record through Reader::read_record. The
 * tables check exact messages, the nesting limit of parse_value, duplicates and numbers in untyped
 * values, and the range checks of the fixed-width integer readers.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

namespace sj = common::strict_json;

namespace {

struct Decide {
  std::string decision;
  std::string scope;
  std::optional<std::uint64_t> ttl_secs;
};

sj::MaybeError decode_decide(std::string_view text, Decide& out) {
  // Each reader callback writes into out through the reference capture, so decoded values land
  // directly in the caller's struct.
  const std::array<sj::Field, 3> fields{{
      {"decision", true, [&](sj::Reader& r) { return r.read_string(out.decision); }},
      {"scope", true, [&](sj::Reader& r) { return r.read_string(out.scope); }},
      {"ttl_secs", false, [&](sj::Reader& r) { return r.read_optional_u64(out.ttl_secs); }},
  }};
  // "DecideRequest" is the name that appears in messages such as "expected struct DecideRequest".
  return sj::decode_record(text, "DecideRequest", fields);
}

struct Inner {
  std::string effect;
  std::int32_t precedence = 0;
};

sj::MaybeError read_inner(sj::Reader& r, Inner& out) {
  const std::array<sj::Field, 2> fields{{
      {"effect", true, [&](sj::Reader& rr) { return rr.read_string(out.effect); }},
      {"precedence", true, [&](sj::Reader& rr) { return rr.read_i32(out.precedence); }},
  }};
  return r.read_record("Rule", fields);
}

}  // namespace

TEST(StrictJson, DecideRequestCases) {
  struct Case {
    const char* text;
    bool ok;
    sj::ErrorKind kind;
    const char* message;
  };
  // Unknown members, even differing only in case like "Decision", are skipped with any nesting,
  // but a repeated known member is an error reported at the end of its second key. A type check
  // runs before duplicates are noticed, so a null first value fails as a type error. A missing
  // field is reported at the closing brace. The array form needs all three positions, a null
  // included. Columns count bytes up to the offending token: in {"decision":5,... the 5 is byte
  // 13.
  const Case cases[] = {
      {R"({"decision":"allow","scope":"once"})", true, {}, ""},
      {R"({"decision":"allow","scope":"ttl","ttl_secs":null})", true, {}, ""},
      {R"(["allow","once",null])", true, {}, ""},
      {R"({"decision":"allow","scope":"once","Decision":1,"x":[{"a":[1,{}]}]})", true, {}, ""},
      {R"({"decision":"allow"})", false, sj::ErrorKind::Data,
       "missing field `scope` at line 1 column 20"},
      {"{}", false, sj::ErrorKind::Data, "missing field `decision` at line 1 column 2"},
      {R"({"decision":"a","decision":"b","scope":"x"})", false, sj::ErrorKind::Data,
       "duplicate field `decision` at line 1 column 26"},
      {R"({"decision":null,"decision":"b","scope":"x"})", false, sj::ErrorKind::Data,
       "decision: invalid type: null, expected a string at line 1 column 16"},
      {R"({"decision":5,"scope":"x"})", false, sj::ErrorKind::Data,
       "decision: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"decision":"a","scope":"x","ttl_secs":-5})", false, sj::ErrorKind::Data,
       "ttl_secs: invalid value: integer `-5`, expected u64 at line 1 column 41"},
      {R"({"decision":"a","scope":"x","ttl_secs":1.5})", false, sj::ErrorKind::Data,
       "ttl_secs: invalid type: floating point `1.5`, expected u64 at line 1 column 42"},
      {R"({"decision":"a","scope":"x","ttl_secs":"5"})", false, sj::ErrorKind::Data,
       "ttl_secs: invalid type: string \"5\", expected u64 at line 1 column 42"},
      {R"(["allow","once"])", false, sj::ErrorKind::Data,
       "invalid length 2, expected struct DecideRequest with 3 elements at line 1 column 16"},
      {R"(["allow","once",null,1])", false, sj::ErrorKind::Syntax,
       "trailing characters at line 1 column 22"},
      {"true", false, sj::ErrorKind::Data,
       "invalid type: boolean `true`, expected struct DecideRequest at line 1 column 4"},
      {"", false, sj::ErrorKind::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"{\"decision\":\"a\"", false, sj::ErrorKind::Syntax,
       "EOF while parsing an object at line 1 column 15"},
      {"{\"decision\" \"a\"}", false, sj::ErrorKind::Syntax, "expected `:` at line 1 column 13"},
      {"{\"decision\":\"a\",}", false, sj::ErrorKind::Syntax, "trailing comma at line 1 column 17"},
      {"{\"decision\":\"a\" \"scope\"}", false, sj::ErrorKind::Syntax,
       "expected `,` or `}` at line 1 column 17"},
      {"{1:2}", false, sj::ErrorKind::Syntax, "key must be a string at line 1 column 2"},
      {"{\"decision\":}", false, sj::ErrorKind::Syntax,
       "decision: expected value at line 1 column 13"},
      {"{\"decision\":\"a\",\"scope\":\"b\"} x", false, sj::ErrorKind::Syntax,
       "trailing characters at line 1 column 30"},
      {"{\n  \"decision\": 7\n}", false, sj::ErrorKind::Data,
       "decision: invalid type: integer `7`, expected a string at line 2 column 15"},
      {"{\"decision\":\"a\xff\"}", false, sj::ErrorKind::Syntax,
       "decision: invalid unicode code point at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Decide d;
    auto err = decode_decide(c.text, d);
    if (c.ok) {
      // On success err is empty, so err->message() is evaluated only if the expectation fails.
      EXPECT_FALSE(err.has_value()) << err->message();
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, c.kind);
    EXPECT_EQ(err->message(), c.message);
  }
}

TEST(StrictJson, ArrayFormAndNullOptional) {
  Decide d;
  // An empty MaybeError means success; the array form fills the fields in their declared order.
  ASSERT_FALSE(decode_decide(R"(["deny","always",600])", d));
  EXPECT_EQ(d.decision, "deny");
  EXPECT_EQ(d.scope, "always");
  EXPECT_EQ(d.ttl_secs, 600u);
  // Member order in the object form does not matter. ttl_secs held 600 from the previous decode,
  // so this explicit null must reset it to empty.
  ASSERT_FALSE(decode_decide(R"({"scope":"ttl","decision":"allow","ttl_secs":null})", d));
  EXPECT_FALSE(d.ttl_secs.has_value());
}

TEST(StrictJson, NestedPaths) {
  // Path composition is what matters: member names joined by ".", positions in brackets.
  sj::DecodeError e{sj::ErrorKind::Data, "unknown variant `x`", {}, 1, 9};
  sj::prepend_path(e, "effect");
  sj::prepend_path(e, "[0]");
  sj::prepend_path(e, "rules");
  EXPECT_EQ(e.message(), "rules[0].effect: unknown variant `x` at line 1 column 9");
  Inner inner;
  sj::Reader reader(R"({"effect":"allow","precedence":"100"})");
  auto err = read_inner(reader, inner);
  ASSERT_TRUE(err);
  // Column 36 is the closing quote of "100", the end of the value of the wrong type.
  EXPECT_EQ(err->message(),
            "precedence: invalid type: string \"100\", expected i32 at line 1 column 36");
}

TEST(StrictJson, DepthLimit) {
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  nlohmann::json out;
  // 127 levels of nesting parse, while 128 fail as a syntax error at the 128th bracket.
  EXPECT_FALSE(sj::parse_value(nested(127), out));
  auto err = sj::parse_value(nested(128), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, sj::ErrorKind::Syntax);
  EXPECT_EQ(err->message(), "recursion limit exceeded at line 1 column 128");
}

TEST(StrictJson, AnyValueKeepsLastDuplicateAndNumbers) {
  nlohmann::json out;
  ASSERT_FALSE(sj::parse_value(R"({"a":1,"a":[true,null,-3,2.5,"\u00e9\ud83d\ude00"]})", out));
  EXPECT_EQ(out.dump(), R"({"a":[true,null,-3,2.5,"é😀"]})");
  // Each malformed text names its fault at the column where reading stopped. Bytes in front of the
  // value are not skipped, so the last entry fails at column 1.
  const char* bad[][2] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b[0]);
    auto e = sj::parse_value(b[0], out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), b[1]);
  }
}

TEST(StrictJson, IntegerWidths) {
  struct Case {
    const char* text;
    const char* message;  // empty: accepted
  };
  // u16 accepts up to 65535. Out-of-range and negative numbers are invalid values, while a float
  // with a zero fraction and null are invalid types.
  const Case cases[] = {
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"80.0", "invalid type: floating point `80.0`, expected u16 at line 1 column 4"},
      {"null", "invalid type: null, expected u16 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sj::Reader r(c.text);
    std::uint16_t v = 0;
    auto err = r.read_u16(v);
    // An empty expected message means the value must be accepted.
    if (*c.message == '\0') {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.message);
    }
  }
}
