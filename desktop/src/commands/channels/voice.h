// The agent's text-to-speech voice and the speech files it writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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
common::Json check_recent_tts_audio();
// {dataUri, mime, size} of a regular file inside audio_dir(), at most kAudioSizeCap bytes.
common::Result<common::Json> read_audio_file(const std::string& path);

}  // namespace channels
