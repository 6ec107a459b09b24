#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace app {

class App;

// While the hidden main window has given its page back, a new pending prompt still opens the
// approval overlay at once: this follows the service's event stream (no polling) in the
// page's place.
class HiddenPromptWatch {
 public:
  explicit HiddenPromptWatch(App& app) : app_(app) {}
  ~HiddenPromptWatch();
  HiddenPromptWatch(const HiddenPromptWatch&) = delete;
  HiddenPromptWatch& operator=(const HiddenPromptWatch&) = delete;

  // From any thread; returns at once.
  void set_active(bool active);

 private:
  void follow(std::uint64_t run);
  bool current(std::uint64_t run);
  // Waits up to `ms` unless the run ends first; false when it ended.
  bool rest(std::uint64_t run, int ms);

  App& app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t run_ = 0;
  bool active_ = false;
  int following_ = 0;
};

// Whether one line of an event stream announces a new pending prompt.
bool announces_pending_prompt(std::string_view line);

}  // namespace app
