// What the stale-rule check makes of a rule list, without a service: roots, phantoms, order.
#include <gtest/gtest.h>

#include "commands/security/policy_rules.h"
#include "support/temp_home.h"

namespace {

namespace sec = commands::security;
using common::Json;

TEST(StaleReport, GlobRoots) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\x\\**", "C:/Users/x"},
      {"/a/b/**", "/a/b"},
      {"/a/b/*.txt", "/a/b"},
      {"/a/name*", "/a/name"},
      {"**/state/cron/**", "**/state/cron"},
      {"/**", ""},
      {"***", ""},
      {"/a/b/", "/a/b"},
  };
  // Streaming the glob names the failing case in the message.
  for (const auto& [glob, root] : cases) EXPECT_EQ(sec::glob_root(glob), root) << glob;
}

TEST(StaleReport, FindingsFromARuleList) {
  testing_support::TempHome home;
  // An agent home that is not on disk: the active roots count by name, not by lookup.
  const std::filesystem::path agent_home = home.root() / "Agent Home";
  // The one path that exists on disk, so the "kept" rule is the only rule outside the agent home
  // whose path is not flagged.
  const auto existing = home.root() / "kept";
  std::filesystem::create_directories(existing);
  // A null action leaves out action_type, a missing glob leaves target_spec an empty object, and
  // the id can be any JSON value, such as the number 7 below.
  auto rule = [](Json id, Json action, std::optional<std::string> glob) {
    Json r{{"id", std::move(id)}, {"target_spec", Json::object()}};
    if (!action.is_null()) r["action_type"] = std::move(action);
    if (glob) r["target_spec"]["path_glob"] = *glob;
    return r;
  };
  // The agent home upper-cased with backslashes; "home-case" is expected to pass, so matching
  // against the active root ignores case and slash direction.
  std::string upper_home = agent_home.string();
  for (char& c : upper_home) c = c == '/' ? '\\' : static_cast<char>(std::toupper(c));
  // Not expected as stale: rules under the active roots, "cron" without a glob, globs whose root
  // starts with "**" or is empty, and the existing folder. "Exec" is a phantom category while
  // "exec" is not, so the category match is case-sensitive.
  Json rules = Json::array({
      rule("phantom", "Exec", "/gone/**"),
      rule("home-case", "fs_read", upper_home + "\\**"),
      rule("workspace", "exec", agent_home.string() + "/workspace/**"),
      rule("below-workspace", "exec", agent_home.string() + "/workspace/.dravimor/**"),
      rule("cron-type", "cron", std::nullopt),
      rule("unknown-type", "unknown", "**/state/cron/**"),
      rule("no-type", nullptr, "/gone/too/**"),
      rule("drive", "fs_write", "D:/data/**"),
      rule("colon-inside", "fs_write", "data:x/**"),
      rule("kept", "fs_read", existing.string() + "/**"),
      rule(7, "fs_read", "/gone/three/*"),
      rule("stars", "fs_read", "**"),
      rule("net-phantom", "network", std::nullopt),
  });
  auto report = sec::stale_rules_report(rules, agent_home);
  // As on disk, not lower-cased: "Agent Home" keeps its capitals.
  EXPECT_EQ(report["active_dravimor_root"], agent_home.string());
  EXPECT_EQ(report["active_workspace_root"], (agent_home / "workspace").string());
  EXPECT_EQ(report["has_stale"], true);
  // Path findings come first in list order, then phantom categories, even though "phantom" is
  // first in the input.
  Json expected = Json::array();
  auto finding = [&](const std::string& id, const std::string& target) {
    expected.push_back({{"exists", false}, {"rule_id", id}, {"target_path", target}});
  };
  finding("no-type", "/gone/too/**");
  finding("drive", "D:/data/**");
  finding("colon-inside", "data:x/**");
  // The numeric id 7 is reported with an empty rule_id.
  finding("", "/gone/three/*");
  // The rule has a glob too, yet it gives one finding, the category, not its path.
  finding("phantom", "phantom category: Exec");
  finding("net-phantom", "phantom category: network");
  EXPECT_EQ(report["stale_rules"], expected);

  // What "Fix Paths" leaves as it is never keeps its warning up: a switched-off rule, a deny
  // or prompt with no safe new place, a path below the current home not made yet.
  auto with = [&](Json r, std::initializer_list<std::pair<const char*, Json>> members) {
    for (const auto& [k, v] : members) r[k] = v;
    return r;
  };
  auto left = sec::stale_rules_report(
      Json::array(
          {with(rule("off", "fs_read", "/gone/**"), {{"enabled", false}}),
           with(rule("deny", "fs_write", "/gone/**"), {{"effect", "deny"}}),
           with(rule("prompt", "exec", "D:/data/**"), {{"effect", "prompt"}}),
           with(rule("deny-old-ws", "fs_write", "/old/workspace/x/**"), {{"effect", "deny"}}),
           with(rule("allow", "fs_read", "/gone/**"), {{"effect", "allow"}})}),
      agent_home);
  // Collected in report order, so the comparison checks order as well as membership.
  Json ids = Json::array();
  for (const auto& f : left["stale_rules"]) ids.push_back(f["rule_id"]);
  EXPECT_EQ(ids, Json::array({"deny-old-ws", "allow"})) << "a deny that can follow is listed";

  // Once the folder is removed, the same rule is judged stale, which shows that paths outside the
  // agent home are checked on disk.
  std::filesystem::remove_all(existing);
  auto gone = sec::stale_rules_report(
      Json::array({rule("kept", "fs_read", existing.string() + "/**")}), agent_home);
  EXPECT_EQ(gone["stale_rules"].size(), 1u) << "stale once its folder is gone";
  // An empty list gives has_stale false and an empty findings array, not a missing member.
  auto none = sec::stale_rules_report(Json::array(), agent_home);
  EXPECT_EQ(none["has_stale"], false);
  EXPECT_TRUE(none["stale_rules"].empty());
}

}  // namespace
