// The workspace package, and every hostile archive refused with its reason and nothing
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "backup/package_support.h"
#include "base/agent_platform/agent_file.h"
#include "base/dialog_grants.h"
#include "commands/backup/file_helpers.h"
#include "commands/backup/package_format.h"
#include "commands/backup/workspace_package.h"
#include "commands/backup/zip_archive.h"
#include "common/blake3.h"
#include "common/fs.h"
#include "platform/app_folders.h"
#include "support/temp_home.h"

using namespace backup_testing;
using namespace commands::backup;

namespace {

// Fixture for the workspace package tests; TempHome gives each test its own home, so the
// workspace, app data folder and "out" folder below it start empty and do not leak between tests.
class WorkspacePackageTest : public ::testing::Test {
 protected:
  testing_support::TempHome home_;
  // Resolved on each call rather than stored, because some tests delete or replace the workspace
  // folder with a link partway through.
  fs::path ws() { return workspace_root(); }
  fs::path out() { return home_.root() / "out"; }
  // Creates the parent folders first, so any depth of workspace path can be seeded in one call.
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(common::write_file_atomic(p, text));
  }
  // A missing file reads as "<missing>", so an expectation on content also fails clearly when the
  // file is absent.
  std::string get(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }
  // The seed mixes packable files with ones the export must treat apart: a hidden file, the
  // excluded node_modules folder and a dot-folder at the top.
  void seed() {
    put(ws() / "IDENTITY.md", "- **Name:** Tovik\n");
    put(ws() / "SOUL.md", "kind");
    put(ws() / "memory" / "2026-03-01.md", "day one");
    put(ws() / "memory" / "projects" / "p.md", "project");
    put(ws() / "notes" / "deep" / "n.md", "note");
    put(ws() / "notes" / ".hidden", "h");
    put(ws() / "node_modules" / "x.js", "x");
    put(ws() / ".secret" / "s", "s");
  }
};

TEST_F(WorkspacePackageTest, OptionalFoldersOfferOnlyPlainFoldersWithFiles) {
  seed();
  // An empty folder tree and a folder link are added so the listing can be seen to skip both.
  fs::create_directories(ws() / "empty" / "sub");
  fs::create_directory_symlink(home_.root(), ws() / "linked");
  auto info = list_immortality_optional_folders();
  // Only "notes" is offered; its count of 2 is deep/n.md plus the hidden .hidden, so hidden files
  // inside an offered folder are counted.
  EXPECT_EQ(info["optional_folders"], Json::array({Json{{"name", "notes"}, {"file_count", 2}}}));
  EXPECT_EQ(info["excluded_dirs"].size(), 10u);
  // Of the 8 seeded files, only node_modules/x.js is left out: 7 = IDENTITY.md, SOUL.md, two
  // memory files, two notes files and .secret/s.
  EXPECT_EQ(count_importable_files(ws()), 7u);  // node_modules is never packed
}

// A workspace the agent filled with more names than a listing takes: the folders offered say
// they may be incomplete.
TEST_F(WorkspacePackageTest, OptionalFoldersSayWhenTheWorkspaceWasNotListedWhole) {
  seed();
  // With the seed alone the listing is whole, so the flag is false before the flood.
  EXPECT_EQ(list_immortality_optional_folders()["optional_folders_cut"], false);
  // kMaxListed dangling links on top of the seed push the top level past what a listing takes;
  // links to "nowhere" cost no file content.
  for (std::size_t i = 0; i < common::kMaxListed; ++i) {
    fs::create_symlink("nowhere", ws() / ("n" + std::to_string(i)));
  }
  EXPECT_EQ(list_immortality_optional_folders()["optional_folders_cut"], true);
}

TEST_F(WorkspacePackageTest, RoundTripWithExtrasKeepsACopyOfEverythingReplaced) {
  seed();
  // Only "notes" is requested as an extra folder; the core files are packed regardless.
  auto exported = export_immortality_package(out(), {"notes"});
  ASSERT_TRUE(exported) << exported.error().message;
  const auto& manifest = (*exported)["manifest"];
  EXPECT_EQ(manifest["schema_version"], 2);
  EXPECT_EQ(manifest["package_type"], "immortality");
  EXPECT_EQ(manifest["scope"]["extra_folders"], Json({"notes"}));
  // The two extra files are the ones under notes: deep/n.md and .hidden.
  EXPECT_EQ(manifest["scope"]["extra_files"].size(), 2u);
  EXPECT_EQ(manifest["files"][0]["name"], "IDENTITY.md");
  EXPECT_EQ(manifest["files"][0]["scope"], "core");
  const fs::path zip = (*exported)["path"].get<std::string>();

  // Validation only reads the package; its file count and destination map must each cover every
  // manifest entry.
  auto report = validate_immortality_package(zip);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ((*report)["valid"], true);
  EXPECT_EQ((*report)["path_safety"], true);
  EXPECT_EQ((*report)["file_count"], manifest["files"].size());
  EXPECT_EQ((*report)["destination_map"].size(), manifest["files"].size());

  // Changing two packed files and adding an unpacked one shows that replace rewrites packed files
  // only and leaves other files in place.
  put(ws() / "SOUL.md", "changed");
  put(ws() / "notes" / "deep" / "n.md", "changed note");
  put(ws() / "unrelated.md", "stays");
  auto imported = import_immortality_package(zip, "replace");
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ((*imported)["success"], true);
  EXPECT_EQ(get(ws() / "SOUL.md"), "kind");
  EXPECT_EQ(get(ws() / "notes" / "deep" / "n.md"), "note");
  EXPECT_EQ(get(ws() / "unrelated.md"), "stays");
  // Replace mode writes no .bak beside the file; what it replaced goes to the safety folder
  // instead.
  EXPECT_FALSE(fs::exists(ws() / "SOUL.md.bak"));
  // Replace mode still keeps what it replaced, extra folders included.
  const fs::path safety = (*imported)["backup_dir"].get<std::string>();
  EXPECT_EQ(get(safety / "SOUL.md"), "changed");
  EXPECT_EQ(get(safety / "notes" / "deep" / "n.md"), "changed note");

  // A second import, this time keeping backups, must get its own safety folder rather than reuse
  // the first.
  auto kept = import_immortality_package(zip, "keep_backup");
  ASSERT_TRUE(kept);
  EXPECT_NE((*kept)["backup_dir"], (*imported)["backup_dir"]);
  // The previous import had restored "kind", so that is what this import replaced and set aside as
  // SOUL.md.bak.
  EXPECT_EQ(get(ws() / "SOUL.md.bak"), "kind");
}

TEST_F(WorkspacePackageTest, ExtraFolderNamesAreChecked) {
  seed();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node_modules", "Folder 'node_modules' is in the exclusion list and cannot be included."},
      {".git", "Folder '.git' is in the exclusion list and cannot be included."},
      {"../x", "Folder name '../x' contains unsafe path components."},
      {"a/../b", "Folder name 'a/../b' contains unsafe path components."},
      {"a\\..\\b", "Folder name 'a\\..\\b' contains unsafe path components."},
      {"/x", "Folder name '/x' contains unsafe path components."},
      {"C:x", "Folder name 'C:x' contains unsafe path components."},
      {"", "Folder name '' contains unsafe path components."},
      {".", "Folder name '.' contains unsafe path components."},
      {"notes/./deep", "Folder name 'notes/./deep' contains unsafe path components."},
  };
  // Each refusal must carry its exact message, including names with backslashes, a drive prefix,
  // empty and "." steps.
  for (const auto& [name, message] : cases) {
    auto r = export_immortality_package(out(), {name});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, message);
  }
  // None of the refused exports created the output folder.
  EXPECT_FALSE(fs::exists(out()));
  // A nested folder, a folder named twice and "memory" again pack without repeated names.
  EXPECT_FALSE(export_immortality_package(out(), {"Node_modules"}));
  EXPECT_FALSE(export_immortality_package(out(), {"notes/BUILD"}));
  // Naming the same nested folder twice is accepted and packs its one file once.
  auto ok = export_immortality_package(out(), {"notes/deep", "notes/deep"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)["manifest"]["scope"]["extra_files"], Json({"notes/deep/n.md"}));
}

TEST_F(WorkspacePackageTest, ExportDoesNotFollowLinks) {
  seed();
  put(home_.root() / "outside" / "private.txt", "private");
  // "escape" leads outside the workspace and "loop" leads back into memory, which a walk following
  // links would recurse through without end.
  fs::create_directory_symlink(home_.root() / "outside", ws() / "memory" / "escape");
  fs::create_directory_symlink(ws() / "memory", ws() / "memory" / "loop");
  // A core file name given as a link to a private file outside; it must not be packed in place of
  // USER.md.
  fs::create_symlink(home_.root() / "outside" / "private.txt", ws() / "USER.md");
  auto r = export_immortality_package(out(), {});
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& f : (*r)["manifest"]["files"]) {
    auto name = f["name"].get<std::string>();
    EXPECT_EQ(name.find("escape"), std::string::npos);
    EXPECT_EQ(name.find("loop"), std::string::npos);
    EXPECT_NE(name, "USER.md");
  }
}

// The agent can put a link in its workspace's place: nothing of where it leads is offered,
// counted or packed.
TEST_F(WorkspacePackageTest, AWorkspaceThatIsALinkIsNotFollowed) {
  put(home_.root() / "Projects" / "IDENTITY.md", "the user's own");
  put(home_.root() / "Projects" / "notes" / "n.md", "note");
  // The workspace itself is replaced by a link to the user's Projects folder, which holds a core
  // file name and a notes folder.
  fs::remove_all(ws());
  fs::create_directories(ws().parent_path());
  fs::create_directory_symlink(home_.root() / "Projects", ws());
  EXPECT_TRUE(list_immortality_optional_folders()["optional_folders"].empty());
  EXPECT_EQ(count_importable_files(ws()), 0u);
  auto r = export_immortality_package(out(), {"notes"});
  // Export may refuse outright or produce a package; either passes, as long as no file from behind
  // the link is in its manifest.
  if (r) {
    EXPECT_TRUE((*r)["manifest"]["files"].empty()) << (*r)["manifest"].dump();
  }
}

// One hostile package: how to build it (given the zip path and the workspace to plant things in),
// the expected refusal and the stage that refuses it.
struct Hostile {
  const char* what;
  std::function<void(const fs::path& zip, const fs::path& ws)> make;
  // An empty message means only that import fails is checked, not what it says.
  std::string message;  // the refusal of validation (prefix), else of import
  // When false, validation returns a report instead of an error, and only import must refuse.
  bool refused_at_validation;
};

// Each hostile package is refused with its reason, and neither the workspace nor the data
// folder (where safety copies go) changes.
TEST_F(WorkspacePackageTest, HostileZipTable) {
  const Entries good = {{"IDENTITY.md", "me"}};
  // A name an export of this kind never packs, beside a good one.
  auto refused_name = [](const char* what, std::string name, const std::string& problem) {
    return Hostile{
        what,
        [name](const fs::path& z, const fs::path&) {
          Entries e = {{"IDENTITY.md", "me"}, {name, "x"}};
          write_zip(z, e, workspace_manifest(listed(e)));
        },
        "Package cannot be restored: " + name + " \u2014 " + problem + ". Nothing was changed.",
        false};
  };
  const std::vector<Hostile> table = {
      {"parent-folder step",
       [](const fs::path& z, const fs::path&) {
         // The manifest lists the unsafe name with its true digest, so only the path check can
         // refuse it.
         Entries e = {{"../evil.md", "x"}};
         write_zip(z, e, workspace_manifest(listed(e)));
       },
       "Package contains unsafe file paths (path traversal or absolute paths). Import blocked.",
       false},
      {"backslash parent-folder step",
       [](const fs::path& z, const fs::path&) {
         // Backslashes count as separators, so two parent steps hide behind a name with no forward
         // slash.
         Entries e = {{"a\\..\\..\\evil.md", "x"}};
         write_zip(z, e, workspace_manifest(listed(e)));
       },
       "Package contains unsafe file paths (path traversal or absolute paths). Import blocked.",
       false},
      {"absolute name",
       [](const fs::path& z, const fs::path&) {
         Entries e = {{"/tmp/evil.md", "x"}};
         write_zip(z, e, workspace_manifest(listed(e)));
       },
       "Package contains unsafe file paths (path traversal or absolute paths). Import blocked.",
       false},
      {"drive name",
       [](const fs::path& z, const fs::path&) {
         Entries e = {{"C:/evil.md", "x"}};
         write_zip(z, e, workspace_manifest(listed(e)));
       },
       "Package contains unsafe file paths (path traversal or absolute paths). Import blocked.",
       false},
      {"entry the manifest does not list",
       [good](const fs::path& z, const fs::path&) {
         // The manifest lists only the good entry, leaving the extra one unlisted; that is refused
         // at validation, before any path check on its name.
         Entries e = good;
         e.push_back({"../../.bashrc", "evil"});
         write_zip(z, e, workspace_manifest(listed(good)));
       },
       "Package contains a file its manifest does not list ('../../.bashrc'). Import blocked.",
       true},
      {"the same name twice",
       [](const fs::path& z, const fs::path&) {
         // Two names of equal length, so swapping one for the other in the raw bytes moves no
         // offsets and leaves an archive that opens with a repeated name.
         Entries e = {{"SOUL.md", "one"}, {"SOUX.md", "two"}};
         Json files = listed(e);
         write_zip(z, e, workspace_manifest(files));
         patch_bytes(z, "SOUX.md", "SOUL.md");
       },
       "Package contains the same entry name more than once. Import blocked.", true},
      {"an entry that unpacks to more than its stated size",
       [](const fs::path& z, const fs::path&) {
         // 1,234,567 bytes stated as 1,000 in both headers: unpacking stops at the cap.
         Entries e = {{"MEMORY.md", std::string(1234567, 'a')}};
         write_zip(z, e, workspace_manifest(listed(e)));
         // patch_bytes rewrites every occurrence, so the stated size is changed in both the local
         // and central headers.
         patch_bytes(z, std::string("\x87\xD6\x12\x00", 4), std::string("\xE8\x03\x00\x00", 4));
       },
       "Package integrity check failed.", false},
      {"a System Backup",
       [good](const fs::path& z, const fs::path&) {
         // The entries are fine but the manifest comes from identity_manifest, which has no
         // package_type field.
         write_zip(z, good, identity_manifest(listed(good)));
       },
       "This is a System Backup, not an Immortality Backup. Only Immortality Backups can be "
       "restored into the workspace.",
       true},
      {"newer schema",
       [good](const fs::path& z, const fs::path&) {
         Json m = workspace_manifest(listed(good));
         // One above the schema_version 2 that workspace_manifest writes.
         m["schema_version"] = 3;
         write_zip(z, good, m);
       },
       "This backup was created by a newer version of Velmoran (schema v3). Please update "
       "Velmoran before restoring.",
       true},
      {"no manifest", [good](const fs::path& z, const fs::path&) { write_zip(z, good, Json()); },
       "Package is missing manifest.json \u2014 not a valid backup", true},
      {"not a ZIP",
       [](const fs::path& z, const fs::path&) {
         // Starts like a ZIP signature but holds no archive; only the message prefix is fixed, the
         // reader's detail follows it.
         std::ofstream(z, std::ios::binary) << "PK but not really";
       },
       "Invalid zip archive: ", true},
      {"tampered content",
       [good](const fs::path& z, const fs::path&) {
         // The entry holds "evil" while the manifest states the size and digest of "me", so
         // content and manifest disagree.
         write_zip(z, {{"IDENTITY.md", "evil"}}, workspace_manifest(listed(good)));
       },
       "Package integrity check failed. Files may be corrupted.", false},
      {"damaged CRC",
       [](const fs::path& z, const fs::path&) {
         Entries e = {{"IDENTITY.md", "identity text that is long enough"}};
         write_zip(z, e, workspace_manifest(listed(e)));
         // The stored CRC of the entry, in both headers.
         auto bytes = *common::read_file(z);
         // In the ZIP format the local header of the first entry starts the file, and its CRC-32
         // sits at offset 14, after signature, version, flags, method, time and date
         // (4+2+2+2+2+2); patching every copy also reaches the central directory.
         auto crc = bytes.substr(14, 4);
         patch_bytes(z, crc, std::string("\x01\x02\x03\x04", 4));
       },
       "", false},
      refused_name("the agent's plugin folder",
                   ".dravimor/extensions/dravimor-velmoran/dist/index.js",
                   "the folder '.dravimor' is never restored"),
      refused_name("a git hook", "notes/.git/hooks/pre-commit",
                   "the folder '.git' is never restored"),
      refused_name("a git folder in any case, in memory too", "memory/p/.Git/config",
                   "the folder '.Git' is never restored"),
      refused_name("a git file pointing at hooks elsewhere", "notes/app/.git",
                   "a '.git' file is never restored"),
      refused_name("a name that names nothing", "./", "the name names no file"),
      refused_name("TAMSK.MD", "TAMSK.MD",
                   "only the core files are restored at the top of the workspace"),
      refused_name("AGENTS.md", "AGENTS.md",
                   "only the core files are restored at the top of the workspace"),
      {"a name that is both a file and a folder",
       [](const fs::path& z, const fs::path& ws) {
         // "notes/x" is both a file and the folder of "notes/x/y.md"; keep.md already exists with
         // "old", so a restore that wrote some files before failing would change the snapshot.
         Entries e = {{"notes/keep.md", "new"}, {"notes/x", "file"}, {"notes/x/y.md", "deeper"}};
         write_zip(z, e, workspace_manifest(listed(e)));
         fs::create_directories(ws / "notes");
         std::ofstream(ws / "notes" / "keep.md") << "old";
       },
       "Package cannot be restored: notes/x \u2014 the package holds it both as a file and as a "
       "folder. Nothing was changed.",
       false},
      {"a link where a file goes",
       [good](const fs::path& z, const fs::path& ws) {
         // The package is good; the trap is a link at the destination of IDENTITY.md, pointing
         // four folders above the workspace.
         write_zip(z, good, workspace_manifest(listed(good)));
         fs::create_directories(ws);
         fs::create_symlink(
             ws.parent_path().parent_path().parent_path().parent_path() / "victim.txt",
             ws / "IDENTITY.md");
       },
       "Package cannot be restored: IDENTITY.md \u2014 destination is a link. Nothing was "
       "changed.",
       false},
      {"a link on the way",
       [](const fs::path& z, const fs::path& ws) {
         Entries e = {{"notes/n.md", "x"}};
         write_zip(z, e, workspace_manifest(listed(e)));
         fs::create_directories(ws);
         // Here the link sits on a parent folder of the destination rather than on the file
         // itself.
         fs::create_directory_symlink(ws.parent_path().parent_path().parent_path().parent_path(),
                                      ws / "notes");
       },
       "Package cannot be restored: notes/n.md \u2014 a folder on the way is a link. Nothing "
       "was changed.",
       false},
  };
  // Every case starts from an empty workspace and data folder and a fresh victim file, so one case
  // cannot leave state for the next.
  for (const auto& h : table) {
    SCOPED_TRACE(h.what);
    const fs::path zip = out() / "hostile.zip";
    fs::remove_all(ws());
    fs::remove_all(platform::app_data_dir());
    fs::create_directories(out());
    fs::remove(zip);
    put(home_.root() / "victim.txt", "victim");
    h.make(zip, ws());
    // The snapshots are taken after the maker runs, so links and files it plants count as part of
    // the state that must not change.
    const auto ws_before = snapshot(ws());
    const auto data_before = snapshot(platform::app_data_dir());
    auto report = validate_immortality_package(zip);
    if (h.refused_at_validation) {
      ASSERT_FALSE(report);
      EXPECT_TRUE(report.error().message.starts_with(h.message)) << report.error().message;
    } else {
      ASSERT_TRUE(report) << report.error().message;
    }
    // Import is refused in every case, including those that validation let through.
    auto imported = import_immortality_package(zip, "replace");
    ASSERT_FALSE(imported);
    if (!h.message.empty()) {
      EXPECT_TRUE(imported.error().message.starts_with(h.message)) << imported.error().message;
    }
    // Both the workspace and the data folder, where safety copies go, must match their snapshots
    // byte for byte, links included.
    EXPECT_EQ(snapshot(ws()), ws_before);
    EXPECT_EQ(snapshot(platform::app_data_dir()), data_before);
    EXPECT_EQ(get(home_.root() / "victim.txt"), "victim");
    // Checks the traversal targets: the victim file keeps its text and no evil.md appeared in the
    // home folder.
    EXPECT_FALSE(fs::exists(home_.root() / "evil.md"));
  }
}

// The package caps at the sizes they are meant for: a large real backup passes, bombs and
// floods do not.
TEST(PackageCaps, Table) {
  // 1 MiB; the cases below are built from multiples of it.
  constexpr std::uint64_t MiB = 1u << 20;
  // Builds n entries named f0, f1, ... with the same unpacked and compressed sizes; only the sizes
  // matter to archive_problem.
  auto entries = [](std::size_t n, std::uint64_t size, std::uint64_t compressed) {
    std::vector<ZipEntryInfo> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(ZipEntryInfo{i, "f" + std::to_string(i), size, compressed, std::nullopt});
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<ZipEntryInfo> entries;
    const char* refusal;  // the start of the refusal, or nullptr
  };
  // 1536 entries of 1 MiB each, compressed to 5/6 MiB, make 1.5 GiB; the 512 MiB store compressed
  // to 4 MiB (128 to 1) brings the total to 2 GiB.
  auto large = entries(1536, MiB, MiB * 5 / 6);  // 1.5 GiB of files
  large.push_back(ZipEntryInfo{9999, "memory.db", 512 * MiB, 4 * MiB, std::nullopt});
  // A 2 MiB entry stored in 2100 bytes (about 1000 to 1) still passes, and so do 20 entries of
  // 1000 bytes compressed to 10; nine 1 GiB entries (9 GiB) exceed the total.
  const Case cases[] = {
      {"a 2 GiB workspace with a store that compresses well", large, nullptr},
      {"a 2 MiB log of one repeated line", entries(1, 2 * MiB, 2100), nullptr},
      {"more entries than a backup holds", entries(kMaxEntries + 1, 1, 1), "Package holds 50001"},
      {"more than the total", entries(9, 1024 * MiB, 1024 * MiB), "Package is too large"},
      {"one entry too large", entries(1, kMaxEntryBytes + 1, kMaxEntryBytes),
       "Package entry 'f0' is too large"},
      {"small entries may compress well", entries(20, 1000, 10), nullptr},
  };
  for (const auto& c : cases) {
    // archive_problem returns the refusal text, or nothing when the entry list is acceptable.
    auto problem = archive_problem(c.entries);
    if (!c.refusal) {
      EXPECT_FALSE(problem) << c.what << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << c.what;
      EXPECT_TRUE(problem->starts_with(c.refusal)) << c.what << ": " << *problem;
    }
  }
}

// A streamed entry packs the file in pieces at finish(); bytes that are not what its digest
// and size state (a file changed since it was listed) fail the archive and leave none behind.
TEST(StreamedEntries, PackWhatWasHashedOrFail) {
  testing_support::TempHome home;
  const fs::path file = home.root() / "big.bin";
  // 3 MiB of content, large enough to be read in pieces.
  const std::string bytes(3u << 20, 'x');
  struct Case {
    const char* what;
    std::uint64_t size;
    std::string blake3;
    bool packs;
  };
  // The digest of bytes+"y" cannot match the file, and a stated size one byte short leaves the
  // file longer than stated; both must fail.
  const Case cases[] = {
      {"as hashed", bytes.size(), common::blake3_hex(bytes), true},
      {"changed content", bytes.size(), common::blake3_hex(bytes + "y"), false},
      {"grown", bytes.size() - 1, common::blake3_hex(bytes), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is rewritten on every pass, since a failed case removes the output and the next
    // case must start from the same bytes.
    ASSERT_TRUE(common::write_file_atomic(file, bytes));
    const fs::path zip_path = home.root() / "out.zip";
    auto zip = ZipWriter::create(zip_path);
    ASSERT_TRUE(zip);
    ZipWriter::FileEntry entry;
    entry.size = c.size;
    entry.blake3 = c.blake3;
    // The file is only opened through this callback when finish() packs it, not when the entry is
    // added.
    entry.open_file = [&] { return base::open_agent_file(file); };
    // Adding succeeds in every case; the mismatch can only be found once the bytes are read at
    // finish().
    ASSERT_TRUE(zip->add_file("big.bin", std::move(entry)));
    EXPECT_EQ(static_cast<bool>(zip->finish()), c.packs);
    if (!c.packs) {
      // A failed finish leaves no partial archive at the output path.
      EXPECT_FALSE(fs::exists(zip_path));
      continue;
    }
    auto reader = ZipReader::open(zip_path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->entries().size(), 1u);
    // Reading is capped at the expected size, and the whole 3 MiB must come back unchanged.
    EXPECT_EQ(*reader->read(reader->entries()[0], bytes.size()), bytes);
    fs::remove(zip_path);
  }
}

// The agent swaps a workspace folder and a link to a folder outside, over and over, while
// packages are restored: nothing lands outside the workspace.
TEST_F(WorkspacePackageTest, RestoreRacingAFolderLinkSwapNeverWritesOutside) {
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(ws() / "notes");
  // "swap" starts as a link to the outside folder; exchanging it with "notes" moves the link to
  // where notes/n.md would be written.
  fs::create_directory_symlink(outside, ws() / "swap");
  Entries e = {{"notes/n.md", "restored"}};
  fs::create_directories(out());
  write_zip(out() / "p.zip", e, workspace_manifest(listed(e)));
  std::atomic<bool> stop{false};
  std::thread agent([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (ws() / "notes").c_str(), AT_FDCWD, (ws() / "swap").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  int restored = 0;
  // 60 restores; some may succeed and some may be refused, and only the count of successes is kept
  // for the failure message.
  for (int i = 0; i < 60; ++i) {
    auto r = import_immortality_package(out() / "p.zip", "replace");
    if (r && (*r)["success"] == true) ++restored;
  }
  stop = true;
  agent.join();
  EXPECT_FALSE(fs::exists(outside / "n.md")) << restored << " restores";
  // The outside folder must stay empty: any entry in it means a restore followed the link.
  for (const auto& entry : fs::directory_iterator(outside)) ADD_FAILURE() << entry.path();
}

// The agent swaps folders for links to a folder outside, over and over, while packages are
// exported: no package ever holds what lies outside the workspace.
TEST_F(WorkspacePackageTest, ExportRacingAFolderLinkSwapNeverPacksWhatIsOutside) {
  const fs::path outside = home_.root() / "outside";
  // Named like the files inside too: a path opened at the wrong moment would find them.
  for (auto name : {"marker.md", "n.md", "d.md"}) put(outside / name, "outside-marker");
  put(ws() / "memory" / "m.md", "memory");
  put(ws() / "memory" / "deep" / "d.md", "deep memory");
  put(ws() / "notes" / "n.md", "note");
  put(ws() / "notes" / "deep" / "n.md", "deep note");
  // Each pair is exchanged: a folder of the walk, and a link beside it to the folder outside.
  const std::vector<std::pair<fs::path, fs::path>> swaps = {
      {ws() / "notes", ws() / "notes-swap"},
      {ws() / "notes" / "deep", ws() / "notes" / "deep-swap"},
      {ws() / "memory" / "deep", ws() / "memory" / "deep-swap"},
  };
  // Each link points at the outside folder and is later exchanged with the folder beside it.
  for (const auto& [folder, link] : swaps) fs::create_directory_symlink(outside, link);
  std::atomic<bool> stop{false};
  std::thread agent([&] {
    while (!stop) {
      for (const auto& [folder, link] : swaps) {
        ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    }
  });
  int exported = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = export_immortality_package(out(), {"notes"});
    // A refused export is allowed; only packages that were produced are checked.
    if (!r) continue;
    ++exported;
    const fs::path zip = (*r)["path"].get<std::string>();
    auto reader = ZipReader::open(zip);
    ASSERT_TRUE(reader);
    for (const auto& entry : reader->entries()) {
      EXPECT_EQ(entry.name.find("marker"), std::string::npos) << entry.name;
      // Each entry is read up to 1 MiB and searched for the marker text, so outside content is
      // caught even under an inside name.
      auto bytes = reader->read(entry, 1 << 20);
      ASSERT_TRUE(bytes) << entry.name;
      EXPECT_EQ(bytes->find("outside-marker"), std::string::npos) << entry.name;
    }
    // Removed so the next export starts without this package in the output folder.
    fs::remove(zip);
  }
  stop = true;
  agent.join();
  // The race let some through whole: the exports were tried, not all refused.
  EXPECT_GT(exported, 0);
}

TEST_F(WorkspacePackageTest, UnsafeListedNamesShowInTheReport) {
  fs::create_directories(out());
  // One unsafe name and one safe core file, both listed with true digests.
  Entries e = {{"../evil.md", "x"}, {"SOUL.md", "s"}};
  write_zip(out() / "p.zip", e, workspace_manifest(listed(e)));
  auto report = validate_immortality_package(out() / "p.zip");
  ASSERT_TRUE(report);
  // Here validation returns a report rather than an error, with the unsafe name marked and the
  // package not valid.
  EXPECT_EQ((*report)["path_safety"], false);
  EXPECT_EQ((*report)["valid"], false);
  EXPECT_EQ((*report)["files"][0],
            (Json{{"name", "../evil.md"}, {"integrity", "UNSAFE_PATH"}, {"scope", "core"}}));
  // Only the safe name gets a destination.
  EXPECT_EQ((*report)["destination_map"].size(), 1u);
}

TEST_F(WorkspacePackageTest, FileHelpersWriteOnlyWhereTheUserChose) {
  const fs::path chosen = home_.root() / "chosen" / "log.json";
  fs::create_directories(chosen.parent_path());
  // Before any grant the write is refused and nothing is created at the chosen path.
  auto refused = write_file(chosen.string(), "x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(chosen));
  // The grant covers this one path; a sibling file in the same folder is still refused below.
  base::grant_save_path(chosen);
  auto written = write_file(chosen.string(), "content");
  ASSERT_TRUE(written);
  EXPECT_EQ(get(chosen), "content");
  EXPECT_FALSE(write_file((home_.root() / "chosen" / "other.json").string(), "x"));

  // Names with separators, a drive prefix, parent steps, "." or nothing are refused, so a download
  // always stays a plain file name.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "../x"}) {
    EXPECT_FALSE(export_to_downloads(bad, "x")) << bad;
  }
  auto saved = export_to_downloads("report.csv", "a,b");
  ASSERT_TRUE(saved);
  EXPECT_EQ(get(*saved), "a,b");
  // Exporting the same name again overwrites the earlier file instead of creating a second one.
  ASSERT_TRUE(export_to_downloads("report.csv", "c"));
  EXPECT_EQ(get(*saved), "c");
  EXPECT_EQ(fs::path(*saved).parent_path(), downloads_dir());
}

}  // namespace
