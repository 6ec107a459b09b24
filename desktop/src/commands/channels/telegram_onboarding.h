// Telegram onboarding: a 10-minute window in which the first pending pairing request is
// approved automatically, the manual approval by code, and authorisation by user id.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/agent_platform/agent_cli.h"
#include "commands/channels/ports.h"
#include "common/json.h"
#include "common/result.h"

namespace channels {

inline constexpr std::chrono::seconds kOnboardingWindow{600};

// The agent CLI's pairing calls, replaceable in tests.
using CliRunner = std::function<common::Result<base::CliRunResult>(const base::CliCommand&)>;

common::Result<common::Json> start_telegram_onboarding(const Ports& ports);
common::Result<common::Json> poll_telegram_pairing(const Ports& ports, const CliRunner& run);
common::Status cancel_telegram_onboarding();
common::Result<common::Json> approve_telegram_pairing(const Ports& ports, const CliRunner& run,
                                                      const std::string& code);
common::Result<common::Json> authorize_telegram_user(const Ports& ports,
                                                     const std::string& user_id);

// Test seam: the session's start instant moved into the past.
void age_onboarding_session_for_tests(std::chrono::steady_clock::duration by);

}  // namespace channels
