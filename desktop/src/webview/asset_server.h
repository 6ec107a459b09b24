#pragma once

#include <functional>
#include <string_view>

#include "desktop_ui/assets.h"

namespace shell {

// Serves a page or asset for a URL path.
using AssetServer = std::function<desktop_ui::AssetResponse(std::string_view path)>;

}  // namespace shell
