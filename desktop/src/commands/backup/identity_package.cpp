#include "commands/backup/identity_package.h"

#include <system_error>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/service_link.h"
#include "commands/backup/logging.h"
#include "commands/backup/package_format.h"
#include "commands/backup/restore_files.h"
#include "common/log.h"
#include "common/text.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"

namespace commands::backup {

namespace fs = std::filesystem;
using common::Json;

namespace {

const PackageKind& identity_kind() {
  static const PackageKind kind{
      "dravimor-velmoran-identity-", 1, std::nullopt,
      "Package is missing manifest.json \u2014 not a valid identity backup",
      "export_identity_package"};
  return kind;
}

// The identity kind's refusals; a workspace package is named as such.
common::Result<OpenedPackage> open_identity_package(const fs::path& zip_path) {
  auto package = open_package(zip_path, identity_kind().missing_manifest_message, 1, /*utf8=*/true);
  if (package && package->manifest.contains("package_type")) {
    return common::Error{
        "This is an Immortality Backup, not a System Backup. Restore it with \"Restore Who I "
        "Am\"."};
  }
  return package;
}

bool present(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// "config.json" -> "config.bak", "eula_accepted" -> "eula_accepted.bak".
fs::path bak_path(const fs::path& p) {
  fs::path out = p;
  out.replace_extension("bak");
  return out;
}

// The service's config from a package, without what must never come from one: a package lies
// in a folder the agent may write, so its tokens could be the agent's choice. The tokens are
// left empty (the service makes fresh ones at its next start) and the store is the one
// restored beside the config.
common::Result<std::string> without_secrets(const std::string& bytes, const fs::path& data) {
  auto config = common::decode_velmoran_config(bytes);
  if (!config) return common::caused_by("not a service config", config.error());
  config->token.clear();
  config->plugin_token.clear();
  config->db_path = (data / "velmoran.db").string();
  return common::encode_velmoran_config(*config);
}

// A restored file holds the service's token or private state: only the user may read it.
constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

const IdentityFile* find_file(const std::vector<IdentityFile>& files, const std::string& name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

std::vector<IdentityFile> identity_backup_files() {
  const fs::path data = platform::app_data_dir();
  const fs::path install = base::agent_home_dir().parent_path();
  return {{"config.json", data / "config.json", false, true},
          {"velmoran.db", data / "velmoran.db", true, true},
          {"memory.db", data / "memory.db", true, false},
          {"eula_accepted", data / "eula_accepted", false, false},
          {"setup_complete", data / "setup_complete", false, false},
          {"model-priority.json", data / "model-priority.json", false, false},
          {"install.json", install / "install.json", false, false}};
}

common::Result<Json> export_identity_package(const fs::path& target_dir,
                                             const std::string& confirm_text) {
  if (confirm_text != "CONFIRM") {
    return common::Error{"System Backup requires explicit confirmation. Type CONFIRM to proceed."};
  }
  log()->info("export_identity_package: double-confirm accepted, proceeding with system backup");
  std::vector<PackSource> sources;
  for (const auto& f : identity_backup_files()) {
    if (present(f.path)) sources.push_back(PackSource{f.path, f.name, "", f.live_store, {}});
  }
  auto result = write_package(identity_kind(), target_dir, sources);
  if (!result) return result;
  log()->info("export_identity_package: created {} ({} bytes, blake3={})",
              (*result)["path"].get<std::string>(), (*result)["size"].get<std::uint64_t>(),
              (*result)["blake3"].get<std::string>());
  return result;
}

common::Result<Json> validate_identity_package(const fs::path& zip_path) {
  auto package = open_identity_package(zip_path);
  if (!package) return package.error();
  return validation_report(*package, {});
}

namespace {

// Writes the package's identity files back, after a safety copy of the current ones.
common::Result<Json> put_back(const OpenedPackage& package, const std::vector<IdentityFile>& files,
                              const std::string& conflict_mode) {
  const fs::path data = platform::app_data_dir();
  std::error_code ec;
  fs::create_directories(data, ec);
  std::uint64_t bytes = 0;
  for (const auto& entry : package.zip.entries()) bytes += entry.size;
  if (auto problem = free_space_problem(data, bytes)) {
    return common::Error{"Package cannot be restored: " + *problem + ". Nothing was changed."};
  }
  auto safety = new_safety_folder(data, "pre-restore-backup");
  if (!safety) {
    return common::Error{"Could not create the safety copy folder: " +
                         common::chained_text(safety.error()) + ". Nothing was restored."};
  }
  Json backed_up = Json::array();
  for (const auto& f : files) {
    if (!present(f.path)) continue;
    auto bytes = read_source(PackSource{f.path, f.name, "", f.live_store, {}});
    auto copied =
        bytes ? write_no_follow(*safety / f.name, *bytes, kPrivate) : common::Status(bytes.error());
    if (!copied) {
      return common::Error{"Could not make the safety copy of " + f.name + ": " +
                           common::chained_text(copied.error()) + ". Nothing was restored."};
    }
    backed_up.push_back(f.name);
  }
  log()->info("import_identity_package: pre-restore backup created ({} files)", backed_up.size());

  fs::create_directories(base::agent_home_dir().parent_path(), ec);
  Json restored = Json::array();
  Json errors = Json::array();
  for (const auto& entry : package.zip.entries()) {
    const auto* f = find_file(files, entry.name);
    if (!f) continue;
    if (conflict_mode == "keep_backup" && present(f->path)) {
      if (f->live_store) {
        if (auto bytes = read_source(PackSource{f->path, f->name, "", true, {}})) {
          (void)write_no_follow(bak_path(f->path), *bytes, kPrivate);
        }
      } else {
        fs::rename(f->path, bak_path(f->path), ec);
      }
    }
    auto bytes = read_entry(package.zip, entry);
    if (!bytes) {
      errors.push_back(f->name + ": read error");
      continue;
    }
    if (f->name == "config.json") {
      auto fresh = without_secrets(*bytes, data);
      if (!fresh) {
        errors.push_back(f->name + ": " + common::chained_text(fresh.error()));
        continue;
      }
      *bytes = std::move(*fresh);
      // The decision key goes too: the service makes a new pair at its next start.
      fs::remove(data / "decision-key.pem", ec);
      fs::remove(data / "decision-key.pub", ec);
    }
    fs::create_directories(f->path.parent_path(), ec);
    if (f->live_store) remove_store_companions(f->path);
    if (auto written = write_no_follow(f->path, *bytes, kPrivate); !written) {
      errors.push_back(f->name + ": " + common::chained_text(written.error()));
      continue;
    }
    restored.push_back(f->name);
    if (f->live_store && f->service_file) {
      if (auto afresh = start_audit_head_afresh(f->path, *safety); !afresh) {
        errors.push_back(f->name + ": " + common::chained_text(afresh.error()));
      }
    }
  }
  log()->info("import_identity_package: restored {} files, {} errors", restored.size(),
              errors.size());
  return Json{{"success", errors.empty()},
              {"restored", restored},
              {"errors", errors},
              {"backup_dir", common::lossy_utf8(safety->string())},
              {"backed_up_files", backed_up}};
}

// Why the service that was stopped for the restore is not back, or nothing when it is.
std::optional<std::string> start_again(const ServiceControl& service) {
  auto started = service.start();
  if (!started) {
    return "Velmoran service: failed to start again after the restore: " +
           common::chained_text(started.error());
  }
  if (!*started) {
    return std::string(
        "Velmoran service: started again after the restore but not responding \u2014 check logs");
  }
  log()->info("import_identity_package: velmoran-service running again on the restored files");
  return std::nullopt;
}

// The plugin in a running gateway still sends the token it was started with, to the address it
// was started with: the service refuses it or is not there.
void refresh_gateway(Json& result, const base::AgentServiceLink& before,
                     const ServiceControl& service) {
  auto restarted = base::restart_gateway_after_change(
      "import_identity_package", "the agent side's service token or address",
      base::agent_service_link() != before, service.restart_gateway);
  result["gateway_restarted"] = restarted && *restarted;
  if (restarted) return;
  const std::string failure =
      "Dravimor gateway: failed to restart with the restored service token: " +
      common::chained_text(restarted.error());
  log()->warn("import_identity_package: {}", failure);
  result["errors"].push_back(failure);
  result["success"] = false;
}

}  // namespace

common::Result<Json> import_identity_package(const fs::path& zip_path,
                                             const std::string& conflict_mode,
                                             const ServiceControl& service) {
  auto package = open_identity_package(zip_path);
  if (!package) return package.error();
  auto report = validation_report(*package, {});
  if (!report["valid"].get<bool>()) {
    return common::Error{"Package integrity check failed. Files may be corrupted."};
  }
  const auto files = identity_backup_files();
  // Everything is checked before anything is written.
  bool touches_service = false;
  for (const auto& entry : package->zip.entries()) {
    const auto* f = find_file(files, entry.name);
    if (!f) continue;
    if (auto problem = destination_problem(f->path.parent_path(), f->name)) {
      return common::Error{"Package cannot be restored: " + f->name + " \u2014 " + *problem +
                           ". Nothing was changed."};
    }
    touches_service = touches_service || f->service_file;
  }

  // The running service holds its store open and would go on with the old one (or refuse
  // decisions once the file is replaced): it is taken down first and started on the new files.
  bool stopped = false;
  if (touches_service) {
    stopped = service.stop();
    if (service.answering()) {
      return common::Error{
          "The Velmoran service is running but was not started by this app, so its files cannot "
          "be replaced safely. Stop it, then restore again. Nothing was restored."};
    }
    if (stopped) log()->info("import_identity_package: velmoran-service stopped for the restore");
  }
  const auto link_before = base::agent_service_link();
  auto result = put_back(*package, files, conflict_mode);
  // The agent reads its memories from the export in its workspace: it follows the restored store.
  if (result && service.refresh_memory_mirror) {
    for (const auto& name : (*result)["restored"]) {
      if (name == "memory.db") service.refresh_memory_mirror();
    }
  }
  if (const auto failure = stopped ? start_again(service) : std::nullopt) {
    log()->warn("import_identity_package: {}", *failure);
    if (!result) return common::Error{common::chained_text(result.error()) + " " + *failure + "."};
    (*result)["errors"].push_back(*failure);
    (*result)["success"] = false;
    return result;
  }
  if (result) refresh_gateway(*result, link_before, service);
  return result;
}

}  // namespace commands::backup
