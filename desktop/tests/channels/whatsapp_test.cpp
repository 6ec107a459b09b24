#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include "channel_fixture.h"
#include "commands/channels/whatsapp_pairing.h"
#include "support/log_capture.h"

namespace channels::testing {
namespace {

class WhatsAppLogin : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    mode_ = root_ / "login-mode";
    // The login says it waits for a QR code before it shows one, as a slow phone link does.
    install_fake_cli(
        "[ \"$1 $2\" = 'channels login' ] || exit 0\n"
        "echo 'waiting for QR code...'\nsleep 0.3\n"
        "case $(cat '" +
        mode_.string() +
        "') in\n"
        "  link) echo 'QR: ##__##'; echo 'pairing code: ABCD-EFGH'; sleep 0.3;"
        " echo 'WhatsApp linked.'; exit 0 ;;\n"
        "  fail) echo 'QR: ##__##'; echo 'Error: connection closed' >&2; exit 3 ;;\n"
        "  unlinked) echo 'QR: ##__##'; echo 'Phone not linked.'; exit 0 ;;\n"
        "  hang) echo 'QR: ##__##'; sleep 600 ;;\n"
        "  flood) echo 'QR: ##__##'; echo 'pairing code: ABCD-EFGH'; yes 'more output' ;;\n"
        "esac\n");
  }
  void TearDown() override { end_whatsapp_login(); }

  // The login's progress once it left "running", or the last one seen.
  common::Json settle() {
    common::Json p = whatsapp_login_progress();
    for (int i = 0; i < 200 && p["state"] == "running"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p = whatsapp_login_progress();
    }
    return p;
  }

  fs::path mode_;
};

pid_t logged_pid(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(R"(login started \(pid (\d+)\))"))) return -1;
  return std::stoi(m[1]);
}

TEST_F(WhatsAppLogin, TheCardFollowsTheOutputPastTheFirstSnapshot) {
  struct Case {
    const char* mode;
    std::string state;
    std::string shown;
  } cases[] = {
      {"link", "linked", "pairing code: ABCD-EFGH"},
      {"fail", "failed", "Error: connection closed"},
      {"unlinked", "failed", "Phone not linked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    spit(mode_, c.mode);
    auto started = start_whatsapp_pairing(gateway_.ports());
    ASSERT_TRUE(started) << started.error().message;
    // The command answers at the first line; the QR comes later.
    EXPECT_NE(started->find("waiting for QR code..."), std::string::npos);
    EXPECT_EQ(started->find("QR: ##__##"), std::string::npos);
    auto p = settle();
    EXPECT_EQ(p["state"], c.state);
    const std::string output = p["output"];
    EXPECT_NE(output.find("QR: ##__##"), std::string::npos) << output;
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
  }
}

TEST_F(WhatsAppLogin, EnablingReloadsOurOwnGateway) {
  spit(mode_, "link");
  auto calls = root_ / "cli-calls";
  install_fake_cli("echo \"$*\" >> '" + calls.string() +
                   "'\n[ \"$1 $2\" = 'channels login' ] || exit 0\n"
                   "echo 'QR: ##__##'\nexit 0\n");
  ASSERT_TRUE(start_whatsapp_pairing(gateway_.ports()));
  EXPECT_EQ(gateway_.reloads.load(), 1);
  EXPECT_EQ(gateway_.restarts.load(), 0);
  EXPECT_EQ(slurp(calls).find("gateway restart"), std::string::npos) << slurp(calls);
  // No gateway of ours: the login still starts; the channel comes with the next start.
  gateway_.reload_error = "no gateway of ours runs";
  auto started = start_whatsapp_pairing(gateway_.ports());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(gateway_.reloads.load(), 2);
}

TEST_F(WhatsAppLogin, DecliningEndsTheLoginProcess) {
  spit(mode_, "hang");
  testing_support::LogCapture logs("dravimor_velmoran_app_lib::commands::channels");
  ASSERT_TRUE(start_whatsapp_pairing(gateway_.ports()));
  const pid_t pid = logged_pid(logs.text());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(whatsapp_login_progress()["state"], "running");
  EXPECT_EQ(::kill(pid, 0), 0);
  end_whatsapp_login();
  // Killed and reaped: no such process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(whatsapp_login_progress()["state"], "ended");
}

// A login that prints without end: the card keeps a bounded part of it, nothing of it (the
// pairing code) lands on disk, and the user can still end it.
TEST_F(WhatsAppLogin, ALoginThatPrintsWithoutEndCostsABoundedAmount) {
  spit(mode_, "flood");
  auto started = start_whatsapp_pairing(gateway_.ports());
  ASSERT_TRUE(started) << started.error().message;
  common::Json p = whatsapp_login_progress();
  for (int i = 0; i < 200 && p["output"].get<std::string>().size() < 200 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p = whatsapp_login_progress();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it keeps printing meanwhile
  p = whatsapp_login_progress();
  EXPECT_EQ(p["state"], "running");
  const std::string output = p["output"];
  EXPECT_LE(output.size(), 256u * 1024);
  EXPECT_NE(output.find("pairing code: ABCD-EFGH"), std::string::npos);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
    // The fake CLI's own script holds the code it prints.
    if (!entry.is_regular_file(ec) || entry.path().string().find("/cli/") != std::string::npos) {
      continue;
    }
    EXPECT_LT(entry.file_size(ec), 1024u * 1024) << entry.path();
    EXPECT_EQ(slurp(entry.path()).find("ABCD-EFGH"), std::string::npos) << entry.path();
  }
  end_whatsapp_login();
  EXPECT_EQ(whatsapp_login_progress()["state"], "ended");
}

}  // namespace
}  // namespace channels::testing
