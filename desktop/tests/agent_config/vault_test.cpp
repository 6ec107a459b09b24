/*
 * Tests the vault of named secrets kept in vault.json and protected with a separate key file.
 * save_vault_entry, delete_vault_entry and update_vault each change it in one locked
 * read-modify-write and write the file with mode 0600. read_vault, get_vault_value,
 * list_vault_entries and vault_env_vars read it back. inject_vault_env_to_config and
 * sync_vault_to_auth_profiles reconcile the configuration's env and the two auth-profile files
 * with it. Tests cover damaged files, a lost key, reserved names, a kill between write and
 * replace, and two processes writing at once.
 */
#include "base/agent_platform/vault.h"

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>

#include "common/fs.h"
#include "sandbox.h"

namespace base::testing {
namespace {

using ::testing::HasSubstr;

// profile_a and profile_b are the two auth-profile copies, one under agent_state_dir and one under
// agent_home_dir, which provider keys are mirrored into.
class Vault : public Sandbox {
 protected:
  std::string vault_text() { return slurp(vault_path()); }
  fs::path profile_a() { return agent_state_dir() / "agents/main/agent/auth-profiles.json"; }
  fs::path profile_b() {
    return agent_home_dir() / ".dravimor/agents/main/agent/auth-profiles.json";
  }
};

TEST_F(Vault, RoundTripKeepsOrderAndProtectsValues) {
  ASSERT_TRUE(save_vault_entry("TELEGRAM_BOT_TOKEN", "123:abc", "Telegram"));
  ASSERT_TRUE(save_vault_entry("BRAVE_API_KEY", "brave-secret", std::nullopt));
  // Saving an existing name replaces it in place: the entry stays first, and its label becomes
  // nullopt even though the first save gave "Telegram".
  ASSERT_TRUE(save_vault_entry("TELEGRAM_BOT_TOKEN", "456:def", std::nullopt));  // in place

  auto entries = read_vault().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (VaultEntry{"TELEGRAM_BOT_TOKEN", "456:def", std::nullopt}));
  EXPECT_EQ(entries[1], (VaultEntry{"BRAVE_API_KEY", "brave-secret", std::nullopt}));

  // At rest: no plain value, members in declared order, 0600 for file and key.
  std::string text = vault_text();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("456:def")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("brave-secret")));
  // The stored value of each entry is not the plain text, and members are written in declared
  // order with an explicit null label.
  EXPECT_THAT(text, ::testing::StartsWith("[\n  {\n    \"env_var\": \"TELEGRAM_BOT_TOKEN\",\n    "
                                          "\"value\": \"qmv1:"));
  EXPECT_THAT(text, HasSubstr("\",\n    \"label\": null\n  },"));
  // The file ends without a trailing newline.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(mode_of(vault_path()), 0600u);
  EXPECT_EQ(mode_of(vault_key_path()), 0600u);
  EXPECT_TRUE(vault_written_at().has_value());

  EXPECT_EQ(get_vault_value("BRAVE_API_KEY"), "brave-secret");
  // An unknown name yields an empty string, not an error.
  EXPECT_EQ(get_vault_value("NOPE"), "");
}

TEST_F(Vault, PlainOlderFileIsReadAndProtectedOnNextSave) {
  // This file holds plain values, a missing label and an unknown member; all are read without
  // error.
  spit(vault_path(), R"([{"env_var": "OPENAI_API_KEY", "value": "sk-plain"},
                         {"env_var": "X", "value": "", "label": "Ex", "extra": 1}])");
  auto entries = read_vault().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].value, "sk-plain");
  EXPECT_EQ(entries[0].label, std::nullopt);
  EXPECT_EQ(entries[1].label, "Ex");
  // The next save rewrites every entry, so the older plain value is protected from then on.
  ASSERT_TRUE(save_vault_entry("Y", "y", std::nullopt));
  entries.push_back({"Y", "y", std::nullopt});
  EXPECT_THAT(vault_text(), ::testing::Not(HasSubstr("sk-plain")));
  EXPECT_THAT(vault_text(), HasSubstr("\"value\": \"\""));  // empty stays empty
  // Order is preserved, with the new entry appended last.
  EXPECT_EQ(read_vault().entries, entries);
}

TEST_F(Vault, ValueBoundToItsNameAndKey) {
  ASSERT_TRUE(save_vault_entry("A_KEY", "alpha", std::nullopt));
  ASSERT_TRUE(save_vault_entry("B_KEY", "beta", std::nullopt));
  // Moving a protected value under another name does not open it.
  auto doc = read_json(vault_path());
  // Each protected value is bound to its name, so swapping two values makes both unreadable
  // instead of exchanging them.
  std::swap(doc[0]["value"], doc[1]["value"]);
  spit(vault_path(), common::to_pretty(doc));
  EXPECT_EQ(get_vault_value("A_KEY"), "");
  EXPECT_EQ(get_vault_value("B_KEY"), "");
  // Neither does another user's key.
  ASSERT_TRUE(save_vault_entry("A_KEY", "alpha", std::nullopt));
  // A key of the right length but different bytes opens nothing.
  spit(vault_key_path(), std::string(32, 'k'));
  EXPECT_EQ(get_vault_value("A_KEY"), "");
}

TEST_F(Vault, DamagedFileIsKeptAsideAndReported) {
  struct Case {
    const char* text;
  };
  // Each text is damaged differently: not JSON, an object root, a missing value, a non-string
  // value or label, a duplicate member, an array entry, trailing text.
  for (const char* text :
       {"{not json", R"({"env_var": "A", "value": "x"})", R"([{"env_var": "A"}])",
        R"([{"env_var": "A", "value": 5}])", R"([{"env_var": "A", "value": "x", "label": 3}])",
        R"([{"env_var": "A", "env_var": "B", "value": "x"}])", R"([["A", "x"]])", "[] x"}) {
    spit(vault_path(), text);
    auto listed = list_vault_entries();
    ASSERT_FALSE(listed) << text;
    EXPECT_THAT(listed.error().message, HasSubstr("vault.json is damaged")) << text;
    // A damaged file reads as empty, while listing reports the damage as an error.
    EXPECT_TRUE(read_vault().entries.empty());
    // The next save replaces the file only after its bytes were kept.
    ASSERT_TRUE(save_vault_entry("NEW_KEY", "v", std::nullopt));
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(platform::app_data_dir())) {
      if (entry.path().filename().string().starts_with("vault.json.corrupt-") &&
          slurp(entry.path()) == text) {
        kept = true;
      }
    }
    EXPECT_TRUE(kept) << text;
    EXPECT_EQ(read_vault().entries.size(), 1u);
    fs::remove(vault_path());
  }
}

TEST_F(Vault, NamesThatWouldOverrideTheAgentsEnvironmentAreRefused) {
  // Refusal ignores case, as Path and the lowercase name show, and names containing '=' or empty
  // names are refused too.
  for (const char* name : {"", "A=B", "DRAVIMOR_VELMORAN_TOKEN", "dravimor_home", "VELMORAN_X",
                           "PATH", "Path", "NODE_OPTIONS", "LD_PRELOAD", "BROWSER", "NO_PROXY"}) {
    auto saved = save_vault_entry(name, "v", std::nullopt);
    ASSERT_FALSE(saved) << name;
    EXPECT_FALSE(saved.error().message.empty());
  }
  // An embedded NUL byte also makes the name invalid.
  EXPECT_FALSE(save_vault_entry(std::string("A\0B", 3), "v", std::nullopt));
  EXPECT_THAT(check_vault_name("LD_PRELOAD").error().message, HasSubstr("reserved"));
  EXPECT_TRUE(save_vault_entry("OPENAI_API_KEY", "v", std::nullopt));
  // Only whole reserved names are refused; a name that merely begins with one is accepted.
  EXPECT_TRUE(save_vault_entry("PATHLIKE_TOKEN", "v", std::nullopt));
  EXPECT_FALSE(fs::exists(vault_path()) &&
               slurp(vault_path()).find("LD_PRELOAD") != std::string::npos);

  // An older file may hold such names: they never reach the gateway's environment.
  spit(vault_path(), R"([{"env_var": "NODE_OPTIONS", "value": "--require /tmp/x.js"},
                         {"env_var": "SUPABASE_SESSION", "value": "{}"},
                         {"env_var": "BRAVE_API_KEY", "value": "b"}])");
  // Names refused today and the session entry are filtered out when building the environment, even
  // if an older file holds them.
  EXPECT_THAT(vault_env_vars(),
              ::testing::ElementsAre(std::pair<std::string, std::string>{"BRAVE_API_KEY", "b"}));
}

TEST_F(Vault, ListingShowsMetadataOnlyAndHidesTheSession) {
  ASSERT_TRUE(save_vault_entry("OPENAI_API_KEY", "sk-secret-value-long", "OpenAI"));
  ASSERT_TRUE(save_vault_entry("SUPABASE_SESSION", "{\"s\":1}", std::nullopt));
  ASSERT_TRUE(save_vault_entry("EMPTY_ONE", "", std::nullopt));
  auto listed = list_vault_entries();
  ASSERT_TRUE(listed);
  // Listing gives metadata only: has_value instead of the value, key repeating env_var, and no
  // session entry; an empty value has has_value false.
  EXPECT_EQ(
      common::to_compact(*listed),
      R"([{"env_var":"OPENAI_API_KEY","has_value":true,"key":"OPENAI_API_KEY","label":"OpenAI"},)"
      R"({"env_var":"EMPTY_ONE","has_value":false,"key":"EMPTY_ONE","label":null}])");
  EXPECT_EQ(get_vault_value("SUPABASE_SESSION"), "{\"s\":1}");

  // An eight-character value is fully hidden, and a longer one shows its first and last four
  // characters, as "sk-s...long".
  EXPECT_EQ(masked_value(""), "");
  EXPECT_EQ(masked_value("12345678"), "****");
  EXPECT_EQ(masked_value("sk-secret-value-long"), "sk-s...long");
}

TEST_F(Vault, DeleteRemovesEveryEntryOfTheNameAndAlwaysRewrites) {
  spit(vault_path(), R"([{"env_var": "A", "value": "1"}, {"env_var": "B", "value": "2"},
                         {"env_var": "A", "value": "3"}])");
  // Duplicate names can exist in an older file; a lookup returns the first, and a delete removes
  // all of them.
  EXPECT_EQ(get_vault_value("A"), "1");  // the first match
  ASSERT_TRUE(delete_vault_entry("A"));
  ASSERT_EQ(read_vault().entries.size(), 1u);
  auto before = fs::last_write_time(vault_path());
  // The pause lets a rewrite show up as a different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Deleting a name that is absent still rewrites the file.
  ASSERT_TRUE(delete_vault_entry("NOT_THERE"));
  EXPECT_NE(fs::last_write_time(vault_path()), before);

  fs::remove_all(platform::app_data_dir());
  // A file where the data folder should be makes the write fail, and the message names vault.json.
  spit(platform::app_data_dir(), "a file where the folder should be");
  auto failed = delete_vault_entry("B");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("Failed to write vault.json: "));
}

TEST_F(Vault, ProviderKeysBecomeAuthProfilesInBothCopies) {
  spit(profile_b(), R"({"profiles": {"openai-codex:default": {"type": "oauth", "access": "o"},
                        "other:x": {"type": "oauth"}}})");
  ASSERT_TRUE(save_vault_entry("ANTHROPIC_API_KEY", "ak-1", std::nullopt));
  // An empty provider value adds no profile, so only the anthropic profile appears.
  ASSERT_TRUE(save_vault_entry("OPENAI_API_KEY", "", std::nullopt));  // empty: no profile
  for (const auto& p : {profile_a(), profile_b()}) {
    auto doc = read_json(p);
    EXPECT_EQ(doc["profiles"]["anthropic:default"], (Json{{"key", "ak-1"},
                                                          {"provider", "anthropic"},
                                                          {"source", "velmoran_vault"},
                                                          {"type", "api_key"}}));
    EXPECT_EQ(doc["profiles"]["openai-codex:default"]["type"], "oauth");
    // Profiles already present, OAuth ones included, are kept beside the new key.
    EXPECT_TRUE(doc["profiles"].contains("other:x"));
    EXPECT_EQ(mode_of(p), 0600u);
  }
  // The same value again writes neither file.
  auto before = fs::last_write_time(profile_a());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // When the profile would be unchanged, neither copy is rewritten.
  sync_vault_to_auth_profiles();
  EXPECT_EQ(fs::last_write_time(profile_a()), before);

  // A root that is not an object is left alone, and so is the other copy.
  spit(profile_a(), "[1]");
  spit(profile_b(), "{}");
  ASSERT_TRUE(save_vault_entry("GOOGLE_API_KEY", "g", std::nullopt));
  EXPECT_EQ(slurp(profile_a()), "[1]");
  // profile_b also keeps its text even though its root is an object, so a bad root in one copy
  // leaves both unwritten.
  EXPECT_EQ(slurp(profile_b()), "{}");
}

// The web-search card promises its key is never written to config files: vault values reach
// the gateway through its environment only, and the copies older versions wrote are removed.
TEST_F(Vault, ValuesNeverLandInTheConfigAndOldCopiesGo) {
  write_config({{"env", {{"KEEP", "mine"}}}, {"b", 1}, {"a", 2}});
  ASSERT_TRUE(save_vault_entry("BRAVE_API_KEY", "brave", std::nullopt));
  ASSERT_TRUE(save_vault_entry("EMPTY", "", std::nullopt));
  // Saving leaves the configuration's env as it was; vault values reach the gateway only through
  // vault_env_vars.
  EXPECT_EQ(config()["env"], (Json{{"KEEP", "mine"}}));
  EXPECT_THAT(slurp(agent_config_path()), ::testing::Not(HasSubstr("brave")));
  auto env = vault_env_vars();
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::pair<std::string, std::string>("BRAVE_API_KEY", "brave")),
            env.end());

  struct Case {
    const char* name;
    Json env_before;
    Json env_after;
  };
  // Injection removes env entries that equal a vault value or carry a name refused today, and
  // keeps a value the user set differently.
  const Case cases[] = {
      {"an older copy of the vault value goes",
       {{"BRAVE_API_KEY", "brave"}, {"KEEP", "mine"}},
       {{"KEEP", "mine"}}},
      {"a value the user set there stays",
       {{"BRAVE_API_KEY", "users-own"}},
       {{"BRAVE_API_KEY", "users-own"}}},
      {"a reserved name an older vault copied goes",
       {{"DRAVIMOR_HOME", "/x"}, {"KEEP", "mine"}},
       {{"KEEP", "mine"}}},
  };
  // An older vault file may hold a name that is refused today.
  auto doc = read_json(vault_path());
  // The reserved name is written straight into the file, bypassing the name check.
  doc.push_back({{"env_var", "DRAVIMOR_HOME"}, {"value", "/x"}, {"label", nullptr}});
  spit(vault_path(), common::to_pretty(doc));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config({{"env", c.env_before}});
    inject_vault_env_to_config();
    EXPECT_EQ(config()["env"], c.env_after);
  }

  // An unparsable config or an env of another kind is not touched.
  spit(agent_config_path(), "{oops");
  ASSERT_TRUE(save_vault_entry("OTHER", "x", std::nullopt));
  // A save does not rewrite a configuration it cannot parse.
  EXPECT_EQ(slurp(agent_config_path()), "{oops");
  write_config({{"env", "not an object"}});
  inject_vault_env_to_config();
  EXPECT_EQ(config()["env"], "not an object");
}

// A lost key file must not cost the user the values it protected: they are written back as
// they were stored, and the file is kept aside before the first such write.
TEST_F(Vault, ValuesThatCannotBeDecryptedAreKept) {
  ASSERT_TRUE(save_vault_entry("A_KEY", "alpha", std::nullopt));
  ASSERT_TRUE(save_vault_entry("B_KEY", "beta", std::nullopt));
  const std::string stored = vault_text();
  const auto old_key = slurp(vault_key_path());
  fs::remove(vault_key_path());

  auto read = read_vault();
  // Without the key, entries are reported as sealed, by name, rather than failing the read.
  ASSERT_EQ(read.sealed.size(), 2u);
  EXPECT_EQ(read.sealed[0].first, "A_KEY");

  // Later changes write sealed values back exactly as stored, while new values go under a new key.
  ASSERT_TRUE(save_vault_entry("C_KEY", "gamma", std::nullopt));
  ASSERT_TRUE(save_vault_entry("B_KEY", "beta-2", std::nullopt));
  ASSERT_TRUE(delete_vault_entry("NOT_THERE"));
  auto now = read_json(vault_path());
  auto was = Json::parse(stored);
  EXPECT_EQ(now[0]["value"], was[0]["value"]) << "A_KEY kept as it was stored";
  EXPECT_EQ(get_vault_value("B_KEY"), "beta-2");
  EXPECT_EQ(get_vault_value("C_KEY"), "gamma");
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(platform::app_data_dir())) {
    if (entry.path().filename().string().starts_with("vault.json.corrupt-") &&
        slurp(entry.path()) == stored) {
      kept = true;
    }
  }
  EXPECT_TRUE(kept) << "the file as it was is kept aside";

  // With its key back the old value opens again.
  spit(vault_key_path(), old_key);
  EXPECT_EQ(get_vault_value("A_KEY"), "alpha");
}

// A vault write killed after the new file is complete but before it replaces the old one
// leaves the old vault readable.
TEST_F(Vault, KilledBetweenWriteAndRenameKeepsTheOldVault) {
  ASSERT_TRUE(save_vault_entry("OPENAI_API_KEY", "old-value", std::nullopt));
  const std::string before = vault_text();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The hook runs after the new file is complete and before it replaces the old one, so SIGKILL
    // stops the child right there.
    common::set_before_replace_hook([](const fs::path&) { ::raise(SIGKILL); });
    (void)save_vault_entry("OPENAI_API_KEY", "new-value", std::nullopt);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must have died by the signal, not exited normally, for the check on the old text to
  // mean anything.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(vault_text(), before);
  EXPECT_EQ(get_vault_value("OPENAI_API_KEY"), "old-value");
}

// Every change is one locked read-modify-write: writers in two processes lose nothing.
TEST_F(Vault, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kEach = 40;
  auto add = [](const char* prefix) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = std::string(prefix) + std::to_string(i);
      // Each call appends one entry inside its own update, so 40 from each process should give 80
      // in total.
      auto added = update_vault([&](std::vector<VaultEntry>& entries) -> common::Status {
        entries.push_back({name, "v", std::nullopt});
        return {};
      });
      // Stops at the first failed update; the caller turns that into a failing exit status.
      if (!added) return false;
    }
    return true;
  };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(add("CHILD_") ? 0 : 1);
  const bool ours = add("PARENT_");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_vault().entries.size(), 2u * kEach);
}

TEST_F(Vault, AFailedOrEmptyChangeWritesNothing) {
  ASSERT_TRUE(save_vault_entry("A_KEY", "alpha", std::nullopt));
  const std::string before = vault_text();
  const auto written = vault_written_at();
  // A change that returns an error is dropped with all its edits, even the cleared list, and its
  // message is passed through unchanged.
  auto refused = update_vault([](std::vector<VaultEntry>& entries) -> common::Status {
    entries.clear();
    return common::Error{"refused by the change"};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused by the change");
  // A change that alters nothing succeeds without writing, as the unchanged text and write time
  // show.
  ASSERT_TRUE(update_vault([](std::vector<VaultEntry>&) { return common::Status{}; }));
  EXPECT_EQ(vault_text(), before);
  EXPECT_EQ(vault_written_at(), written);
}

}  // namespace
}  // namespace base::testing
