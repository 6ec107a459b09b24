// The pages' event streams (server-sent events): every event goes to every open stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace shell::browser {

class EventHub {
 public:
  // Queues `frame` on every open stream; a stream that stopped reading is dropped rather than
  // buffered without end.
  void publish(const std::string& frame);

  // Serves one stream until it is closed or `write` fails: `head` first, then the frames as
  // they come and a keep-alive comment when there are none for a while.
  void stream(std::string_view head, const std::function<bool(std::string_view)>& write);

  // Ends every open stream (at shutdown).
  void close_all();

 private:
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool closed = false;
  };
  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace shell::browser
