#pragma once

namespace velmoran::core {

// "migration 001": idempotent; never alters or drops anything.
extern const char* const kSchemaScript;

}  // namespace velmoran::core
