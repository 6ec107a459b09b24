// The identity package ("System Backup"): the app's own state — the policy service's
// configuration (with its token) and store, the memory store, set-up markers, model priority
// and the install record.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/supervision/gateway_refresh.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::backup {

struct IdentityFile {
  std::string name;
  std::filesystem::path path;
  bool live_store = false;
  bool service_file = false;  // the policy service reads it while it runs
};

// How a restore takes the policy service off its files and brings it back, and restarts a
// running gateway that still holds the service's old token or address.
struct ServiceControl {
  std::function<bool()> stop;                   // ends the app's own service; true if it ran
  std::function<bool()> answering;              // a service of ours answers at its address
  std::function<common::Result<bool>()> start;  // true once it answers again
  base::GatewayRestart restart_gateway;
  std::function<void()> refresh_memory_mirror;  // rewrites the workspace's memory export
};

// In package order; paths built afresh on every call.
std::vector<IdentityFile> identity_backup_files();

common::Result<common::Json> export_identity_package(const std::filesystem::path& target_dir,
                                                     const std::string& confirm_text);
common::Result<common::Json> validate_identity_package(const std::filesystem::path& zip_path);
// With the service stopped around the replacement of its files when the package holds them;
// the result's `gateway_restarted` tells whether the gateway was restarted to take them.
common::Result<common::Json> import_identity_package(const std::filesystem::path& zip_path,
                                                     const std::string& conflict_mode,
                                                     const ServiceControl& service);

}  // namespace commands::backup
