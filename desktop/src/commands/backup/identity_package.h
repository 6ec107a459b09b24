// The identity package ("System Backup"): the app's own state — the policy service's
// configuration (with its token) and store, the memory store, set-up markers, model priority
// and the install record.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace commands::backup {

struct IdentityFile {
  std::string name;
  std::filesystem::path path;
  bool live_store = false;
};

// In package order; paths built afresh on every call.
std::vector<IdentityFile> identity_backup_files();

common::Result<common::Json> export_identity_package(const std::filesystem::path& target_dir,
                                                     const std::string& confirm_text);
common::Result<common::Json> validate_identity_package(const std::filesystem::path& zip_path);
common::Result<common::Json> import_identity_package(const std::filesystem::path& zip_path,
                                                     const std::string& conflict_mode);

}  // namespace commands::backup
