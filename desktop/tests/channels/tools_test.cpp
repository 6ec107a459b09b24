/*
 * Tests the channel tools other than probing. These cover checking a Brave Search key against a
 * fake API, saving and disconnecting channel tokens, the post-setup handshake and reconnect, and
 * the browser driver and TTS voice settings in the agent config. They also cover installing the
 * Playwright browser engine inside a sandbox and handing out TTS audio clips from the temp folder.
 * Every test drives ChannelTest's fake gateway, whose healthy flag, started_at, restart_error and
 * start, restart and reload counters let a test steer and observe the gateway without running one.
 * Environment variables redirect API bases, the Playwright CLI and bubblewrap to fakes that the
 * tests write themselves. The installer tests are skipped where no sandbox is available.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/agent_platform/browser_engine.h"
#include "channel_fixture.h"
#include "commands/channels/browser_tool.h"
#include "commands/channels/setup_flow.h"
#include "commands/channels/voice.h"
#include "commands/channels/web_search.h"
#include "platform/app_folders.h"
#include "platform/known_folders.h"
#include "platform/unix_listener.h"
#include "support/fake_http.h"
#include "support/log_capture.h"
#include "support/sandbox_skip.h"

namespace channels::testing {
namespace {

using testing_support::FakeHttp;

class Tools : public ChannelTest {};

// A 34-character key; the log checks below expect its length and none of its text.
const std::string kKey = "BSAq1w2e3r4t5y6u7i8o9p0aSdFgHjKlZx";

// 401 and 403 expect invalid, and 422 expects invalid with the body kept as detail. 429 and 503
// expect error without detail, and an unlisted code such as 404 expects error with detail.
TEST_F(Tools, WebSearchKeyOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
    bool detail;
  } cases[] = {
      {200, R"({"web":{"results":[]}})", "saved", false},
      {401, "{}", "invalid", false},
      {403, "{}", "invalid", false},
      {422, "your plan lacks this", "invalid", true},
      {429, "", "error", false},
      {503, "", "error", false},
      {404, "nope", "error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttp api([&](const std::string&, const std::string&) {
      return FakeHttp::Reply{c.status, c.body};
    });
    ScopedEnv base("QUENMARLE_WEB_SEARCH_API_BASE", api.url());
    save_token("BRAVE_API_KEY", kKey);
    testing_support::LogCapture logs("dravimor_velmoran_app_lib::commands::channels");
    // An unhealthy gateway caps a good reply at saved rather than connected; readiness is covered
    // by the next test.
    gateway_.healthy = false;
    auto r = test_brave_search_key(gateway_.ports());
    EXPECT_EQ(r["status"], c.outcome) << r["message"];
    EXPECT_EQ(r.contains("detail"), c.detail);
    ASSERT_EQ(api.requests().size(), 1u);
    const std::string req = api.requests()[0];
    // A fixed query, "open source", with count=1, sent as a GET to the search endpoint.
    EXPECT_TRUE(req.starts_with("GET /res/v1/web/search?q=open+source&count=1 HTTP/1.1"));
    // The key goes out unchanged in the X-Subscription-Token header, followed directly by CRLF.
    EXPECT_NE(req.find("X-Subscription-Token: " + kKey + "\r\n"), std::string::npos);
    // Never the key in a log, not even a part of it; only its length.
    EXPECT_EQ(logs.text().find(kKey.substr(0, 4)), std::string::npos);
    EXPECT_EQ(logs.text().find(kKey.substr(kKey.size() - 4)), std::string::npos);
    // 34 is kKey's length; that length is the one thing about the key the log may carry.
    EXPECT_NE(logs.text().find("(34 chars)"), std::string::npos);
  }
}

TEST_F(Tools, WebSearchReadinessFollowsTheGatewayAndTheVault) {
  FakeHttp api([](const std::string&, const std::string&) { return FakeHttp::Reply{200, "{}"}; });
  ScopedEnv base("QUENMARLE_WEB_SEARCH_API_BASE", api.url());
  save_token("BRAVE_API_KEY", kKey);  // a vault write of this process
  gateway_.healthy = true;
  EXPECT_EQ(test_brave_search_key(gateway_.ports())["status"], "saved");  // not spawned by us
  // Setting started_at marks a gateway that started after the key was written, which is what moves
  // the status from saved to connected.
  gateway_.started_at = std::chrono::steady_clock::now();
  auto r = test_brave_search_key(gateway_.ports());
  EXPECT_EQ(r["status"], "connected");
  // The report echoes the fixed query it sent.
  EXPECT_EQ(r["test_query"], "open source");
  // The tool path counts as ready once the key is connected.
  EXPECT_EQ(verify_brave_tool_path(gateway_.ports())["ready"], true);
  // A new key written after the gateway started: the gateway still has the old one. (The same
  // key again is no write at all.)
  save_token("BRAVE_API_KEY", kKey + "2");
  EXPECT_EQ(test_brave_search_key(gateway_.ports())["status"], "saved");
}

TEST_F(Tools, BadKeysNeverReachAHeader) {
  FakeHttp api([](const std::string&, const std::string&) { return FakeHttp::Reply{200, "{}"}; });
  ScopedEnv base("QUENMARLE_WEB_SEARCH_API_BASE", api.url());
  // A key of spaces only counts as no key at all: missing, not invalid.
  save_token("BRAVE_API_KEY", "   ");
  EXPECT_EQ(test_brave_search_key(gateway_.ports())["status"], "missing");
  // Refused at save, and where a stored one is used, with the same words.
  const std::string refusal =
      "BRAVE_API_KEY holds a line break or another control character, which a key cannot have. "
      "Paste the key again as one line.";
  // CR/LF followed by a header line; refused before anything is written.
  auto saved = base::save_vault_entry("BRAVE_API_KEY", "abc\r\nX-Injected: 1", std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, refusal);
  // Stored without that check, so the use-time check must give the same text and send nothing.
  store_unchecked("BRAVE_API_KEY", "abc\r\nX-Injected: 1");
  auto r = test_brave_search_key(gateway_.ports());
  EXPECT_EQ(r["status"], "invalid");
  EXPECT_EQ(r["message"], refusal);
  EXPECT_TRUE(api.requests().empty());

  // A port with no listener; a connect failure maps to error with the connection message.
  ScopedEnv down("QUENMARLE_WEB_SEARCH_API_BASE",
                 "http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  // A good key, so only the unreachable address can fail the check.
  save_token("BRAVE_API_KEY", kKey);
  r = test_brave_search_key(gateway_.ports());
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"],
            "Could not connect to Brave Search. Check your internet connection or firewall.");
}

TEST_F(Tools, TokensAndDisconnection) {
  // Channel names are case-sensitive here as well.
  EXPECT_EQ(save_channel_token("Telegram", kToken).error().message, "Unknown channel: Telegram");
  EXPECT_FALSE(save_channel_token("telegram", "not-a-token"));
  // Saving the same token twice must leave one vault entry, labelled by channel.
  ASSERT_TRUE(save_channel_token("telegram", kToken));
  ASSERT_TRUE(save_channel_token("telegram", kToken));
  EXPECT_EQ(base::read_vault().entries.size(), 1u);
  EXPECT_EQ(base::read_vault().entries[0].label, "telegram token");

  auto cfg = config();
  // The plugin entry carries an extra key, and env holds another variable besides the token, so
  // the test can check what disconnect leaves in place.
  cfg["plugins"]["entries"]["telegram"] = {{"enabled", true}, {"x", 1}};
  cfg["env"] = {{"TELEGRAM_BOT_TOKEN", kToken}, {"OTHER", "1"}};
  write_config(cfg);
  // Expected: the env token removed, the plugin disabled with its other keys intact, the
  // dravimor-velmoran entry untouched, the vault emptied, and one gateway restart.
  auto r = disconnect_channel(gateway_.ports(), "telegram");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, common::Json::parse(R"({"channel":"telegram","disconnected":true})"));
  cfg = config();
  EXPECT_FALSE(cfg["env"].contains("TELEGRAM_BOT_TOKEN"));
  EXPECT_EQ(cfg["plugins"]["entries"]["telegram"],
            common::Json::parse(R"({"enabled":false,"x":1})"));
  EXPECT_EQ(cfg["plugins"]["entries"]["dravimor-velmoran"]["enabled"], true);
  EXPECT_TRUE(base::read_vault().entries.empty());
  EXPECT_EQ(gateway_.restarts.load(), 1);

  // A failing restart surfaces as disconnect's own error, word for word.
  gateway_.restart_error = "Gateway did not become ready";
  auto failed = disconnect_channel(gateway_.ports(), "telegram");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Gateway did not become ready");
}

TEST_F(Tools, HandshakeAndReconnectReportTheirRestart) {
  // plugins is a string, yet the only error reported is the restart's.
  write_config({{"plugins", "not an object"}});
  gateway_.restart_error = "restart failed";
  EXPECT_EQ(channel_post_setup_handshake(gateway_.ports(), "telegram").error().message,
            "restart failed");
  gateway_.restart_error.clear();
  // An empty config gains plugins.entries.whatsapp with enabled true.
  write_config(common::Json::object());
  ASSERT_TRUE(channel_post_setup_handshake(gateway_.ports(), "whatsapp"));
  EXPECT_EQ(config()["plugins"]["entries"]["whatsapp"], common::Json::parse(R"({"enabled":true})"));

  // With the gateway down, reconnect starts it once. The gateway still reads unhealthy afterwards,
  // so probe is null.
  gateway_.healthy = false;
  auto r = reconnect_channel(gateway_.ports(), "telegram");
  ASSERT_TRUE(r);
  EXPECT_EQ(gateway_.starts.load(), 1);
  EXPECT_EQ((*r)["gateway_healthy"], false);
  EXPECT_TRUE((*r)["probe"].is_null());
}

TEST_F(Tools, BrowserDriver) {
  // With no browser section, the driver reads as dravimor.
  EXPECT_EQ(get_browser_driver(), "dravimor");
  ASSERT_TRUE(set_browser_driver(true));
  // Enabling writes a user profile with the existing-session driver and makes it the default.
  EXPECT_EQ(config()["browser"],
            common::Json::parse(
                R"({"defaultProfile":"user","profiles":{"user":{"driver":"existing-session"}}})"));
  EXPECT_EQ(get_browser_driver(), "existing-session");
  ASSERT_TRUE(set_browser_driver(false));
  EXPECT_EQ(get_browser_driver(), "dravimor");
  auto cfg = config();
  // A string profiles blocks enabling with a named error, but disabling still succeeds.
  cfg["browser"]["profiles"] = "text";
  write_config(cfg);
  EXPECT_EQ(set_browser_driver(true).error().message, "profiles is not an object");
  ASSERT_TRUE(set_browser_driver(false));
  // A config that is an array, not an object, is refused as a whole.
  spit(base::agent_config_path(), "[]");
  EXPECT_EQ(set_browser_driver(true).error().message, "config is not an object");
}

// Engine folders as the installer leaves them: complete ones carry its marker.
const char* const kEngineOk =
    "const fs=require('fs');const p=process.env.PLAYWRIGHT_BROWSERS_PATH;"
    "if(process.argv.slice(2).join(' ')!=='install chromium'){console.error('bad args');"
    "process.exit(3);}"
    "fs.mkdirSync(p+'/chromium-1140/chrome-linux',{recursive:true});"
    "fs.writeFileSync(p+'/chromium-1140/INSTALLATION_COMPLETE','');console.log('done');";
// Killed half-way through the extraction.
const char* const kEngineKilled =
    "const fs=require('fs');const p=process.env.PLAYWRIGHT_BROWSERS_PATH;"
    "fs.mkdirSync(p+'/chromium-1140/chrome-linux',{recursive:true});"
    "process.kill(process.pid,'SIGKILL');";

// Lists entries in dir whose names contain ".installing-". A missing or unreadable dir sets ec,
// which ends the loop with an empty list instead of throwing.
std::vector<fs::path> installing_leftovers(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".installing-") != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

TEST_F(Tools, BrowserEngineOutcomes) {
  QM_SKIP_WITHOUT_SANDBOX();
  auto fake = root_ / "fake-playwright.js";
  // Points the installer at the script each case writes to fake.
  ScopedEnv cli("QUENMARLE_PLAYWRIGHT_CLI", fake.string());
  const auto engine = base::browser_engine_dir();
  struct Case {
    const char* name;
    std::string script;
    std::string outcome;  // status, or the failure text's start
  } cases[] = {
      {"killed half-way", kEngineKilled, "Browser engine installation failed: "},
      {"exit 0 without an engine", "console.log('nothing to see');process.exit(0);",
       "Browser engine installation failed: the installer finished but left no complete"},
      {"exit 0 with half an engine",
       "require('fs').mkdirSync(process.env.PLAYWRIGHT_BROWSERS_PATH+'/chromium-1140',"
       "{recursive:true});",
       "Browser engine installation failed: the installer finished but left no complete"},
      {"error on stdout only", "console.log('only stdout');process.exit(1);",
       "Browser engine installation failed: only stdout"},
      {"error on both", "console.log('out part');console.error('err part');process.exit(1);",
       "Browser engine installation failed: err part\nout part"},
      {"retried after all that", kEngineOk, "installed"},
      {"then present", "process.exit(9);", "already_installed"},
  };
  // Order matters. The failures must leave nothing behind, then kEngineOk installs, and then a
  // script that exits 9 must not be run, because the complete engine is found first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before every case, so each run uses only that case's script.
    spit(fake, c.script);
    auto r = ensure_playwright_installed(gateway_.ports());
    if (r) {
      EXPECT_EQ((*r)["status"], c.outcome);
    } else {
      // "error on both" expects stderr first, then a newline, then stdout.
      EXPECT_TRUE(r.error().message.starts_with(c.outcome)) << r.error().message;
      // Nothing half-done reads as installed, and nothing is left for the retry to trip on.
      EXPECT_FALSE(fs::exists(engine));
    }
    // Checked after successes and failures alike.
    EXPECT_TRUE(installing_leftovers(engine.parent_path()).empty());
  }
  // The marker from the "retried after all that" case is still in place after the last case.
  EXPECT_TRUE(fs::exists(engine / "chromium-1140" / "INSTALLATION_COMPLETE"));

  // A half-extracted engine from an older install is not taken for one: it is replaced.
  fs::remove(engine / "chromium-1140" / "INSTALLATION_COMPLETE");
  spit(fake, kEngineOk);
  auto again = ensure_playwright_installed(gateway_.ports());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["status"], "installed");
  EXPECT_TRUE(fs::exists(engine / "chromium-1140" / "INSTALLATION_COMPLETE"));
}

TEST_F(Tools, AKilledInstallerDownloadIsRetriedCleanly) {
  QM_SKIP_WITHOUT_SANDBOX();
  // npm as a script: it puts the pinned CLI into --prefix, or is killed half-way. Beside its
  // install folder it may write nothing of the app's data folder.
  auto npm = root_ / "fake-npm";
  // Read by the fake npm on each run to pick kill, fail, or a normal exit.
  auto mode = root_ / "npm-mode";
  auto cli_js = root_ / "cli.js";
  // The fake npm tries to touch this file in the app data folder; it must never appear.
  const auto beside = platform::app_data_dir() / "npm-was-here";
  spit(cli_js, kEngineOk);
  // The script takes the prefix from its third argument and copies kEngineOk in as
  // playwright-core's cli.js before acting on the mode.
  spit(npm, "#!/bin/sh\nprefix=\"$3\"\ntouch '" + beside.string() +
                "' 2>/dev/null\nmkdir -p \"$prefix/node_modules/playwright-core\"\n"
                "cp '" +
                cli_js.string() +
                "' \"$prefix/node_modules/playwright-core/cli.js\"\n"
                "case $(cat '" +
                mode.string() +
                "') in\n"
                "  kill) kill -9 $$ ;;\n"
                "  fail) echo 'npm ERR! 404 Not Found - playwright-core' ; exit 1 ;;\n"
                "esac\nexit 0\n");
  // Makes the script executable for its owner.
  fs::permissions(npm, fs::perms::owner_all);
  Ports ports = gateway_.ports();
  // The installer finds this script as npm.
  ports.locate_npm = [npm] { return npm.string(); };
  struct Case {
    const char* mode;
    std::string outcome;
  } cases[] = {
      {"kill", "Browser engine installation failed: "},
      {"fail", "Browser engine installation failed: npm ERR! 404 Not Found - playwright-core"},
      {"ok", "installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    spit(mode, c.mode);
    auto r = ensure_playwright_installed(ports);
    if (r) {
      EXPECT_EQ((*r)["status"], c.outcome);
      EXPECT_TRUE(fs::exists(playwright_cli_path()));
    } else {
      // Compares a prefix, since the kill case's message goes on past it.
      EXPECT_EQ(r.error().message.substr(0, c.outcome.size()), c.outcome);
      // A failed download leaves no installer folder.
      EXPECT_FALSE(fs::exists(playwright_installer_dir()));
    }
    EXPECT_TRUE(installing_leftovers(playwright_installer_dir().parent_path()).empty());
    EXPECT_FALSE(fs::exists(beside));
  }
}

// The installer runs code the agent may have changed: inside the sandbox it writes only the
// engine's fresh folder; where no safe sandbox starts it does not run at all.
TEST_F(Tools, TheBrowserInstallerRunsOnlyInItsSandbox) {
  QM_SKIP_WITHOUT_SANDBOX();
  auto fake = root_ / "fake-playwright.js";
  ScopedEnv cli("QUENMARLE_PLAYWRIGHT_CLI", fake.string());
  // The user's home folder; two of the paths below sit directly in it.
  const auto home = platform::known_folders()->profile;
  // Paths outside the engine's fresh folder that the installer script tries to write.
  const std::vector<fs::path> outside = {
      home / "installer-was-here",
      home / ".bashrc",
      base::agent_home_dir() / "installer-was-here",
      platform::app_data_dir() / "installer-was-here",
      base::browser_engine_dir().parent_path() / "installer-was-here",
  };
  std::string tamper;
  // Each write is wrapped in try/catch so a blocked write does not stop the real install that
  // follows.
  for (const auto& path : outside) {
    // The path is serialized as a JSON string, which serves as a quoted, escaped JS literal.
    tamper += "try{require('fs').writeFileSync(" + common::to_compact(common::Json(path.string())) +
              ",'x');}catch(e){}";
  }
  // Nor a Unix socket outside: the sandbox shares the network namespace.
  const auto name = platform::UnixListener::fresh_name();
  // A listener whose reached() shows whether anything connected to it.
  auto listener = platform::UnixListener::listen(name, platform::UnixListener::Kind::Stream);
  ASSERT_TRUE(listener) << common::chained_text(listener.error());
  // A child python3 tries to connect to the listener's socket; reached() must stay false.
  tamper +=
      "try{require('child_process').execFileSync('/usr/bin/python3',['-c',"
      "'import socket;socket.socket(socket.AF_UNIX).connect(\"\\\\0" +
      name + "\")'],{stdio:'ignore'});}catch(e){}";
  // The tampering runs first and kEngineOk after it, so the install itself still succeeds.
  spit(fake, tamper + kEngineOk);
  auto r = ensure_playwright_installed(gateway_.ports());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["status"], "installed");
  for (const auto& path : outside) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(listener->reached());
  EXPECT_TRUE(fs::exists(base::browser_engine_dir() / "chromium-1140" / "INSTALLATION_COMPLETE"));

  // A bubblewrap in a user folder is no sandbox: nothing runs, and the reason is said.
  fs::remove_all(base::browser_engine_dir());
  auto fake_bwrap = root_ / "bin" / "bwrap";
  // A script in the test folder stands in for bwrap through QUENMARLE_BWRAP; the installer must
  // refuse it before running anything.
  spit(fake_bwrap, "#!/bin/sh\nshift $#\nexec \"$@\"\n");
  fs::permissions(fake_bwrap, fs::perms::owner_all);
  ScopedEnv bwrap("QUENMARLE_BWRAP", fake_bwrap.string());
  auto refused = ensure_playwright_installed(gateway_.ports());
  ASSERT_FALSE(refused);
  // The refusal names the reason in the error chain, under the installer's own message.
  EXPECT_TRUE(common::chained_text(refused.error())
                  .starts_with("Failed to run browser installer: agent not contained: "))
      << common::chained_text(refused.error());
  EXPECT_FALSE(fs::exists(base::browser_engine_dir()));
  for (const auto& path : outside) EXPECT_FALSE(fs::exists(path)) << path;
}

// Two edits of the agent's config at once: each reads, changes and writes the whole file, so
// without the one lock the later write drops the earlier one's change.
TEST_F(Tools, ConcurrentConfigEditsAreBothKept) {
  // The driver flips every round, so a lost write shows up as the previous round's value.
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    const std::string voice = "en-GB-Voice" + std::to_string(i);
    const bool existing = i % 2 == 0;
    // Both threads start together, so their config edits overlap.
    std::thread driver([&] { EXPECT_TRUE(set_browser_driver(existing)); });
    std::thread speech([&] { EXPECT_TRUE(save_tts_voice(voice)); });
    driver.join();
    speech.join();
    EXPECT_EQ(get_tts_voice(), voice);
    EXPECT_EQ(get_browser_driver(), existing ? "existing-session" : "dravimor");
  }
}

TEST_F(Tools, Voice) {
  // With no voice saved, the default voice is returned.
  EXPECT_EQ(get_tts_voice(), "en-US-MichelleNeural");
  ASSERT_TRUE(save_tts_voice("en-GB-RyanNeural"));
  EXPECT_EQ(get_tts_voice(), "en-GB-RyanNeural");
  // Saving a voice also sets the TTS provider.
  EXPECT_EQ(config()["messages"]["tts"]["provider"], "microsoft");
  auto cfg = config();
  // A string messages section blocks saving with a named error.
  cfg["messages"] = "text";
  write_config(cfg);
  EXPECT_EQ(save_tts_voice("x").error().message, "messages is not an object");
}

TEST_F(Tools, AudioFilesOnlyFromTheSpeechFolder) {
  // TMPDIR is redirected, so clips must sit under root_/tmp/dravimor.
  ScopedEnv tmp("TMPDIR", (root_ / "tmp").string());
  fs::create_directories(root_ / "tmp" / "dravimor" / "tts-1");
  // The upper-case extension still maps to audio/ogg.
  auto clip = root_ / "tmp" / "dravimor" / "tts-1" / "voice-1.OGG";
  spit(clip, "abc");
  auto ok = read_audio_file(clip.string());
  ASSERT_TRUE(ok) << ok.error().message;
  // "abc" is three bytes and encodes as YWJj in base64.
  EXPECT_EQ((*ok)["dataUri"], "data:audio/ogg;base64,YWJj");
  EXPECT_EQ((*ok)["size"], 3);
  // The fresh clip is the one RecentTtsAudio hands out.
  EXPECT_EQ(RecentTtsAudio{}.next()["audioPath"], clip.string());

  spit(root_ / "secret.txt", "s");
  // A symlink inside the speech folder that points outside it.
  fs::create_symlink(root_ / "secret.txt", root_ / "tmp" / "dravimor" / "tts-1" / "voice-link.mp3");
  spit(root_ / "tmp" / "other.mp3", "x");
  spit(root_ / "tmp" / "dravimorx" / "a.mp3", "x");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(root_ / "tmp" / "other.mp3").string(), "Audio file must be in temp directory"},
      {(root_ / "tmp" / "dravimorx" / "a.mp3").string(), "Audio file must be in temp directory"},
      {(root_ / "tmp" / "dravimor" / ".." / "other.mp3").string(),
       "Audio file must be in temp directory"},
      {(root_ / "tmp" / "dravimor" / "tts-1" / "voice-link.mp3").string(),
       "Audio file must be in temp directory"},
      {(root_ / "tmp" / "dravimor" / "tts-1").string(), "Audio file must be a regular file"},
      {(root_ / "tmp" / "dravimor" / "none.mp3").string(),
       "Audio file not found: " + (root_ / "tmp" / "dravimor" / "none.mp3").string()},
      {"/etc/passwd", "Audio file must be in temp directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_audio_file(c.path).error().message, c.error) << c.path;
  auto big = root_ / "tmp" / "dravimor" / "big.wav";
  spit(big, "");
  // One byte over kAudioSizeCap is refused; the message reads over 20 MB.
  fs::resize_file(big, kAudioSizeCap + 1);
  EXPECT_EQ(read_audio_file(big.string()).error().message, "Audio file is too large (over 20 MB)");
}

// Two replies that end close together: each clip goes to one of them, the newest first; a clip
// written again is a new clip.
TEST_F(Tools, EachRecentClipIsHandedOutOnce) {
  ScopedEnv tmp("TMPDIR", (root_ / "tmp").string());
  const auto folder = root_ / "tmp" / "dravimor" / "tts-1";
  const auto now = fs::file_time_type::clock::now();
  // Writes a clip and backdates its modification time by age.
  const auto clip = [&](const std::string& name, std::chrono::seconds age) {
    spit(folder / name, "x");
    fs::last_write_time(folder / name, now - age);
    return (folder / name).string();
  };
  const auto older = clip("voice-older.mp3", std::chrono::seconds(3));
  const auto newer = clip("voice-newer.mp3", std::chrono::seconds(1));
  // Thirty seconds old, this clip is never handed out.
  clip("voice-stale.mp3", std::chrono::seconds(30));
  RecentTtsAudio clips;
  // Newest first, then the older clip, then nothing.
  EXPECT_EQ(clips.next()["audioPath"], newer);
  EXPECT_EQ(clips.next()["audioPath"], older);
  EXPECT_TRUE(clips.next()["audioPath"].is_null());
  // Rewriting the older clip keeps its path but makes it fresh, so it is handed out once more.
  EXPECT_EQ(clip("voice-older.mp3", std::chrono::seconds(0)), older);
  EXPECT_EQ(clips.next()["audioPath"], older);
  EXPECT_TRUE(clips.next()["audioPath"].is_null());
}

}  // namespace
}  // namespace channels::testing
