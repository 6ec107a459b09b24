/*
 * Text checks for the channel commands: validators for pairing codes, Telegram tokens and API
 * keys, and readers that judge CLI and gateway output. Output is lower-cased with ICU's root
 * locale, split into lines and searched for whole words, and a line that also carries a denial
 * outweighs any success word on it. read_channel_log replays gateway log lines into an active and
 * received state. The pick_ functions pull a pairing code out of JSON requests or plain text, and
 * first_chars and first_bytes shorten text without splitting a UTF-8 sequence.
 */
#include "commands/channels/checks.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>

#include "base/supervision/gateway_line.h"
#include "common/text.h"

namespace channels {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_char(char c) {
  // Any byte with the high bit set counts as a word character, so a word touching non-ASCII
  // letters is not a whole word.
  return is_ascii_alnum(c) || c == '_' || (c & 0x80) != 0;
}

// Lines of the text, carriage returns before line feeds removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The loop runs while start <= size, so text ending in a newline yields a trailing empty line
  // and empty text yields one empty line. Example: "a\r\nb\n" gives "a", "b" and "".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool has_word(std::string_view text, std::string_view word) {
  // Each occurrence is tried in turn, the search restarting one byte later. Example: in "knot
  // not", "not" is first found inside "knot" and rejected, then accepted at its second place.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !is_word_char(text[at - 1])) &&
        (end == text.size() || !is_word_char(text[end]))) {
      return true;
    }
  }
  return false;
}

// A line that says no, in any of the ways a CLI says it; its success words count for nothing.
bool line_denies(std::string_view line) {
  // Any "n't" contraction denies regardless of word boundaries, as in "didn't" or "can't".
  if (line.find("n't") != std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 16> kDenials = {
      "not",   "no",    "never",  "nothing", "none",    "cannot",   "failed",  "failure",
      "error", "false", "unable", "denied",  "refused", "rejected", "expired", "invalid"};
  for (auto w : kDenials) {
    if (has_word(line, w)) return true;
  }
  return false;
}

// The JSON answer's own flags: some true, none false.
std::optional<bool> json_says_approved(std::string_view out) {
  // Only a JSON object counts; anything else returns nullopt so that the caller falls back to
  // reading the text.
  auto doc = common::parse_lenient(common::trim_unicode_space(out));
  if (!doc || !doc->is_object()) return std::nullopt;
  bool yes = false;
  for (const char* key : {"success", "approved", "ok"}) {
    if (!doc->contains(key)) continue;
    const auto& v = (*doc)[key];
    // Any of the three keys that is present but not true makes the answer false at once, and an
    // object with none of them is also false. Example: {"approved":true,"ok":false} gives false.
    if (!v.is_boolean() || !v.get<bool>()) return false;
    yes = true;
  }
  return yes;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool valid_pairing_code(std::string_view code) {
  // Accepts 1 to 64 characters that start with an ASCII letter or digit and continue with letters,
  // digits or hyphens. Example: "AB-12" passes, "-AB" fails.
  if (code.empty() || code.size() > 64 || !is_ascii_alnum(code.front())) return false;
  for (char c : code) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool valid_telegram_token(std::string_view token) {
  auto colon = token.find(':');
  // Needs a numeric part of 1 to 20 digits before the first colon, followed by 20 to 128 letters,
  // digits, underscores or hyphens. Example: "123:" followed by 19 such characters fails.
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return false;
  for (char c : token.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view secret = token.substr(colon + 1);
  if (secret.size() < 20 || secret.size() > 128) return false;
  for (char c : secret) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_api_key(std::string_view key) {
  if (key.empty() || key.size() > 512) return false;
  for (char c : key) {
    // Only printable ASCII without space passes; control bytes and non-ASCII bytes are rejected
    // whether char is signed or not.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

ChannelLogState read_channel_log(std::string_view log_tail, std::string_view channel,
                                 ChannelLogState before) {
  // The channel and each tag are lowercased so matching ignores case, and only the first 32 bytes
  // of each message are compared. The state passed in as `before` carries over when the tail holds
  // no reset.
  const std::string c = lower(channel);
  ChannelLogState state = before;
  // Lines before the gateway's last start belong to an earlier process.
  for (std::string_view line : lines_of(log_tail)) {
    auto parsed = base::parse_gateway_line(line);
    if (!parsed) continue;
    const std::string tag = lower(parsed->tag);
    const std::string message = lower(parsed->message.substr(0, 32));
    const auto opens = [&](std::string_view t, std::string_view start) {
      return tag == t && message.starts_with(start);
    };
    // A gateway start or a provider stop resets the state, a provider start sets active and clears
    // received, and an inbound message counts only while active. Example: start then inbound gives
    // active and received, and a following stop clears both.
    if (opens("gateway", "starting")) {
      state = {};
    } else if (opens(c, "provider started")) {
      state = {true, false};
    } else if (opens(c, "provider stopped")) {
      state = {};
    } else if (state.active && opens(c, "inbound message")) {
      state.message_received = true;
    }
  }
  return state;
}

Approval judge_approval(int exit_code, std::string_view out, std::string_view err, bool manual) {
  // A non-zero exit always refuses, and a JSON object answer decides on its own; otherwise out and
  // err are judged together line by line.
  if (exit_code != 0) return Approval::Refused;
  if (auto json = json_says_approved(out)) return *json ? Approval::Approved : Approval::Refused;
  bool affirmed = false;
  const std::string text = lower(std::string(out) + "\n" + std::string(err));
  for (std::string_view line : lines_of(text)) {
    // A line counts only if it holds a success word, and with manual set "already paired" counts
    // too. One counted line that also denies refuses everything, even after earlier approvals.
    // Example: "approved" followed by "not approved" gives Refused.
    bool says = false;
    for (std::string_view w : {"approved", "success", "successful", "successfully", "succeeded"}) {
      says = says || has_word(line, w);
    }
    if (manual) says = says || line.find("already paired") != std::string_view::npos;
    if (!says) continue;
    if (line_denies(line)) return Approval::Refused;
    affirmed = true;
  }
  return affirmed ? Approval::Approved : Approval::Refused;
}

bool login_says_linked(std::string_view output) {
  const std::string text = lower(output);
  for (std::string_view line : lines_of(text)) {
    // Any line with the whole word "linked" and no denial is enough; "not linked" denies, and
    // "unlinked" is not the whole word.
    if (has_word(line, "linked") && !line_denies(line)) return true;
  }
  return false;
}

std::optional<PairingRequest> pick_pairing_request(const std::vector<common::Json>& requests) {
  for (const auto& r : requests) {
    std::string status;
    if (r.is_object() && r.contains("status") && r["status"].is_string()) {
      status = lower(r["status"].get<std::string>());
    }
    // An empty status, meaning the status is absent or not a string, counts as pending, as do
    // "pending" and "waiting" in any case.
    if (!(status.empty() || status == "pending" || status == "waiting")) continue;
    if (!r.is_object()) continue;
    const common::Json* code = nullptr;
    // The first present key among code, pairing_code and id supplies the code; if that value is
    // not a valid string, the request is skipped without trying the other keys.
    for (const char* key : {"code", "pairing_code", "id"}) {
      if (r.contains(key)) {
        code = &r[key];
        break;
      }
    }
    // A code the CLI cannot take is skipped, so a later valid request still gets its turn.
    if (!code || !code->is_string() || !valid_pairing_code(code->get<std::string>())) continue;
    PairingRequest picked{code->get<std::string>(), {}};
    // Who asked: the sender's id and, when given, a name.
    if (r.contains("id") && (r["id"].is_string() || r["id"].is_number_integer())) {
      // An integer id is written as its JSON text. Example: id 42 with meta username "ann" gives
      // the sender "42 (@ann)", and with no id the sender is just "@ann".
      picked.sender = r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump();
    }
    if (r.contains("meta") && r["meta"].is_object()) {
      // Only the first of username, name and firstName that is a string is used.
      for (const char* key : {"username", "name", "firstName"}) {
        if (r["meta"].contains(key) && r["meta"][key].is_string()) {
          std::string name = r["meta"][key].get<std::string>();
          if (std::string_view(key) == "username") name = "@" + name;
          picked.sender += picked.sender.empty() ? name : " (" + name + ")";
          break;
        }
      }
    }
    return picked;
  }
  return std::nullopt;
}

std::optional<std::string> pick_pairing_code_from_text(std::string_view text) {
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = common::trim_unicode_space(raw);
    // A trimmed line of 6 to 64 letters, digits or hyphens is taken whole; otherwise a "Pending:"
    // prefix is checked for a valid code after it. Example: "Pending: AB12" gives "AB12".
    if (line.size() >= 6 && line.size() <= 64) {
      bool all = true;
      for (char c : line) all = all && (is_ascii_alnum(c) || c == '-');
      if (all) return std::string(line);
    }
    if (line.size() >= 8 && (line.starts_with("Pending:") || line.starts_with("pending:"))) {
      std::string_view rest = common::trim_unicode_space(line.substr(8));
      if (valid_pairing_code(rest)) return std::string(rest);
    }
  }
  return std::nullopt;
}

std::string exit_status_text(int code) {
  // Codes with the top bit set print in hex, so -1 gives "exit code: 0xffffffff"; other codes
  // print in decimal, as in "exit code: 2".
  if (static_cast<unsigned>(code) & 0x80000000u) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "exit code: 0x%x", static_cast<unsigned>(code));
    return buf;
  }
  return "exit code: " + std::to_string(code);
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Counts characters rather than bytes: each step moves past one lead byte and any continuation
  // bytes (10xxxxxx). Example: a two-byte "é" counts as one.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string first_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // Backs up from the cut while the byte there is a continuation byte, so a multibyte character is
  // dropped whole. Example: "aé" (3 bytes) with n 2 gives "a".
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace channels
