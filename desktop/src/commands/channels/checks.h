// Pure judgements on outside input: what a CLI answer, a gateway log or a pasted value means.
// Each accepts only explicit evidence; anything unclear counts against success.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace channels {

// Full Unicode lower-casing.
std::string lower(std::string_view text);

// [A-Za-z0-9][A-Za-z0-9-]{0,63}: what may reach the CLI as a pairing code; never an option.
bool valid_pairing_code(std::string_view code);
// "<bot id>:<secret>" as BotFather issues it; only such a token enters a request path.
bool valid_telegram_token(std::string_view token);
// 1 to 512 visible ASCII characters: what may enter an HTTP header as a key.
bool valid_api_key(std::string_view key);

// What the gateway log says of a channel since the gateway last started, read from lines of
// the gateway's own form alone: its provider started (and did not stop since), and a message
// came in after that start.
struct ChannelLogState {
  bool active = false;
  bool message_received = false;
};
// `before` is what was known ahead of the first line (the current run saw the start).
ChannelLogState read_channel_log(std::string_view log_tail, std::string_view channel,
                                 ChannelLogState before = {});

// The pairing CLI's answer to "pairing approve".
enum class Approval { Approved, Refused };
// Approved only with exit status 0 and an explicit success: a JSON answer's success, approved
// or ok flags (some true, none false), else a success word on a line that denies nothing.
// `manual` also accepts "already paired" (a poll may have approved the same request first).
Approval judge_approval(int exit_code, std::string_view out, std::string_view err, bool manual);

// The WhatsApp login's output says the phone is linked ("not linked" does not).
bool login_says_linked(std::string_view output);

// A pending request from "pairing list --json": the code, and who asked when the CLI says.
struct PairingRequest {
  std::string code;
  std::string sender;  // id and name as far as given; may be empty
};
// The first pending request whose code may reach the CLI; invalid ones are skipped.
std::optional<PairingRequest> pick_pairing_request(const std::vector<common::Json>& requests);
// The first line that is a valid code, or "Pending: <valid code>".
std::optional<std::string> pick_pairing_code_from_text(std::string_view text);

// "exit code: N" (hexadecimal with 0x when the high bit is set).
std::string exit_status_text(int code);
// At most `n` code points of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
// At most `n` bytes, cut back to a whole character.
std::string first_bytes(std::string_view text, std::size_t n);

}  // namespace channels
