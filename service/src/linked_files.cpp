/*
 * Each file is checked for extra hard links by give_single_link. A failure comes back wrapped with
 * the step that failed; a file that had another link is logged or retired.
 */
#include "linked_files.h"

#include <unistd.h>

#include "common/log.h"
#include "common/single_link.h"

namespace velmoran::service {

common::Status give_store_single_links(const std::filesystem::path& db_path) {
  auto log = common::logger("velmoran_service");
  // Checks the store file and its three companion files in order. The first error returns at once
  // and leaves the later files unchecked.
  for (const char* suffix : {"", "-wal", "-shm", "-head"}) {
    const std::filesystem::path file = db_path.string() + suffix;
    auto moved = common::give_single_link(file);
    if (!moved) return common::caused_by("giving the store its one link", moved.error());
    if (*moved) {
      log->warn("{} had another hard link: moved to a file of its own, the old one emptied",
                file.string());
    }
  }
  return {};
}

common::Status retire_linked_decision_key(const std::filesystem::path& key_path) {
  auto moved = common::give_single_link(key_path);
  if (!moved) return common::caused_by("giving the decision key its one link", moved.error());
  // The key is removed only when it had another link, so a key held by one link is kept.
  if (!*moved) return {};
  if (::unlink(key_path.c_str()) != 0) {
    return common::Error{"cannot remove the exposed decision key " + key_path.string()};
  }
  common::logger("velmoran_service")
      ->warn("{} had another hard link: the old one emptied, a new decision key is made",
             key_path.string());
  return {};
}

}  // namespace velmoran::service
