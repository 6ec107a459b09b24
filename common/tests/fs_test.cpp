#include "common/fs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(FileFlusher, FollowsTheNameAcrossDeletionAndReplacement) {
  fs::path dir = fs::temp_directory_path() / ("qm_flush_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "log-wal";
  common::FileFlusher flusher(file);

  auto missing = flusher.flush();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  { std::ofstream(file) << "first"; }
  auto first = flusher.flush();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(*first);

  // Deleted while held open: the held file is still synced, and the name reports missing.
  fs::remove(file);
  auto gone = flusher.flush();
  ASSERT_TRUE(gone.ok()) << gone.error().message;
  EXPECT_FALSE(*gone);

  { std::ofstream(file) << "second"; }
  auto replaced = flusher.flush();
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_TRUE(*replaced);

  fs::remove_all(dir);
}

}  // namespace
