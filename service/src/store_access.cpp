#include "store_access.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "velmoran/core/store.h"

namespace velmoran::service {
namespace {

struct Cached {
  std::unique_ptr<core::PolicyDb> db;
  dev_t dev = 0;
  ino_t ino = 0;
};

bool same_file(const std::string& path, const Cached& c) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino;
}

}  // namespace

common::Result<core::PolicyDb*> thread_store(const std::string& path) {
  thread_local std::map<std::string, Cached> cache;
  auto it = cache.find(path);
  if (it != cache.end() && same_file(path, it->second)) return it->second.db.get();
  if (it != cache.end()) cache.erase(it);
  auto db = core::open_database(path);
  if (!db) return db.error();

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::Error{"store file vanished after opening"};
  Cached entry{std::make_unique<core::PolicyDb>(std::move(*db)), st.st_dev, st.st_ino};
  auto* raw = entry.db.get();
  cache[path] = std::move(entry);
  return raw;
}

}  // namespace velmoran::service
