// The service's own files get one hard link each at start (see common/single_link.h).
#pragma once

#include <filesystem>

#include "common/result.h"

namespace velmoran::service {

// The store and its companions (-wal, -shm, -head); before the store is opened.
common::Status give_store_single_links(const std::filesystem::path& db_path);

// The decision signing key: a key that could be read through another link is emptied and
// removed, so that a new one is made in its place. Before the key is loaded.
common::Status retire_linked_decision_key(const std::filesystem::path& key_path);

}  // namespace velmoran::service
