// Workspace backups the app makes restore byte for byte with their modes; a restore is all or
// nothing; what the agent plants in its memory folder neither blocks nor inflates a restore.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>

#include "backup/package_support.h"
#include "base/logging.h"
#include "commands/backup/package_format.h"
#include "commands/backup/workspace_package.h"
#include "commands/backup/workspace_restore.h"
#include "common/beneath.h"
#include "common/fs.h"
#include "platform/app_folders.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace backup_testing;
using namespace commands::backup;

namespace {

// Every regular file below `dir` with its bytes and permission bits.
std::map<std::string, std::pair<std::string, unsigned>> files_with_modes(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, unsigned>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[fs::relative(it->path(), dir).string()] = {*common::read_file(it->path()),
                                                   static_cast<unsigned>(st.st_mode & 07777)};
  }
  return out;
}

class WorkspaceRoundTrip : public ::testing::Test {
 protected:
  testing_support::TempHome home_;
  fs::path ws() { return workspace_root(); }
  fs::path out() { return home_.root() / "out"; }
  void put(const fs::path& rel, const std::string& text, mode_t mode = 0644) {
    const fs::path p = ws() / rel;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(common::write_file_atomic(p, text));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // No unpacking folder is left beside the workspace.
  void expect_nothing_beside() {
    for (const auto& e : fs::directory_iterator(ws().parent_path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".workspace-restore-")) << e.path();
    }
  }
};

// What ordinary workspaces hold: the export packs what the restore takes, says what it left out
// and why, and the package restores byte for byte with the modes kept.
TEST_F(WorkspaceRoundTrip, OrdinaryWorkspacesRestoreByteForByte) {
  const std::string long_name(241, 'n');
  std::string log;
  while (log.size() < (2u << 20)) log += "2026-03-28 12:00:00 INFO heartbeat ok\n";
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, mode_t>> files;
    std::vector<std::string> extras;
    std::vector<std::string> left_out;    // "path: reason"
    std::vector<std::string> not_packed;  // folders, with their trailing "/"
  };
  const std::vector<Case> cases = {
      {"a git checkout in an extra folder",
       {{"IDENTITY.md", "me", 0644},
        {"projects/app/src/main.c", "int main;", 0644},
        {"projects/app/.git/HEAD", "ref: refs/heads/main", 0644},
        {"projects/app/.git/hooks/pre-commit", "#!/bin/sh", 0755},
        {"projects/sub/.git", "gitdir: ../app/.git", 0644}},
       {"projects"},
       {"projects/app/.git: the folder '.git' is never restored",
        "projects/sub/.git: a '.git' file is never restored"},
       {"projects/app/.git/", "projects/sub/.git"}},
      {"build folders: packed in memory, left out elsewhere in any case",
       {{"memory/build/plan.md", "the plan", 0644},
        {"memory/Node_Modules/n.md", "kept in memory", 0644},
        {"projects/Build/out.o", "obj", 0644},
        {"projects/src/a.c", "a", 0644}},
       {"projects"},
       {"projects/Build: the folder 'Build' is never restored"},
       {"projects/Build/"}},
      {"a name a package cannot carry as it is",
       {{"memory/a\\b.md", "backslash", 0644}, {"memory/ok.md", "ok", 0644}},
       {},
       {"memory/a\\b.md: its name is not plain text a backup can carry"},
       {"memory/a\\b.md"}},
      {"a repetitive 2 MiB log and a 241-byte name",
       {{"memory/app.log", log, 0644}, {"memory/" + long_name, "long", 0644}},
       {},
       {},
       {}},
      {"modes: kept, never wider, never more access",
       {{"projects/run.sh", "#!/bin/sh\necho hi\n", 0755},
        {"projects/private.md", "mine", 0600},
        {"projects/open.sh", "x", 0777},
        {"projects/shared.md", "y", 0666},
        {"projects/group.sh", "z", 0750}},
       {"projects"},
       {},
       {}},
  };
  const std::map<std::string, unsigned> widened = {{"projects/open.sh", 0755},
                                                   {"projects/shared.md", 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ws());
    fs::remove_all(out());
    for (const auto& [rel, text, mode] : c.files) put(rel, text, mode);
    auto exported = export_immortality_package(out(), c.extras);
    ASSERT_TRUE(exported) << exported.error().message;
    std::vector<std::string> left_out;
    for (const auto& l : (*exported)["left_out"]) {
      left_out.push_back(l["path"].get<std::string>() + ": " + l["reason"].get<std::string>());
    }
    std::sort(left_out.begin(), left_out.end());  // in the order the folders list them
    EXPECT_EQ(left_out, c.left_out);
    auto before = files_with_modes(ws());
    std::erase_if(before, [&](const auto& file) {
      for (const auto& gone : c.not_packed) {
        if (file.first.starts_with(gone)) return true;
      }
      return false;
    });
    for (auto& [rel, entry] : before) {
      if (auto w = widened.find(rel); w != widened.end()) entry.second = w->second;
    }

    fs::remove_all(ws());
    auto imported = import_immortality_package((*exported)["path"].get<std::string>(), "replace");
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ((*imported)["success"], true);
    EXPECT_EQ(files_with_modes(ws()), before);
    expect_nothing_beside();
  }
}

TEST_F(WorkspaceRoundTrip, TooManyFilesIsAClearExportError) {
  const fs::path many = ws() / "many";
  fs::create_directories(many);
  for (std::uint64_t i = 0; i < kMaxEntries; ++i) {
    std::ofstream(many / std::to_string(i)) << "x";
  }
  auto exported = export_immortality_package(out(), {"many"});
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message,
            "The backup would hold more than the 49,999 files a backup can hold. Leave out the "
            "folders with the most files and try again.");
  EXPECT_FALSE(fs::exists(out()) && !fs::is_empty(out()));
}

// A folder the agent filled with more names than a backup holds files is not listed whole, and
// the result says so; the export still succeeds when what was listed fits.
TEST_F(WorkspaceRoundTrip, AFolderWithTooManyNamesIsSaidToBeCut) {
  const fs::path many = ws() / "many";
  fs::create_directories(many);
  for (std::uint64_t i = 0; i <= kMaxEntries; ++i) {
    fs::create_symlink("nowhere", many / std::to_string(i));
  }
  auto exported = export_immortality_package(out(), {"many"});
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ((*exported)["left_out"],
            Json::parse(R"([{"path":"many","kind":"folder","reason":"it holds more names than a )"
                        R"(backup can carry; the rest were not looked at"}])"));
}

// A folder with hundreds of build folders: the result names a bounded number and counts all.
TEST_F(WorkspaceRoundTrip, WhatWasLeftOutIsListedWithinACap) {
  for (int i = 0; i < 205; ++i) put("projects/p" + std::to_string(i) + "/build/o", "x");
  auto exported = export_immortality_package(out(), {"projects"});
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ((*exported)["left_out"].size(), 200u);
  EXPECT_EQ((*exported)["left_out_total"], 205);
}

// Packages of earlier versions held folders the export now leaves out: they still restore.
TEST_F(WorkspaceRoundTrip, OlderPackagesStillRestore) {
  Entries e = {{"IDENTITY.md", "me"}, {"notes/Build/x.md", "b"}, {"notes/node_modules/y", "n"}};
  fs::create_directories(out());
  write_zip(out() / "old.zip", e, workspace_manifest(listed(e)));
  auto imported = import_immortality_package(out() / "old.zip", "replace");
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*common::read_file(ws() / "notes" / "Build" / "x.md"), "b");
  // No modes in the package: files come back as before.
  struct stat st {};
  ASSERT_EQ(::stat((ws() / "notes" / "node_modules" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A restore that fails on its third file leaves every file, folder and mode as it was.
TEST_F(WorkspaceRoundTrip, AFailureHalfWayChangesNothing) {
  put("IDENTITY.md", "old identity", 0600);
  put("notes/keep.md", "old keep");
  put("memory/m.md", "old memory");
  Entries e = {{"IDENTITY.md", "new identity"},
               {"notes/keep.md", "new keep"},
               {"notes/fresh/deep/f.md", "fresh"},
               {"memory/m.md", "new memory"}};
  fs::create_directories(out());
  write_zip(out() / "p.zip", e, workspace_manifest(listed(e)));
  const auto before = snapshot(ws());
  const auto modes = files_with_modes(ws());
  for (int fail_at : {0, 2, 3}) {
    SCOPED_TRACE(fail_at);
    fail_restore_before_for_test(fail_at);
    auto imported = import_immortality_package(out() / "p.zip", "keep_backup");
    fail_restore_before_for_test(-1);
    ASSERT_FALSE(imported);
    EXPECT_NE(imported.error().message.find("Nothing was changed."), std::string::npos)
        << imported.error().message;
    EXPECT_EQ(snapshot(ws()), before);
    EXPECT_EQ(files_with_modes(ws()), modes);
    expect_nothing_beside();
  }
  // The same package then restores whole, and what a restore cut off by a crash left beside
  // the workspace goes.
  fs::create_directories(ws().parent_path() / ".workspace-restore-cutoff1" / "sub");
  auto imported = import_immortality_package(out() / "p.zip", "replace");
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*common::read_file(ws() / "notes" / "fresh" / "deep" / "f.md"), "fresh");
  expect_nothing_beside();
}

// The agent fills the folder beside the workspace past what a restore lists: the restore still
// runs, removes the leftovers it saw and says that others may remain, never that all went.
TEST_F(WorkspaceRoundTrip, AClutteredFolderBesideTheWorkspaceIsSaidToBeCut) {
  Entries e = {{"IDENTITY.md", "new identity"}};
  fs::create_directories(out());
  write_zip(out() / "p.zip", e, workspace_manifest(listed(e)));
  for (int i = 0; i < 6; ++i) {
    fs::create_directories(ws().parent_path() / ("clutter-" + std::to_string(i)));
  }
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    list_beside_workspace_for_test(cut ? 3 : 1000);
    testing_support::LogCapture log(base::kAppLogTarget);
    auto imported = import_immortality_package(out() / "p.zip", "replace");
    list_beside_workspace_for_test(common::kMaxListed);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(*common::read_file(ws() / "IDENTITY.md"), "new identity");
    EXPECT_EQ(log.text().find("may remain: the folder holds more than 3 names, and the rest were "
                              "not looked at") != std::string::npos,
              cut)
        << log.text();
  }
}

// The agent plants a name the old copy could not make and a huge sparse file in its memory
// folder: a good restore still runs, and the safety copy costs no more than they occupy.
TEST_F(WorkspaceRoundTrip, PlantedMemoryFilesNeitherBlockNorInflate) {
  put("IDENTITY.md", "me");
  const std::string long_name(245, 'L');
  put("memory/" + long_name, "long");
  const fs::path sparse = ws() / "memory" / "huge.bin";
  {
    std::ofstream(sparse) << "";
    fs::resize_file(sparse, (2ull << 30) + 1);
  }
  Entries e = {{"IDENTITY.md", "restored"}, {"memory/huge.bin", "small now"}};
  fs::create_directories(out());
  write_zip(out() / "p.zip", e, workspace_manifest(listed(e)));
  auto imported = import_immortality_package(out() / "p.zip", "replace");
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*common::read_file(ws() / "memory" / "huge.bin"), "small now");
  EXPECT_EQ(*common::read_file(ws() / "memory" / long_name), "long");

  const fs::path safety = (*imported)["backup_dir"].get<std::string>();
  struct stat kept {};
  ASSERT_EQ(::stat((safety / "memory" / "huge.bin").c_str(), &kept), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(kept.st_size), (2ull << 30) + 1);
  std::uint64_t occupied = 0;
  for (const auto& f : fs::recursive_directory_iterator(safety)) {
    struct stat st {};
    if (::lstat(f.path().c_str(), &st) == 0)
      occupied += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  EXPECT_LT(occupied, 1u << 20);
  EXPECT_EQ(*common::read_file(safety / "memory" / long_name), "long");
}

}  // namespace
