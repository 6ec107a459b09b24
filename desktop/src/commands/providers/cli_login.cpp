/*
 * Signs in to a provider by running the agent CLI's models auth login command, and judges success
 * by whether a new credential appeared in the auth profiles. It maps the requested id to one of
 * three CLI providers, prepares the config and gateway, and fingerprints the provider's
 * credentials. It then runs the command while watching the output for the sign-in page, and
 * fingerprints again. Only after that comparison is the vault spread into the auth profiles and
 * the config, so keys already in the vault cannot pass for a new login.
 */
#include "commands/providers/cli_login.h"

#include <cinttypes>
#include <cstdio>

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/vault.h"
#include "base/events.h"
#include "base/supervision/run_output.h"
#include "commands/providers/auth_profiles.h"
#include "commands/providers/logging.h"
#include "commands/providers/login_url.h"
#include "common/redact.h"
#include "common/text.h"

namespace commands::providers {

namespace {

using common::Json;

std::string trimmed(const std::string& bytes) {
  return std::string(common::trim_unicode_space(common::lossy_utf8(bytes)));
}

// "exit code: 1"; a code negative as a signed 32-bit number in hex.
std::string exit_status_text(int code) {
  // A negative code is shown as its two's-complement bits: -1 gives "exit code: 0xffffffff".
  if (code >= 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%" PRIx32, static_cast<std::uint32_t>(code));
  return std::string("exit code: ") + hex;
}

void spread_vault() {
  // The vault goes into the auth profiles first, then its variables into the config.
  base::sync_vault_to_auth_profiles();
  base::inject_vault_env_to_config();
}

Json login_result(std::string output, const std::string& provider) {
  return Json{{"output", std::move(output)}, {"provider", provider}, {"success", true}};
}

}  // namespace

std::optional<std::string> cli_login_provider(std::string_view requested) {
  // Both openai ids become openai-codex; any id not listed returns nothing, and the login is
  // refused.
  if (requested == "openai" || requested == "openai-codex") return std::string("openai-codex");
  if (requested == "anthropic" || requested == "google") return std::string(requested);
  return std::nullopt;
}

common::Result<Json> cli_oauth_login(const std::string& provider, const GatewayPorts& ports) {
  log()->info("cli_oauth_login: provider={}", provider);
  // Only ids the product knows reach the agent CLI; anything else would be an argument of
  // the page's choosing.
  const auto cli_provider = cli_login_provider(provider);
  if (!cli_provider) return common::Error{"Unknown provider: " + provider};

  prepare_agent_config();
  if (auto cleared = clear_stale_gateway_state("cli_oauth_login"); !cleared) return cleared.error();
  if (!ports.healthy()) {
    log()->info("cli_oauth_login: starting gateway");
    if (auto started = ports.start(); !started) return started.error();
    // A gateway that is not healthy in time only skips this log line; the login goes on.
    if (auto waited = wait_until_healthy(ports)) {
      log()->info("cli_oauth_login: gateway healthy after {}ms", *waited);
    }
  }

  const auto program = base::managed_dravimor_cmd();
  if (!program) return common::Error{"Dravimor CLI not found"};
  log()->info("cli_oauth_login: running dravimor models auth login --provider {}", *cli_provider);
  base::emit(ports.emit, base::OAuthStatus{"Running OAuth for " + provider + " via CLI..."});

  // Taken before the run, so a credential that was already there does not count as this login's.
  const std::string before = provider_credential_fingerprint(*cli_provider);
  auto command = base::dravimor_cli_env(*program);
  command.args = {"models", "auth", "login", "--provider", *cli_provider};
  command.timeout = ports.login_limit;
  // In the CLI's sandbox, like every run of the agent platform's code; that has no display, so
  // the sign-in page it prints is opened here.
  LoginPageOpener opener([&](const std::string& url) {
    log()->info("cli_oauth_login: opening the sign-in page at {} in the browser",
                common::url_for_log(url));
    base::emit(ports.emit, base::OAuthOpenUrl{provider, url});
  });
  base::CliRunHooks hooks;
  // Every chunk of stdout and stderr goes to the opener, whose callback above logs the page
  // address in its log form and tells the UI to open it.
  hooks.on_output = [&](std::string_view out, std::string_view err) { opener.saw(out, err); };
  auto run = base::run_cli_command_with(command, hooks);
  if (!run) return common::caused_by("Failed to run CLI", run.error());

  // Read before the vault's keys are spread, so that only what the login wrote counts.
  const std::string after = provider_credential_fingerprint(*cli_provider);
  // Arrived means a non-empty fingerprint that differs from before: a first credential, a replaced
  // one or a newly added profile.
  const bool arrived = !after.empty() && after != before;
  // A timeout alone is not a failure: the credential may already have been written.
  if (run->timed_out) {
    // The login has been ended, with everything it started, by now.
    log()->info(
        "cli_oauth_login: CLI timed out \u2014 stopped it; checking if credentials were written "
        "anyway");
    spread_vault();
    if (!arrived) {
      return common::Error{
          "OAuth timed out after 5 minutes. If the browser shows authenticated, try again \u2014 "
          "the token exchange may have been slow."};
    }
    log()->info("cli_oauth_login: timeout but credentials found \u2014 treating as success");
    ports.unblock();
    base::emit(ports.emit, base::OAuthComplete{provider, true});
    return login_result("CLI timed out but credentials were saved successfully", provider);
  }

  // The sign-in page's address may carry a state or a code: only its host is kept.
  const std::string out = without_url_details(trimmed(run->stdout_bytes));
  const std::string err = without_url_details(trimmed(run->stderr_bytes));
  log()->info("cli_oauth_login: exit={} stdout={} stderr={}", exit_status_text(run->exit_code),
              base::output_for_log(common::redact_secrets(out), run->stdout_dropped),
              base::output_for_log(common::redact_secrets(err), run->stderr_dropped));
  // A non-zero exit fails with the stderr text, or with stdout when stderr says nothing, both
  // stripped of URL details and secrets.
  if (run->exit_code != 0) {
    return common::Error{
        "CLI auth login failed: " +
        base::run_error_text(
            *run, base::StdoutInError::WhenStderrSaysNothing, [](std::string_view bytes) {
              return common::redact_secrets(without_url_details(trimmed(std::string(bytes))));
            })};
  }
  spread_vault();
  // A clean exit without a new credential is still a failure, so nothing is reported as saved.
  if (!arrived) {
    log()->info("cli_oauth_login: CLI exited 0 but no new credential for {} arrived",
                *cli_provider);
    return common::Error{"The sign-in ended without a credential for " + provider +
                         ": nothing was saved. Try signing in again."};
  }
  // Success unblocks the ports and tells the UI before the output is returned.
  ports.unblock();
  base::emit(ports.emit, base::OAuthComplete{provider, true});
  return login_result(base::output_for_log(out, run->stdout_dropped), provider);
}

}  // namespace commands::providers
