/*
 * Tests FrameChannel over a connected Unix socket pair, turning the default GLib main context by
 * hand until the expected frames or the close arrive. Each frame carries a JSON header and a
 * string body. As prefix writes it, the bytes are preceded by two 32-bit little-endian lengths,
 * header first. One test sends 8 MiB frames both ways with both sides writing before either reads;
 * the other shows that an oversized or malformed frame, or the peer closing, calls the close
 * callback exactly once.
 */
#include "window_process/frame_channel.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace window_process {
namespace {

struct Pair {
  common::UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = common::UniqueFd(fds[0]);
    b = common::UniqueFd(fds[1]);
  }
};

// Runs the loop until `done` holds; false after a bound (a hang is a failure, not a wait).
template <typename F>
bool run_until(F done) {
  // The bound counts non-blocking iterations, not time.
  for (int i = 0; i < 2'000'000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
  return done();
}

struct Received {
  std::vector<std::pair<common::Json, std::string>> frames;
  bool closed = false;
};

TEST(FrameChannel, LargeFramesCrossBothWaysWithoutEitherSideWaitingForTheOther) {
  Pair pair;
  Received got_a, got_b;
  FrameChannel a(
      std::move(pair.a),
      [&](const common::Json& h, std::string body) { got_a.frames.emplace_back(h, body); },
      [&] { got_a.closed = true; });
  FrameChannel b(
      std::move(pair.b),
      [&](const common::Json& h, std::string body) { got_b.frames.emplace_back(h, body); },
      [&] { got_b.closed = true; });
  // Far past what the socket holds: both sides write before either reads.
  const std::string big(8 << 20, 'x');
  // Each body ends with its index so that order and integrity can be checked on arrival.
  for (int i = 0; i < 3; ++i) {
    a.send(common::Json{{"n", i}}, big + std::to_string(i));
    b.send(common::Json{{"n", i}}, big + std::to_string(i));
  }
  // A frame with only a header arrives with an empty body.
  b.send(common::Json{{"op", "empty"}});
  ASSERT_TRUE(run_until([&] { return got_a.frames.size() == 4 && got_b.frames.size() == 3; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got_b.frames[i].first["n"], i);
    EXPECT_EQ(got_b.frames[i].second, big + std::to_string(i));
    EXPECT_EQ(got_a.frames[i].second, big + std::to_string(i));
  }
  EXPECT_EQ(got_a.frames[3].first["op"], "empty");
  EXPECT_TRUE(got_a.frames[3].second.empty());
  EXPECT_FALSE(got_a.closed || got_b.closed);
}

std::string prefix(std::uint32_t head, std::uint32_t body) {
  std::string out;
  for (std::uint32_t v : {head, body}) {
    // Writes each length low byte first, so prefix(2, 0) gives 02 00 00 00 00 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

TEST(FrameChannel, ABrokenFrameOrThePeersEndClosesTheChannelOnce) {
  const std::string not_object = "[1]";
  const struct {
    const char* what;
    std::string bytes;  // nothing: the peer closes
  } cases[] = {
      {"a header past its bound", prefix(kMaxHeaderBytes + 1, 0)},
      {"a body past its bound", prefix(2, kMaxBodyBytes + 1) + "{}"},
      {"a header that is not an object", prefix(3, 0) + not_object},
      {"the peer's end", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    Received got;
    int closes = 0;
    FrameChannel channel(
        std::move(pair.a),
        [&](const common::Json& h, std::string body) { got.frames.emplace_back(h, body); },
        [&] { ++closes; });
    if (c.bytes.empty()) {
      // Resetting b closes the peer end, so a's read sees end of file.
      pair.b.reset();
    } else {
      ASSERT_EQ(::write(pair.b.get(), c.bytes.data(), c.bytes.size()),
                static_cast<ssize_t>(c.bytes.size()));
    }
    ASSERT_TRUE(run_until([&] { return closes > 0; }));
    EXPECT_FALSE(channel.is_open());
    channel.send(common::Json{{"op", "late"}});
    // These iterations after the late send give any second close the chance to fire.
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(got.frames.empty());
  }
}

}  // namespace
}  // namespace window_process
