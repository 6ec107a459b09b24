// Links the agent can plant in its home (its state folder and workspace are its to write): every
// app operation there is refused naming the link, and nothing outside is read, written or removed.
#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/device_approval.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/vault.h"
#include "base/logging.h"
#include "sandbox.h"
#include "support/log_capture.h"

namespace base::testing {
namespace {

using testing_support::LogCapture;

constexpr const char* kPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

// Every file beneath `folder` with its content: what "nothing outside changed" compares.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const auto rel = e.path().lexically_relative(folder).string();
    tree[rel] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  }
  return tree;
}

class PlantedLinks : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The user's folder the link points at, shaped like the state folder so that a followed
    // link would find what the operation looks for.
    outside_ = root_ / "user-folder";
    for (const char* file :
         {"marker.txt", "tokens/t.json", "devices/paired.json", "gateway/tokens/t.json",
          "identity/device.json", "whatsapp/creds.json", "main/agent/auth-profiles.json"}) {
      spit(outside_ / file, "{}");
    }
    spit(outside_ / "identity" / "device.json",
         common::to_pretty(Json{{"deviceId", "dev-outside"}, {"publicKeyPem", kPem}}));
  }

  // Replaces `relative` beneath the agent's home by a link to the user's folder.
  fs::path plant(const fs::path& relative) {
    const fs::path at = agent_home_dir() / relative;
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    fs::create_symlink(outside_, at);
    return at;
  }

  fs::path outside_;
};

TEST_F(PlantedLinks, EveryOperationRefusesTheLinkAndLeavesTheUsersFolder) {
  struct Case {
    const char* operation;
    const char* link;
    // Runs it; the error or the log lines it left.
    std::function<std::string()> run;
  };
  auto logged = [](const std::function<void()>& op) {
    return [op] {
      LogCapture log(kCommandsLogTarget);
      op();
      return log.text();
    };
  };
  auto error_of = [](auto op) {
    return [op]() -> std::string {
      auto done = op();
      return done ? std::string("succeeded") : common::chained_text(done.error());
    };
  };
  auto identity = [] {
    spit(agent_state_dir() / "identity" / "device.json",
         common::to_pretty(Json{{"deviceId", "dev-inside"}, {"publicKeyPem", kPem}}));
  };
  const Case cases[] = {
      {"clear the gateway's pairing", "state/gateway", error_of(clear_gateway_pairing)},
      {"clear the gateway's pairing", "state", error_of(clear_gateway_pairing)},
      {"approve the device", "state/devices", logged([&] {
         identity();
         ensure_device_admin_scope();
       })},
      {"approve the device (its identity)", "state/identity", logged(ensure_device_admin_scope)},
      {"approve the device", "state", logged(ensure_device_admin_scope)},
      {"keys into the auth profiles", "state/agents", logged([] {
         (void)save_vault_entry("ANTHROPIC_API_KEY", "sk-ant-test-0123456789", std::nullopt);
       })},
      {"write a file", "state/credentials", error_of([] {
         return write_agent_file(agent_state_dir() / "credentials" / "x.json", "{}");
       })},
      {"remove a folder", "state/credentials",
       error_of([] { return remove_agent_path(agent_state_dir() / "credentials" / "whatsapp"); })},
      {"make the workspace", "workspace", error_of([] { return make_agent_dir(workspace_dir()); })},
      {"make a folder in the workspace", "workspace",
       error_of([] { return make_agent_dir(workspace_dir() / "notes"); })},
  };
  const auto before = tree_of(outside_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " with " + c.link + " a link");
    const fs::path link = plant(c.link);
    const std::string said = c.run();
    EXPECT_NE(said.find(link.string() + " is a link"), std::string::npos) << said;
    EXPECT_EQ(tree_of(outside_), before);
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(link);
  }
}

// A link at the very name the app removes is removed itself: the folder it points at stays.
TEST_F(PlantedLinks, ALinkAtTheRemovedNameGoesAndItsTargetStays) {
  fs::create_directories(agent_state_dir() / "gateway" / "devices");
  spit(agent_state_dir() / "gateway" / "devices" / "paired.json", "{}");
  const auto before = tree_of(outside_);
  const fs::path link = plant("state/gateway/tokens");
  auto cleared = clear_gateway_pairing();
  ASSERT_TRUE(cleared) << common::chained_text(cleared.error());
  EXPECT_EQ(cleared->size(), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(agent_state_dir() / "gateway" / "devices"));
  EXPECT_EQ(tree_of(outside_), before);
}

// Paths inside the agent's home that the app still writes, with no link on the way.
TEST_F(PlantedLinks, WithoutLinksTheOperationsWriteInTheHome) {
  auto identity = agent_state_dir() / "identity" / "device.json";
  spit(identity, common::to_pretty(Json{{"deviceId", "dev-inside"}, {"publicKeyPem", kPem}}));
  ensure_device_admin_scope();
  const auto paired = agent_state_dir() / "devices" / "paired.json";
  ASSERT_TRUE(fs::exists(paired));
  EXPECT_EQ(mode_of(paired), 0600u);
  EXPECT_EQ(mode_of(paired.parent_path()), 0700u);
  EXPECT_TRUE(read_json(paired).contains("dev-inside"));
  EXPECT_FALSE(write_agent_file(root_ / "elsewhere.json", "{}"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.json"));
}

}  // namespace
}  // namespace base::testing
