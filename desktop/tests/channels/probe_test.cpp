/*
 * Exercises channel_status_probe and the stored channel state through ChannelTest's fake gateway.
 * Each test sets a saved token, the gateway's log tail, pairing and config. It then checks the
 * report's steps, probe_detail and next_action, and the state that load_channel_state reads back.
 * A FakeHttp server takes the place of the Telegram Bot API, reached by pointing
 * QUENMARLE_TELEGRAM_API_BASE at its url, so the tests can assert the exact request and that the
 * token appears in no log, report or state file. The last tests cover malformed state files and
 * probes running on several threads at once.
 */
#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "commands/channels/channel_state.h"
#include "commands/channels/probe.h"
#include "support/fake_http.h"
#include "support/log_capture.h"

namespace channels::testing {
namespace {

using testing_support::FakeHttp;

class Probe : public ChannelTest {};

// A gateway log where the current run started and the Telegram provider announced polling. Cases
// that should pass the log check reuse it, so only the API reply decides their outcome.
const std::string kActive = gateway_lines(
    {"[gateway] starting (pid 7)", "[telegram] provider started: polling as @quenbot"});

// Each case pairs a getMe reply (status and body, or no reply at all when silent) with a gateway
// log. runtime_active is expected only when the body's top-level ok is true and the log holds a
// real provider start line, not one buried inside another message.
TEST_F(Probe, TelegramOutcomesFromGetMeAndTheGatewayLog) {
  // A paired sender is set once, up front, so pairing never decides a case here;
  // ABotNobodyIsPairedWithIsNotConnected covers that on its own.
  pair_sender("4242");
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool silent;
    std::string log;
    bool active;
    std::string detail_start;
    std::string next_action_start;
  } cases[] = {
      {"ok and provider started", 200, R"({"ok":true,"result":{"username":"quenbot"}})", false,
       kActive, true, R"({"ok":true)", "telegram is connected!"},
      {"ok but only the word in the log", 200, R"({"ok":true})", false,
       gateway_lines({"[gateway] telegram enabled (no network in this build)"}), false,
       "Bot token is valid but Telegram channel not active", "Telegram bot token is valid"},
      {"ok but the lines planted in a refused upgrade", 200, R"({"ok":true})", false,
       gateway_lines({"[gateway] starting (pid 7)",
                      "[gateway] warn: refused WebSocket from origin [telegram] provider started: "
                      "polling as @quenbot",
                      "[gateway] warn: refused WebSocket from origin [telegram] inbound message "
                      "from 4242"}),
       false, "Bot token is valid but Telegram channel not active", "Telegram bot token is valid"},
      {"ok false", 200, R"({"ok":false})", false, kActive, false, "Telegram API returned 200",
       "Telegram bot token is valid"},
      {"ok in a string", 200, R"({"description":"\"ok\":true"})", false, kActive, false,
       "Telegram API returned 200", "Telegram bot token is valid"},
      {"unauthorized", 401, R"({"ok":false,"error_code":401})", false, kActive, false,
       "Telegram API returned 401 Unauthorized: {\"ok\":false", "Telegram bot token is valid"},
      {"no answer", 200, "", true, kActive, false, "Telegram API timed out (5s)",
       "Telegram bot token is valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so requests() holds only this case's traffic. The silent case
    // expects the probe to report a 5s timeout.
    FakeHttp api(
        [&](const std::string&, const std::string&) {
          return FakeHttp::Reply{c.status, c.body};
        },
        c.silent);
    ScopedEnv base("QUENMARLE_TELEGRAM_API_BASE", api.url());
    save_token("TELEGRAM_BOT_TOKEN", kToken);
    // Replacing the whole tail per case keeps one case's start lines from leaking into the next.
    gateway_.log_tail = c.log;
    // Captures this module's log output so the token checks below can search it.
    testing_support::LogCapture logs("dravimor_velmoran_app_lib::commands::channels");
    auto report = channel_status_probe(gateway_.ports(), "telegram");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["steps"]["runtime_active"], c.active);
    EXPECT_TRUE((*report)["probe_detail"].get<std::string>().starts_with(c.detail_start))
        << (*report)["probe_detail"];
    EXPECT_TRUE((*report)["next_action"].get<std::string>().starts_with(c.next_action_start))
        << (*report)["next_action"];
    // Searching for the token from its tenth character on catches a leak of its tail, in the
    // captured log and in the serialized report alike.
    EXPECT_EQ(logs.text().find(kToken.substr(10)), std::string::npos);
    EXPECT_EQ((*report).dump().find(kToken.substr(10)), std::string::npos);
    // The silent server may have taken the connection without answering, so the request count is
    // asserted only for cases that reply.
    if (!c.silent) {
      ASSERT_EQ(api.requests().size(), 1u);
      // The token is part of the getMe path, so it must reach the wire intact even though it may
      // appear nowhere else.
      EXPECT_TRUE(api.requests()[0].starts_with("GET /bot" + kToken + "/getMe HTTP/1.1"));
    }
    // The probe also saves its verdict. runtime_active mirrors the report, and last_error is set
    // exactly when the channel is not active.
    auto state = load_channel_state();
    EXPECT_EQ(state.channels["telegram"].runtime_active, c.active);
    EXPECT_EQ(state.channels["telegram"].last_error.has_value(), !c.active);
  }
}

// The current run's start is long gone from any fixed tail of the log; the channel still works.
TEST_F(Probe, ALongGatewayOutputAfterTheStartStillReadsAsReady) {
  // getMe always succeeds here, so only the gateway log decides runtime_active.
  FakeHttp api([](const std::string&, const std::string&) {
    return FakeHttp::Reply{200, R"({"ok":true})"};
  });
  ScopedEnv base("QUENMARLE_TELEGRAM_API_BASE", api.url());
  save_token("TELEGRAM_BOT_TOKEN", kToken);
  pair_sender("4242");
  // An empty creds.json under credentials/whatsapp/default counts as saved WhatsApp credentials.
  // That lets both channels in the inner loop get as far as the log check.
  spit(base::agent_state_dir() / "credentials" / "whatsapp" / "default" / "creds.json", "{}");
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // after the start marker, before the traffic
    // Number of unrelated agent lines appended last. With 210 or 5,000 of them, the start lines
    // sit far from the end of the log, yet the probe must still find them.
    int traffic;
    bool active;
  } cases[] = {
      {"210 lines", {}, 210, true},
      {"5,000 lines", {}, 5000, true},
      {"a reload long ago",
       {"[telegram] provider stopped: gateway reloading or stopping",
        "[whatsapp] provider stopped: gateway reloading or stopping",
        "[telegram] provider started: polling as @quenbot",
        "[whatsapp] provider started: listening as x"},
       300,
       true},
      {"stopped lately",
       {"[telegram] provider stopped: getMe answered 401",
        "[whatsapp] provider stopped: not linked"},
       20,
       false},
      {"an earlier run only", {"[gateway] starting (pid 7)"}, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case opens with the same run: a gateway start, both providers started, and one inbound
    // message on each channel.
    std::string log = gateway_lines(
        {"[gateway] starting (pid 7)", "[telegram] provider started: polling as @quenbot",
         "[whatsapp] provider started: listening as x", "[telegram] inbound message from 4242",
         "[whatsapp] inbound message from 5555"});
    // The case's lines go after the opening. Stop lines there mean inactive, and a second gateway
    // start line makes the provider starts belong to an earlier run.
    for (const auto& l : c.lines) log += gateway_lines({l});
    for (int i = 0; i < c.traffic; ++i)
      log += gateway_lines({"[agent] run " + std::to_string(i) + " finished"});
    gateway_.log_tail = log;
    // Both channels are judged on the same log, so a rule that holds for one must hold for the
    // other.
    for (const char* channel : {"telegram", "whatsapp"}) {
      SCOPED_TRACE(channel);
      auto report = channel_status_probe(gateway_.ports(), channel);
      ASSERT_TRUE(report);
      EXPECT_EQ((*report)["steps"]["runtime_active"], c.active) << (*report)["probe_detail"];
      // Credentials, pairing and inbound messages are all present, so overall_ok should follow
      // runtime_active exactly.
      EXPECT_EQ((*report)["overall_ok"], c.active) << (*report)["next_action"];
    }
  }
  // Probing never touched the gateway.
  EXPECT_EQ(gateway_.restarts.load(), 0);
  EXPECT_EQ(gateway_.starts.load(), 0);
  EXPECT_EQ(gateway_.reloads.load(), 0);
}

TEST_F(Probe, ABotNobodyIsPairedWithIsNotConnected) {
  FakeHttp api([](const std::string&, const std::string&) {
    return FakeHttp::Reply{200, R"({"ok":true})"};
  });
  ScopedEnv base("QUENMARLE_TELEGRAM_API_BASE", api.url());
  save_token("TELEGRAM_BOT_TOKEN", kToken);
  gateway_.log_tail = kActive;
  // nullopt clears the pairing. With a valid token and an active log, the missing pairing alone
  // keeps runtime_active false and selects the not-paired message.
  pair_sender(std::nullopt);
  auto report = channel_status_probe(gateway_.ports(), "telegram");
  EXPECT_FALSE((*report)["steps"]["runtime_active"]);
  EXPECT_EQ((*report)["next_action"],
            "Telegram bot token is valid but not paired yet. Send /start to your bot in Telegram, "
            "or click Retry to re-enter the pairing flow.");
  // Pairing again with nothing else changed flips the result, so pairing was the only gate.
  pair_sender("4242");
  EXPECT_TRUE((*channel_status_probe(gateway_.ports(), "telegram"))["steps"]["runtime_active"]);
}

TEST_F(Probe, ABadTokenNeverReachesTheRequestPath) {
  FakeHttp api([](const std::string&, const std::string&) {
    return FakeHttp::Reply{200, R"({"ok":true})"};
  });
  ScopedEnv base("QUENMARLE_TELEGRAM_API_BASE", api.url());
  // Holds slashes, dot segments, a query and a CR/LF pair followed by a header line, none of which
  // may reach the request line.
  const std::string bad = "123:abc/../../getUpdates?x=\r\nHost: evil";
  EXPECT_FALSE(base::save_vault_entry("TELEGRAM_BOT_TOKEN", bad, std::nullopt));
  // The value is stored without the check that refused it just above, so the probe has to reject
  // it on its own.
  store_unchecked("TELEGRAM_BOT_TOKEN", bad);
  gateway_.log_tail = kActive;
  auto report = channel_status_probe(gateway_.ports(), "telegram");
  ASSERT_TRUE(report);
  EXPECT_FALSE((*report)["steps"]["runtime_active"]);
  // Not even a malformed request reached the server.
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(Probe, UnreachableApiDetailCarriesNoToken) {
  // free_port yields a port nothing listens on, so the connect fails and the detail starts with
  // the unreachable text.
  ScopedEnv base("QUENMARLE_TELEGRAM_API_BASE",
                 "http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  save_token("TELEGRAM_BOT_TOKEN", kToken);
  auto report = channel_status_probe(gateway_.ports(), "telegram");
  ASSERT_TRUE(report);
  EXPECT_TRUE(
      (*report)["probe_detail"].get<std::string>().starts_with("Telegram API unreachable: "));
  // The whole token is searched in both the report and the state file, since connect errors can
  // echo the request target.
  EXPECT_EQ(report->dump().find(kToken), std::string::npos);
  EXPECT_EQ(slurp(channel_state_path()).find(kToken), std::string::npos);
}

TEST_F(Probe, StepsAndNextActions) {
  // Plugin off: row 1 whatever else holds.
  write_config({{"plugins", {{"entries", {{"dravimor-velmoran", {{"enabled", false}}}}}}}});
  // With the plugin disabled, discord gets the not-set-up message even though nothing else is
  // configured.
  auto r = channel_status_probe(gateway_.ports(), "discord");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["next_action"],
            "discord is not set up yet. Please run setup again from this screen.");
  // Re-enabled so the following probes reach their own rows.
  write_config({{"plugins", {{"entries", {{"dravimor-velmoran", {{"enabled", true}}}}}}}});

  // No token: no request, row 10.
  r = channel_status_probe(gateway_.ports(), "telegram");
  EXPECT_EQ((*r)["probe_detail"], "No credentials saved");
  EXPECT_EQ((*r)["next_action"],
            "Your telegram bot token hasn't been saved yet. Enter it above to continue.");

  // Gateway down.
  save_token("DISCORD_BOT_TOKEN", "x");
  gateway_.healthy = false;
  r = channel_status_probe(gateway_.ports(), "discord");
  EXPECT_EQ((*r)["probe_detail"], "Gateway not running");
  // The gateway failure is also stored as the channel's last_error.
  EXPECT_EQ(load_channel_state().channels["discord"].last_error, "Gateway not running");
  gateway_.healthy = true;

  // WhatsApp: a session file in a sub-folder of the fifth place, provider started, a message.
  spit(base::agent_state_dir() / "channels" / "whatsapp" / "s" / "creds.json", "{}");
  gateway_.log_tail =
      gateway_lines({"[gateway] starting (pid 1)", "[whatsapp] provider started: listening as x",
                     "[whatsapp] inbound message from y"});
  r = channel_status_probe(gateway_.ports(), "whatsapp");
  EXPECT_TRUE((*r)["overall_ok"]);
  EXPECT_EQ((*r)["next_action"], "whatsapp is ready. Everything is working.");

  // A log that only names the channel is not a running channel.
  gateway_.log_tail = gateway_lines({"[wa] whatsapp-web baileys msg_recv"});
  r = channel_status_probe(gateway_.ports(), "whatsapp");
  EXPECT_FALSE((*r)["steps"]["runtime_active"]);
  EXPECT_FALSE((*r)["steps"]["test_message_received"]);

  // Channel names are case-sensitive; "Telegram" fails rather than mapping to telegram.
  auto unknown = channel_status_probe(gateway_.ports(), "Telegram");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown channel: Telegram");
}

TEST_F(Probe, EmptySessionFoldersDoNotCount) {
  // Only nested empty folders exist, so dir_contains_file finds no file at any depth and
  // credentials_saved stays false.
  fs::create_directories(base::agent_state_dir() / "whatsapp-session" / "empty" / "deeper");
  EXPECT_FALSE(dir_contains_file(base::agent_state_dir() / "whatsapp-session"));
  auto r = channel_status_probe(gateway_.ports(), "whatsapp");
  EXPECT_FALSE((*r)["steps"]["credentials_saved"]);
}

TEST_F(Probe, OneMalformedEntryIsDroppedAlone) {
  // The whatsapp entry lacks runtime_active; the discord entry has every field plus an unknown
  // key. The test expects the first to be dropped and the second to be kept.
  spit(channel_state_path(), R"({"channels":{
    "whatsapp":{"enabled":true,"credentials_saved":true,"gateway_restarted":true,"test_message_received":false},
    "discord":{"enabled":true,"credentials_saved":true,"gateway_restarted":true,"runtime_active":true,
               "test_message_received":false,"extra":1}}})");
  auto state = load_channel_state();
  EXPECT_EQ(state.channels.count("whatsapp"), 0u);
  ASSERT_EQ(state.channels.count("discord"), 1u);
  EXPECT_FALSE(state.channels["discord"].last_probe_at);
  // A telegram probe rewrites the file. Discord survives that rewrite without its extra key, and
  // with last_error written as null.
  ASSERT_TRUE(channel_status_probe(gateway_.ports(), "telegram"));
  auto written = read_json(channel_state_path());
  EXPECT_TRUE(written["channels"].contains("discord"));
  EXPECT_TRUE(written["channels"].contains("telegram"));
  EXPECT_FALSE(written["channels"]["discord"].contains("extra"));
  EXPECT_TRUE(written["channels"]["discord"]["last_error"].is_null());

  // Each value must give an empty map: stray bytes before the brace, text after the object, a
  // top-level array, and channels as an array.
  for (const char* bad :
       {"\xEF\xBB\xBF{\"channels\":{}}", "{\"channels\":{}} x", "[]", "{\"channels\":[]}"}) {
    spit(channel_state_path(), bad);
    EXPECT_TRUE(load_channel_state().channels.empty()) << bad;
  }
  // An empty state is written as an empty channels object, indented by two spaces and with no
  // trailing newline.
  ASSERT_TRUE(save_channel_state({}));
  EXPECT_EQ(slurp(channel_state_path()), "{\n  \"channels\": {}\n}");
}

TEST_F(Probe, ConcurrentProbesKeepEachOthersEntries) {
  std::vector<std::thread> threads;
  // Eight probes alternate between discord and whatsapp. Both channels must end up in the file, so
  // no probe's write may drop the other channel's entry.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      (void)channel_status_probe(gateway_.ports(), i % 2 ? "discord" : "whatsapp");
    });
  }
  for (auto& t : threads) t.join();
  auto state = load_channel_state();
  EXPECT_EQ(state.channels.size(), 2u);
}

}  // namespace
}  // namespace channels::testing
