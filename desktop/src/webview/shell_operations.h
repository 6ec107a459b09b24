// The shell's own operations a page may call ("shell:..."), which the call router answers
// itself instead of the command table.
#pragma once

#include <array>
#include <string_view>

namespace shell {

inline constexpr std::array<std::string_view, 9> kShellOperations = {
    "shell:app_version",     "shell:emit",
    "shell:window_minimize", "shell:window_toggle_maximize",
    "shell:window_close",    "shell:window_start_drag",
    "shell:dialog_save",     "shell:dialog_open",
    "shell:open_url"};

}  // namespace shell
