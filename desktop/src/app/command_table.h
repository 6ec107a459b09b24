#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/args.h"
#include "common/json.h"
#include "common/result.h"
#include "webview/invocation.h"

namespace app {

class App;

// A command that may wait on I/O, a child or the network is Async; a Sync command never
// blocks the UI thread (it runs there, and while it runs every window, the approval overlay
// included, is frozen). Sync is for answers from memory or a small file the app owns.
enum class Exec { Sync, Async };

// Decodes the arguments, runs the body and replies once. Runs on the loop's thread for sync
// commands, on a worker for async ones.
using CommandRunner = std::function<void(App&, const shell::Invocation&)>;

struct CommandDescriptor {
  std::string name;
  Exec exec = Exec::Sync;
  CommandRunner run;
};

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<common::Result<T>> : std::true_type {};

// Sends a body's outcome: a value as JSON, nothing as null, a failure as its message with its
// causes, so wrapping an error with context never hides the reason.
template <typename R>
void reply_with(const shell::Responder& responder, R&& outcome) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, common::Status>) {
    if (outcome) {
      responder.resolve(nullptr);
    } else {
      responder.reject(common::chained_text(outcome.error()));
    }
  } else if constexpr (IsResult<T>::value) {
    if (outcome) {
      responder.resolve(common::Json(std::move(*outcome)));
    } else {
      responder.reject(common::chained_text(outcome.error()));
    }
  } else {
    responder.resolve(common::Json(std::forward<R>(outcome)));
  }
}

template <typename Body, typename... Specs, std::size_t... I>
void run_command(std::string_view name, const Body& body, const std::tuple<Specs...>& specs,
                 App& app, const shell::Invocation& inv, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Specs::value_type>...> values;
  std::optional<std::string> error;
  // Left to right, stopping at the first argument that fails.
  [[maybe_unused]] auto step = [&](const auto& spec, auto& slot) {
    if (error) return;
    auto decoded = spec.decode(name, inv.payload, app);
    if (decoded) {
      slot.emplace(std::move(*decoded));
    } else {
      error = common::chained_text(decoded.error());
    }
  };
  (step(std::get<I>(specs), std::get<I>(values)), ...);
  if (error) {
    inv.responder.reject(*error);
    return;
  }
  using R = std::invoke_result_t<const Body&, typename Specs::value_type...>;
  if constexpr (std::is_void_v<R>) {
    body(std::move(*std::get<I>(values))...);
    inv.responder.resolve(nullptr);
  } else {
    reply_with(inv.responder, body(std::move(*std::get<I>(values))...));
  }
}

}  // namespace detail

// The native commands by exact, case-sensitive name.
class CommandTable {
 public:
  // A name taken already is a programming error: the process aborts at start with the name.
  void add(CommandDescriptor descriptor);

  // `body` takes the decoded arguments in the order of `specs` and returns nothing, a value,
  // common::Status or common::Result<T>.
  template <typename Body, typename... Specs>
  void add(std::string name, Exec exec, Body body, Specs... specs) {
    CommandRunner runner = [name, body = std::move(body), specs = std::make_tuple(specs...)](
                               App& app, const shell::Invocation& inv) {
      detail::run_command(name, body, specs, app, inv, std::index_sequence_for<Specs...>{});
    };
    add(CommandDescriptor{name, exec, std::move(runner)});
  }

  const CommandDescriptor* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  // Every registered name, in byte order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandDescriptor, std::less<>> commands_;
};

// The table of every command whose body exists; each subsystem registers its own.
CommandTable build_command_table();

}  // namespace app
