// Restoring a System Backup while the app's policy service runs on the files it replaces: the
// service is stopped first and started again on the restored store, and what goes wrong on the
// way is reported, never hidden behind a success.
#include <gtest/gtest.h>

#include "common/fs.h"

#include "common/velmoran_config.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/subsystem_ports.h"
#include "backup/package_support.h"
#include "base/service/service_client.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "commands/backup/backup_commands.h"
#include "commands/backup/identity_package.h"
#include "platform/app_folders.h"
#include "platform/process.h"
#include "support/supervision_fixture.h"

using namespace backup_testing;
using namespace commands::backup;

namespace {

class IdentityRestoreTest : public testing_support::SupervisionTest {
 protected:
  fs::path data() { return platform::app_data_dir(); }
  fs::path out() { return home_.root() / "out"; }

  void start_service() {
    auto launched = base::launch_service(app_);
    ASSERT_TRUE(launched) << launched.error().message;
    ASSERT_TRUE(*launched);
  }
  common::Json call(const std::string& method, const std::string& path,
                    const common::Json* body = nullptr) {
    auto r = base::send_to_service(
        base::load_velmoran_config(), method, path,
        body ? std::optional<std::string>(common::to_compact(*body)) : std::nullopt);
    EXPECT_EQ(base::outcome_of(r), base::Outcome::Success) << method << " " << path << r.body;
    auto parsed = common::parse_lenient(r.body);
    return parsed ? *parsed : common::Json();
  }
  std::string add_rule(const std::string& note) {
    const Json rule{{"effect", "deny"}, {"action_type", "exec"}, {"notes", note}};
    return call("POST", "/api/rules", &rule).value("id", "");
  }
  // One decision, so that the audit log grows by an entry.
  void decide(const std::string& command) {
    const Json request{
        {"action_type", "exec"}, {"tool_name", "exec"}, {"params", {{"command", command}}}};
    (void)call("POST", "/api/authorize", &request);
  }
  // Which of the notes the service's rules carry.
  std::vector<std::string> rules_among(const std::vector<std::string>& notes) {
    const auto listed = call("GET", "/api/rules");
    std::vector<std::string> found;
    for (const auto& note : notes) {
      for (const auto& r : listed["rules"]) {
        if (r["notes"] == note) found.push_back(note);
      }
    }
    return found;
  }
  fs::path export_now() {
    auto result = export_identity_package(out(), "CONFIRM");
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? fs::path((*result)["path"].get<std::string>()) : fs::path();
  }
};

TEST_F(IdentityRestoreTest, TheServiceIsStoppedAndStartedAgainOnTheRestoredStore) {
  start_service();
  add_rule("before the backup");
  decide("echo before");
  const fs::path zip = export_now();
  add_rule("after the backup");
  decide("echo after");
  const std::vector<std::string> both{"before the backup", "after the backup"};
  ASSERT_EQ(rules_among(both), both);
  shell_.clear();
  const auto config_path = platform::app_data_dir() / "config.json";
  const auto before = common::load_velmoran_config(config_path);
  ASSERT_TRUE(before);
  const auto key_before = common::read_file(platform::app_data_dir() / "decision-key.pub");

  auto result =
      import_identity_package(zip, "replace", supervised_service(app_, app::backup_ports()));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["success"], true) << result->dump();
  // The package's tokens (here the ones it was made with) are not installed: the service
  // started with fresh ones and a fresh decision key, and the app talks to it with them.
  const auto after = common::load_velmoran_config(config_path);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->token.empty());
  EXPECT_NE(after->token, before->token);
  EXPECT_NE(after->plugin_token, before->plugin_token);
  EXPECT_NE(common::read_file(platform::app_data_dir() / "decision-key.pub").value_or(""),
            key_before.value_or(""));
  EXPECT_EQ((*result)["errors"], Json::array());
  EXPECT_EQ((*result)["restored"], (Json{"config.json", "velmoran.db"}));

  // The running service answers from the restored store, whose audit chain is whole.
  ASSERT_TRUE(base::service_running());
  EXPECT_EQ(rules_among(both), std::vector<std::string>{"before the backup"});
  EXPECT_EQ(call("GET", "/api/status")["chain_integrity_ok"], true);
  const auto events = shell_.events();
  auto down = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.first == "service-status-changed" && e.second == false;
  });
  auto up = std::find_if(down, events.end(), [](const auto& e) {
    return e.first == "service-status-changed" && e.second == true;
  });
  EXPECT_NE(down, events.end()) << "the service was not stopped";
  EXPECT_NE(up, events.end()) << "the service was not started again after it stopped";

  // The store it replaced is kept in the safety copy.
  const fs::path copy = fs::path((*result)["backup_dir"].get<std::string>()) / "velmoran.db";
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(IdentityRestoreTest, AStoreTheServiceCannotOpenIsReportedAsAFailure) {
  start_service();
  const fs::path zip = out() / "broken-store.zip";
  fs::create_directories(out());
  const Entries entries{{"velmoran.db", std::string(8192, 'x')}};
  write_zip(zip, entries, identity_manifest(listed(entries)));

  auto result =
      import_identity_package(zip, "replace", supervised_service(app_, app::backup_ports()));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["success"], false);
  EXPECT_EQ((*result)["restored"], Json{"velmoran.db"});
  ASSERT_EQ((*result)["errors"].size(), 2u) << result->dump();
  EXPECT_EQ((*result)["errors"][0], "velmoran.db: file is not a database");
  EXPECT_TRUE((*result)["errors"][1].get<std::string>().starts_with("Velmoran service: "))
      << (*result)["errors"][1];
  EXPECT_FALSE(base::service_running());
}

TEST_F(IdentityRestoreTest, AServiceThisAppDidNotStartIsLeftAloneAndNothingIsRestored) {
  start_service();
  const fs::path zip = export_now();
  // The same service, now run by someone else: the app no longer tracks it.
  ASSERT_TRUE(base::stop_service(app_));
  auto binary = base::resolve_sidecar_binary("velmoran-service");
  ASSERT_TRUE(binary) << binary.error().message;
  platform::SpawnOptions options;
  options.null_stdin = true;
  auto other = platform::ChildProcess::spawn({binary->string()}, options);
  ASSERT_TRUE(other) << other.error().message;
  for (int i = 0; i < 100 && !base::service_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(base::service_running());
  const auto before = snapshot(data());

  auto result =
      import_identity_package(zip, "replace", supervised_service(app_, app::backup_ports()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "The Velmoran service is running but was not started by this app, so its files "
            "cannot be replaced safely. Stop it, then restore again. Nothing was restored.");
  EXPECT_TRUE(base::service_running());
  EXPECT_FALSE(fs::exists(data() / "pre-restore-backup"));
  other->kill();
  (void)other->wait();
  // The service may have written to its own store meanwhile; the restore wrote nothing.
  for (const auto& [name, bytes] : before) {
    if (name.starts_with("velmoran.db")) continue;
    auto now = snapshot(data());
    EXPECT_TRUE(now.contains(name) && now.at(name) == bytes) << name;
  }
}

}  // namespace
