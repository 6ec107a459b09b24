// One installation of the agent platform at a time: setup, a scheduled update and a retried
// update all install into the same managed folder.
#pragma once

#include <atomic>

namespace commands::setup {

class InstallGuard {
 public:
  InstallGuard() : owns_(!running().exchange(true)) {}
  ~InstallGuard() {
    if (owns_) running().store(false);
  }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  bool owns() const { return owns_; }

 private:
  static std::atomic<bool>& running() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool owns_;
};

}  // namespace commands::setup
