#include "velmoran/core/store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"
#include "velmoran/core/store_records.h"

namespace velmoran::core {
namespace {

using testing::StoreTest;
using testing::TempDir;

TEST(OpenDatabase, CreatesMissingFolders) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "velmoran.db";
  auto db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OpenDatabase, BareFileNameUsesWorkingFolder) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  // The working folder is changed for the open and restored afterwards so that later tests are
  // unaffected. The inner block closes the connection before the restore.
  std::filesystem::current_path(dir.path());
  {
    auto db = open_database("bare.db");
    EXPECT_TRUE(db.ok());
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "bare.db"));
}

TEST(OpenDatabase, FailuresCarryContext) {
  TempDir dir;
  const auto blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  // Creating folders under a regular file fails, and the message names the folder that could not
  // be made.
  auto under_file = open_database(blocker / "sub" / "x.db");
  ASSERT_FALSE(under_file.ok());
  // rfind with a start position of 0 checks that the message begins with the prefix.
  EXPECT_EQ(
      under_file.error().message.rfind("creating db directory: " + (blocker / "sub").string(), 0),
      0u)
      << under_file.error().message;

  // A path that names a folder fails when it is opened as a database.
  auto folder = open_database(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message.rfind("opening database at " + dir.path().string(), 0), 0u)
      << folder.error().message;

  const auto garbage = dir.path() / "garbage.db";
  { std::ofstream(garbage) << std::string(4096, 'x'); }
  // A file filled with 4096 x bytes is not a SQLite database, and open rejects it rather than
  // returning a connection.
  auto bad = open_database(garbage);
  ASSERT_FALSE(bad.ok());
}

class SchemaTest : public StoreTest {};

TEST_F(SchemaTest, SevenTablesElevenIndexesFourDefaults) {
  EXPECT_EQ(query_text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE type='table' ORDER BY name)"),
            "audit_log,grants,memory,prompts,rules,secrets,settings");
  EXPECT_EQ(
      query_text("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
      "11");
  EXPECT_EQ(query_text("SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM "
                       "settings ORDER BY key)"),
            "kill_switch_enabled=false,online_mode=offline,online_window_expires_at=,"
            "schema_version=1");
  // The seeded stamp is 19 characters long, too short to carry a fraction or a +00:00 offset,
  // unlike the stamps that store_setting writes.
  EXPECT_EQ(query_text("SELECT updated_at FROM settings WHERE key='schema_version'").size(), 19u);
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  // In SQLite's numbering, synchronous 2 is FULL.
  EXPECT_EQ(query_text("PRAGMA synchronous"), "2");
  EXPECT_EQ(query_text("PRAGMA foreign_keys"), "1");
}

// A write that finds another connection's write under way waits for it instead of failing.
TEST_F(SchemaTest, AWriteWaitsForAnotherConnectionsWrite) {
  auto other = open_database(db_path());
  ASSERT_TRUE(other.ok()) << other.error().message;
  // BEGIN IMMEDIATE takes the write lock on the other connection, and the finisher releases it
  // after 100 ms. So store_online_mode succeeds only if the store waits out the lock.
  ASSERT_EQ(sqlite3_exec(other->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other->handle(), "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto stored = store_online_mode(db(), OnlineMode::Everything);
  finisher.join();
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*load_online_mode(db()), OnlineMode::Everything);
}

TEST_F(SchemaTest, ReopenKeepsRows) {
  ASSERT_TRUE(store_online_mode(db(), OnlineMode::Everything).ok());
  Rule r;
  r.id = "r1";
  ASSERT_TRUE(upsert_rule(db(), r).ok());
  // A second connection on the same file sees both the setting and the rule, so both writes were
  // committed.
  auto again = open_database(db_path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*load_online_mode(*again), OnlineMode::Everything);
  EXPECT_EQ(list_rules(*again)->size(), 1u);
}

class SettingsTest : public StoreTest {};

TEST_F(SettingsTest, KillSwitchReads) {
  // Only the exact text true turns the switch on. Other casing, 1 and empty text all read as off.
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"TRUE", false}, {"false", false}, {"1", false}, {"", false}};
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(store_setting(db(), "kill_switch_enabled", stored).ok());
    EXPECT_EQ(*load_kill_switch(db()), expected) << stored;
  }
  // A missing row also reads as off, rather than as an error.
  exec("DELETE FROM settings WHERE key='kill_switch_enabled'");
  EXPECT_FALSE(*load_kill_switch(db()));
  ASSERT_TRUE(store_kill_switch(db(), true).ok());
  EXPECT_EQ(*load_setting(db(), "kill_switch_enabled"), "true");
}

TEST_F(SettingsTest, OnlineModeReads) {
  // Unrecognised text, whether upper-case or empty, falls back to Offline.
  const std::pair<const char*, OnlineMode> cases[] = {{"apis_only", OnlineMode::ApisOnly},
                                                      {"APIS_ONLY", OnlineMode::Offline},
                                                      {"", OnlineMode::Offline},
                                                      {"offline", OnlineMode::Offline},
                                                      {"everything", OnlineMode::Everything},
                                                      {"apis_and_web", OnlineMode::ApisAndWeb}};
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(store_setting(db(), "online_mode", stored).ok());
    EXPECT_EQ(*load_online_mode(db()), expected) << stored;
  }
  ASSERT_TRUE(store_online_mode(db(), OnlineMode::ApisAndWeb).ok());
  EXPECT_EQ(*load_setting(db(), "online_mode"), "apis_and_web");
}

TEST_F(SettingsTest, VelmoranModeAndReplace) {
  // velmoran_mode is not among the seeded settings, so the first read returns the default
  // velmoran. After that, any text is stored and returned as given.
  EXPECT_EQ(*load_velmoran_mode(db()), "velmoran");
  ASSERT_TRUE(store_velmoran_mode(db(), "Something Else").ok());
  EXPECT_EQ(*load_velmoran_mode(db()), "Something Else");
  EXPECT_EQ(*load_setting(db(), "missing"), std::nullopt);

  exec("UPDATE settings SET updated_at='old' WHERE key='velmoran_mode'");
  const auto before = common::now_utc();
  // Replacing a value refreshes updated_at from the unreadable old to the current UTC time,
  // written with a +00:00 offset.
  ASSERT_TRUE(store_setting(db(), "velmoran_mode", "full_dravimor").ok());
  EXPECT_EQ(*load_setting(db(), "velmoran_mode"), "full_dravimor");
  auto stamp = common::parse_rfc3339(
      query_text("SELECT updated_at FROM settings WHERE key='velmoran_mode'"));
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, before);
  EXPECT_NE(query_text("SELECT updated_at FROM settings WHERE key='velmoran_mode'").find("+00:00"),
            std::string::npos);
}

TEST_F(SettingsTest, ErrorsAreReturned) {
  // Without the table, reads and writes return errors instead of defaults, unlike a row that is
  // merely missing.
  exec("DROP TABLE settings");
  EXPECT_FALSE(load_kill_switch(db()).ok());
  EXPECT_FALSE(store_kill_switch(db(), true).ok());
}

class NormalizeTest : public StoreTest {
 protected:
  // Writes a rule row with a fixed 2024-01-01 timestamp, so any change that normalization makes to
  // updated_at becomes visible.
  void insert(const std::string& id, const std::string& action, const std::string& spec) {
    exec(
        "INSERT INTO rules (id, effect, action_type, target_spec, created_at, updated_at) "
        "VALUES ('" +
        id + "', 'allow', '" + action + "', '" + spec +
        "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }
  std::string col(const std::string& column, const std::string& id) {
    return query_text("SELECT " + column + " FROM rules WHERE id='" + id + "'");
  }
};

TEST_F(NormalizeTest, AliasesAndEmptyPatterns) {
  // Network and SHELL are aliases, rewritten to net_connect and exec; fs_delete is left as it is.
  insert("net", "Network", "{}");
  insert("shell", "SHELL", "{}");
  insert("del", "fs_delete", "{}");
  insert("empty", "exec",
         R"({"path_glob":"","host_pattern":null,"cmd_pattern":"","port":null,"protocol":null})");
  insert("proto", "exec", R"({"path_glob":null,"protocol":""})");

  auto changed = normalize_action_types(db());
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, 4u);  // two aliases and the two rows the LIKE selects
  EXPECT_EQ(col("action_type", "net"), "net_connect");
  // Alias rewrites refresh updated_at, while the empty-pattern cleanup keeps the old stamp.
  EXPECT_NE(col("updated_at", "net"), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(col("action_type", "shell"), "exec");
  EXPECT_EQ(col("action_type", "del"), "fs_delete");
  EXPECT_EQ(col("updated_at", "del"), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(
      col("target_spec", "empty"),
      R"({"path_glob":null,"host_pattern":null,"cmd_pattern":null,"port":null,"protocol":null})");
  EXPECT_EQ(col("updated_at", "empty"), "2024-01-01T00:00:00+00:00");

  // The protocol row still holds an empty text, so it is counted again.
  EXPECT_EQ(*normalize_action_types(db()), 1u);
}

TEST(ToRfc3339, Fractions) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / 3 / 1} + hours{12};
  // Whole seconds print no fraction. Otherwise the fraction takes the shortest of 3, 6 or 9 digits
  // that holds it: 500 ms gives .500, 1 µs gives .000001, and 100 ns gives .000000100.
  const std::pair<common::TimePoint, const char*> cases[] = {
      {base, "2024-03-01T12:00:00+00:00"},
      {base + milliseconds{500}, "2024-03-01T12:00:00.500+00:00"},
      {base + microseconds{1}, "2024-03-01T12:00:00.000001+00:00"},
      {base + nanoseconds{100}, "2024-03-01T12:00:00.000000100+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(to_rfc3339(t), text);
}

}  // namespace
}  // namespace velmoran::core
