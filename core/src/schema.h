#pragma once

#include <array>

namespace velmoran::core {

// "migration 001", in the order it runs: idempotent; never alters or drops anything.
extern const std::array<const char*, 2> kSchemaScripts;

}  // namespace velmoran::core
