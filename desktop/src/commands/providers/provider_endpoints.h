// Where the model providers' APIs live. The addresses are settings: each can be moved with an
// environment variable (the tests point them at loopback fakes).
#pragma once

#include <string>

namespace commands::providers {

// Scheme and host of each API; the ChatGPT one with its path.
struct ProviderEndpoints {
  std::string anthropic = "https://api.anthropic.com";
  std::string chatgpt = "https://chatgpt.com/backend-api";
  std::string google = "https://generativelanguage.googleapis.com";
  std::string openai = "https://api.openai.com";
};

// The defaults, each replaced by QUENMARLE_ANTHROPIC_API_BASE, QUENMARLE_CHATGPT_API_BASE,
// QUENMARLE_GOOGLE_API_BASE or QUENMARLE_OPENAI_API_BASE when set and not empty (a trailing
// "/" dropped). Read at every call.
ProviderEndpoints provider_endpoints();

}  // namespace commands::providers
