#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common {

// An error is a message built where it happened, shown to whoever called. `message` is the
// outermost description; `cause` is what lies beneath it (usually the system's text), one
// cause per line, outermost first, or empty when the message says it all.
struct Error {
  std::string message;
  std::string cause = {};

  // The causes one by one, outermost first.
  std::vector<std::string> causes() const {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < cause.size();) {
      std::size_t end = cause.find('\n', start);
      if (end == std::string::npos) end = cause.size();
      lines.emplace_back(cause, start, end - start);
      start = end + 1;
    }
    return lines;
  }
};

// `inner` becomes the first cause of a step described by `context`.
inline Error caused_by(std::string_view context, const Error& inner) {
  return Error{std::string(context),
               inner.cause.empty() ? inner.message : inner.message + "\n" + inner.cause};
}

// "<message>: <cause>: <deeper cause>…", or the message alone when there is no cause.
inline std::string chained_text(const Error& error) {
  std::string text = error.message;
  for (const std::string& line : error.causes()) text += ": " + line;
  return text;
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
