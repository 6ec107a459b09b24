#pragma once

// Messages between the app and its window process over one socket: each a JSON header and a
// body of bytes, framed by their lengths. Runs on the GLib main loop of the thread that made
// it; a send never blocks the loop (what the peer has not read yet waits here).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/unique_fd.h"
#include "window_process/protocol.h"

namespace window_process {

// Larger frames end the channel: neither side ever sends one.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;

class FrameChannel {
 public:
  using OnFrame = std::function<void(const common::Json& header, std::string body)>;
  // Once, on the peer's end, a broken frame or a failed write; never from inside send().
  using OnClosed = std::function<void()>;

  FrameChannel(common::UniqueFd socket, OnFrame on_frame, OnClosed on_closed);
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Dropped once the channel is closed.
  void send(const common::Json& header, std::string_view body = {});
  void send(const Frame& frame) { send(frame.header, frame.body); }
  bool is_open() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace window_process
