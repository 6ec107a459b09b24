/*
 * Checks the argument decoders against a table of cases. Each case names a decoder, gives a JSON
 * object or a raw-bytes payload, and states the text expected back. decode wraps the payload in an
 * ArgItem for command memory_list and key someKey, calls the chosen decoder, and show turns its
 * Result into one comparable line. Error texts in the table omit their shared start; the loop adds
 * kPrefix to each expectation that is not a success form, so every failure is also checked for
 * naming the key and the command.
 */
#include "app/args.h"

#include <gtest/gtest.h>

namespace {

using app::ArgItem;
using common::Json;

// Turns a case's JSON text into a payload. Cases without text never reach here; the loop gives
// them raw bytes instead.
shell::Payload json(const char* text) {
  return Json::parse(text);
}

// What a decoder returned, as one comparable text.
template <typename T>
std::string show(const common::Result<T>& r) {
  // Errors are handled first, so the branches below see only successful values. The error's
  // message becomes the rest of the line.
  if (!r) return "error: " + r.error().message;
  // if constexpr picks the branch at compile time from T, so only the branch for the decoder's
  // value type is instantiated.
  if constexpr (std::is_same_v<T, std::string>) {
    return "text: " + *r;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "flag: true" : "flag: false";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Lists print as compact JSON, so the values a and b read list: ["a","b"].
    return "list: " + Json(*r).dump();
  } else {
    // The remaining decoders return an optional inside the Result. An empty optional prints as
    // nothing, which the loop treats as a success form and leaves unprefixed.
    if (!r->has_value()) return "nothing";
    // **r unwraps the Result and then the optional: a count of 0 prints some: 0, and the text v
    // prints some: "v".
    return "some: " + Json(**r).dump();
  }
}

// kind selects the decoder in decode. expected leaves out the error prefix that the loop adds.
struct Case {
  const char* kind;
  const char* payload;  // nullptr: a raw-bytes payload
  const char* expected;
};

// Every decoder gets the same item, so every error names someKey and memory_list. An unknown kind
// returns a text that no case expects, so a misspelled kind fails its check.
std::string decode(const char* kind, const shell::Payload& payload) {
  ArgItem item{"memory_list", "someKey", payload};
  std::string k = kind;
  if (k == "text") return show(app::decode_text(item));
  if (k == "opt_text") return show(app::decode_optional_text(item));
  if (k == "flag") return show(app::decode_flag(item));
  if (k == "opt_flag") return show(app::decode_optional_flag(item));
  if (k == "opt_count") return show(app::decode_optional_count(item));
  if (k == "list") return show(app::decode_text_list(item));
  if (k == "opt_list") return show(app::decode_optional_text_list(item));
  return "unknown kind";
}

// The common start of every decoder error, with the key and command that decode sets.
constexpr const char* kPrefix = "error: invalid args `someKey` for command `memory_list`: ";

TEST(ArgDecoding, Table) {
  // The cases cover missing keys and a key differing only in case, each wrong JSON type, a
  // non-object payload and raw bytes. For counts they test the u32 bounds (4294967295 passes;
  // 4294967296 and -1 fail) and reject floats even when whole, like 2.0. With a duplicate key, the
  // last value wins.
  const Case cases[] = {
      {"text", R"({"someKey":"a b"})", "text: a b"},
      {"text", R"({})", "command memory_list missing required key someKey"},
      {"text", R"({"somekey":"x"})", "command memory_list missing required key someKey"},
      {"text", R"({"someKey":null})", "invalid type: null, expected a string"},
      {"text", R"({"someKey":5})", "invalid type: integer `5`, expected a string"},
      {"text", R"({"someKey":-5})", "invalid type: integer `-5`, expected a string"},
      {"text", R"({"someKey":true})", "invalid type: boolean `true`, expected a string"},
      {"text", R"({"someKey":[1]})", "invalid type: sequence, expected a string"},
      {"text", R"({"someKey":{}})", "invalid type: map, expected a string"},
      {"text", R"(["someKey"])", "command memory_list missing required key someKey"},
      {"text", nullptr,
       "command memory_list expected a value for key someKey but the IPC call used a bytes "
       "payload"},
      {"opt_text", R"({})", "nothing"},
      {"opt_text", R"({"someKey":null})", "nothing"},
      {"opt_text", R"({"someKey":"v"})", "some: \"v\""},
      {"opt_text", R"({"someKey":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {"opt_text", nullptr,
       "command memory_list expected a value for key someKey but the IPC call used a bytes "
       "payload"},
      {"flag", R"({"someKey":false})", "flag: false"},
      {"flag", R"({"someKey":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"flag", R"({"someKey":"q\"b\\s\n\t\u0000\u0001\u001b\u007f\u00e9"})",
       "invalid type: string \"q\\\"b\\\\s\\n\\t\\0\\u{1}\\u{1b}\\u{7f}\u00e9\", expected a "
       "boolean"},
      {"flag", R"({})", "command memory_list missing required key someKey"},
      {"opt_flag", R"({"someKey":null})", "nothing"},
      {"opt_flag", R"({"someKey":1})", "invalid type: integer `1`, expected a boolean"},
      {"opt_count", R"({})", "nothing"},
      {"opt_count", R"({"someKey":0})", "some: 0"},
      {"opt_count", R"({"someKey":4294967295})", "some: 4294967295"},
      {"opt_count", R"({"someKey":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"opt_count", R"({"someKey":-1})", "invalid value: integer `-1`, expected u32"},
      {"opt_count", R"({"someKey":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"opt_count", R"({"someKey":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"opt_count", R"({"someKey":"7"})", "invalid type: string \"7\", expected u32"},
      {"opt_count", R"({"someKey":1e21})",
       "invalid type: floating point `1000000000000000000000.0`, expected u32"},
      {"opt_count", R"({"someKey":-0.25})", "invalid type: floating point `-0.25`, expected u32"},
      {"list", R"({"someKey":["a","b"]})", "list: [\"a\",\"b\"]"},
      {"list", R"({"someKey":[]})", "list: []"},
      {"list", R"({"someKey":["a",2]})", "invalid type: integer `2`, expected a string"},
      {"list", R"({"someKey":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"list", R"({"someKey":null})", "invalid type: null, expected a sequence"},
      {"opt_list", R"({"someKey":null})", "nothing"},
      {"opt_list", R"({"someKey":["x"]})", "some: [\"x\"]"},
      {"opt_list", R"({"someKey":[null]})", "invalid type: null, expected a string"},
      {"text", R"({"someKey":"a","someKey":"b"})", "text: b"},
      {"text", R"({"someKey":7,"other":"x"})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    // A case with no JSON text gets a raw-bytes payload. For it, the decoders report that the call
    // used bytes, not that a key is missing.
    shell::Payload payload =
        c.payload ? json(c.payload) : shell::Payload(shell::RawBytes{"\x01\x02"});
    std::string expected = c.expected;
    // Only failures get kPrefix. For example, invalid type: null, expected a string becomes error:
    // invalid args `someKey` for command `memory_list`: invalid type: null, expected a string,
    // while text: a b and nothing stay as written.
    if (!expected.starts_with("text:") && !expected.starts_with("flag:") &&
        !expected.starts_with("list:") && !expected.starts_with("some:") && expected != "nothing") {
      expected = kPrefix + expected;
    }
    // All cases run in one test, so the kind and payload are streamed to show which case failed.
    EXPECT_EQ(decode(c.kind, payload), expected)
        << c.kind << " " << (c.payload ? c.payload : "<bytes>");
  }
}

TEST(ArgDecoding, StringsInErrorsAreEscaped) {
  // Built from a Json object rather than parsed text, so the quote, backslash and newline reach
  // the decoder as real characters and must come back escaped in the message.
  shell::Payload p = Json{{"someKey", "a\"b\\c\nd"}};
  EXPECT_EQ(show(app::decode_flag(ArgItem{"x", "someKey", p})),
            "error: invalid args `someKey` for command `x`: invalid type: string "
            "\"a\\\"b\\\\c\\nd\", expected a boolean");
}

}  // namespace
