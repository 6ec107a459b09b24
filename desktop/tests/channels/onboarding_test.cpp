/*
 * End-to-end tests of Telegram onboarding and the channel commands inside the ChannelTest sandbox.
 * A FakeGateway supplies the ports, a ScriptedCli runner answers the pairing list and approve
 * commands, and a local FakeHttp, named through an environment variable, stands in for the Bot
 * API. Each test opens a session, sets the gateway log and the CLI replies, then calls
 * poll_telegram_pairing, approve_telegram_pairing, authorize_telegram_user or disconnect_channel
 * and checks the JSON phase and message or the error text. The onboarding session outlives a
 * single call, so SetUp and TearDown both cancel it, and replies and log must be set before the
 * poll that reads them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "channel_fixture.h"
#include "commands/channels/setup_flow.h"
#include "commands/channels/telegram_onboarding.h"
#include "support/fake_http.h"
#include "support/log_capture.h"

namespace channels::testing {
namespace {

using base::CliCommand;
using base::CliRunResult;
using testing_support::FakeHttp;

// Scripted answers of the pairing CLI, with every command it was given.
struct ScriptedCli {
  // The default list is a successful empty JSON array, so a poll finds nothing to approve unless a
  // test sets one.
  CliRunResult list{0, "[]", ""};
  CliRunResult approve{0, "Approved telegram sender 4242.", ""};
  // Every command the runner got, in the order it ran, guarded by mutex.
  std::vector<CliCommand> seen;
  std::mutex mutex;
  // running counts the calls inside the runner right now; most keeps the highest count seen, which
  // PollsNeverOverlap expects to stay at 1.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // An approve call that succeeds puts the sender on the allow list, as the CLI does.
  std::function<void()> on_approved;

  // The closure captures this, so the ScriptedCli must outlive every runner it hands out. Each
  // call counts itself in, sleeps 20 ms so that concurrent calls would overlap and raise most,
  // counts itself out, then records the command under the lock. The second argument picks the
  // reply: list gets list; anything else gets approve, and on_approved runs first only when that
  // reply exits 0.
  CliRunner runner() {
    return [this](const CliCommand& c) -> common::Result<CliRunResult> {
      int now = ++running;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      std::lock_guard lock(mutex);
      seen.push_back(c);
      // args.at(1) throws on a command with fewer than two arguments, rather than reading past the
      // end.
      if (c.args.at(1) == "list") return list;
      if (on_approved && approve.exit_code == 0) {
        on_approved();
      }
      return approve;
    };
  }
};

class Onboarding : public ChannelTest {
 protected:
  // The saved token lets onboarding start, every Bot API request gets an ok reply naming the bot
  // quenbot, and the cancel clears any session a previous test left. on_approved mirrors the CLI
  // by putting sender 4242 on the allow list.
  void SetUp() override {
    ChannelTest::SetUp();
    install_fake_cli("exit 0");
    save_token("TELEGRAM_BOT_TOKEN", kToken);
    api_ = std::make_unique<FakeHttp>([](const std::string&, const std::string&) {
      return FakeHttp::Reply{200, R"({"ok":true,"result":{"username":"quenbot"}})"};
    });
    // base_ is declared after api_, so it is destroyed first and the variable is restored before
    // the server it names goes away.
    base_ = std::make_unique<ScopedEnv>("QUENMARLE_TELEGRAM_API_BASE", api_->url());
    ASSERT_TRUE(cancel_telegram_onboarding());
    cli_.on_approved = [this] { pair_sender("4242"); };
  }
  // The result is dropped: a failed cancel at teardown must not fail a test that has already
  // passed.
  void TearDown() override { (void)cancel_telegram_onboarding(); }

  // start_telegram_onboarding opens a new session; several tests call it again to reset one.
  void open_session() { ASSERT_TRUE(start_telegram_onboarding(gateway_.ports())); }

  std::unique_ptr<FakeHttp> api_;
  std::unique_ptr<ScopedEnv> base_;
  ScriptedCli cli_;
};

// A start line followed by a Telegram provider start, which read_channel_log reads as active.
const std::string kActive = gateway_lines(
    {"[gateway] starting (pid 7)", "[telegram] provider started: polling as @quenbot"});
// One pending request from 4242 (@ann) with a valid code, which the first poll lists and then
// approves.
const std::string kPending =
    R"([{"id":"4242","code":"K7Q2M9XP","status":"pending","meta":{"username":"ann"}}])";

// Without a session, the poll returns idle before running any CLI command.
TEST_F(Onboarding, NoSessionMeansIdleWithoutAnyChild) {
  auto r = poll_telegram_pairing(gateway_.ports(), cli_.runner());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["phase"], "idle");
  EXPECT_TRUE(cli_.seen.empty());
}

// One poll lists kPending and then approves it. An approval with an active log gives connected;
// with an empty log, waiting; any refusal judge_approval makes gives error.
TEST_F(Onboarding, ApprovalOutputsDecideThePhase) {
  struct Case {
    const char* name;
    CliRunResult approve;
    std::string log;
    std::string phase;
  } cases[] = {
      {"approved, runtime up", {0, "Approved telegram sender 4242.", ""}, kActive, "connected"},
      {"approved, runtime down", {0, "Approved telegram sender 4242.", ""}, "", "waiting"},
      {"not approved", {1, "", "Request not approved"}, kActive, "error"},
      {"not approved with exit 0", {0, "not approved", ""}, kActive, "error"},
      {"success false, exit 1",
       {1, R"({"success": false, "error": "unknown code"})", ""},
       kActive,
       "error"},
      {"approved false, exit 1", {1, R"({"approved": false})", ""}, kActive, "error"},
      {"no requests approved", {1, "no requests approved", ""}, kActive, "error"},
      {"nothing approved", {1, "Nothing approved: code expired", ""}, kActive, "error"},
      {"could not be", {1, "", "could not be approved"}, kActive, "error"},
      {"silent exit 0", {0, "", ""}, kActive, "error"},
      {"empty with a failing exit", {1, "", ""}, kActive, "error"},
      {"error",
       {1, "", "Error: No pending pairing request found for code: K7Q2M9XP"},
       kActive,
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with no paired sender, since on_approved pairs 4242 whenever the approve
    // reply exits 0.
    pair_sender(std::nullopt);
    open_session();
    gateway_.log_tail = c.log;
    cli_.list = {0, kPending, ""};
    cli_.approve = c.approve;
    // The capture collects this module's log target, where the success line for the approved
    // sender is checked.
    testing_support::LogCapture logs("dravimor_velmoran_app_lib::commands::channels");
    auto r = poll_telegram_pairing(gateway_.ports(), cli_.runner());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["phase"], c.phase) << (*r)["message"];
    if (c.phase == "error") {
      const auto message = (*r)["message"].get<std::string>();
      EXPECT_TRUE(message.starts_with("Auto-approval failed: "));
      // The CLI's reason shows, wherever it wrote it.
      for (const auto* words : {&c.approve.stdout_bytes, &c.approve.stderr_bytes})
        EXPECT_NE(message.find(*words), std::string::npos) << message;
    } else {
      // Who was approved is shown and logged.
      EXPECT_EQ((*r)["approved"]["sender"], "4242 (@ann)");
      EXPECT_NE(logs.text().find("approved successfully for 4242 (@ann)"), std::string::npos);
    }
    // The next poll says connected only after a real connection.
    cli_.list = {0, "[]", ""};
    auto next = poll_telegram_pairing(gateway_.ports(), cli_.runner());
    EXPECT_EQ((*next)["phase"], c.phase == "connected" ? "connected" : "waiting");
  }
}

// The poll runs the listing and then the approve, which carries the code as one separate argument
// and a 10-second timeout.
TEST_F(Onboarding, TheCodeIsOneArgumentAndBadCodesNeverRun) {
  open_session();
  gateway_.log_tail = kActive;
  cli_.list = {0, kPending, ""};
  ASSERT_TRUE(poll_telegram_pairing(gateway_.ports(), cli_.runner()));
  ASSERT_EQ(cli_.seen.size(), 2u);
  EXPECT_EQ(cli_.seen[1].args,
            (std::vector<std::string>{"pairing", "approve", "telegram", "K7Q2M9XP"}));
  EXPECT_EQ(cli_.seen[1].timeout, std::chrono::seconds(10));
  // The vault reaches the CLI through its environment, through the children's one filter:
  // reserved names an older vault file holds stay out.
  auto value_in = [](const CliCommand& c, const std::string& name) {
    // Returns the value of the last pair with that name, or nothing when the name is absent.
    std::optional<std::string> last;
    for (const auto& [k, v] : c.env)
      if (k == name) last = v;
    return last;
  };
  EXPECT_EQ(value_in(cli_.seen[1], "TELEGRAM_BOT_TOKEN"), kToken);
  // Writes reserved names straight into the vault, past save's checks, to show the children's
  // environment filter drops or overrides them.
  ASSERT_TRUE(base::update_vault([](std::vector<base::VaultEntry>& v) {
    for (const char* name : {"DRAVIMOR_HOME", "LD_PRELOAD", "PATH", "SUPABASE_SESSION"})
      v.push_back({name, "/planted", std::nullopt});
    return common::Status{};
  }));
  open_session();
  cli_.seen.clear();
  ASSERT_TRUE(poll_telegram_pairing(gateway_.ports(), cli_.runner()));
  ASSERT_FALSE(cli_.seen.empty());
  for (const auto& c : cli_.seen) {
    // DRAVIMOR_HOME holds the agent home, not the planted value, and the other three names are
    // absent.
    EXPECT_EQ(value_in(c, "DRAVIMOR_HOME"), base::agent_home_string());
    for (const char* name : {"LD_PRELOAD", "PATH", "SUPABASE_SESSION"})
      EXPECT_FALSE(value_in(c, name)) << name;
  }

  open_session();
  cli_.seen.clear();
  // The only request has an invalid code, so just the listing runs and the phase stays waiting.
  cli_.list = {0, R"([{"code":"A&calc.exe","status":"pending"}])", ""};
  auto r = poll_telegram_pairing(gateway_.ports(), cli_.runner());
  EXPECT_EQ((*r)["phase"], "waiting");
  EXPECT_EQ(cli_.seen.size(), 1u);  // the listing only

  // An invalid request ahead of a valid one does not hold the valid one up.
  open_session();
  cli_.seen.clear();
  cli_.list = {0,
               R"([{"code":"A&calc.exe","status":"pending"},
                   {"id":"77","code":"GOOD2345","status":"pending"}])",
               ""};
  r = poll_telegram_pairing(gateway_.ports(), cli_.runner());
  // The invalid request is skipped, and the approve goes to the valid one after it.
  ASSERT_EQ(cli_.seen.size(), 2u);
  EXPECT_EQ(cli_.seen[1].args.back(), "GOOD2345");
}

// A failed listing ends the poll in error and shows exit-code text followed by the trimmed output
// and a period; with no output it says Try again instead. The last row succeeds but carries a
// cut-off mark, which the poll reports as output too large.
TEST_F(Onboarding, AFailingListIsAnErrorNotAWait) {
  struct Case {
    CliRunResult list;
    std::string shown;
  } cases[] = {
      {{1, "", "Error: config invalid\n"}, "(exit code: 1): Error: config invalid."},
      {{2, "Unknown channel telegram", ""}, "(exit code: 2): Unknown channel telegram."},
      {{1, "", ""}, "(exit code: 1). Try again"},
      // Cut at the cap: what was kept parses, but requests may lie past the cut.
      {{0, kPending, "", false, 4096}, ": output too large. Try again"},
  };
  for (const auto& c : cases) {
    open_session();
    cli_.seen.clear();
    cli_.list = c.list;
    auto r = poll_telegram_pairing(gateway_.ports(), cli_.runner());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["phase"], "error");
    const std::string message = (*r)["message"];
    EXPECT_TRUE(message.starts_with("Could not list Telegram pairing requests")) << message;
    EXPECT_NE(message.find(c.shown), std::string::npos) << message;
    // Only the listing ran: nothing is approved after a failed list.
    EXPECT_EQ(cli_.seen.size(), 1u);  // nothing approved on a failed list
  }
}

// The listing prints connected and active, and a sender is paired, but with an empty log the phase
// is only waiting. Once the log shows the provider started, the same poll gives connected.
TEST_F(Onboarding, CliWordsAloneNeverMeanConnected) {
  open_session();
  pair_sender("4242");
  cli_.list = {0, R"({"status":"connected","state":"active"})", ""};
  gateway_.log_tail = "";
  auto r = poll_telegram_pairing(gateway_.ports(), cli_.runner());
  EXPECT_EQ((*r)["phase"], "waiting");
  gateway_.log_tail = kActive;
  r = poll_telegram_pairing(gateway_.ports(), cli_.runner());
  EXPECT_EQ((*r)["phase"], "connected");
  EXPECT_EQ((*r)["message"], "Telegram is connected and verified.");
}

// The window is 600 seconds: after 599 it is still waiting, after 601 it is expired, it stays
// expired on later polls, and a cancel returns it to idle.
TEST_F(Onboarding, WindowEndsAfterTenMinutes) {
  open_session();
  age_onboarding_session_for_tests(std::chrono::seconds(599));
  EXPECT_EQ((*poll_telegram_pairing(gateway_.ports(), cli_.runner()))["phase"], "waiting");
  age_onboarding_session_for_tests(std::chrono::seconds(2));
  EXPECT_EQ((*poll_telegram_pairing(gateway_.ports(), cli_.runner()))["phase"], "expired");
  EXPECT_EQ((*poll_telegram_pairing(gateway_.ports(), cli_.runner()))["phase"], "expired");
  ASSERT_TRUE(cancel_telegram_onboarding());
  EXPECT_EQ((*poll_telegram_pairing(gateway_.ports(), cli_.runner()))["phase"], "idle");
}

TEST_F(Onboarding, PollsNeverOverlap) {
  open_session();
  cli_.list = {0, "[]", ""};
  std::vector<std::thread> threads;
  // Six threads poll at once; the runner's 20 ms sleep makes any overlap visible in most.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this] { (void)poll_telegram_pairing(gateway_.ports(), cli_.runner()); });
  }
  for (auto& t : threads) t.join();
  // Every poll ran its listing, yet most stays 1, so the polls ran one after another.
  EXPECT_EQ(cli_.seen.size(), 6u);
  EXPECT_EQ(cli_.most.load(), 1);
}

TEST_F(Onboarding, TimedOutCliIsEndedAndReported) {
  // A sleep no other process runs: its pid inside the CLI's sandbox means nothing out here.
  install_fake_cli("sleep 31.4159 & wait");
  open_session();
  // Runs the real command runner with a 300 ms timeout, while the reported text still names the
  // poll's own 10 seconds.
  CliRunner quick = [](const CliCommand& c) {
    auto shorter = c;
    shorter.timeout = std::chrono::milliseconds(300);
    return base::run_cli_command(shorter);
  };
  auto r = poll_telegram_pairing(gateway_.ports(), quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(common::chained_text(r.error()),
            "Failed to list pairing requests: poll_telegram:pairing_list: timed out after 10s");
  // The grandchild went with its group (dead or a zombie nobody has reaped yet).
  auto sleeper_alive = [] { return base::testing::process_running({"sleep", "31.4159"}); };
  // Checks for up to 50 rounds of 20 ms, about a second, for the backgrounded sleep to end with
  // its process group.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !sleeper_alive();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);

  // The manual approve hits the same short timeout and reports its own limit of 15 seconds.
  auto manual = approve_telegram_pairing(gateway_.ports(), quick, "K7Q2M9XP");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().message, "Approve command timed out after 15s.");
}

// A manual code is trimmed before checks and sent as the last argument. "already approved" and
// "Already paired" count as approval only with exit 0. A failure shows "Pairing failed: " followed
// by stderr and then stdout, each trimmed, joined by a newline, or the exit code when both are
// empty. A blank code is refused as missing.
TEST_F(Onboarding, ManualApproval) {
  gateway_.log_tail = kActive;
  pair_sender("4242");
  struct Case {
    std::string code;
    CliRunResult approve;
    std::string outcome;  // phase, or the failure text
  } cases[] = {
      {"  K7Q2M9XP  ", {0, "Approved", ""}, "connected"},
      {"K7Q2M9XP", {0, "request already approved", ""}, "connected"},
      {"K7Q2M9XP", {0, "", "Already paired"}, "connected"},
      {"K7Q2M9XP", {1, "", "request already approved"}, "Pairing failed: request already approved"},
      {"K7Q2M9XP", {1, R"({"approved": false})", ""}, R"(Pairing failed: {"approved": false})"},
      {"K7Q2M9XP", {1, "", "not approved"}, "Pairing failed: not approved"},
      // A refusal on standard output shows as well as one on standard error.
      {"K7Q2M9XP",
       {1, "No pending pairing request found for code: K7Q2M9XP\n", ""},
       "Pairing failed: No pending pairing request found for code: K7Q2M9XP"},
      {"K7Q2M9XP",
       {1, "code expired\n", "(node) warning\n"},
       "Pairing failed: (node) warning\ncode expired"},
      {"K7Q2M9XP", {1, "", ""}, "Pairing failed: the command gave no reason (exit code: 1)"},
      {"   ", {0, "", ""}, "Pairing code is required."},
  };
  // Refused before the CLI runs: a CLI takes a leading hyphen for an option.
  for (const char* code : {"K7 Q2", "x\" & del *", "-x", "--help", "-"}) {
    // Each bad code is refused with the pairing-code message before the runner is called.
    SCOPED_TRACE(code);
    cli_.seen.clear();
    auto r = approve_telegram_pairing(gateway_.ports(), cli_.runner(), code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "A pairing code starts with a letter or digit and holds only letters, digits and "
              "hyphens (at most 64).");
    EXPECT_TRUE(cli_.seen.empty());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    cli_.seen.clear();
    cli_.approve = c.approve;
    auto r = approve_telegram_pairing(gateway_.ports(), cli_.runner(), c.code);
    // A success means exactly one command ran, with the trimmed code as its last argument.
    if (r) {
      EXPECT_EQ((*r)["phase"], c.outcome);
      ASSERT_EQ(cli_.seen.size(), 1u);
      EXPECT_EQ(cli_.seen[0].args.back(), "K7Q2M9XP");
    } else {
      EXPECT_EQ(r.error().message, c.outcome);
    }
  }
  // Without an active runtime an approval is reported as not connected yet.
  gateway_.log_tail = "";
  cli_.approve = {0, "Approved", ""};
  auto r = approve_telegram_pairing(gateway_.ports(), cli_.runner(), "K7Q2M9XP");
  EXPECT_EQ((*r)["phase"], "waiting");
}

TEST_F(Onboarding, AuthorizeUserReportsAFailedRestart) {
  EXPECT_EQ(authorize_telegram_user(gateway_.ports(), "+4242").error().message,
            "Please enter a valid Telegram user ID (numbers only).");
  EXPECT_EQ(authorize_telegram_user(gateway_.ports(), "42 42").error().message,
            "Please enter a valid Telegram user ID (numbers only).");
  auto allow = base::agent_state_dir() / "credentials" / "telegram-default-allowFrom.json";
  spit(allow, R"({"allowFrom":["1",2,"1"],"other":true})");
  auto sessions = base::agent_state_dir() / "agents" / "main" / "sessions" / "sessions.json";
  spit(sessions,
       R"({"agent:main:main":{"origin":{"surface":"telegram","from":"old"},"keep":1},"other":{}})");
  auto ok = authorize_telegram_user(gateway_.ports(), " 4242 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["user_id"], "4242");
  EXPECT_EQ(read_json(allow), common::Json::parse(R"({"allowFrom":["1","1","4242"],"version":1})"));
  auto s = read_json(sessions)["agent:main:main"];
  EXPECT_EQ(s["deliveryContext"]["to"], "telegram:4242");
  EXPECT_EQ(s["origin"]["from"], "old");
  EXPECT_EQ(s["keep"], 1);

  gateway_.restart_error = "Cannot start gateway: port busy";
  auto failed = authorize_telegram_user(gateway_.ports(), "4242");
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      common::chained_text(failed.error()),
      "User ID 4242 was added, but the gateway restart failed: Cannot start gateway: port busy");
}

// The agent can make its credentials or sessions folder a link to the user's folder: the
// command is refused naming the link (or, for the sessions file it only updates, logs it), and
// nothing in the user's folder is read, written or removed. A WhatsApp disconnect still takes
// the token out of the vault and says both what it removed and what it left, also when the link
// leads where no session lies.
TEST_F(Onboarding, LinksPlantedInTheStateFolderAreRefused) {
  // The outside folder stands for the user's own files; tree maps every path under it to file
  // contents or <dir>, so any read-write change or removal shows as a difference from before.
  const fs::path outside = root_ / "user-folder";
  spit(outside / "whatsapp" / "creds.json", "{}");
  spit(outside / "main" / "sessions" / "sessions.json", R"({"agent:main:main":{}})");
  spit(outside / "telegram-default-allowFrom.json", R"({"allowFrom":["1"]})");
  auto tree = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      files[e.path().string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
    }
    return files;
  };
  const auto before = tree();
  // Counts vault entries named WHATSAPP_TOKEN; every disconnect must leave none, whether or not it
  // fails.
  auto whatsapp_token = [] {
    return std::ranges::count(base::read_vault().entries, std::string("WHATSAPP_TOKEN"),
                              &base::VaultEntry::env_var);
  };
  struct Case {
    const char* link;
    fs::path target;
    std::function<common::Result<common::Json>()> run;
    bool refused;
    // A link in the session folder's own place is removed itself, not followed.
    bool link_removed = false;
  };
  auto disconnect = [&] {
    save_token("WHATSAPP_TOKEN", "wa-secret");
    auto done = disconnect_channel(gateway_.ports(), "whatsapp");
    EXPECT_EQ(whatsapp_token(), 0);
    if (!done) {
      EXPECT_TRUE(done.error().message.starts_with(
          "The WhatsApp token was removed, but its session files were left in place: "))
          << done.error().message;
    }
    return done;
  };
  // A credentials link is refused by both commands. The link in the session folder's own place is
  // removed and its clearing logged. The agents link lets authorize succeed, since that link only
  // covers the sessions file, and the link is logged.
  const Case cases[] = {
      {"credentials", outside, [&] { return authorize_telegram_user(gateway_.ports(), "4242"); },
       true},
      {"credentials", outside, disconnect, true},
      {"credentials", outside / "main", disconnect, true},
      {"auth_info_baileys", outside / "whatsapp", disconnect, false, true},
      {"agents", outside, [&] { return authorize_telegram_user(gateway_.ports(), "4242"); }, false},
  };
  for (const auto& c : cases) {
    const fs::path link = base::agent_state_dir() / c.link;
    SCOPED_TRACE(link.string() + " -> " + c.target.string());
    // remove_all clears whatever the previous row left at this path before the new link is made.
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.target, link);
    testing_support::LogCapture log("dravimor_velmoran_app_lib::commands::channels");
    auto done = c.run();
    // On success the link is named in the log; on failure, in the chained error text.
    const std::string said = done ? log.text() : common::chained_text(done.error());
    EXPECT_EQ(!done, c.refused) << said;
    const std::string named =
        c.link_removed ? "cleared session dir " + link.string() : link.string() + " is a link";
    EXPECT_NE(said.find(named), std::string::npos) << said;
    // Except for the session folder's link, the link is left in place and never replaced by a
    // folder.
    EXPECT_EQ(fs::is_symlink(link), !c.link_removed);
    EXPECT_EQ(tree(), before);
    // fs::remove deletes the link itself and not the folder it points to.
    fs::remove(link);
  }
}

}  // namespace
}  // namespace channels::testing
