/*
 * Raises the soft open-descriptor limit to the hard limit and returns the soft limit in force
 * afterwards.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <limits>

namespace platform {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  // 1024 is reported when the limits cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited limit maps to the largest uint64 value.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
