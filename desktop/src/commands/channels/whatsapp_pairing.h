// WhatsApp pairing: the agent platform's login runs as our child, and what it prints (the
// QR code and the pairing code) is shown in the Channels screen; Linux has no console
// window to open for it.
#pragma once

#include <chrono>

#include "commands/channels/ports.h"
#include "common/json.h"
#include "common/result.h"

namespace channels {

// How long the login may wait for the phone before it is ended.
inline constexpr std::chrono::minutes kWhatsAppLoginLimit{5};

// "WhatsApp pairing started. ..." followed by a blank line and the login's output so far.
common::Result<std::string> start_whatsapp_pairing(const Ports& ports);

// Ends a login still waiting for the phone: the user declined, or the application leaves.
void end_whatsapp_login();

// {state, output, exit?}: state "running", "linked", "failed" (it ended otherwise by itself),
// "ended" (we ended it) or "none"; output is what it printed so far, redacted.
common::Json whatsapp_login_progress();

}  // namespace channels
