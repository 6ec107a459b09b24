/*
 * Formats the calling thread's stack, up to 64 frames, one indented line per frame, with "?" for
 * every frame when names cannot be obtained.
 */
#include "platform/backtrace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one allocated block, released here by one free.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace platform
