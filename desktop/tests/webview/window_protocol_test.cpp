/*
 * Checks the window-process protocol from both ends. Each message is encoded and then read back by
 * the helpers below, and it must equal what was sent while decoding to nothing in the opposite
 * direction. Headers that lack a required field or give one of the wrong kind must decode to
 * nothing. Because the helpers reparse the header from its dumped text and pass the body as raw
 * bytes, a message passes only if its header survives serialisation to text. Unknown extra header
 * fields are ignored, not rejected.
 */
#include "window_process/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace window_process {
namespace {

using common::Json;

// As the peer reads it: the header through its text, the body as bytes.
std::optional<ToWindow> to_window_side(const Frame& frame) {
  // The dump-and-parse round trip means a header that works only as an in-memory Json object, and
  // not as text, fails here.
  return decode_to_window(Json::parse(frame.header.dump()), frame.body);
}
std::optional<ToApp> to_app_side(const Frame& frame) {
  return decode_to_app(Json::parse(frame.header.dump()), frame.body);
}

TEST(WindowProtocol, EveryMessageComesBackAsItWasSentInItsDirection) {
  // The explicit length of 4 keeps the embedded NUL and the 0xff byte, so the bodies that carry it
  // prove that bytes pass through, not C text.
  const std::string binary("a\0b\xff", 4);
  // Covers edge values: the largest 64-bit view id, an empty script, an absent csp next to a
  // present one, and a binary body.
  const std::vector<ToWindow> to_window = {
      MakeView{1, 0x3a00001, "quenmarle://app/index.html", "window.__X__ = 1;"},
      MakeView{2, 7, "quenmarle://app/", ""},
      DropView{18446744073709551615ull},
      Eval{3, "window.__quenmarle_bridge.event({\"event\":\"x\"});"},
      Ask{4, 9, "1 + 1"},
      AssetAnswer{5, "text/html", "default-src 'self'", "<!doctype html>"},
      AssetAnswer{6, "application/octet-stream", std::nullopt, binary},
  };
  for (const auto& m : to_window) {
    // The visitor copies the alternative out of the const variant and moves that copy into encode,
    // which is called with the concrete message type rather than the variant.
    auto frame = std::visit([](auto copy) { return encode(std::move(copy)); }, m);
    EXPECT_EQ(to_window_side(frame), m) << frame.header.dump();
    // An op of one direction means nothing in the other ("asset" goes both ways).
    EXPECT_EQ(to_app_side(frame), std::nullopt) << frame.header.dump();
  }
  // The empty Kept and Answer bodies check that an empty body still decodes as a message.
  const std::vector<ToApp> to_app = {
      Ready{},
      Call{1, R"({"id":1,"cmd":"x","args":{}})"},
      Kept{2, "{}"},
      Kept{2, ""},
      Answer{3, "[1,2]"},
      Answer{4, ""},
      AssetAsk{5, "/assets/app.js"},
      Open{6, "https://example.com/?q=1#x"},
      Call{7, binary},
  };
  for (const auto& m : to_app) {
    auto frame = std::visit([](auto copy) { return encode(std::move(copy)); }, m);
    EXPECT_EQ(to_app_side(frame), m) << frame.header.dump();
    EXPECT_EQ(to_window_side(frame), std::nullopt) << frame.header.dump();
  }
}

// Each case names the decoder it feeds. The body is always "body", so only the header can cause
// the rejection.
TEST(WindowProtocol, AFrameWithoutItsFieldsIsNoMessage) {
  struct Case {
    const char* header;
    bool to_window;  // else to the app
  } cases[] = {
      {"[]", true},
      {"\"view\"", true},
      {"null", false},
      {"{}", false},
      {R"({"op":1})", false},
      {R"({"op":"VIEW","view":1,"socket":1,"uri":"u"})", true},
      {R"({"op":"nothing"})", false},
      // A missing, zero, negative, fractional or textual id.
      {R"({"op":"drop"})", true},
      {R"({"op":"drop","view":0})", true},
      {R"({"op":"drop","view":-1})", true},
      {R"({"op":"drop","view":1.5})", true},
      {R"({"op":"drop","view":"1"})", true},
      {R"({"op":"call","view":null})", false},
      {R"({"op":"answer"})", false},
      {R"({"op":"ask","view":1})", true},
      {R"({"op":"ask","ask":1})", true},
      // A field of the wrong kind.
      {R"({"op":"view","view":1,"socket":1})", true},
      {R"({"op":"view","view":1,"socket":0,"uri":"u"})", true},
      {R"({"op":"view","view":1,"socket":1,"uri":["u"]})", true},
      {R"({"op":"asset","request":1})", true},
      {R"({"op":"asset","request":1,"mime":"text/html","csp":null})", true},
      {R"({"op":"asset","request":1,"mime":"text/html","csp":{}})", true},
      {R"({"op":"asset","request":1,"path":7})", false},
      {R"({"op":"asset","request":1})", false},
      {R"({"op":"open","view":1})", false},
      {R"({"op":"open","view":1,"url":false})", false},
  };
  // Ops are matched case-sensitively, and an id must be a positive integer: 0, -1, 1.5 and "1" are
  // all refused.
  for (const auto& c : cases) {
    const Json header = Json::parse(c.header);
    if (c.to_window) {
      EXPECT_EQ(decode_to_window(header, "body"), std::nullopt) << c.header;
    } else {
      EXPECT_EQ(decode_to_app(header, "body"), std::nullopt) << c.header;
    }
  }
  // What a message does not name is let be.
  auto extra = decode_to_app(Json::parse(R"({"op":"ready","later":[1]})"), "");
  // An unknown field such as later is ignored, so a header may carry extra fields without being
  // rejected.
  EXPECT_EQ(extra, ToApp(Ready{}));
}

}  // namespace
}  // namespace window_process
