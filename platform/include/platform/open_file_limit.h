#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, so a process that holds many
// connections is bounded by what the system allows, not by the login default. Returns the
// limit in force afterwards (the soft one when raising fails).
std::uint64_t raise_open_file_limit();

}  // namespace platform
