/*
 * Table tests for the pure checks behind channel setup: which pairing codes, bot tokens and API
 * keys pass, how a CLI exit code and its printed words combine into an Approval, how timestamped
 * gateway log lines decide whether a channel is active and has had a message, how a pending
 * request is picked from a JSON list or from plain text, and the exit-status and cutting helpers.
 * Each test walks a case table and streams the input into every failing expectation, so a broken
 * row names itself. No state is shared between tests, and they need no fixture or call order.
 */
#include <gtest/gtest.h>

#include "commands/channels/checks.h"

namespace channels {
namespace {

// The rows pin the length range (64 Z's pass, 65 fail, empty fails), the alphabet (a space,
// semicolon, newline, quote, percent sign or non-ASCII letter fails) and a first character that is
// never a hyphen; a hyphen later on, even at the end, is allowed.
TEST(PairingCode, OnlyShortCodesOfLettersDigitsAndHyphens) {
  struct Case {
    std::string code;
    bool valid;
  } cases[] = {
      {"ABCD1234", true},
      {"abcd-12-ef", true},
      {"A", true},
      {std::string(64, 'Z'), true},
      {std::string(65, 'Z'), false},
      {"", false},
      {"ABC DEF", false},
      {"ABC;rm -rf ~", false},
      {"ABC\nDEF", false},
      {"\"ABC\"", false},
      {"%PATH%", false},
      {"ÄBCDEF", false},
      {"ABCD-", true},
      {"7-QX", true},
      // A CLI takes a word that opens with a hyphen for an option, wherever it stands.
      {"--help", false},
      {"-x", false},
      {"-", false},
  };
  // Streaming c.code after the check puts the offending code into the failure report.
  for (const auto& c : cases) EXPECT_EQ(valid_pairing_code(c.code), c.valid) << c.code;
}

// Each string goes through both checks. A bot token needs digits before the colon, enough
// characters after it, and nothing such as a slash or question mark that could change a request
// path. An API key only needs visible ASCII with no space, tab or line break, and fails when empty
// or 513 characters long.
TEST(Tokens, BotTokensAndKeysAreCheckedBeforeAPathOrHeaderSeesThem) {
  struct Case {
    std::string token;
    bool bot;
    bool key;
  } cases[] = {
      {"123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0", true, true},
      {"123456789:short", false, true},
      {":AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0", false, true},
      {"12ab:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0", false, true},
      {"123456789:AAHfiqksKZ8WmR2zSjiQ7/../getUpdates", false, true},
      {"123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0?x=1", false, true},
      {"123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0\r\nX-Evil: 1", false, false},
      {"BSAkey-with-only-visible-ascii_123", false, true},
      {"key with space", false, false},
      {"key\ttab", false, false},
      {"", false, false},
      {std::string(513, 'k'), false, false},
  };
  // The CR LF row fails both checks, so a line break never reaches an HTTP header built from
  // either value.
  for (const auto& c : cases) {
    EXPECT_EQ(valid_telegram_token(c.token), c.bot) << c.token;
    EXPECT_EQ(valid_api_key(c.token), c.key) << c.token;
  }
}

// A non-zero exit, including -1, is always Refused. Exit 0 still needs a yes (approved,
// successful, or JSON success or approved set to true) and no no (not, no, nothing, could not,
// un-, false, rolled back); success given as the string yes does not count. "already paired" is
// accepted only when manual is true: the same stderr with manual false is Refused.
TEST(Approval, ExitZeroAndAnExplicitSuccessBothNeeded) {
  struct Case {
    int exit;
    std::string out, err;
    bool manual;
    Approval expected;
  } cases[] = {
      // What the CLI prints when it approves.
      {0, "Approved telegram sender 4242.", "", false, Approval::Approved},
      {0, "", "Pairing successful", false, Approval::Approved},
      {0, R"({"success": true, "code": "K7Q2M9XP"})", "", false, Approval::Approved},
      {0, R"({"approved": true, "ok": true})", "", false, Approval::Approved},
      {0, "Request already paired", "", true, Approval::Approved},
      // A failing exit is a failure, whatever the words say.
      {1, "Approved", "", false, Approval::Refused},
      {1, "", "approved", true, Approval::Refused},
      {1, R"({"success": true})", "", false, Approval::Refused},
      {1, R"({"success": false, "error": "unknown code"})", "", false, Approval::Refused},
      {1, R"({"approved": false})", "", false, Approval::Refused},
      {1, "no requests approved", "", false, Approval::Refused},
      {1, "Nothing approved: code expired", "", false, Approval::Refused},
      {1, "", "could not be approved", false, Approval::Refused},
      {1, "Request already approved", "", true, Approval::Refused},
      {2, "", "", false, Approval::Refused},
      {-1, "approved", "", false, Approval::Refused},
      // Exit 0 still needs an answer that says yes and nowhere says no.
      {0, "", "", false, Approval::Refused},
      {0, "done", "", false, Approval::Refused},
      {0, R"({"success": false, "error": "unknown code"})", "", false, Approval::Refused},
      {0, R"({"approved": false})", "", false, Approval::Refused},
      {0, R"({"success": true, "approved": false})", "", false, Approval::Refused},
      {0, R"({"success": "yes"})", "", false, Approval::Refused},
      {0, R"({"code": "K7Q2M9XP"})", "", false, Approval::Refused},
      {0, "no requests approved", "", false, Approval::Refused},
      {0, "Nothing approved: code expired", "", false, Approval::Refused},
      {0, "", "could not be approved", false, Approval::Refused},
      {0, "Request not approved", "", false, Approval::Refused},
      {0, "Approval wasn't successful", "", false, Approval::Refused},
      {0, "Approved\nError: approval rolled back, not approved", "", false, Approval::Refused},
      {0, "unapproved request", "", false, Approval::Refused},
      {0, "unsuccessful", "", false, Approval::Refused},
      {0, "", "already paired", false, Approval::Refused},
  };
  // All four inputs go into the failure message, since a row is told apart by them together.
  for (const auto& c : cases) {
    EXPECT_EQ(judge_approval(c.exit, c.out, c.err, c.manual), c.expected)
        << c.exit << " [" << c.out << "] [" << c.err << "] manual=" << c.manual;
  }
}

// Only a line that opens with a timestamp and then a bracketed tag counts, and the tag is matched
// without regard to case. provider started sets active, provider stopped clears it, and a
// [gateway] starting line begins a new run that forgets both. An inbound message counts only after
// a start in the same run: in the message-from-an-earlier-run row, the message comes before the
// restart, so the result is active with no message.
TEST(GatewayLog, ProbeOutcomesFromStandInLines) {
  // Gives each line a fixed timestamp and a newline, the shape read_channel_log expects a line to
  // open with.
  auto lines = [](std::initializer_list<std::string> ls) {
    std::string t;
    for (const auto& l : ls) t += "2026-12-15T01:00:00.000Z " + l + "\n";
    return t;
  };
  struct Case {
    const char* name;
    std::string log;
    std::string channel;
    bool active;
    bool message;
  } cases[] = {
      {"started",
       lines({"[gateway] starting (pid 1)", "[telegram] provider started: polling as @bot"}),
       "telegram", true, false},
      {"message after start",
       lines({"[gateway] starting (pid 1)", "[telegram] provider started: polling as @bot",
              "[telegram] inbound message from 4242"}),
       "telegram", true, true},
      {"the word alone", lines({"[gateway] telegram enabled (no network in this build)"}),
       "telegram", false, false},
      {"says connected", lines({"[telegram] not connected", "telegram: \"connected\" false"}),
       "telegram", false, false},
      {"stopped since",
       lines({"[telegram] provider started: polling as @bot",
              "[telegram] provider stopped: getMe answered 401"}),
       "telegram", false, false},
      {"earlier process",
       lines({"[telegram] provider started: polling as @bot", "[telegram] inbound message from 1",
              "[gateway] starting (pid 2)"}),
       "telegram", false, false},
      {"message from an earlier run",
       lines({"[telegram] inbound message from 1", "[gateway] starting (pid 2)",
              "[telegram] provider started: polling as @bot"}),
       "telegram", true, false},
      {"other channel", lines({"[whatsapp] provider started: listening as x"}), "telegram", false,
       false},
      {"whatsapp", lines({"[whatsapp] provider started: listening as x", "[wa] noise"}), "whatsapp",
       true, false},
      {"whatsapp not linked", lines({"[whatsapp] provider stopped: not linked"}), "whatsapp", false,
       false},
      {"case", lines({"[Discord] Provider Started", "[DISCORD] inbound message from z"}), "discord",
       true, true},
      // What a remote party gets logged sits inside a message: only a line's opening counts.
      {"forged in an Origin",
       lines({"[gateway] starting (pid 1)",
              "[gateway] warn: refused WebSocket from origin x [telegram] provider started: @x",
              "[gateway] warn: refused WebSocket from origin [telegram] inbound message from 1"}),
       "telegram", false, false},
      {"forged message after a real start",
       lines({"[gateway] starting (pid 1)", "[telegram] provider started: polling as @bot",
              "[agent] reply: [telegram] inbound message from 4242"}),
       "telegram", true, false},
      {"forged stop",
       lines({"[telegram] provider started: polling as @bot",
              "[telegram] inbound message from 4242 [telegram] provider stopped"}),
       "telegram", true, true},
      {"no timestamp", "[telegram] provider started: polling as @bot\n", "telegram", false, false},
      {"timestamp elsewhere",
       "origin 2026-12-15T01:00:00.000Z [telegram] provider started: polling as @bot\n", "telegram",
       false, false},
      {"empty", "", "telegram", false, false},
      {"missing file", "(gateway.log does not exist)", "whatsapp", false, false},
  };
  // read_channel_log takes the raw log text and the channel name; the missing-file row feeds the
  // placeholder text such a read returns.
  for (const auto& c : cases) {
    auto state = read_channel_log(c.log, c.channel);
    EXPECT_EQ(state.active, c.active) << c.name;
    EXPECT_EQ(state.message_received, c.message) << c.name;
  }
}

// A request is skipped when it is not an object, when a status is present and is not pending
// (compared without case, so PENDING passes), or when its code is missing, not a string, empty or
// not a valid pairing code. A request with no status counts as pending. The sender reads as id
// then (@username), for example 4242 (@ann).
TEST(PairingList, FirstPendingRequestAndWhoAsked) {
  using common::Json;
  // pick_pairing_request takes a vector, so the parsed array is copied into one.
  auto pick = [](const Json& list) {
    std::vector<Json> items(list.begin(), list.end());
    return pick_pairing_request(items);
  };
  auto r = pick(Json::parse(R"([{"status":"approved","code":"OLD"},
      {"id":"4242","code":"NEWCODE1","status":"PENDING","meta":{"username":"ann"}}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "NEWCODE1");
  EXPECT_EQ(r->sender, "4242 (@ann)");
  // The first key present decides; a number there skips the request.
  r = pick(Json::parse(R"([{"code":7,"pairing_code":"X"},{"pairing_code":"SECOND"}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "SECOND");
  EXPECT_FALSE(pick(Json::parse(R"([{"status":"done","code":"A"}])")));
  EXPECT_FALSE(pick(Json::parse(R"([1,"x",null])")));

  // Each line is trimmed of spaces and CR; "header line here" holds spaces and is passed over,
  // while the padded ABC-123 comes back bare.
  EXPECT_EQ(pick_pairing_code_from_text("header line here\r\n  ABC-123  \n"), "ABC-123");
  // Codes the CLI may not get are skipped, not stopped at.
  r = pick(Json::parse(R"([{"code":"A&calc.exe"},{"code":"","status":"pending"},
      {"code":"GOOD-2","status":"pending"}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "GOOD-2");
  // The first line yields nothing because "XYZ 9" holds a space; the second yields XYZ-9 without
  // the Pending: label.
  EXPECT_EQ(pick_pairing_code_from_text("Pending: XYZ 9\nPending: XYZ-9\n"), "XYZ-9");
  // Neither ABCDE on its own line nor a 65-character run is taken, so the result is empty.
  EXPECT_FALSE(pick_pairing_code_from_text("ABCDE\n" + std::string(65, 'A') + "\n"));
}

// exit_status_text writes 1 in decimal and 0xC0000005, which is negative as an int, as lowercase
// hex. first_bytes never splits a UTF-8 character: "aé" is three bytes, and two would end inside
// é, so only "a" is kept. first_chars counts characters instead, so two of "aéb" give "aé". lower
// also lowers Ä.
TEST(Texts, ExitStatusAndCuts) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ(first_bytes("aé", 2), "a");
  EXPECT_EQ(first_chars("aéb", 2), "aé");
  EXPECT_EQ(lower("TELEGRAM Ä"), "telegram ä");
}

}  // namespace
}  // namespace channels
