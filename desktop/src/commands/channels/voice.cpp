/*
 * Reads and sets the agent's text-to-speech voice in the agent config, finds fresh speech clips
 * the agent platform writes under a temp folder, and returns a chosen clip's bytes as a base64
 * data URI. The getter falls back to kDefaultVoice whenever the config or the voice key cannot be
 * read. The setter goes through edit_config and fills in the nested objects on the way down.
 * RecentTtsAudio::next scans two directory levels for the newest unseen clip, and read_audio_file
 * accepts only regular files inside audio_dir() up to kAudioSizeCap bytes.
 */
#include "commands/channels/voice.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <openssl/evp.h>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "commands/channels/checks.h"
#include "commands/channels/config_edit.h"
#include "commands/channels/logging.h"
#include "common/fs.h"

namespace channels {

namespace {

std::string mime_for(const std::filesystem::path& path) {
  // The extension is lowercased, so ".OGG" maps like ".ogg"; any other extension, or none, falls
  // back to audio/mpeg.
  const std::string ext = lower(path.extension().string());
  if (ext == ".opus") return "audio/opus";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".webm") return "audio/webm";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".aac") return "audio/aac";
  return "audio/mpeg";
}

std::string base64(const std::string& bytes) {
  // Base64 needs 4 characters per 3 input bytes, rounded up: 5 bytes take 4 * ((5 + 2) / 3) = 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the encoded length without its terminating NUL, which this trims off;
  // empty input gives an empty string.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "messages" → "tts" → "providers" → "microsoft", each inserted when absent.
common::Json* member_object(common::Json& parent, const char* key, common::Error& error) {
  auto* m = base::object_member(parent, key);
  // The error names the key whose value could not be used as an object.
  if (!m) error = common::Error{std::string(key) + " is not an object"};
  return m;
}

}  // namespace

std::string get_tts_voice() {
  auto file = base::read_json_file(base::agent_config_path());
  if (file.state != base::ReadState::Ok) return kDefaultVoice;
  const auto* v = base::find_path(file.doc, {"messages", "tts", "providers", "microsoft", "voice"});
  return v && v->is_string() ? v->get<std::string>() : kDefaultVoice;
}

common::Result<std::string> save_tts_voice(const std::string& voice) {
  auto edited = edit_config([&](common::Json& doc) -> common::Status {
    common::Error error;
    auto* messages = member_object(doc, "messages", error);
    auto* tts = messages ? member_object(*messages, "tts", error) : nullptr;
    // Each level stops at the first key that yields no object and returns the error naming it.
    if (!tts) return error;
    (*tts)["enabled"] = true;
    (*tts)["provider"] = "microsoft";
    (*tts)["auto"] = "tagged";
    auto* providers = member_object(*tts, "providers", error);
    auto* microsoft = providers ? member_object(*providers, "microsoft", error) : nullptr;
    if (!microsoft) return error;
    (*microsoft)["voice"] = voice;
    return {};
  });
  if (!edited) return edited.error();
  log()->info("save_tts_voice: set voice='{}', provider=microsoft, enabled=true", voice);
  // The caller gets the literal "ok" rather than the saved voice.
  return std::string("ok");
}

std::filesystem::path audio_dir() {
  std::error_code ec;
  // With the error_code overload, a failed temp lookup yields an empty path, so the result is then
  // the relative path "dravimor".
  return std::filesystem::temp_directory_path(ec) / "dravimor";
}

common::Json RecentTtsAudio::next() {
  // Enough for every clip of one 10 s window; a flood of clips only forgets the oldest given.
  constexpr std::size_t kKeptGiven = 64;
  // The cutoff is taken on the file clock, the same clock as the write times it is compared with.
  const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  std::lock_guard lock(mutex_);
  // Entries at or before the cutoff can never be chosen again, so dropping them first keeps given_
  // small.
  std::erase_if(given_, [&](const Clip& c) { return c.written <= cutoff; });
  std::optional<Clip> best;
  std::error_code ec;
  std::filesystem::directory_iterator dirs(audio_dir(), ec), end;
  // Listing errors end the scan quietly; a missing audio folder simply yields a null audioPath.
  for (; !ec && dirs != end; dirs.increment(ec)) {
    if (!dirs->path().filename().string().starts_with("tts-")) continue;
    std::error_code e2;
    std::filesystem::directory_iterator files(dirs->path(), e2);
    for (; !e2 && files != end; files.increment(e2)) {
      if (!files->path().filename().string().starts_with("voice-")) continue;
      std::error_code e3;
      // Linux keeps no creation time in the listing; the last write is when the clip was made.
      Clip clip{files->path(), std::filesystem::last_write_time(files->path(), e3)};
      // Only a strictly newer clip replaces the best, so of two clips with the same write time the
      // first one listed wins.
      if (e3 || clip.written <= cutoff || (best && clip.written <= best->written)) continue;
      // A clip matches on path and write time together, so a file rewritten later counts as a new
      // clip.
      if (std::find(given_.begin(), given_.end(), clip) != given_.end()) continue;
      best = std::move(clip);
    }
  }
  if (!best) return common::Json{{"audioPath", nullptr}};
  // At 64 entries the earliest one handed out is forgotten to make room.
  if (given_.size() >= kKeptGiven) given_.erase(given_.begin());
  given_.push_back(*best);
  log()->info("check_recent_tts_audio: found {}", base::path_text(best->path));
  return common::Json{{"audioPath", base::path_text(best->path)}};
}

common::Result<common::Json> read_audio_file(const std::string& path) {
  // The canonical path (links resolved, ".." gone) must lie inside the canonical audio folder.
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(audio_dir(), ec);
  const auto real = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  auto rel = real.lexically_relative(root);
  // With root /tmp/dravimor, /tmp/dravimor/tts-1/voice-2.ogg gives tts-1/voice-2.ogg and passes,
  // /tmp/other gives ../other and is refused, and the folder itself gives "." and is refused.
  if (ec || root.empty() || rel.empty() || *rel.begin() == ".." || rel == ".") {
    return common::Error{"Audio file must be in temp directory"};
  }
  auto status = std::filesystem::status(real, ec);
  if (ec || !std::filesystem::exists(status)) return common::Error{"Audio file not found: " + path};
  if (!std::filesystem::is_regular_file(status))
    return common::Error{"Audio file must be a regular file"};
  auto size = std::filesystem::file_size(real, ec);
  if (ec) return common::Error{"Failed to read audio: " + ec.message()};
  // The size is checked before reading, and the read itself is capped at the same limit.
  if (size > kAudioSizeCap) return common::Error{"Audio file is too large (over 20 MB)"};
  auto bytes = base::read_agent_file(real, kAudioSizeCap);
  if (!bytes) return common::caused_by("Failed to read audio", bytes.error());
  const std::string mime = mime_for(real);
  // An .ogg clip, for example, yields "data:audio/ogg;base64," followed by its encoding, and size
  // counts the bytes read, not the encoded length.
  return common::Json{{"dataUri", "data:" + mime + ";base64," + base64(*bytes)},
                      {"mime", mime},
                      {"size", bytes->size()}};
}

}  // namespace channels
