/*
 * Gives each thread a cached PolicyDb per path, tagged with the file identity seen when it was
 * opened. thread_store reuses a connection while that identity still holds and reopens it
 * otherwise. For the path pinned by pin_store, it refuses any file whose identity differs from the
 * pinned one.
 */
#include "store_access.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "common/log.h"
#include "velmoran/core/store.h"

namespace velmoran::service {
namespace {

struct Cached {
  std::unique_ptr<core::PolicyDb> db;
  core::StoreFileId id;
};

struct Pinned {
  std::string path;
  core::StoreFileId id;
};
std::optional<Pinned> g_pinned;  // set at start-up, before any request thread exists
// Logs the replacement once per process across all threads, while every call still returns the
// error.
std::atomic<bool> g_replaced_logged{false};

}  // namespace

void pin_store(const std::string& path, core::StoreFileId id) {
  g_pinned = Pinned{path, id};
}

common::Result<core::PolicyDb*> thread_store(const std::string& path) {
  // Kept while the file at the path is the one opened; dropped when it is not.
  thread_local std::map<std::string, Cached> cache;
  const auto now = core::store_file_id(path);
  const bool pinned = g_pinned && g_pinned->path == path;
  auto it = cache.find(path);
  // A missing file also counts as a mismatch: now is then empty, and it compares unequal to the
  // pinned id.
  if (pinned && now != g_pinned->id) {
    if (it != cache.end()) cache.erase(it);
    if (!g_replaced_logged.exchange(true)) {
      common::logger("velmoran_service")
          ->error("{}", common::chained_text(core::store_replaced_error(path)));
    }
    return core::store_replaced_error(path);
  }
  // Reuse needs a current id. If the file cannot be identified, the cached connection is dropped
  // and a fresh open is tried.
  if (it != cache.end() && now && it->second.id == *now) return it->second.db.get();
  if (it != cache.end()) cache.erase(it);
  auto db = core::open_database(
      path, pinned ? core::OpenMode::Existing : core::OpenMode::CreateAndMigrate);
  if (!db) return db.error();
  const auto opened = core::store_file_id(path);
  // The id is read again after opening, so a file swapped between the check and the open is
  // refused instead of cached.
  if (!opened || (pinned && *opened != g_pinned->id)) return core::store_replaced_error(path);
  Cached entry{std::make_unique<core::PolicyDb>(std::move(*db)), *opened};
  auto* raw = entry.db.get();
  cache[path] = std::move(entry);
  return raw;
}

}  // namespace velmoran::service
