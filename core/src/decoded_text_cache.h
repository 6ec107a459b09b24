// Per-thread memo of decoded stored target-spec and scope texts. Decoding is a pure function
// of the text, so a hit gives exactly what decoding again would.
#pragma once

#include <string_view>

#include "velmoran/core/records.h"

namespace velmoran::core {

// The decoded record, or the empty record when the text does not decode.
const TargetSpec& cached_target_spec(std::string_view text);
const Scope& cached_scope(std::string_view text);

}  // namespace velmoran::core
