#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.h"

namespace platform {

// One running instance per user: an exclusive flock on "velmoran.lock" in the data folder,
// plus a Unix socket beside it ("velmoran.sock") on which later instances ask the running one
// to show its window. Both are released when this object goes away or the process ends.
class InstanceLock {
 public:
  // Nothing when another process holds the lock. Creates the folder when missing.
  static std::optional<InstanceLock> try_acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  // Serves activation requests on a thread of its own: `on_activate` runs once per request
  // from a process of the same user. Replaces an earlier listener.
  common::Status listen_for_activation(std::function<void()> on_activate);

 private:
  struct State;
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Asks the instance that holds the lock in `data_dir` to show its window.
common::Status activate_running_instance(const std::filesystem::path& data_dir);

}  // namespace platform
