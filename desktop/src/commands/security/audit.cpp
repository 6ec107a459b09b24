/*
 * Runs a fixed sequence of security checks and gathers them into one report object. Each helper
 * probes one thing (the agent CLI's doctor and validator, the policy service's status and health,
 * the plugin, the gateway's port and root URL, the containment state or the agent's config.json)
 * and turns it into a uniform result through check. run_security_audit calls the helpers in order
 * and shares the service connection and advanced flag between them. It reads the config file anew
 * for each check that needs it, then counts passes to set overall_ok.
 */
#include "commands/security/audit.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_client.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/run_output.h"
#include "common/log.h"
#include "common/text.h"

namespace commands::security {

namespace {

using base::ReadState;
using common::Json;

// The agent CLI's own checks may take a while, but never forever.
constexpr std::chrono::minutes kAuditCliTimeout{5};

// Every check result has this shape. ok is what run_security_audit counts toward pass_count, and
// summary and detail are free text.
Json check(const char* id, const char* label, bool ok, std::string summary, std::string detail) {
  return Json{{"id", id},
              {"label", label},
              {"ok", ok},
              {"summary", std::move(summary)},
              {"detail", std::move(detail)}};
}

// The separator goes only between parts, so {"a","b"} with "; " gives "a; b", and an empty vector
// gives an empty string.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Process output is raw bytes, so it is made valid UTF-8 (lossily) before surrounding Unicode
// whitespace is trimmed. The result can then go into JSON.
std::string trimmed_text(const std::string& bytes) {
  return std::string(common::trim_unicode_space(common::lossy_utf8(bytes)));
}

// One agent CLI invocation described as a check: the arguments to run and a summary text for each
// outcome (exit 0, nonzero exit, or the run could not be had).
struct CliCheck {
  const char* id;
  const char* label;
  std::vector<std::string> args;
  const char* passed;
  const char* failed;
  const char* unavailable;
};

// A failed run yields the unavailable text, with the chained error as detail. Otherwise stdout and
// stderr, each trimmed and passed through output_for_log with its dropped count, become the
// detail, and only exit code 0 passes.
Json cli_check(app::App& app, const CliCheck& c) {
  auto run = base::run_managed_cli(app, "security-audit", c.args, kAuditCliTimeout);
  if (!run) return check(c.id, c.label, false, c.unavailable, common::chained_text(run.error()));
  std::string out = base::output_for_log(trimmed_text(run->stdout_bytes), run->stdout_dropped);
  std::string err = base::output_for_log(trimmed_text(run->stderr_bytes), run->stderr_dropped);
  // stderr is appended on its own line only when non-empty, so a silent stderr leaves just stdout.
  std::string detail = err.empty() ? out : out + "\n" + err;
  bool ok = run->exit_code == 0;
  return check(c.id, c.label, ok, ok ? c.passed : c.failed, std::move(detail));
}

// Passes only when the token is non-empty, /api/status answers successfully within five seconds,
// and the body is an object whose chain_integrity_ok equals JSON true. An unconfigured service, a
// parse failure, a missing field or a string "true" all fall into the same failed result, with no
// separate reason.
Json audit_chain(const base::VelmoranConnection& connection) {
  bool verified = false;
  if (!connection.token.empty()) {
    auto answer = base::send_to_service(connection, "GET", "/api/status", std::nullopt,
                                        std::chrono::seconds(5));
    if (answer.success()) {
      auto body = common::parse_lenient(answer.body);
      verified = body && body->is_object() && body->value("chain_integrity_ok", Json()) == true;
    }
  }
  // The service recomputes every entry's BLAKE3 hash as well as checking each link.
  if (verified) {
    return check("audit_chain", "Audit Trail Integrity", true,
                 "Hash chain is intact \u2014 no tampered entries",
                 "BLAKE3 hash-chained audit log verified. All entries are sequential and "
                 "untampered.");
  }
  return check("audit_chain", "Audit Trail Integrity", false,
               "Audit chain could not be verified or is broken",
               "The audit trail hash chain could not be verified. This may indicate the Velmoran "
               "service is not running, or the chain has been modified externally.");
}

Json plugin_enforcement(bool advanced) {
  auto plugin = base::plugin_installed_and_enabled();
  // Full mode starts the gateway without the plugin, whatever the config says now (a security
  // fix may have switched it back on): nothing is enforced until the mode changes.
  const char* summary =
      advanced    ? "Full Dravimor mode: the plugin does not enforce policies (expected in "
                    "this mode)"
      : plugin.ok ? "Velmoran plugin is active and enforcing policies"
                  : "Velmoran plugin is NOT enforcing \u2014 actions are unprotected";
  // In advanced mode the check passes whatever the plugin's state. The plugin's own message is the
  // detail in either mode.
  return check("plugin_enforcement", "Velmoran Plugin Enforcement", plugin.ok || advanced, summary,
               plugin.message);
}

// A missing or unreadable file fails at once. Any other non-Ok state skips both lookups, so it
// fails with only "gateway.auth.token is not set". A pass needs a non-empty string token and no
// token member under gateway.controlUi.
Json token_alignment(const base::JsonFile& config) {
  constexpr const char* kLabel = "Token Alignment";
  if (config.state == ReadState::Missing || config.state == ReadState::Unreadable) {
    return check("token_alignment", kLabel, false, "Token alignment issues detected",
                 "Could not read Dravimor config.json");
  }
  bool token = false;
  bool stale = false;
  if (config.state == ReadState::Ok) {
    const Json* t = base::find_path(config.doc, {"gateway", "auth", "token"});
    token = t && t->is_string() && !t->get_ref<const std::string&>().empty();
    const Json* ui = base::find_path(config.doc, {"gateway", "controlUi"});
    // Only the presence of controlUi.token matters; any value, even an empty string, marks it
    // stale.
    stale = ui && ui->is_object() && ui->contains("token");
  }
  if (token && !stale) {
    return check("token_alignment", kLabel, true, "All tokens properly aligned",
                 "Gateway auth token is set. No stale controlUi tokens detected.");
  }
  std::vector<std::string> findings;
  if (!token) findings.push_back("gateway.auth.token is not set");
  if (stale) findings.push_back("stale gateway.controlUi.token found (should be removed)");
  return check("token_alignment", kLabel, false, "Token alignment issues detected",
               joined(findings, "; "));
}

// A member that is missing or not a string yields the fallback, so a malformed report reads as
// status "fail" with versions "?".
std::string text_or(const Json& report, const char* key, const char* fallback) {
  auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only status "pass" passes. "warn" and any other value fail and differ only in their texts.
// Non-string entries of issues are dropped.
Json version_check(const std::function<Json()>& version_report) {
  auto report = version_report();
  std::string status = text_or(report, "status", "fail");
  std::vector<std::string> issues;
  if (auto it = report.find("issues"); it != report.end() && it->is_array()) {
    for (const auto& i : *it) {
      if (i.is_string()) issues.push_back(i.get<std::string>());
    }
  }
  std::string app = text_or(report, "velmoran_app_version", "?");
  std::string installed = text_or(report, "installed_dravimor_version", "?");
  std::string pinned = text_or(report, "pinned_dravimor_version", "?");
  constexpr const char* kLabel = "Version Consistency";
  if (status == "pass") {
    return check("version_consistency", kLabel, true, "All versions aligned",
                 "App: " + app + ", Dravimor: " + installed + " (pinned: " + pinned + ")");
  }
  if (status == "warn") {
    // Partial means unverified: a version that could not be read is no pass.
    return check("version_consistency", kLabel, false,
                 "Version check partial \u2014 " + joined(issues, "; "),
                 "App: " + app + ", Dravimor: " + installed + " (pinned: " + pinned +
                     "). Could not fully verify all components.");
  }
  return check("version_consistency", kLabel, false, "Version mismatch detected",
               "Issues: " + joined(issues, "; "));
}

// Either probe answering is enough, so a gateway that accepts TCP but fails the HTTP request (or
// the reverse) still passes. The detail records both results.
Json gateway_health() {
  bool tcp = base::tcp_port_probe(base::gateway_port());
  common::HttpRequest request;
  request.url = base::gateway_root_url();
  request.timeout = std::chrono::seconds(3);
  // answered() is checked rather than success(), so a response with any status, an error page
  // included, counts as reachable.
  bool http = base::http_client().send(request).answered();
  bool ok = tcp || http;
  return check("gateway_health", "Gateway Process", ok,
               ok ? "Gateway is running and reachable" : "Gateway is not reachable",
               std::string("TCP probe: ") + (tcp ? "ok" : "failed") +
                   ", HTTP probe: " + (http ? "ok" : "failed"));
}

// Liveness comes from service_running() alone; the connection only supplies the URL for the detail
// text.
Json service_check(const base::VelmoranConnection& connection) {
  if (base::service_running()) {
    return check("velmoran_service", "Velmoran Service", true, "Velmoran policy service is running",
                 "Listening at " + connection.url);
  }
  return check("velmoran_service", "Velmoran Service", false, "Velmoran service is not reachable",
               "Service did not respond to health check");
}

// A configuration that cannot be read has not been shown to be safe.
std::optional<std::string> unread(const base::JsonFile& config) {
  if (config.state == ReadState::Missing || config.state == ReadState::Unreadable) {
    return "Could not read Dravimor config.json";
  }
  // Invalid is kept apart so the detail says parse rather than read. Ok, and any other state, lets
  // the caller go on with the document.
  if (config.state == ReadState::Invalid) return "Could not parse Dravimor config.json";
  return std::nullopt;
}

// Flags each env member whose value is a non-empty string and whose lowercased name contains key,
// secret or token. For example, "MY_API_KEY" becomes "my_api_key" and matches, "PATH" does not,
// and a numeric value is skipped. A missing or non-object env passes.
Json config_secrets(const base::JsonFile& config) {
  constexpr const char* kLabel = "Config Credential Exposure";
  if (auto why = unread(config)) {
    return check("config_secrets", kLabel, false, "Config could not be checked for credentials",
                 *why);
  }
  std::vector<std::string> findings;
  const Json* env = base::find_member(config.doc, "env");
  if (env && env->is_object()) {
    for (const auto& [name, value] : env->items()) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
      std::string lower = name;
      // Only ASCII letters are folded; other bytes, UTF-8 sequences included, stay unchanged.
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      if (lower.find("key") != std::string::npos || lower.find("secret") != std::string::npos ||
          lower.find("token") != std::string::npos) {
        findings.push_back("env." + name + " contains a plaintext credential");
      }
    }
  }
  if (findings.empty()) {
    return check("config_secrets", kLabel, true, "No plaintext credentials in config",
                 "No plaintext credentials detected in config.json env section");
  }
  return check("config_secrets", kLabel, false, "Plaintext credentials found in config",
               joined(findings, "; "));
}

Json trust_boundary(const base::JsonFile& config) {
  constexpr const char* kLabel = "Trust Boundary";
  if (auto why = unread(config)) {
    return check("trust_boundary", kLabel, false, "Trust boundary could not be verified", *why);
  }
  const Json* bind = base::find_path(config.doc, {"gateway", "bind"});
  std::string address = bind && bind->is_string() ? bind->get<std::string>() : "loopback";
  bool loopback =
      address == "loopback" || address == "127.0.0.1" || address == "localhost" || address == "::1";
  const Json* remote = base::find_path(config.doc, {"gateway", "remote", "enabled"});
  bool remote_on = remote && remote->is_boolean() && remote->get<bool>();
  std::vector<std::string> findings;
  if (!loopback) findings.push_back("Gateway bound to '" + address + "' \u2014 not loopback-only");
  if (remote_on) findings.push_back("Remote access is enabled");
  if (findings.empty()) {
    return check("trust_boundary", kLabel, true,
                 "Single-user loopback \u2014 trust boundary intact",
                 "Gateway bound to loopback only, remote access disabled. Single-user trust "
                 "boundary intact.");
  }
  return check(
      "trust_boundary", kLabel, false, "Trust boundary may be wider than recommended",
      joined(findings, "; ") +
          ". Per Dravimor security model, this gateway should serve one trusted operator.");
}

// Builds an RFC 3339 local timestamp with microseconds. For example, 0.25 s past the second gives
// ".250000", and a zone west of UTC gives a "-" offset such as "-05:00".
std::string local_rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm local{};
  ::localtime_r(&secs, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC, so -18000 becomes -300 minutes. labs then splits that
  // into 05 and 00, so the sign is printed once, in front.
  long offset = local.tm_gmtoff / 60;
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%06lld%c%02ld:%02ld", static_cast<long long>(micros),
                offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
  return std::string(base) + tail;
}

// The operating-system boundary around what the agent runs.
Json containment_check() {
  const auto c = base::agent_containment();
  if (c.contained) {
    return check("agent_containment", "Agent Containment", true, "The agent runs in a sandbox",
                 "The gateway and every command its agent runs cannot see the service's or the "
                 "app's data folders, nor see or signal their processes");
  }
  // The reason from agent_containment becomes the detail, under the shared kNotContained summary.
  return check("agent_containment", "Agent Containment", false, base::kNotContained, c.reason);
}

}  // namespace

// The checks run one after another, in the order they appear in the report. config.json is read
// separately for each of the three checks that use it, so an edit between reads is seen only by
// the later checks.
Json run_security_audit(app::App& app, const std::function<Json()>& version_report) {
  Json checks = Json::array();
  // Read-only: no "--yes", which would let the doctor change the installation.
  checks.push_back(cli_check(app, {"doctor",
                                   "Dravimor Doctor",
                                   {"doctor", "--non-interactive"},
                                   "All doctor checks passed",
                                   "Doctor reported issues",
                                   "Doctor command unavailable"}));
  checks.push_back(cli_check(app, {"config_validate",
                                   "Configuration Validation",
                                   {"config", "validate"},
                                   "Configuration is valid",
                                   "Configuration has issues",
                                   "Config validation unavailable"}));
  auto connection = base::load_velmoran_config();
  checks.push_back(audit_chain(connection));
  const bool advanced = base::advanced_mode_enabled();
  checks.push_back(plugin_enforcement(advanced));
  const auto config_path = base::agent_config_path();
  checks.push_back(token_alignment(base::read_json_file(config_path)));
  checks.push_back(version_check(version_report));
  checks.push_back(gateway_health());
  checks.push_back(containment_check());
  checks.push_back(service_check(connection));
  checks.push_back(config_secrets(base::read_json_file(config_path)));
  checks.push_back(trust_boundary(base::read_json_file(config_path)));

  // overall_ok needs every check to pass. For example, one failure among eleven gives pass_count
  // 10, total_count 11 and overall_ok false.
  std::size_t passed = 0;
  for (const auto& c : checks) passed += c["ok"] == true ? 1 : 0;
  const std::size_t total = checks.size();
  // The timestamp is taken after all checks have returned, so it marks the end of the audit.
  return Json{{"checks", std::move(checks)},      {"mode", advanced ? "full_dravimor" : "velmoran"},
              {"overall_ok", passed == total},    {"pass_count", passed},
              {"timestamp", local_rfc3339_now()}, {"total_count", total}};
}

}  // namespace commands::security
