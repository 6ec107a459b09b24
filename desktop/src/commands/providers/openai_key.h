// The OpenAI API key: kept in the vault, and with it audio transcription through OpenAI.
#pragma once

#include <string>

#include "common/result.h"

namespace commands::providers {

// Saves OPENAI_API_KEY ("OpenAI API Key") and lists gpt-4o-mini-transcribe under
// tools.media.audio unless an OpenAI transcription model is there already.
common::Status save_openai_api_key(const std::string& key);

}  // namespace commands::providers
