// Paths the user picked in a native save dialog during this run: the only places a page may
// have a file written by full path. And, for end-to-end tests only, scripted dialog answers.
#pragma once

#include <filesystem>
#include <optional>

#include "common/json.h"

namespace base {

void grant_save_path(const std::filesystem::path& path);
bool is_granted_save_path(const std::filesystem::path& path);

// The next file dialog's answer instead of a dialog (tests of the browser backend, which has
// no native dialogs). Set only through the e2e command table.
void queue_dialog_answer(common::Json answer);
std::optional<common::Json> take_dialog_answer();

}  // namespace base
