/*
 * Runs the window process that draws the windows' pages and talks to it over one socket pair.
 * make_view starts a process when no channel is open, numbers each page and sends it over;
 * drop_view ends the process with its last page and starts a page-less one ahead. Frames from the
 * process are decoded in on_frame and dispatched by type, but only for views still in the set, so
 * messages for dropped pages go nowhere. Asks are numbered and their callbacks kept until an
 * answer arrives or end() completes them all with nothing. Ended processes wait in a leaving list
 * that a timer reaps.
 */
#include "webview/gtk/page_process.h"

#include <sys/socket.h>

#include <glib.h>

#include <chrono>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "common/log.h"
#include "platform/process.h"
#include "webview/logging.h"
#include "window_process/frame_channel.h"
#include "window_process/protocol.h"

namespace shell::gtk {

namespace {

using window_process::FrameChannel;

// A process told to go (its socket closed) gets this long before its group is killed.
constexpr std::chrono::milliseconds kLeaveGrace{5000};
// With a 5000 ms grace, a leaving process is checked about 5000 / 200 = 25 times before it is
// killed.
constexpr guint kReapEveryMs = 200;
// When the app quits.
constexpr std::chrono::milliseconds kQuitGrace{1000};

using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated.
long long ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// Where a page's start went, told once per page (show times are measured from this).
struct Boot {
  std::uint64_t view = 0;
  Clock::time_point asked;
  // kStarted: make_view had to start the process; kAhead: it ran with no page; kRunning: it
  // already held pages.
  enum class Process { kStarted, kAhead, kRunning } process = Process::kStarted;
  // -1 marks a time not measured yet; booted logs the fields as they stand, so -1 can reach the
  // log.
  long long process_ms = -1;
  long long first_asset_ms = -1;
};

// A process whose socket is closed; past `deadline` the reap timer kills it.
struct Leaving {
  platform::ChildProcess child;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

struct PageProcess::Impl {
  std::filesystem::path program;
  std::filesystem::path data_dir;
  Handlers handlers;
  std::optional<platform::ChildProcess> child;
  std::unique_ptr<FrameChannel> channel;
  // The pages this process holds; messages naming any other view are dropped.
  std::set<std::uint64_t> views;
  // Keyed by ask number; each callback runs once, on its answer or in end().
  std::map<std::uint64_t, std::function<void(std::optional<common::Json>)>> asks;
  // Never reset when the process changes, so a view number is never handed out twice.
  std::uint64_t next_view = 0;
  std::uint64_t next_ask = 0;
  std::vector<Leaving> leaving;
  guint reap_source = 0;
  // Only the newest page's start is tracked: a later make_view replaces it.
  std::optional<Boot> boot;
  bool ready = false;  // the running process said it started

  // Each process is told to go and given a moment; its group is killed after that.
  ~Impl() {
    // The reap timer's callback holds `this`, so it goes first.
    if (reap_source) g_source_remove(reap_source);
    // Closing our end tells the running process to go before it is waited on.
    channel.reset();
    if (child) child->wait_for(kQuitGrace);
    for (auto& l : leaving) l.child.wait_for(kQuitGrace);
  }

  common::Status start() {
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of other spawned processes; only the end in pass_fds is
    // meant for this child.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return common::Error{"cannot make the window process's socket"};
    }
    common::UniqueFd ours(pair[0]);
    common::UniqueFd theirs(pair[1]);
    platform::SpawnOptions options;
    options.null_stdin = true;
    // The first passed descriptor: the window process's kSocketFd.
    options.pass_fds = {theirs.get()};
    auto spawned = platform::ChildProcess::spawn(
        {program.string(), std::string(window_process::kDataDirFlag) + data_dir.string()}, options);
    if (!spawned) return spawned.error();
    // A new process has not said Ready yet.
    child.emplace(std::move(*spawned));
    ready = false;
    // Both callbacks capture `this`; the channel is owned here and reset in the destructor before
    // the rest goes.
    channel = std::make_unique<FrameChannel>(
        std::move(ours),
        [this](const common::Json& header, std::string body) { on_frame(header, std::move(body)); },
        [this] { lost(); });
    return {};
  }

  void on_frame(const common::Json& header, std::string body) {
    auto message = window_process::decode_to_app(header, std::move(body));
    // Frames that do not decode are dropped.
    if (!message) return;
    std::visit([this](auto& m) { handle(std::move(m)); }, *message);
  }

  void handle(window_process::Call m) {
    // A page's first command ends its start: booted logs it and clears boot.
    if (boot && boot->view == m.view) booted();
    if (views.contains(m.view) && handlers.on_call) handlers.on_call(m.view, std::move(m.text));
  }
  void handle(window_process::Open m) {
    if (views.contains(m.view) && handlers.on_open) handlers.on_open(m.view, std::move(m.url));
  }
  void handle(window_process::Kept m) {
    if (views.contains(m.view) && handlers.on_kept) handlers.on_kept(m.view, std::move(m.text));
  }
  void handle(window_process::Answer m) {
    auto it = asks.find(m.ask);
    // An answer whose ask was already completed by end() finds nothing and is ignored.
    if (it == asks.end()) return;
    // Moved out and erased before the call, so `done` may start another ask.
    auto done = std::move(it->second);
    asks.erase(it);
    std::optional<common::Json> value;
    // Empty text means the script failed; lenient parsing can also give nothing.
    if (!m.json.empty()) value = common::parse_lenient(m.json);
    done(std::move(value));
  }
  void handle(window_process::Ready) {
    ready = true;
    // A process started ahead may still be starting when its first page is asked for.
    if (boot && boot->process != Boot::Process::kRunning && boot->process_ms < 0) {
      boot->process_ms = ms_since(boot->asked);
    }
  }
  void handle(window_process::AssetAsk m) {
    if (boot && boot->first_asset_ms < 0) boot->first_asset_ms = ms_since(boot->asked);
    // The request number goes back with the asset so the process can match the answer.
    auto asset = handlers.assets(m.path);
    channel->send(window_process::encode(window_process::AssetAnswer{
        m.request, std::move(asset.mime_type), std::move(asset.content_security_policy),
        std::move(asset.body)}));
  }

  void booted() {
    log()->info(
        "page {} started: window process {} ms{}, first file asked after {} ms, first command "
        "after {} ms",
        boot->view, boot->process_ms,
        boot->process == Boot::Process::kStarted ? ""
        : boot->process == Boot::Process::kAhead ? " (started ahead)"
                                                 : " (running)",
        boot->first_asset_ms, ms_since(boot->asked));
    boot.reset();
  }

  // The process ended by itself: its pages are gone. One ended without a page is not
  // started ahead again (no loop of starts); the next page starts one.
  void lost() {
    // had_pages is read before the set is cleared; a page-less process that dies calls no handler
    // and is not restarted here.
    log()->warn("the window process ended with {} page(s) open", views.size());
    const bool had_pages = !views.empty();
    views.clear();
    end();
    if (had_pages && handlers.on_lost) handlers.on_lost();
  }

  // A process for the next page, started while no window has one: a window shown again does
  // not wait for it. It holds no page, so no web engine runs.
  void start_ahead() {
    if (auto started = start(); !started) {
      log()->warn("cannot start the window process ahead: {}",
                  common::chained_text(started.error()));
      // Clears what a failed start left, so the next make_view starts afresh.
      end();
    }
  }

  // Closes the socket (the process ends by itself then) and reaps it in the background.
  void end() {
    // The channel goes first so no more frames arrive.
    channel.reset();
    // Moved out before the callbacks run: one that asks again sees no channel and is answered at
    // once.
    auto pending = std::move(asks);
    asks.clear();
    for (auto& [id, done] : pending) done(std::nullopt);
    if (!child) return;
    leaving.push_back(Leaving{std::move(*child), std::chrono::steady_clock::now() + kLeaveGrace});
    child.reset();
    // One timer serves every leaving process; it clears reap_source as it stops, so the next end()
    // starts one.
    if (!reap_source) {
      reap_source = g_timeout_add(
          kReapEveryMs,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(self->leaving, [now](Leaving& l) {
              // Exited already: removed. Otherwise it is left alone until its deadline, then
              // killed and waited for.
              if (l.child.try_wait()) return true;
              if (now < l.deadline) return false;
              log()->warn("the window process did not end by itself: ended");
              l.child.kill();
              l.child.wait();
              return true;
            });
            if (!self->leaving.empty()) return G_SOURCE_CONTINUE;
            self->reap_source = 0;
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }
};

PageProcess::PageProcess(std::filesystem::path program, std::filesystem::path data_dir,
                         Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  impl_->program = std::move(program);
  impl_->data_dir = std::move(data_dir);
  impl_->handlers = std::move(handlers);
}

PageProcess::~PageProcess() = default;

common::Result<std::uint64_t> PageProcess::make_view(unsigned long socket, const std::string& uri,
                                                     const std::string& first_script) {
  Impl& s = *impl_;
  const auto asked = Clock::now();
  // Decided before any restart: no pages but an open channel means a process started ahead.
  Boot::Process process = s.views.empty() ? Boot::Process::kAhead : Boot::Process::kRunning;
  // A closed channel's old process is moved to leaving before a new one starts.
  if (!s.channel || !s.channel->is_open()) {
    process = Boot::Process::kStarted;
    s.end();
    if (auto started = s.start(); !started) return started.error();
  }
  const std::uint64_t view = ++s.next_view;
  // A process started ahead and already ready took no time: process_ms is 0.
  s.boot = Boot{view, asked, process, process == Boot::Process::kAhead && s.ready ? 0 : -1};
  s.views.insert(view);
  s.channel->send(
      window_process::encode(window_process::MakeView{view, socket, uri, first_script}));
  return view;
}

// Unknown or already dropped views do nothing.
void PageProcess::drop_view(std::uint64_t view) {
  Impl& s = *impl_;
  if (!s.views.erase(view) || !s.channel) return;
  s.channel->send(window_process::encode(window_process::DropView{view}));
  // Last page gone: the process ends and a page-less one is started for the next page.
  if (s.views.empty()) {
    s.end();
    s.start_ahead();
  }
}

void PageProcess::eval(std::uint64_t view, const std::string& script) {
  Impl& s = *impl_;
  // Scripts for unknown views are dropped without word.
  if (s.views.contains(view) && s.channel) {
    s.channel->send(window_process::encode(window_process::Eval{view, script}));
  }
}

void PageProcess::ask(std::uint64_t view, const std::string& script,
                      std::function<void(std::optional<common::Json>)> done) {
  Impl& s = *impl_;
  // `done` runs at once with nothing when the page is gone.
  if (!s.views.contains(view) || !s.channel) {
    done(std::nullopt);
    return;
  }
  const std::uint64_t ask = ++s.next_ask;
  s.asks.emplace(ask, std::move(done));
  s.channel->send(window_process::encode(window_process::Ask{view, ask, script}));
}

}  // namespace shell::gtk
