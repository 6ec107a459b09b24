#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/json.h"

namespace shell {

// A call's arguments arrived as raw bytes instead of a JSON value.
struct RawBytes {
  std::string data;
};

using Payload = std::variant<common::Json, RawBytes>;

// The one-shot reply slot of a page's pending call. Copies share the slot; the first reply
// wins and later ones are dropped. Safe to use from any thread.
class Responder {
 public:
  // Carries the reply to the page: ok with a value, or failed with the error text as a JSON
  // string.
  using Sink = std::function<void(bool ok, const common::Json& value)>;

  explicit Responder(Sink sink);

  // Both return false when the call was already answered.
  bool resolve(const common::Json& value) const;
  bool reject(const std::string& message) const;
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One command call from a page.
struct Invocation {
  std::string command;
  Payload payload;
  std::string window;  // label of the calling window
  Responder responder;
};

}  // namespace shell
