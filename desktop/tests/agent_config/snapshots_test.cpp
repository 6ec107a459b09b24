/*
 * Tests configuration snapshots and deep validation on a Sandbox fixture. snapshot_config copies
 * the agent configuration into the snapshot folder, keeps the five newest by age and records the
 * latest filename. deep_validate_config compares the current configuration with a snapshot file
 * and restores keys that are missing or null. It restores the whole file when the configuration is
 * absent or unparsable. Each test writes the configuration through the fixture first, then checks
 * results with slurp, config and the returned report.
 */
#include "base/agent_platform/snapshots.h"

#include <thread>

#include <gmock/gmock.h>

#include "sandbox.h"

namespace base::testing {
namespace {

using ::testing::ElementsAre;

// Adds two helpers to Sandbox: a sorted list of snapshot filenames, and a snapshot call that waits
// so that consecutive snapshots get different names.
class Snapshots : public Sandbox {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : list_config_snapshots(snapshot_dir())) out.push_back(p.filename());
    // Sorting gives a fixed order, so a listing's first name can be compared across calls.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path take(const std::string& label) {
    auto p = snapshot_config(label);
    EXPECT_TRUE(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct millisecond names
    // On failure the EXPECT has already recorded it; an empty path lets later existence checks
    // fail instead of crashing.
    return p.value_or(fs::path());
  }
};

TEST_F(Snapshots, TakesACopyAndKeepsTheFiveNewest) {
  // With no configuration file there is nothing to copy, so the result is empty.
  EXPECT_FALSE(snapshot_config("pre-update"));  // no configuration yet
  write_config(Json{{"gateway", {{"port", 1}}}});
  fs::path first = take("pre-update");
  EXPECT_EQ(slurp(first), slurp(agent_config_path()));
  EXPECT_EQ(mode_of(first), 0600u);
  EXPECT_EQ(slurp(snapshot_dir() / "latest-snapshot.txt"), first.filename().string());
  // Six snapshots in all; keeping five means the very first one is pruned.
  for (int i = 0; i < 5; ++i) take("pre-update");
  EXPECT_EQ(names().size(), 5u);
  EXPECT_FALSE(fs::exists(first));

  // A retried update's snapshot sorts before "pre-update" by name, yet it is the newest and
  // stays; the oldest "pre-update" goes instead.
  auto before = names();
  fs::path retry = take("pre-retry-update");
  EXPECT_TRUE(fs::exists(retry));
  auto after = names();
  EXPECT_EQ(after.size(), 5u);
  // The name that sorted first before the retry is gone, while the retry, sorting ahead of it,
  // stays.
  EXPECT_EQ(std::count(after.begin(), after.end(), before.front()), 0);
  // A stray "config.json" in the folder counts as the oldest snapshot.
  spit(snapshot_dir() / "config.json", "{}");
  fs::path newest = take("pre-update");
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(snapshot_dir() / "config.json"));
  // Only names of the form config.*.json count as snapshots, so the latest-snapshot marker is
  // never pruned.
  EXPECT_TRUE(is_config_snapshot_name("config.x.json"));
  EXPECT_FALSE(is_config_snapshot_name("latest-snapshot.txt"));
}

TEST_F(Snapshots, DeepValidationCases) {
  const Json snap = Json::parse(R"({
    "gateway": {"auth": {"token": "T"}, "port": 18789, "mode": "local"},
    "plugins": {"allow": ["dravimor-velmoran"], "entries": {"telegram": {"enabled": true}}},
    "env": {"OPENAI_API_KEY": "sk-1", "KEEP": "snap"}})");
  // A case gives the current configuration text and the dotted key paths expected as restored and
  // as failed. It also lists JSON-pointer checks on the configuration afterwards.
  struct Case {
    const char* name;
    const char* current;
    std::vector<std::string> restored, failed;
    std::vector<std::pair<std::string, Json>> expect;
  };
  // In the second case env is empty, so both snapshot env keys come back in name order, while port
  // 1 and the token "mine" stay. In the fourth case gateway is a string, so its three snapshot
  // keys fail in name order and the text is left as it is.
  const Case cases[] = {
      {"a lost token comes back",
       R"({"gateway": {"auth": {}, "port": 18789, "mode": "local"}, "plugins": {"allow": [],
           "entries": {"telegram": {}}}, "env": {"OPENAI_API_KEY": "x", "KEEP": "snap"}})",
       {"gateway.auth.token"},
       {},
       {{"/gateway/auth/token", "T"}}},
      {"present values are never compared",
       R"({"gateway": {"auth": {"token": "mine"}, "port": 1, "mode": "remote"},
           "plugins": {"allow": ["x"], "entries": {"telegram": {}}}, "env": {}})",
       {"env.KEEP", "env.OPENAI_API_KEY"},
       {},
       {{"/gateway/port", 1}, {"/env/OPENAI_API_KEY", "sk-1"}}},
      {"null counts as missing",
       R"({"gateway": {"auth": {"token": "t"}, "port": 2, "mode": "m"}, "plugins": {"allow": null,
           "entries": {"telegram": {}}}})",
       {"plugins.allow"},
       {},
       {{"/plugins/allow", Json::array({"dravimor-velmoran"})}}},
      {"a gateway that is text cannot take keys back",
       R"({"gateway": "text", "plugins": {"allow": [], "entries": {"telegram": {}}}})",
       {},
       {"gateway.auth.token", "gateway.mode", "gateway.port"},
       {{"/gateway", "text"}}},
  };
  // The snapshot lives outside the snapshot folder; deep_validate_config takes any path.
  fs::path snapshot = root_ / "snap.json";
  spit(snapshot, common::to_pretty(snap));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the configuration, so restorations from an earlier case don't carry over.
    write_config(Json::parse(c.current));
    auto report = deep_validate_config(snapshot);
    EXPECT_EQ(report.restored, c.restored);
    EXPECT_EQ(report.failed, c.failed);
    // ok is true exactly when no key failed.
    EXPECT_EQ(report.ok, c.failed.empty());
    Json now = config();
    for (const auto& [ptr, want] : c.expect) EXPECT_EQ(now[Json::json_pointer(ptr)], want) << ptr;
  }

  // Unchanged: nothing restored, nothing written.
  write_config(snap);
  // An unchanged modification time shows that a validation which restores nothing does not rewrite
  // the file.
  auto mtime = fs::last_write_time(agent_config_path());
  auto intact = deep_validate_config(snapshot);
  EXPECT_TRUE(intact.restored.empty() && intact.failed.empty() && intact.ok);
  EXPECT_EQ(fs::last_write_time(agent_config_path()), mtime);
}

TEST_F(Snapshots, WholeFileRestoreAndBadSnapshots) {
  fs::path snapshot = root_ / "snap.json";
  spit(snapshot, R"({"a": 1})");
  // With no configuration at all, the snapshot is copied byte for byte and reported under the
  // whole-file marker.
  auto missing = deep_validate_config(snapshot);
  EXPECT_EQ(missing.restored, std::vector<std::string>{"*entire_config*"});
  EXPECT_EQ(slurp(agent_config_path()), R"({"a": 1})");

  // A corrupt configuration is kept as a dated copy before the snapshot replaces it.
  spit(agent_config_path(), "{corrupt");
  auto corrupt = deep_validate_config(snapshot);
  EXPECT_EQ(corrupt.restored, std::vector<std::string>{"*entire_config*"});
  EXPECT_EQ(slurp(agent_config_path()), R"({"a": 1})");
  bool kept = false;
  // The copy is found by its content, not its name, anywhere in agent home.
  for (const auto& e : fs::directory_iterator(agent_home_dir())) {
    kept |= slurp(e.path()) == "{corrupt";
  }
  EXPECT_TRUE(kept);

  // A snapshot that is not JSON leaves the configuration as it was; a missing snapshot file is
  // reported as unreadable instead.
  spit(snapshot, "not json");
  auto bad = deep_validate_config(snapshot);
  EXPECT_EQ(bad.failed, std::vector<std::string>{"snapshot_invalid_json"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(slurp(agent_config_path()), R"({"a": 1})");
  EXPECT_EQ(deep_validate_config(root_ / "none.json").failed,
            std::vector<std::string>{"snapshot_unreadable"});
  // The compact form puts restored, ok and failed in that order.
  EXPECT_EQ(common::to_compact(bad.to_json()),
            R"({"restored":[],"ok":false,"failed":["snapshot_invalid_json"]})");
}

}  // namespace
}  // namespace base::testing
