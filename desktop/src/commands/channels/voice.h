// The agent's text-to-speech voice and the speech files it writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace channels {

inline constexpr const char* kDefaultVoice = "en-US-MichelleNeural";
// Speech clips are short; anything bigger is not one of them.
inline constexpr std::uintmax_t kAudioSizeCap = 20u * 1024 * 1024;

std::string get_tts_voice();
common::Result<std::string> save_tts_voice(const std::string& voice);

// The temp folder's "dravimor", where the agent platform writes "tts-*/voice-*".
std::filesystem::path audio_dir();

// The command's state: each clip (a path at one modification time) is handed out once, so two
// replies that end close together never both get the same clip.
class RecentTtsAudio {
 public:
  // {audioPath}: the newest clip of the last 10 s not yet handed out, else null.
  common::Json next();

 private:
  struct Clip {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
    bool operator==(const Clip&) const = default;
  };
  std::mutex mutex_;
  // Clips handed out that are still recent; older ones can never be chosen again.
  std::vector<Clip> given_;
};

// {dataUri, mime, size} of a regular file inside audio_dir(), at most kAudioSizeCap bytes.
common::Result<common::Json> read_audio_file(const std::string& path);

}  // namespace channels
