// The update preferences and the outcome of the last agent-platform update, kept between runs
// in two small files in the application data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace commands::setup {

struct UpdateSettings {
  bool auto_update = false;
  std::uint64_t deferred_until_ms = 0;  // 0: not deferred
};

inline constexpr std::uint64_t kDeferMs = 86'400'000;

// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms();

std::filesystem::path update_settings_path();
std::filesystem::path update_status_path();
// Both defaults for a missing, unreadable or invalid file.
UpdateSettings load_update_settings();
void save_update_settings(const UpdateSettings& settings);

void write_update_status(std::string_view status, const common::Json& detail);
void set_update_status_idle();
// True when the last update failed or never finished ("failed" or "installing").
bool read_update_status_outcome();

// The commands' bodies.
common::Json get_update_settings();
common::Json set_auto_update(bool enabled);
common::Json defer_update();
common::Json get_update_status_file();

}  // namespace commands::setup
