/*
 * Derives the app's data and log folders from the local app-data folder, falling back to the
 * private fallback root when no home is known through the environment.
 */
#include "platform/app_folders.h"

#include "platform/known_folders.h"

namespace platform {

common::Result<std::filesystem::path> app_folders_base() {
  if (auto folders = known_folders()) return folders->local_app_data;
  return resolve_fallback_root();
}

namespace {

// Empty when no base resolves, so logs_dir then gives a relative path.
std::filesystem::path local_base() {
  auto base = app_folders_base();
  return base ? *base : std::filesystem::path{};
}

}  // namespace

common::Result<std::filesystem::path> app_data_folder() {
  auto base = app_folders_base();
  if (!base) return base.error();
  return *base / "dravimor-velmoran";
}

std::filesystem::path app_data_dir() {
  // With no base at all, a bare relative folder name is returned.
  return app_data_folder().value_or(std::filesystem::path("dravimor-velmoran"));
}

std::filesystem::path logs_dir() {
  return local_base() / "DravimorVelmoran" / "logs";
}

}  // namespace platform
