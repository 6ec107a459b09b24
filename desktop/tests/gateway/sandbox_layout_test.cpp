// What the agent may write inside its sandbox: the folders its rules name, and in write-
// everywhere mode the home but a protected set that no rename can move.
#include "base/supervision/sandbox_layout.h"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "base/supervision/writable_folders.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using platform::Access;

const fs::path kHome = "/nonexistent-home/u";

Json rule(const char* effect, const char* action, Json target, bool enabled = true) {
  return Json{{"effect", effect},
              {"action_type", action},
              {"target_spec", std::move(target)},
              {"enabled", enabled}};
}

TEST(WritableRules, FoldersComeFromAllowingWriteAndExecRules) {
  struct Case {
    const char* name;
    Json rules;
    Json grants;
    std::vector<fs::path> folders;
    bool everywhere;
  };
  const std::string home = kHome.string();
  const Case cases[] = {
      {"default rules: the workspace, a relative glob names nothing",
       Json::array({rule("allow", "exec", {{"path_glob", home + "/ws/**"}}),
                    rule("allow", "fs_write", {{"path_glob", "**/state/cron/**"}}),
                    rule("allow", "exec", {{"tool_name", "cron"}}),
                    rule("deny", "fs_write", {{"path_glob", home + "/ws/.dravimor/**"}}),
                    rule("allow", "fs_read", {{"path_glob", "/**"}})}),
       Json::array(),
       {kHome / "ws"},
       false},
      {"Folder Access, prompt, ~ and a wildcard inside a name",
       Json::array({rule("allow", "fs_write", {{"path_glob", home + "/Documents/**"}}),
                    rule("prompt", "fs_delete", {{"path_glob", "~/Projects/a*/x"}}),
                    rule("allow", "fs_write", {{"path_glob", "/srv/data/**"}}, false),
                    rule("deny", "fs_write", {{"path_glob", "/etc/**"}})}),
       Json::array(),
       {kHome / "Documents", kHome / "Projects"},
       false},
      {"Full Autonomy's **",
       Json::array({rule("allow", "fs_write", {{"path_glob", "**"}})}),
       Json::array(),
       {},
       true},
      {"a write rule with no target",
       Json::array({rule("allow", "fs_write", Json::object())}),
       Json::array(),
       {},
       true},
      {"the home itself",
       Json::array({rule("prompt", "fs_write", {{"path_glob", home + "/**"}})}),
       Json::array(),
       {},
       true},
      {"grants: only an allowing one with a path names a folder",
       Json::array(),
       Json::array({Json{{"decision", "allow"},
                         {"rule_like_spec",
                          {{"action_type", "fs_write"}, {"path_glob", "/srv/shared/**"}}}},
                    Json{{"decision", "allow"},
                         {"rule_like_spec", {{"action_type", "fs_write"}, {"tool_name", "w"}}}},
                    Json{{"decision", "deny"},
                         {"rule_like_spec",
                          {{"action_type", "fs_write"}, {"path_glob", "/srv/denied/**"}}}}}),
       {"/srv/shared"},
       false},
  };
  for (const auto& c : cases) {
    const auto got = base::writable_rules_of(c.rules, c.grants, kHome);
    EXPECT_EQ(got.folders, c.folders) << c.name;
    EXPECT_EQ(got.everywhere, c.everywhere) << c.name;
  }
}

base::LayoutInput input(base::SandboxRole role) {
  base::LayoutInput in;
  in.role = role;
  in.home = kHome;
  in.config_home = kHome / ".config";
  in.agent_home = kHome / ".local/share/DravimorVelmoran/dravimor";
  in.workspace = in.agent_home / "workspace";
  in.state_dir = in.agent_home / "state";
  in.cli_dir = in.agent_home / "cli";
  in.data_dir = kHome / ".local/share/dravimor-velmoran";
  in.logs_dir = kHome / ".local/share/DravimorVelmoran/logs";
  in.plugin_source = in.data_dir / "agent-plugins/p";
  in.plugin_mount = in.plugin_source;
  in.npm_cache = in.data_dir / "npm-cache";
  return in;
}

std::optional<std::size_t> at(const platform::SandboxSpec& spec, const fs::path& folder) {
  for (std::size_t i = 0; i < spec.binds.size(); ++i) {
    if (spec.binds[i].folder == folder) return i;
  }
  return std::nullopt;
}

struct Expect {
  fs::path folder;
  std::optional<Access> access;  // nothing: not bound at all
};

void check(const platform::SandboxSpec& spec, const std::vector<Expect>& expected,
           const char* name) {
  for (const auto& e : expected) {
    const auto i = at(spec, e.folder);
    if (!e.access) {
      EXPECT_FALSE(i) << name << ": " << e.folder << " is bound";
      continue;
    }
    ASSERT_TRUE(i) << name << ": " << e.folder << " is not bound";
    EXPECT_EQ(spec.binds[*i].access, *e.access) << name << ": " << e.folder;
  }
  // A folder is bound before every folder inside it: a later bind of a parent would come from
  // the original tree and undo the binds inside.
  for (std::size_t i = 0; i < spec.binds.size(); ++i) {
    for (std::size_t j = i + 1; j < spec.binds.size(); ++j) {
      const auto& inner = spec.binds[i].folder;
      const auto& outer = spec.binds[j].folder;
      const bool inside =
          std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first ==
          outer.end();
      EXPECT_FALSE(inside && inner != outer) << name << ": " << outer << " after " << inner;
    }
  }
}

TEST(SandboxLayout, EachModeWritesOnlyWhereItMay) {
  const auto ro = Access::ReadOnly;
  const auto rw = Access::Writable;
  const auto home = kHome;
  const auto in = input(base::SandboxRole::Gateway);

  auto defaults = in;
  defaults.rule_folders = {home / "Documents", home / ".ssh/keys", home / ".config"};
  check(base::sandbox_layout(defaults),
        {{home, ro},
         {in.workspace, rw},
         {in.state_dir, rw},
         {in.workspace / ".dravimor", ro},
         {home / ".cache", rw},
         {home / ".npm", rw},
         {home / "Documents", rw},
         {home / ".config", rw},
         {home / ".config/autostart", ro},
         {home / ".config/systemd", ro},
         {home / ".ssh/keys", std::nullopt},
         {home / ".bashrc", std::nullopt},
         {in.cli_dir, std::nullopt}},
        "default rules with granted folders");

  auto everywhere = in;
  everywhere.write_everywhere = true;
  check(base::sandbox_layout(everywhere),
        {{home, rw},
         {home / ".bashrc", ro},
         {home / ".bash_profile", ro},
         {home / ".ssh", ro},
         {home / ".local/bin", ro},
         {home / "bin", ro},
         {home / ".config", rw},
         {home / ".config/autostart", ro},
         {home / ".local", rw},
         {home / ".local/share", rw},
         {home / ".local/share/DravimorVelmoran", rw},
         {in.agent_home, ro},
         {in.workspace, rw},
         {in.state_dir, rw},
         {in.workspace / ".dravimor", ro}},
        "writes everywhere");

  check(base::sandbox_layout(input(base::SandboxRole::Cli)),
        {{home, ro}, {in.agent_home, rw}, {in.cli_dir, ro}, {in.workspace / ".dravimor", ro}},
        "the CLI");
  check(base::sandbox_layout(input(base::SandboxRole::Npm)),
        {{home, ro}, {in.cli_dir, rw}, {in.agent_home, std::nullopt}}, "npm");
}

TEST(SandboxLayout, CoversAndMountsAreTheSameInEveryRole) {
  for (auto role : {base::SandboxRole::Gateway, base::SandboxRole::Cli, base::SandboxRole::Npm}) {
    const auto in = input(role);
    const auto spec = base::sandbox_layout(in);
    EXPECT_NE(std::find(spec.hidden.begin(), spec.hidden.end(), in.data_dir), spec.hidden.end());
    EXPECT_NE(std::find(spec.hidden.begin(), spec.hidden.end(), in.logs_dir), spec.hidden.end());
    // The system bus where it is, /run never: /etc/resolv.conf often links into it.
    const auto covered = [&](const std::filesystem::path& p) {
      return std::find(spec.hidden.begin(), spec.hidden.end(), p) != spec.hidden.end();
    };
    EXPECT_EQ(covered("/run/dbus"), std::filesystem::is_directory("/run/dbus"));
    EXPECT_FALSE(covered("/run"));
    ASSERT_FALSE(spec.inner_mounts.empty());
    EXPECT_EQ(spec.inner_mounts[0].destination, in.plugin_mount);
    EXPECT_FALSE(spec.inner_mounts[0].writable);
    const bool npm_cache = spec.inner_mounts.size() == 2 && spec.inner_mounts[1].writable &&
                           spec.inner_mounts[1].destination == in.npm_cache;
    EXPECT_EQ(npm_cache, role == base::SandboxRole::Npm);
  }
}

}  // namespace
