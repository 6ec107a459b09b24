// What the agent may write inside its sandbox: the folders its rules name, and in write-
// everywhere mode the data folders at the home's top but a protected set that no rename can
// move.
#include "base/supervision/sandbox_layout.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/supervision/writable_folders.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using platform::Access;

// Home for the cases that need no real files: the tests built on it only compare paths, so nothing
// under it has to exist on disk.
const fs::path kHome = "/nonexistent-home/u";

// Builds one rule in the shape `writable_rules_of` reads. `enabled` defaults to true, so only a
// case that passes false tests a disabled rule.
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
  // Both fields are checked for every case, and the case name is streamed so a failure points at
  // its row.
  for (const auto& c : cases) {
    const auto got = base::writable_rules_of(c.rules, c.grants, kHome);
    EXPECT_EQ(got.folders, c.folders) << c.name;
    EXPECT_EQ(got.everywhere, c.everywhere) << c.name;
  }
}

TEST(WritableRules, DeniedFoldersComeFromEnabledDenyRulesForChanges) {
  const std::string home = kHome.string();
  const auto got = base::writable_rules_of(
      Json::array({rule("deny", "fs_write", {{"path_glob", "~/Private/**"}}),
                   rule("deny", "fs_delete", {{"path_glob", home + "/Keep/*.txt"}}),
                   rule("deny", "fs_write", {{"path_glob", "/srv/off/**"}}, false),
                   rule("deny", "fs_read", {{"path_glob", "/srv/read/**"}}),
                   rule("deny", "exec", {{"path_glob", "/srv/run/**"}}),
                   rule("deny", "fs_write", {{"path_glob", "**"}}),
                   rule("deny", "fs_write", Json::object()),
                   rule("deny", "fs_write", {{"path_glob", "**/state/cron/**"}})}),
      Json::array(), kHome);
  EXPECT_EQ(got.denied, (std::vector<fs::path>{kHome / "Keep", kHome / "Private"}));
  EXPECT_TRUE(got.folders.empty());
  EXPECT_FALSE(got.everywhere) << "a deny rule never opens anything";
}

// One LayoutInput with every path under kHome: the agent's home is nested in .local/share, the
// plugin is mounted where its source is, and the npm cache sits in the data folder. RealHome
// starts from this and points every path at a real temporary home.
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

// Index of the first bind whose folder is exactly `folder`, or nullopt; the comparison is plain
// path equality, with no resolving of links.
std::optional<std::size_t> at(const platform::SandboxSpec& spec, const fs::path& folder) {
  for (std::size_t i = 0; i < spec.binds.size(); ++i) {
    if (spec.binds[i].folder == folder) return i;
  }
  return std::nullopt;
}

// One folder's expected bind: an access it must be bound with, or none to require that it is not
// bound.
struct Expect {
  fs::path folder;
  std::optional<Access> access;  // nothing: not bound at all
};

// Checks each expected folder's access, then that the bind list is ordered parent before child. An
// ASSERT failure here returns from `check` only; the calling test goes on.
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
      // Containment is tested by component: for outer /h and inner /h/Documents, `mismatch` runs
      // off the end of outer, so inner is inside. /h/Doc against /h/Documents differs at the last
      // component, so it is not. The `inner != outer` test keeps a folder bound twice from
      // counting.
      const bool inside =
          std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first ==
          outer.end();
      EXPECT_FALSE(inside && inner != outer) << name << ": " << outer << " after " << inner;
    }
  }
}

// A home with dot-files, a hidden link into a data folder, a link to a hidden folder, a
// write-deny rule's folder and caches of the user's own.
class RealHome : public ::testing::Test {
 protected:
  // The root is named by process id and test name, so concurrent runs and successive tests get
  // separate trees. `remove_all` first clears anything left by an earlier run that did not reach
  // TearDown.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-layout-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "home";
    for (const char* folder :
         {"Documents/private", "Private", "dotfiles", "bin", ".config/autostart", ".config/git",
          ".local/share", ".local/bin", ".bashrc.d", ".cache/node", ".ssh"}) {
      fs::create_directories(home_ / folder);
    }
    for (const char* file : {"notes.txt", "dotfiles/bashrc", ".profile", ".gitconfig"}) {
      std::ofstream(home_ / file) << "x";
    }
    // .bashrc is a relative link into dotfiles, and Settings is a link to the hidden .config; the
    // cases below check that neither path opens what it leads to.
    fs::create_symlink("dotfiles/bashrc", home_ / ".bashrc");
    fs::create_symlink(".config", home_ / "Settings");
    // Starts from the Gateway role and moves every path into the temporary home; `settings_homes`
    // names the two settings folders that must stay closed.
    in_ = input(base::SandboxRole::Gateway);
    in_.home = home_;
    in_.config_home = home_ / ".config";
    in_.settings_homes = {home_ / ".config", home_ / ".local/share"};
    in_.agent_home = home_ / ".local/share/DravimorVelmoran/dravimor";
    in_.workspace = in_.agent_home / "workspace";
    in_.state_dir = in_.agent_home / "state";
    in_.cli_dir = in_.agent_home / "cli";
    in_.agent_cache = in_.agent_home / "cache";
    in_.data_dir = home_ / ".local/share/dravimor-velmoran";
    in_.logs_dir = home_ / ".local/share/DravimorVelmoran/logs";
    // The workspace and the agent's two caches are created up front; ACacheThatIsALinkIsNotBound
    // then replaces one of the caches with a link.
    for (const auto& folder : {in_.workspace, base::agent_xdg_cache(in_.agent_cache),
                               base::agent_npm_cache(in_.agent_cache)}) {
      fs::create_directories(folder);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path home_;
  base::LayoutInput in_;
};

// `always` holds in every mode: the home is read-only, the workspace, state and agent cache are
// writable, the workspace's .dravimor is read-only, and the user's npm cache, settings folders,
// .gitconfig, .bashrc.d and bin are never bound.
TEST_F(RealHome, EachModeWritesOnlyDataWhereItMay) {
  fs::create_directories(in_.workspace / "secrets");
  const auto ro = Access::ReadOnly;
  const auto rw = Access::Writable;
  const auto home = home_;
  const std::vector<Expect> always = {{home, ro},
                                      {in_.workspace, rw},
                                      {in_.state_dir, rw},
                                      {in_.agent_cache, rw},
                                      {in_.workspace / ".dravimor", ro},
                                      {home / ".npm", std::nullopt},
                                      {home / ".config", std::nullopt},
                                      {home / ".local", std::nullopt},
                                      {home / ".gitconfig", std::nullopt},
                                      {home / ".bashrc.d", std::nullopt},
                                      {home / "bin", std::nullopt}};
  struct Case {
    const char* name;
    bool everywhere;
    std::vector<fs::path> rules;
    std::vector<fs::path> denied;
    std::vector<Expect> expected;
  };
  // Write-everywhere: the top-level data entries (Documents, notes.txt, dotfiles) are writable,
  // but dotfiles/bashrc, which .bashrc leads to, is read-only. The denied Private, the Settings
  // link, and Documents/private (already inside a writable bind) are not bound. Rule folders:
  // hidden ones and the one reached through Settings are dropped, and a denied folder inside a
  // rule folder is bound read-only. A denied folder that does not exist yet leaves its nearest
  // parent, Documents, read-only.
  const Case cases[] = {
      {"writes everywhere",
       true,
       {"/srv/shared"},
       {home / "Private"},
       {{home / "Documents", rw},
        {home / "Documents/private", std::nullopt},
        {home / "notes.txt", rw},
        {home / "dotfiles", rw},
        {home / "dotfiles/bashrc", ro},
        {home / "Private", std::nullopt},
        {home / "Settings", std::nullopt},
        {"/srv/shared", rw}}},
      {"rule folders, hidden ones and one behind a link left out",
       false,
       {home / "Documents", home / ".config/git", home / ".local/share/x", home / "dotfiles",
        home / "Settings/git"},
       {home / "Documents/private"},
       {{home / "Documents", rw},
        {home / "Documents/private", ro},
        {home / "dotfiles", rw},
        {home / "dotfiles/bashrc", ro},
        {home / "notes.txt", std::nullopt},
        {home / ".config/git", std::nullopt},
        {home / ".local/share/x", std::nullopt}}},
      {"a denied folder in the workspace",
       false,
       {},
       {in_.workspace / "secrets"},
       {{in_.workspace, rw}, {in_.workspace / "secrets", ro}}},
      {"a denied folder not made yet: what would hold it stays read-only",
       true,
       {},
       {home / "Documents/later"},
       {{home / "Documents", ro}, {home / "dotfiles", rw}}},
  };
  // Each case works on its own copy of `in_`, so one case's mode, rule folders and denied folders
  // do not carry into the next.
  for (const auto& c : cases) {
    auto in = in_;
    in.write_everywhere = c.everywhere;
    in.rule_folders = c.rules;
    in.denied_folders = c.denied;
    const auto spec = base::sandbox_layout(in);
    check(spec, always, c.name);
    check(spec, c.expected, c.name);
    // The user's cache is never the agent's: its own is seen in its place.
    ASSERT_EQ(spec.bound_over.size(), 1u) << c.name;
    EXPECT_EQ(spec.bound_over[0].source, base::agent_xdg_cache(in.agent_cache)) << c.name;
    EXPECT_EQ(spec.bound_over[0].destination, home / ".cache") << c.name;
    EXPECT_TRUE(spec.bound_over[0].writable) << c.name;
  }
}

// The agent can write its own home from the CLI: a link it put at its caches leads nowhere.
TEST_F(RealHome, ACacheThatIsALinkIsNotBound) {
  // The agent's XDG cache is replaced by a link to the user's .config. The layout then puts
  // nothing over ~/.cache and never binds .config, while the agent's cache folder itself stays
  // bound.
  fs::remove_all(base::agent_xdg_cache(in_.agent_cache));
  fs::create_symlink(home_ / ".config", base::agent_xdg_cache(in_.agent_cache));
  const auto spec = base::sandbox_layout(in_);
  EXPECT_TRUE(spec.bound_over.empty());
  EXPECT_FALSE(at(spec, home_ / ".config"));
  EXPECT_TRUE(at(spec, in_.agent_cache));
}

// For the CLI, the agent's home is writable but its CLI folder inside it is read-only. For npm,
// the CLI folder is writable and the agent's home is not bound at all. One `in` serves both roles
// because `input` sets the same paths for every role.
TEST(SandboxLayout, TheCliAndNpmKeepTheirFolders) {
  const auto ro = Access::ReadOnly;
  const auto rw = Access::Writable;
  const auto home = kHome;
  const auto in = input(base::SandboxRole::Cli);
  check(base::sandbox_layout(in),
        {{home, ro}, {in.agent_home, rw}, {in.cli_dir, ro}, {in.workspace / ".dravimor", ro}},
        "the CLI");
  check(base::sandbox_layout(input(base::SandboxRole::Npm)),
        {{home, ro}, {in.cli_dir, rw}, {in.agent_home, std::nullopt}}, "npm");
}

// Every role hides the data and log folders and mounts the plugin read-only first. Only the npm
// role has a second, writable mount, and it lands on the npm cache.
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
    // The expectation follows whether /run/dbus is a folder on the machine running the test.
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
