// Small file helpers for the front end: writing a file the user chose in a save dialog or into
// the downloads folder, the folder proposed for backups, and the cloud account's settings.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace commands::backup {

// Only to a path the user picked in a save dialog during this run.
common::Result<std::string> write_file(const std::string& path, const std::string& content);
// A bare file name into the downloads folder; the written path.
common::Result<std::string> export_to_downloads(const std::string& filename,
                                                const std::string& content);
std::filesystem::path downloads_dir();
std::string get_identity_export_default_dir();
// {anon_key, url}: build-time settings, replaced by QUENMARLE_CLOUD_URL and
// QUENMARLE_CLOUD_ANON_KEY when set; empty when not configured.
common::Json get_supabase_config();

}  // namespace commands::backup
