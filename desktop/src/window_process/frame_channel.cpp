/*
 * Carries length-framed JSON messages over a non-blocking socket on the GLib main loop. A read
 * watch feeds on_readable, which drains the socket into `in`; deliver() then cuts whole frames off
 * its front. Each frame is an 8-byte prefix of two little-endian lengths, then the header JSON,
 * then the body. send() appends a frame to `out`, and flush() writes what the socket takes, adding
 * a write watch for the rest. Callbacks lock the shared State, so the owner's reaction, even
 * destroying the channel, cannot free it mid-call; close() ends everything once.
 */
#include "window_process/frame_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace window_process {

namespace {

// Little-endian: 0x00000102 goes out as the bytes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads back what put_u32 wrote; the unsigned char cast keeps a byte such as 0xff from
// sign-extending into the upper bits.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Two u32 lengths, header then body, ahead of each frame.
constexpr std::size_t kPrefixBytes = 8;

}  // namespace

// Shared by the channel and the loop's callbacks, which get a raw pointer and turn it back into a
// shared_ptr.
struct FrameChannel::State : std::enable_shared_from_this<State> {
  common::UniqueFd fd;
  OnFrame on_frame;
  OnClosed on_closed;
  std::string in;
  std::string out;
  // GLib source ids; 0 means no such watch is installed.
  guint read_source = 0;
  guint write_source = 0;
  guint close_source = 0;
  bool closed = false;

  ~State() { remove_sources(); }

  // Zeroes each id, so a later call, as from close() and then the destructor, removes nothing
  // twice.
  void remove_sources() {
    for (guint* s : {&read_source, &write_source, &close_source}) {
      if (*s) g_source_remove(*s);
      *s = 0;
    }
  }

  // Ends the channel; tells the owner unless the owner is the one ending it.
  void close(bool tell) {
    if (closed) return;
    closed = true;
    remove_sources();
    fd.reset();
    in.clear();
    out.clear();
    if (tell && on_closed) {
      // Moved out so the callback, and what it captured, is released after this one call.
      auto done = std::move(on_closed);
      done();
    }
  }

  // Later, from the loop: the caller of send() must not see its owner's reaction.
  void close_later() {
    if (closed || close_source) return;
    // A heap weak_ptr freed by the destroy notify: if the State is gone before the idle runs,
    // lock() fails and nothing happens.
    auto* held = new std::weak_ptr<State>(weak_from_this());
    close_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<State>*>(data)->lock();
          if (self) {
            // Cleared first so close() does not try to remove the idle source that is running now.
            self->close_source = 0;
            self->close(true);
          }
          return G_SOURCE_REMOVE;
        },
        held, +[](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  }

  // Writes what the socket takes now; false when the peer is gone.
  bool flush() {
    while (!out.empty()) {
      // MSG_NOSIGNAL: writing to a vanished peer gives an error instead of SIGPIPE.
      ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket is full: the rest stays in `out` for the write watch.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // n == 0 or any other error ends the channel.
      return false;
    }
    if (out.empty() && write_source) {
      g_source_remove(write_source);
      write_source = 0;
    } else if (!out.empty() && !write_source) {
      write_source = g_unix_fd_add(fd.get(), G_IO_OUT, &State::on_writable, this);
    }
    return true;
  }

  static gboolean on_writable(gint, GIOCondition, gpointer data) {
    auto self = static_cast<State*>(data)->shared_from_this();
    // The watch returns REMOVE, so its id is dropped; flush() adds a fresh watch if bytes remain.
    self->write_source = 0;
    if (!self->flush()) self->close(true);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto self = static_cast<State*>(data)->shared_from_this();
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(self->fd.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        self->in.append(chunk, static_cast<std::size_t>(n));
        // deliver() closed the channel, which already removed this watch.
        if (!self->deliver()) return G_SOURCE_REMOVE;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      // The peer's end, or a broken socket.
      self->read_source = 0;
      self->close(true);
      return G_SOURCE_REMOVE;
    }
  }

  // Hands over every whole frame received; false once the channel is closed.
  bool deliver() {
    // Keeps the State alive even if on_frame destroys the owning FrameChannel.
    auto self = shared_from_this();
    while (!closed && in.size() >= kPrefixBytes) {
      const std::size_t head = get_u32(in.data());
      const std::size_t body = get_u32(in.data() + 4);
      // Checked before waiting for the rest, so an absurd length cannot make `in` grow toward it.
      if (head > kMaxHeaderBytes || body > kMaxBodyBytes) {
        close(true);
        return false;
      }
      // Partial frame: with head 10 and body 0, 18 bytes must be buffered first.
      if (in.size() < kPrefixBytes + head + body) break;
      auto header = common::parse_lenient(std::string_view(in).substr(kPrefixBytes, head));
      std::string bytes = in.substr(kPrefixBytes + head, body);
      // Erased before on_frame runs, since on_frame may close the channel and clear `in`.
      in.erase(0, kPrefixBytes + head + body);
      if (!header || !header->is_object()) {
        close(true);
        return false;
      }
      if (on_frame) on_frame(*header, std::move(bytes));
    }
    return !closed;
  }
};

FrameChannel::FrameChannel(common::UniqueFd socket, OnFrame on_frame, OnClosed on_closed)
    : state_(std::make_shared<State>()) {
  // Non-blocking so recv and send return EAGAIN instead of stalling the loop; a failing fcntl is
  // ignored.
  int flags = fcntl(socket.get(), F_GETFL);
  if (flags >= 0) fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  state_->fd = std::move(socket);
  state_->on_frame = std::move(on_frame);
  state_->on_closed = std::move(on_closed);
  // An invalid socket gives a channel closed from the start, with no watch, whose on_closed never
  // runs.
  if (!state_->fd) {
    state_->closed = true;
    return;
  }
  state_->read_source =
      g_unix_fd_add(state_->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    &State::on_readable, state_.get());
}

FrameChannel::~FrameChannel() {
  // The owner is the one ending the channel, so it is not told.
  state_->close(false);
}

void FrameChannel::send(const common::Json& header, std::string_view body) {
  State& s = *state_;
  if (s.closed) return;
  const std::string head = common::to_compact(header);
  if (head.size() > kMaxHeaderBytes || body.size() > kMaxBodyBytes) {
    // Deferred: on_closed must not run inside send().
    s.close_later();
    return;
  }
  put_u32(s.out, static_cast<std::uint32_t>(head.size()));
  put_u32(s.out, static_cast<std::uint32_t>(body.size()));
  s.out += head;
  s.out.append(body.data(), body.size());
  // While a write watch exists, earlier bytes are still queued; the new frame waits behind them so
  // order holds.
  if (!s.write_source && !s.flush()) s.close_later();
}

bool FrameChannel::is_open() const {
  return !state_->closed;
}

}  // namespace window_process
