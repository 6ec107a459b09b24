/*
 * Wraps a strict JSON member reader. An explicit null clears the optional, and any other value is
 * read into it by `read`. `out` is captured by reference, so it must outlive the returned
 * function.
 */
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "common/strict_json.h"

namespace velmoran::service {

// A member read by `read` where null means absent.
template <typename T, typename F>
std::function<common::strict_json::MaybeError(common::strict_json::Reader&)> optional_of(
    std::optional<T>& out, F read) {
  return [&out, read](common::strict_json::Reader& r) -> common::strict_json::MaybeError {
    if (r.try_null()) {
      out.reset();
      return std::nullopt;
    }
    // `out` is assigned only after `read` succeeds; on an error it keeps its earlier value.
    T value{};
    if (auto err = read(r, value)) return err;
    out = std::move(value);
    return std::nullopt;
  };
}

}  // namespace velmoran::service
