#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

// An error is a message built where it happened, shown to whoever called. A message of
// several lines is an error over its causes: the outermost description first, then each
// cause beneath it on its own line.
struct Error {
  std::string message;
  // The underlying reason (usually the system's text) when `message` names only the step.
  std::string cause = {};

  std::string_view outermost() const {
    return std::string_view(message).substr(0, message.find('\n'));
  }
};

inline Error caused_by(std::string_view context, const Error& cause) {
  return Error{std::string(context) + "\n" + cause.message};
}

// "<message>: <cause>", or the message alone when there is no cause.
inline std::string chained_text(const Error& error) {
  return error.cause.empty() ? error.message : error.message + ": " + error.cause;
}

// A value or an Error. Errors cross module boundaries as values, never as exceptions.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(data_);
  }
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace common
