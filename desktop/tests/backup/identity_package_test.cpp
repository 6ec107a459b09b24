// The identity package: export, validate and restore, with the live stores copied whole and
// every earlier state kept in a dated safety copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sqlite3.h>
#include <unistd.h>

#include "backup/package_support.h"
#include "base/agent_platform/agent_paths.h"
#include "commands/backup/identity_package.h"
#include "commands/backup/package_format.h"
#include "commands/memory/memory_store.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"
#include "support/temp_home.h"

using namespace backup_testing;
using namespace commands::backup;

namespace {

// No policy service or gateway runs in these tests: nothing to stop, and nothing is started.
const ServiceControl kNoService{[] { return false; },
                                [] { return false; },
                                []() -> common::Result<bool> {
                                  // The third callback must never be reached here; reaching it
                                  // fails the test and returns false.
                                  ADD_FAILURE() << "no service was stopped, none may be started";
                                  return false;
                                },
                                {},
                                {}};

// The service's config as a restore writes it: the package's settings, no tokens, the store
// beside it.
std::string restored_config(std::uint16_t port) {
  // The default config with the port and the store path set, encoded as the restore does, so tests
  // can compare whole file bytes.
  common::VelmoranConfig config;
  config.port = port;
  config.db_path = (platform::app_data_dir() / "velmoran.db").string();
  return common::encode_velmoran_config(config);
}

class IdentityPackageTest : public ::testing::Test {
 protected:
  testing_support::TempHome home_;
  // Recomputed on each call from app_data_dir, which resolves inside the TempHome.
  fs::path data() { return platform::app_data_dir(); }
  fs::path out() { return home_.root() / "out"; }
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // An ASSERT in a void helper returns only from the helper; the test goes on after a failed
    // write.
    ASSERT_TRUE(common::write_file_atomic(p, text));
  }
  // An unreadable file gives <missing>, so a failed comparison shows a readable value.
  std::string get(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }
  fs::path export_now() {
    // Uses the exact confirmation word. On failure, the empty path returned makes later steps fail
    // as well.
    auto result = export_identity_package(out(), "CONFIRM");
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? fs::path((*result)["path"].get<std::string>()) : fs::path();
  }
  std::vector<std::string> memory_titles() {
    std::vector<std::string> out;
    // memory_list with no filter; titles are kept in the order it returns them.
    auto items = commands::memory::memory_list({});
    EXPECT_TRUE(items);
    if (items) {
      for (const auto& m : *items) out.push_back(m["title"]);
    }
    return out;
  }
};

TEST_F(IdentityPackageTest, ConfirmationIsExact) {
  // Lowercase, leading or trailing spaces and the empty string are each refused, and nothing is
  // created in out().
  for (const char* word : {"confirm", " CONFIRM", "CONFIRM ", ""}) {
    auto r = export_identity_package(out(), word);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "System Backup requires explicit confirmation. Type CONFIRM to proceed.");
  }
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(IdentityPackageTest, AnEmptyMachineExportsOnlyTheManifest) {
  // Under umask 022, files would be readable by group and others unless the export sets modes
  // itself. The old mask is restored at the end.
  const mode_t old_mask = ::umask(022);
  // The two missing folder levels are created by the export.
  auto result = export_identity_package(out() / "new" / "folder", "CONFIRM");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["manifest"]["files"], Json::array());
  EXPECT_EQ((*result)["manifest"]["schema_version"], 1);
  EXPECT_FALSE((*result)["manifest"].contains("package_type"));
  const fs::path zip = (*result)["path"].get<std::string>();
  // size and blake3 must match the finished zip as read back from disk.
  EXPECT_EQ((*result)["size"], fs::file_size(zip));
  EXPECT_EQ((*result)["blake3"], common::blake3_hex(*common::read_file(zip)));
  EXPECT_TRUE((*result)["filename"].get<std::string>().starts_with("dravimor-velmoran-identity-"));
  // It holds the service's tokens: readable by the user alone, whatever the umask.
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto report = validate_identity_package(zip);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["valid"], true);
  EXPECT_EQ((*report)["file_count"], 0);
  ::umask(old_mask);
}

// Export, validate and import round trip: memories and the service's store come back, the
// replaced state is kept in a dated folder per import, and stale WAL files are gone.
TEST_F(IdentityPackageTest, RoundTripBringsTheStoresBackAndKeepsEveryEarlierState) {
  // The token here is dropped by the restore, which keeps port 7523.
  put(data() / "config.json", R"({"token":"secret-token","port":7523})");
  put(data() / "eula_accepted", "");
  put(data() / "setup_complete", "");
  put(base::agent_home_dir().parent_path() / "install.json", R"({"cli":"x"})");
  ASSERT_TRUE(commands::memory::memory_save(
      {std::nullopt, "people", "Ana", "Sister", std::nullopt, std::nullopt, std::nullopt}));
  // The service's store, open with uncommitted-to-main WAL content while it is exported.
  sqlite3* svc = nullptr;
  // WAL mode with autocheckpoint off keeps the inserted row in the -wal file while the connection
  // is open. Finding kept-rule after the restore shows the export captured that content.
  ASSERT_EQ(sqlite3_open((data() / "velmoran.db").c_str(), &svc), SQLITE_OK);
  sqlite3_exec(svc,
               "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE rules(id TEXT);"
               "INSERT INTO rules VALUES('kept-rule');",
               nullptr, nullptr, nullptr);
  const fs::path zip = export_now();
  // Closed only after the export, so the export ran against an open store.
  sqlite3_close(svc);

  auto report = validate_identity_package(zip);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ((*report)["valid"], true);
  std::vector<std::string> names;
  for (const auto& f : (*report)["files"]) names.push_back(f["name"]);
  // Report order: config, the two stores, the two marker files, then install.json from beside the
  // agent home.
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "velmoran.db", "memory.db",
                                             "eula_accepted", "setup_complete", "install.json"}));

  // Everything changes after the export.
  ASSERT_TRUE(commands::memory::memory_save(
      {std::nullopt, "notes", "Later", "after export", std::nullopt, std::nullopt, std::nullopt}));
  put(data() / "config.json", R"({"token":"new-token"})");
  // A stale WAL that the restore must remove; SQLite would otherwise replay it over the restored
  // store.
  put(data() / "velmoran.db-wal", "stale wal");

  put(data() / "decision-key.pem", "the key before");
  put(data() / "decision-key.pub", "its public half");
  int mirror_refreshes = 0;
  ServiceControl no_service = kNoService;
  // Counts mirror refreshes; one replace import calls it once.
  no_service.refresh_memory_mirror = [&] { ++mirror_refreshes; };
  auto first = import_identity_package(zip, "replace", no_service);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["success"], true);
  // Six entries, one for each file in the package.
  EXPECT_EQ((*first)["restored"].size(), 6u);
  EXPECT_EQ(mirror_refreshes, 1);
  // The settings come back; tokens and the decision key are made afresh at the next start.
  EXPECT_EQ(get(data() / "config.json"), restored_config(7523));
  EXPECT_FALSE(fs::exists(data() / "decision-key.pem"));
  EXPECT_FALSE(fs::exists(data() / "decision-key.pub"));
  EXPECT_FALSE(fs::exists(data() / "velmoran.db-wal"));
  EXPECT_EQ(memory_titles(), (std::vector<std::string>{"Ana"}));
  // The restored config.json must not be readable by others.
  EXPECT_EQ(fs::status(data() / "config.json").permissions() & fs::perms::others_read,
            fs::perms::none);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "velmoran.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM rules", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept-rule");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // The replaced state, memories included, sits in this import's safety folder.
  const fs::path safety1 = (*first)["backup_dir"].get<std::string>();
  // Safety folders sit under pre-restore-backup in the data folder, one per import.
  EXPECT_EQ(safety1.parent_path(), data() / "pre-restore-backup");
  EXPECT_EQ(get(safety1 / "config.json"), R"({"token":"new-token"})");

  // A second import keeps the first one's copy and makes its own.
  auto second = import_identity_package(zip, "keep_backup", kNoService);
  ASSERT_TRUE(second);
  const fs::path safety2 = (*second)["backup_dir"].get<std::string>();
  EXPECT_NE(safety1, safety2);
  EXPECT_EQ(get(safety1 / "config.json"), R"({"token":"new-token"})");
  EXPECT_TRUE(fs::exists(data() / "config.bak"));
  EXPECT_TRUE(fs::exists(data() / "velmoran.bak"));
  EXPECT_TRUE(fs::exists(data() / "eula_accepted.bak"));
}

// The golden package: a fixed package (its manifest and digests checked in) validates to the
// same report and restores the same bytes; a fresh export of the same files lists the same
// names, sizes and digests.
TEST_F(IdentityPackageTest, GoldenPackage) {
  // The checked-in fixtures live in the backup folder under QM_TEST_FIXTURES.
  const fs::path fixtures = fs::path(QM_TEST_FIXTURES) / "backup";
  const Entries files = {{"config.json", "{\"token\":\"golden-token\",\"port\":7523}\n"},
                         {"eula_accepted", ""},
                         {"setup_complete", "1"},
                         {"model-priority.json", "[\"a\",\"b\"]"},
                         {"install.json", "{\"cli\":\"dravimor\",\"installedByVelmoran\":true}"}};
  const fs::path golden = fixtures / "identity-golden.zip";
  // With QM_UPDATE_GOLDEN set, the zip, report and manifest fixtures are rewritten from these
  // entries before comparison, so that run checks only that they agree.
  if (std::getenv("QM_UPDATE_GOLDEN")) write_zip(golden, files, identity_manifest(listed(files)));

  auto report = validate_identity_package(golden);
  ASSERT_TRUE(report) << report.error().message;
  if (std::getenv("QM_UPDATE_GOLDEN")) {
    ASSERT_TRUE(common::write_file_atomic(fixtures / "identity-golden.report.json",
                                          common::to_pretty(*report) + "\n"));
  }
  auto expected =
      common::parse_lenient(*common::read_file(fixtures / "identity-golden.report.json"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*report, *expected);

  // install.json goes beside the agent home; every other file goes in the data folder.
  for (const auto& [name, bytes] : files) {
    put(name == "install.json" ? base::agent_home_dir().parent_path() / name : data() / name,
        bytes);
  }
  auto exported = export_identity_package(out(), "CONFIRM");
  ASSERT_TRUE(exported);
  const fs::path golden_manifest = fixtures / "identity-golden.manifest.json";
  if (std::getenv("QM_UPDATE_GOLDEN")) {
    ASSERT_TRUE(common::write_file_atomic(golden_manifest,
                                          common::to_pretty(identity_manifest(listed(files)))));
  }
  auto manifest = common::parse_lenient(*common::read_file(golden_manifest));
  ASSERT_TRUE(manifest);
  // Only the files list is compared, not the whole manifest.
  EXPECT_EQ((*exported)["manifest"]["files"], (*manifest)["files"]);

  // Every file is changed before the restore, so each byte check below proves a write took place.
  for (const auto& [name, bytes] : files) put(data() / name, "changed");
  auto restored = import_identity_package(golden, "replace", kNoService);
  ASSERT_TRUE(restored) << restored.error().message;
  for (const auto& [name, bytes] : files) {
    auto where =
        name == "install.json" ? base::agent_home_dir().parent_path() / name : data() / name;
    // config.json is rebuilt from the package's port, so its bytes differ from the golden entry.
    EXPECT_EQ(get(where), name == "config.json" ? restored_config(7523) : bytes) << name;
  }
}

TEST_F(IdentityPackageTest, AFailedExportLeavesNoPackage) {
  // A folder where a file is expected: it cannot be read, even by root.
  fs::create_directories(data() / "config.json");
  auto r = export_identity_package(out(), "CONFIRM");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to read ")) << r.error().message;
  // An empty snapshot of out() means no partial package was left behind.
  EXPECT_TRUE(snapshot(out()).empty());
}

TEST_F(IdentityPackageTest, TamperedOrForeignPackagesAreRefusedBeforeAnyWrite) {
  const Entries files = {{"config.json", "{\"token\":\"t\"}"}};
  put(data() / "config.json", "current");
  fs::create_directories(out());
  auto before = snapshot(data());

  // The manifest lists the digest of the token t while the zip holds other bytes, so validation
  // marks that file MISMATCH.
  write_zip(out() / "tampered.zip", {{"config.json", "{\"token\":\"evil\"}"}},
            identity_manifest(listed(files)));
  auto report = validate_identity_package(out() / "tampered.zip");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["valid"], false);
  EXPECT_EQ((*report)["files"][0]["integrity"], "MISMATCH");
  // The import runs the same check and stops before writing anything.
  auto refused = import_identity_package(out() / "tampered.zip", "replace", kNoService);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Package integrity check failed. Files may be corrupted.");

  // A workspace manifest, schema v2 in the error message, is refused as too new.
  write_zip(out() / "workspace.zip", files, workspace_manifest(listed(files, "core")));
  auto foreign = import_identity_package(out() / "workspace.zip", "replace", kNoService);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "This backup was created by a newer version of Velmoran (schema v2). Please update "
            "Velmoran before restoring.");

  // A link planted where config.json goes: refused, and the link's target stays untouched.
  put(home_.root() / "elsewhere.txt", "not yours");
  fs::remove(data() / "config.json");
  fs::create_symlink(home_.root() / "elsewhere.txt", data() / "config.json");
  // The snapshot is retaken after the link is planted, so the equality below shows the import
  // changed nothing.
  before = snapshot(data());
  write_zip(out() / "good.zip", files, identity_manifest(listed(files)));
  auto linked = import_identity_package(out() / "good.zip", "replace", kNoService);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            "Package cannot be restored: config.json \u2014 destination is a link. Nothing was "
            "changed.");
  EXPECT_EQ(snapshot(data()), before);
  EXPECT_EQ(get(home_.root() / "elsewhere.txt"), "not yours");
}

}  // namespace
