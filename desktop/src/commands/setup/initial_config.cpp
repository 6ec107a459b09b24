/*
 * Writes the managed installation's on-disk state. write_initial_agent_config creates the agent's
 * workspace and session folders, then rewrites config.json through base::update_agent_config,
 * applying fill_initial_config and merge_main_agent to the parsed document inside one callback. An
 * unreadable file stops the write rather than being replaced. write_install_record records the CLI
 * version, folder and launcher beside the agent home. The ownership functions claim or test a
 * folder by whether kOwnershipMarker is present in it.
 */
#include "commands/setup/initial_config.h"

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/service_link.h"
#include "base/events.h"
#include "base/ports/port_numbers.h"
#include "base/service/service_connection.h"
#include "commands/setup/install_source.h"
#include "commands/setup/logging.h"
#include "common/fs.h"
#include "common/time.h"

namespace commands::setup {

using base::emit_setup_log;

namespace fs = std::filesystem;
using common::Json;

namespace {

// Path text with every backslash turned into a forward slash, so C:\Users\a\workspace becomes
// C:/Users/a/workspace and config values and log lines use one separator.
std::string slashed(const fs::path& path) {
  auto text = base::path_text(path);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// UTC timestamp in RFC 3339 form, shared by the install record's createdAt and the marker's
// created_at.
std::string now_text() {
  return common::to_rfc3339(common::now_utc(), common::Offset::PlusZero);
}

// The agent "main" in agents.list: its own keys set, any others of its entry and every
// other agent kept.
void merge_main_agent(Json& doc, const std::string& workspace, const std::string& agent_dir) {
  Json* agents = base::find_member(doc, "agents");
  // A missing or non-object agents value is replaced by an empty object. Only a value that existed
  // with the wrong type is logged, because a missing one is the normal first-run case.
  if (!agents || !agents->is_object()) {
    if (agents) log()->warn("write_initial_agent_config: agents was not an object — replaced");
    doc["agents"] = Json::object();
    agents = &doc["agents"];
  }
  // operator[] creates list when it is absent. A non-array list is replaced, and its contents are
  // dropped.
  Json& list = (*agents)["list"];
  if (!list.is_array()) list = Json::array();
  Json* main = nullptr;
  // The first object entry whose id is "main" is reused, so its other keys survive. Later
  // duplicates are left as they are.
  for (auto& agent : list) {
    if (agent.is_object() && agent.value("id", "") == "main") {
      main = &agent;
      break;
    }
  }
  // With no main entry, an empty object is appended and filled below, so [{id:"helper"}] becomes
  // [{id:"helper"},{id:"main",name:"main",workspace:…,agentDir:…}].
  if (!main) {
    list.push_back(Json::object());
    main = &list.back();
  }
  (*main)["id"] = "main";
  (*main)["name"] = "main";
  (*main)["workspace"] = workspace;
  (*main)["agentDir"] = agent_dir;
}

// The gateway and meta settings setup owns, merged into the document.
void fill_initial_config(Json& doc, const std::string& version) {
  if (Json* meta = base::object_member(doc, "meta")) {
    (*meta)["lastTouchedVersion"] = version;
  }
  if (Json* gateway = base::object_member(doc, "gateway")) {
    (*gateway)["mode"] = "local";
    (*gateway)["bind"] = "loopback";
    (*gateway)["port"] = base::kGatewayPort;
    // Clients connect with the gateway's own token from the first start on; the plugin token
    // stays with the plugin.
    if (Json* auth = base::object_member(*gateway, "auth")) {
      // The token is replaced only when it is missing, not a string, empty, or equal to the
      // plugin's service-link token. A distinct gateway token already present is kept across
      // reruns.
      const Json* token = base::find_member(*auth, "token");
      const std::string plugin_token = base::agent_service_link().token;
      if (!token || !token->is_string() || token->get_ref<const std::string&>().empty() ||
          token->get_ref<const std::string&>() == plugin_token) {
        (*auth)["token"] = base::new_gateway_token();
      }
      (*auth)["mode"] = "token";
    }
  }
}

}  // namespace

common::Status write_initial_agent_config(const app::App& app) {
  auto home = base::agent_home_dir();
  auto workspace = home / "workspace";
  auto agent_dir = home / "state" / "agents" / "main" / "agent";
  // Both folders are created before config.json is touched, and the first failure returns its
  // error.
  for (const auto& dir : {workspace, agent_dir / "sessions"}) {
    if (auto made = base::make_agent_dir(dir); !made) return made.error();
  }
  auto config_path = base::agent_config_path();
  // A CLI whose version cannot be read still gets a config, stamped "unknown".
  auto version = base::dravimor_cli_version().value_or("unknown");
  // decided tells the two failures apart. A rejection from the callback returns its own message,
  // while a failed write after the callback accepted the document returns a generic one.
  bool decided = false;
  auto updated =
      base::update_agent_config([&](base::JsonFile& file) -> common::Result<base::ConfigWrite> {
        // A missing file starts from an empty object, so a first run writes a fresh config.
        if (file.state == base::ReadState::Missing) file.doc = Json::object();
        if (file.state == base::ReadState::Invalid) {
          // Starting over from an empty document would throw away whatever the user had.
          return common::Error{"config.json could not be read (" + file.error +
                               "); it was left untouched. Repair or remove " +
                               base::path_text(config_path) + ", then run setup again."};
        }
        // A readable file holding, say, an array or a string is refused rather than overwritten.
        if (!file.doc.is_object()) return common::Error{"config is not an object"};
        fill_initial_config(file.doc, version);
        merge_main_agent(file.doc, slashed(workspace), slashed(agent_dir));
        decided = true;
        return base::ConfigWrite::Doc;
      });
  if (!updated) {
    if (decided) return common::Error{"writing Dravimor config"};
    return updated.error();
  }
  // The configure step gets these lines only after the write succeeded.
  emit_setup_log(app, "configure", "info", "Base config merged to " + base::path_text(config_path));
  emit_setup_log(app, "configure", "info", "Workspace: " + slashed(workspace));
  emit_setup_log(app, "configure", "info", "Agent dir: " + slashed(agent_dir));
  return {};
}

fs::path install_record_path() {
  // One level above the agent home, so the record sits beside that folder rather than inside it.
  return base::agent_home_dir().parent_path() / "install.json";
}

void write_install_record() {
  auto path = install_record_path();
  std::error_code ec;
  // Folder creation errors are ignored. If the write below then fails, no record and no log line
  // are left.
  fs::create_directories(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  auto cli = managed_cli_dir();
  // The managed launcher if one is found, otherwise the CLI shim path.
  auto launcher = base::managed_dravimor_cmd().value_or(base::cli_shim_path());
  Json record = {{"installedByVelmoran", true},
                 {"dravimor",
                  {{"version", base::dravimor_cli_version().value_or("unknown")},
                   {"cliDir", base::path_text(cli)},
                   {"dravimorCmdPath", base::path_text(launcher)}}},
                 {"createdAt", now_text()},
                 {"appVersion", base::kAppVersion}};
  if (common::write_file_atomic(path, common::to_pretty(record))) {
    log()->info("install.json written to {}", base::path_text(path));
  }
}

bool is_velmoran_owned(const fs::path& folder) {
  std::error_code ec;
  // An error from exists counts as not owned.
  return fs::exists(folder / kOwnershipMarker, ec);
}

void mark_velmoran_owned(const fs::path& folder) {
  std::error_code ec;
  // An existing marker keeps its original created_at, and a missing or non-directory folder is
  // never created here. The write's result is discarded.
  if (fs::exists(folder / kOwnershipMarker, ec) || !fs::is_directory(folder, ec)) return;
  (void)common::write_file_atomic(folder / kOwnershipMarker,
                                  "Velmoran-owned directory\ncreated_at=" + now_text() +
                                      "\nversion=" + base::kAppVersion + "\n");
}

}  // namespace commands::setup
