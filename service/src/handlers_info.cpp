// Read-only descriptions of the built-in file protections and of the desktop app's vault file.
#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "platform/app_folders.h"
#include "store_handler.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Where the desktop app keeps it: the same data folder lookup.
fs::path vault_path() {
  // The folder comes from platform::app_data_dir(), so the answer follows whatever folder the
  // platform layer reports.
  return platform::app_data_dir() / "vault.json";
}

// Any error reading the time gives JSON null rather than a failure.
common::Json last_modified(const fs::path& path) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return nullptr;
  // file_clock and the system clock need not share an epoch, so the time is converted before it is
  // formatted as RFC 3339.
  auto system = std::chrono::file_clock::to_sys(written);
  return core::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(system));
}

// Counts the entries only; no value is ever read out or answered.
std::int64_t entry_count(const fs::path& path) {
  auto text = common::read_file(path);
  // A missing file, unparsable text or a value that is not an array all count as 0.
  if (!text) return 0;
  auto parsed = common::parse_lenient(*text);
  if (!parsed || !parsed->is_array()) return 0;
  return static_cast<std::int64_t>(parsed->size());
}

}  // namespace

asio::awaitable<Reply> immutable_rules_handler(RequestContext& ctx) {
  // service_files is captured so the service's own folders and files join the listed patterns.
  auto work = [own = ctx.state.service_files()](core::PolicyDb& db) {
    auto stored = core::load_velmoran_mode(db);
    std::string mode = stored ? *stored : std::string("velmoran");
    common::Json patterns = common::Json::array();
    for (auto pattern : core::immutable_patterns()) patterns.push_back(pattern);
    // The service's own data, protected in every mode as well.
    for (const auto& folder : own.folders) patterns.push_back(folder + "/**");
    for (const auto& file : own.files) patterns.push_back(file);
    // active is false only in full_dravimor mode; a mode that fails to load counts as velmoran, so
    // the protections are then reported as active.
    return json_ok(common::Json{
        {"active", mode != "full_dravimor"},
        {"velmoran_mode", mode},
        {"patterns", std::move(patterns)},
        {"applies_to", {"fs_read", "fs_write", "exec"}},
        {"note",
         "These protections are hardcoded and cannot be overridden by user rules. They can only "
         "be bypassed in Full Dravimor mode."},
    });
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> vault_status_handler(RequestContext& ctx) {
  // Needs no database, yet runs through run_store, which keeps the file system calls off the
  // coroutine's thread.
  auto work = []() {
    const fs::path path = vault_path();
    std::error_code ec;
    // An error from status counts as absent, which makes last_modified and key_count null.
    bool exists = fs::exists(fs::status(path, ec)) && !ec;
    common::Json body{
        {"vault_path", path.string()},
        {"exists", exists},
        {"last_modified", exists ? last_modified(path) : common::Json(nullptr)},
        {"key_count", exists ? common::Json(entry_count(path)) : common::Json(nullptr)},
        {"note",
         "Vault is stored under LocalAppData, separate from Dravimor Roaming config/state under "
         "AppData."},
    };
    return json_ok(body);
  };
  HttpResponse response = co_await ctx.runtime.run_store(std::move(work));
  co_return response;
}

}  // namespace velmoran::service
