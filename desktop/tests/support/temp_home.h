/*
 * Builds a fresh folder per instance under the system temp folder, saves the current HOME and XDG
 * values, and points them there. The destructor restores each value, or unsets it when it was
 * unset, then deletes the folder.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/free_port.h"

namespace testing_support {

// Points HOME and the XDG folders at a fresh temp folder for one test; restores them after.
class TempHome {
 public:
  TempHome() {
    // The process id plus this per-process counter gives each instance its own folder name.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("qm-desk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Removes anything left under the same name before building.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "config");
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt so the destructor can unset it again.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    std::error_code ec;
    // The error_code form keeps removal failures from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path config() const { return root_ / "config"; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace testing_support
