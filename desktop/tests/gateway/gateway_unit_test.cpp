/*
 * Tests the desktop side's handling of the gateway process. They cover the environment it is
 * spawned with, the record of its own checks and the entries they were tied to, and the no-proxy
 * list and masked config text. They also cover the bounded, redacted tail of gateway.log, the
 * gateway token and orchestration mode read from files, and the steps that keep another gateway or
 * a look-alike from being started or killed wrongly. Tests that touch files first construct a
 * TempHome, and every path they use comes from base or platform helpers, not fixed locations.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/browser_engine.h"
#include "base/ports/gateway_probes.h"
#include "base/ports/port_tools.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/own_checks.h"
#include "common/fs.h"
#include "common/json.h"
#include "platform/app_folders.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace {

namespace gw = commands::gateway;

// Returns the last value for the name, or empty if it is absent, so an empty result cannot tell a
// missing name from an empty value.
std::string value_of(const gw::EnvList& env, const std::string& name) {
  std::string last;
  for (const auto& [n, v] : env) {
    if (n == name) last = v;  // a later entry wins, as in the spawned environment
  }
  return last;
}

// The vault tries to override the enforcement keys and process settings and adds bad names; the
// checks below show which values gateway_environment itself sets and which vault entries get
// through.
TEST(GatewayEnvironment, VaultEntriesNeverReplaceTheEnforcementSettings) {
  testing_support::TempHome home;
  const gw::EnvList vault = {{"DRAVIMOR_VELMORAN_TOKEN", "stolen"},
                             {"dravimor_velmoran_enabled", "false"},
                             {"VELMORAN_TOKEN", "x"},
                             {"BROWSER", "firefox"},
                             {"NO_PROXY", "*"},
                             {"PATH", "/tmp/evil"},
                             {"NODE_OPTIONS", "--require /tmp/evil.js"},
                             {"LD_PRELOAD", "/tmp/evil.so"},
                             {"DRAVIMOR_HOME", "/tmp"},
                             {"A=B", "x"},
                             {"", "x"},
                             {"OPENAI_API_KEY", "sk-test"}};
  // The arguments are the URL, the plugin token and the no-proxy value; the assertions that follow
  // compare against these three.
  auto env = gw::gateway_environment("http://127.0.0.1:7523", "plugin-tok", "127.0.0.1", vault);
  // The plugin token argument wins over the vault's entry of the same name.
  EXPECT_EQ(value_of(env, "DRAVIMOR_VELMORAN_TOKEN"), "plugin-tok");
  // Names are case-sensitive: the vault's lowercase enabled entry neither sets this key nor
  // survives on its own.
  EXPECT_EQ(value_of(env, "DRAVIMOR_VELMORAN_ENABLED"), "true");
  EXPECT_EQ(value_of(env, "DRAVIMOR_VELMORAN_FAIL_CLOSED"), "true");
  EXPECT_EQ(value_of(env, "DRAVIMOR_VELMORAN_URL"), "http://127.0.0.1:7523");
  EXPECT_EQ(value_of(env, "DRAVIMOR_VELMORAN_ENDPOINT"), "http://127.0.0.1:7523");
  // BROWSER is forced to none and NO_PROXY to the given value, whatever the vault held.
  EXPECT_EQ(value_of(env, "BROWSER"), "none");
  EXPECT_EQ(value_of(env, "PLAYWRIGHT_BROWSERS_PATH"), base::browser_engine_dir().string());
  EXPECT_EQ(value_of(env, "NO_PROXY"), "127.0.0.1");
  EXPECT_EQ(value_of(env, "DRAVIMOR_HOME"), base::agent_home_string());
  // An ordinary key from the vault passes through unchanged.
  EXPECT_EQ(value_of(env, "OPENAI_API_KEY"), "sk-test");
  // Each of these reads empty: the process settings, the lowercase and unprefixed copies, a name
  // containing '=' and the empty name.
  for (const char* name : {"dravimor_velmoran_enabled", "VELMORAN_TOKEN", "PATH", "NODE_OPTIONS",
                           "LD_PRELOAD", "A=B", ""}) {
    EXPECT_EQ(value_of(env, name), "") << name;
  }
}

// The record keeps the newest checks, refuses what is no nonce, and marks only the entry each
// confirmed check was tied to; a damaged line or an older nonce-only line marks nothing.
TEST(OwnChecks, MarksOnlyTheEntryEachNewestCheckWasTiedTo) {
  testing_support::TempHome home;
  ASSERT_TRUE(gw::own_checks());
  EXPECT_TRUE(gw::own_checks()->empty());
  // nonce(i) pads the decimal i with 'a' to 32 characters, e.g. nonce(7) is 31 'a' then 7;
  // entry(i) pads i with zeros into the last group, e.g. entry(7) ends in 000000000007.
  auto nonce = [](int i) {
    std::string hex = std::to_string(i);
    return std::string(32 - hex.size(), 'a') + hex;
  };
  auto entry = [](int i) {
    std::string hex = std::to_string(i);
    return "0123abcd-0000-4000-8000-" + std::string(12 - hex.size(), '0') + hex;
  };
  // Remembers 502 nonces and ties each even-numbered one to its entry.
  for (int i = 0; i < 502; ++i) {
    ASSERT_TRUE(gw::remember_own_check(nonce(i)));
    if (i % 2 == 0) {
      ASSERT_TRUE(gw::bind_own_check(nonce(i), entry(i)));
    }
  }
  // Rejected: empty, too short, upper-case letters, and a valid-looking nonce followed by a
  // newline and more text.
  for (const char* bad : {"", "short", "ABCDEF0123456789ABCDEF0123456789",
                          "0123456789abcdef0123456789abcdef\nextra"}) {
    EXPECT_FALSE(gw::remember_own_check(bad)) << bad;
  }
  // Tied once only, to an entry id, and only what was recorded before it was sent.
  EXPECT_FALSE(gw::bind_own_check(nonce(500), entry(7)));
  // The entry must have the id form shown by entry().
  EXPECT_FALSE(gw::bind_own_check(nonce(501), "not-an-id"));
  // nonce(777) was never remembered, so it cannot be tied.
  EXPECT_FALSE(gw::bind_own_check(nonce(777), entry(777)));
  auto kept = gw::own_checks();
  ASSERT_TRUE(kept);
  // Only the newest 500 of 502 remain, nonces 2 to 501, and own_checks lists just the tied ones,
  // the even nonces 2 to 500: 250 entries.
  ASSERT_EQ(kept->size(), 250u) << "the newest 500 checks, half of them tied";
  // Nonces 0 and 1 were dropped as the oldest, so 2 leads.
  EXPECT_EQ(kept->front().nonce, nonce(2));
  EXPECT_EQ(kept->front().entry_id, entry(2));
  EXPECT_EQ(kept->back().nonce, nonce(500));
  EXPECT_EQ(kept->back().entry_id, entry(500));

  const auto file = platform::app_data_dir() / "own-checks.txt";
  // The file holds a line with an extra leading word, a line with a trailing space, a nonce-only
  // line and one well-formed pair; only the pair for nonce(10) marks an entry.
  ASSERT_TRUE(common::write_file_atomic(
      file, "quenmarle-enforcement-canary " + nonce(7) + " " + entry(7) + "\n" + nonce(8) + " " +
                entry(8) + " \n" + nonce(9) + "\n" + nonce(10) + " " + entry(10) + "\n"));
  kept = gw::own_checks();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().entry_id, entry(10));
  // A line from before entries were tied can still be tied by the app.
  EXPECT_TRUE(gw::bind_own_check(nonce(9), entry(9)));
  EXPECT_EQ(gw::own_checks()->size(), 2u);
}

// The record is read with a cap: one grown past it is not taken whole, reads as unreadable (so
// nothing is marked), and the next check starts it over.
TEST(OwnChecks, ARecordPastItsCapIsNotReadWhole) {
  testing_support::TempHome home;
  const auto file = platform::app_data_dir() / "own-checks.txt";
  std::string big;
  while (big.size() <= 64 * 1024) big += std::string(32, 'b') + "\n";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(common::write_file_atomic(file, big));
  // The oversized record gives an empty result rather than a partial list.
  EXPECT_FALSE(gw::own_checks());
  const std::string nonce(32, 'c');
  ASSERT_TRUE(gw::remember_own_check(nonce));
  // Remembering a new check rewrites the record to just that nonce.
  EXPECT_EQ(*common::read_file(file), nonce + "\n");
}

TEST(GatewayEnvironment, NoProxy) {
  // With no value or an empty one, the loopback names alone are returned.
  EXPECT_EQ(gw::gateway_no_proxy(std::nullopt), "127.0.0.1,localhost,::1");
  EXPECT_EQ(gw::gateway_no_proxy(""), "127.0.0.1,localhost,::1");
  // A given list comes first, with the loopback names appended.
  EXPECT_EQ(gw::gateway_no_proxy("corp.local"), "corp.local,127.0.0.1,localhost,::1");
  EXPECT_EQ(gw::gateway_no_proxy("10.0.0.0/8,127.0.0.1"), "10.0.0.0/8,127.0.0.1");
}

// Tokens nested in two objects and inside an array element are all masked, while other keys keep
// their text.
TEST(GatewayEnvironment, ConfigLineMasksEveryToken) {
  auto text = gw::masked_config_text(
      R"({"auth":{"token":"s3cret-one"},"controlUi":{"token":"s3cret-two"},"remote":[{"token":"s3cret-three"}],"port":1})");
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"port\":1"), std::string::npos);
}

class LogTail : public ::testing::Test {
 protected:
  // Replaces gateway.log with exactly these bytes, creating its folder first.
  void write(const std::string& bytes) {
    std::filesystem::create_directories(base::gateway_log_path().parent_path());
    std::ofstream(base::gateway_log_path(), std::ios::binary) << bytes;
  }
  testing_support::TempHome home_;
};

TEST_F(LogTail, LinesDecodingAndRedaction) {
  // A missing log yields this fixed message, not an empty string.
  EXPECT_EQ(base::gateway_log_last_lines(80), "(gateway.log does not exist)");
  write("one\r\ntwo\nthree\n");
  // CRLF reads as a plain line break, and the final newline adds no empty last line.
  EXPECT_EQ(base::gateway_log_last_lines(80), "one\ntwo\nthree");
  EXPECT_EQ(base::gateway_log_last_lines(2), "two\nthree");
  std::string many;
  for (int i = 1; i <= 100; ++i) many += "line " + std::to_string(i) + "\n";
  write(many);
  auto tail = base::gateway_log_last_lines(80);
  EXPECT_TRUE(tail.starts_with("line 21\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("line 100"));
  // Only the end of a huge file is read, and a long line is cut.
  write(std::string(20'000'000, 'x') + "\n" + std::string(1000, 'y') + "\nlast\n");
  // The 20-million-byte line is absent entirely, and the 1000-byte line is cut to 300 bytes plus
  // an ellipsis.
  EXPECT_EQ(base::gateway_log_last_lines(80), std::string(300, 'y') + "\u2026\nlast");

  // One invalid UTF-8 byte, a bearer header and a quoted token value.
  write("bad \xff byte\nAuthorization: Bearer abcdef123456\n\"token\": \"tok-9876543210\"\n");
  tail = base::gateway_log_last_lines(80);
  // The invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_NE(tail.find("bad \xEF\xBF\xBD byte"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("abcdef123456"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("tok-9876543210"), std::string::npos) << tail;
  // Both secret values are replaced with the [REDACTED] marker.
  EXPECT_NE(tail.find("[REDACTED]"), std::string::npos);
}

// Values stored under token and plugin_token in the app's config.json are redacted even when
// embedded in other text, as with the x on each side.
TEST_F(LogTail, KnownTokensAreRedactedWherever) {
  std::filesystem::create_directories(platform::app_data_dir());
  std::ofstream(platform::app_data_dir() / "config.json")
      << R"({"token":"ADMIN-TOKEN-0123456789","plugin_token":"PLUGIN-TOKEN-0123456789"})";
  write("connected with ADMIN-TOKEN-0123456789 and xPLUGIN-TOKEN-0123456789x\n");
  auto tail = base::gateway_log_last_lines(80);
  EXPECT_EQ(tail.find("TOKEN-0123456789"), std::string::npos) << tail;
}

TEST(GatewayToken, ReadFromTheAgentConfiguration) {
  testing_support::TempHome home;
  struct Case {
    const char* file;
    const char* token;
  };
  // Only a string at gateway.auth.token counts; an empty string, a number, a missing key or text
  // that is not JSON all give an empty token.
  const Case cases[] = {{R"({"gateway":{"auth":{"token":"gw-tok"}}})", "gw-tok"},
                        {R"({"gateway":{"auth":{"token":""}}})", ""},
                        {R"({"gateway":{"auth":{"token":5}}})", ""},
                        {R"({"gateway":{}})", ""},
                        {"not json", ""}};
  std::filesystem::create_directories(base::agent_home_dir());
  for (const auto& c : cases) {
    // Each case truncates and rewrites the config before reading it.
    std::ofstream(base::agent_config_path()) << c.file;
    EXPECT_EQ(base::load_gateway_token(), c.token) << c.file;
  }
}

TEST(OrchestrationMode, ReadAndSet) {
  testing_support::TempHome home;
  // With no mode file the mode reads as controlled.
  EXPECT_EQ(base::get_gateway_orchestration_mode(), "controlled");
  std::filesystem::create_directories(platform::app_data_dir());
  struct Case {
    const char* file;
    const char* mode;
  };
  // Surrounding whitespace is trimmed and supervised reads as controlled, while other content,
  // even Manual or an empty file, is returned as written.
  const Case cases[] = {{"  controlled \n", "controlled"},
                        {"supervised", "controlled"},
                        {"Manual", "Manual"},
                        {"", ""}};
  for (const auto& c : cases) {
    std::ofstream(platform::app_data_dir() / "gateway_mode") << c.file;
    EXPECT_EQ(base::get_gateway_orchestration_mode(), c.mode) << c.file;
  }
  // Setting is stricter than reading: only the exact lowercase words are accepted, and the error
  // message quotes the refused value.
  for (const char* bad : {"Controlled", " manual", "auto"}) {
    auto r = base::set_gateway_orchestration_mode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("Invalid gateway mode: '") + bad +
                                     "'. Must be 'manual' or 'controlled'.");
  }
  ASSERT_TRUE(base::set_gateway_orchestration_mode("manual"));
  EXPECT_EQ(base::get_gateway_orchestration_mode(), "manual");
}

// The platform's own unit would start an unsupervised gateway at the next login: whatever the
// mode, it is only ever disabled.
TEST(OrchestrationMode, ThePlatformsOwnUnitIsNeverEnabled) {
  testing_support::TempHome home;
  // A platform unit file exists under the home's user config folder for the test to act on.
  auto unit = home.config() / "systemd" / "user" / "dravimor-gateway.service";
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Service]\nExecStart=/bin/true\n";
  // A systemctl that only writes down what it was asked.
  auto bin = home.root() / "bin";
  auto calls = home.root() / "systemctl.calls";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n";
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  for (const char* mode : {"controlled", "manual", "controlled"}) {
    ASSERT_TRUE(base::set_gateway_orchestration_mode(mode));
  }
  ::setenv("PATH", old_path.c_str(), 1);
  auto log = common::read_file(calls).value_or("");
  // Three mode changes give exactly three disable calls and no enable, whatever mode was set.
  EXPECT_EQ(log, std::string() +
                     "--user disable dravimor-gateway.service\n"
                     "--user disable dravimor-gateway.service\n"
                     "--user disable dravimor-gateway.service\n");
}

TEST(StandaloneGateway, NeuteredOnlyWhenNeeded) {
  testing_support::TempHome home;
  auto file = base::agent_home_dir() / ".dravimor" / "dravimor.json";
  std::filesystem::create_directories(file.parent_path());
  // A standalone config with a port, a LAN bind and an unrelated key.
  std::ofstream(file) << R"({"gateway":{"port":18789,"bind":"lan"},"other":1})";
  // It may hold the platform's tokens: its mode stays.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  base::disable_standalone_dravimor_gateway();
  auto json = common::Json::parse(*common::read_file(file));
  // The port becomes 0 and the bind loopback, while the other key is kept.
  EXPECT_EQ(json["gateway"]["port"], 0);
  EXPECT_EQ(json["gateway"]["bind"], "loopback");
  EXPECT_EQ(json["other"], 1);
  // The file's permission bits stay owner read and write after the rewrite.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(file) << R"({"other":1})";
  // With no gateway key the file is left byte for byte as it was.
  base::disable_standalone_dravimor_gateway();
  EXPECT_EQ(*common::read_file(file), R"({"other":1})");

  // The folder a link the agent planted to the user's own: neither read nor rewritten.
  const auto outside = home.root() / "user-folder";
  std::filesystem::create_directories(outside);
  const std::string mine = R"({"gateway":{"port":18789,"bind":"lan"}})";
  std::ofstream(outside / "dravimor.json") << mine;
  std::filesystem::remove_all(file.parent_path());
  // The config folder is replaced by a link to a folder outside the agent's home.
  std::filesystem::create_symlink(outside, file.parent_path());
  base::disable_standalone_dravimor_gateway();
  // The file behind the link keeps its original text.
  EXPECT_EQ(*common::read_file(outside / "dravimor.json"), mine);
}

// The agent points the CLI's entry module at a program the user runs: that program is not
// taken for a rogue agent platform.
TEST(RogueDravimor, ALinkedEntryModuleNamesNoOtherProgram) {
  testing_support::TempHome home;
  const auto users = home.root() / "users-tool.sh";
  std::ofstream(users) << "sleep 30\n";
  // The CLI's entry module path becomes a link to the user's script.
  const auto entry = base::agent_home_dir() / "cli" / "node_modules" / "dravimor" / "dravimor.mjs";
  std::filesystem::create_directories(entry.parent_path());
  std::filesystem::create_symlink(users, entry);
  // The shell running the script sleeps 30 seconds, so it is still alive when kill_rogue_dravimor
  // runs.
  auto child = platform::ChildProcess::spawn({"/bin/sh", users.string()}, {});
  ASSERT_TRUE(child) << common::chained_text(child.error());
  base::kill_rogue_dravimor();
  // wait_for must report no exit within 500 ms, meaning the process was left running.
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(500))) << "the user's program was killed";
  // The test kills and reaps the child itself so it does not outlive the test.
  child->kill();
  (void)child->wait();
}

}  // namespace
