// A Unix socket listening outside the sandbox, abstract or on a path, to show whether anything
// inside reached it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace platform {

class UnixListener {
 public:
  enum class Kind { Stream, Datagram };

  // `name` is the abstract name (without the leading NUL), or the path when `on_path`.
  static common::Result<UnixListener> listen(const std::string& name, Kind kind,
                                             bool on_path = false);

  // A random abstract name of the app's own.
  static std::string fresh_name();

  // Whether a connection or a datagram arrived since the last look; what arrived is dropped.
  bool reached();

 private:
  // The socket's file, removed with the listener.
  class OwnedPath {
   public:
    explicit OwnedPath(std::filesystem::path path = {}) : path_(std::move(path)) {}
    OwnedPath(OwnedPath&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    OwnedPath& operator=(OwnedPath&&) = delete;
    ~OwnedPath();

   private:
    std::filesystem::path path_;
  };

  UnixListener(common::UniqueFd fd, Kind kind, OwnedPath path)
      : fd_(std::move(fd)), kind_(kind), path_(std::move(path)) {}

  common::UniqueFd fd_;
  Kind kind_ = Kind::Stream;
  OwnedPath path_;
};

}  // namespace platform
