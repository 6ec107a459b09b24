// Temp folders and a store opened in one, for tests that use real SQLite files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>

#include "velmoran/core/audit_writer.h"
#include "velmoran/core/store.h"

namespace velmoran::core::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-core-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits for the writer's answer.
inline common::Result<AuditEntry> append_durably(AuditWriter& writer, AuditRecord record,
                                                 std::optional<NewPrompt> prompt = std::nullopt) {
  std::promise<common::Result<AuditEntry>> promise;
  auto result = promise.get_future();
  writer.submit(std::move(record), std::move(prompt),
                [&promise](common::Result<AuditEntry> e) { promise.set_value(std::move(e)); });
  return result.get();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_.emplace(std::move(*opened));
  }
  std::filesystem::path db_path() const { return dir_.path() / "velmoran.db"; }
  PolicyDb& db() { return *db_; }
  // Raw SQL for setting up or tampering with rows.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_->handle(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err != nullptr ? err : "") << " in " << sql;
  }
  std::string query_text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_->handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  TempDir dir_;
  std::optional<PolicyDb> db_;
};

}  // namespace velmoran::core::testing
