/*
 * Saves the OpenAI key in the vault, then makes sure the agent config lists an OpenAI
 * transcription model under tools.media.audio.models. A plain read of the config decides whether
 * any write is needed. edit_agent_config checks again inside its edit, so the model is not listed
 * twice.
 */
#include "commands/providers/openai_key.h"

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/logging.h"

namespace commands::providers {

namespace {

using base::find_member;
using common::Json;

// True when any array member has provider "openai", whatever its model; null or a non-array gives
// false.
bool lists_openai(const Json* models) {
  if (!models || !models->is_array()) return false;
  for (const auto& m : *models) {
    const Json* provider = find_member(m, "provider");
    if (provider && provider->is_string() && *provider == "openai") return true;
  }
  return false;
}

}  // namespace

common::Status save_openai_api_key(const std::string& key) {
  // The vault save comes first; if it fails, the config is not touched.
  if (auto saved = base::save_vault_entry("OPENAI_API_KEY", key, "OpenAI API Key"); !saved) {
    return saved.error();
  }
  auto file = base::read_json_file(base::agent_config_path());
  if (file.state == base::ReadState::Ok &&
      lists_openai(base::find_path(file.doc, {"tools", "media", "audio", "models"}))) {
    log()->info(
        "save_openai_api_key: openai already in tools.media.audio \u2014 skipped audio config "
        "write");
    return {};
  }
  auto written = base::edit_agent_config([](Json& config) -> common::Status {
    const Json* models = base::find_path(config, {"tools", "media", "audio", "models"});
    if (lists_openai(models)) return {};
    const Json transcriber{{"model", "gpt-4o-mini-transcribe"}, {"provider", "openai"}};
    // An existing array is appended to and keeps the other models, without touching "enabled";
    // otherwise audio is enabled and a one-entry array is created.
    if (models && models->is_array()) {
      // find_path gives a read-only view; the same members are there to change.
      config["tools"]["media"]["audio"]["models"].push_back(transcriber);
    } else {
      base::set_json_path(config, {"tools", "media", "audio", "enabled"}, true);
      base::set_json_path(config, {"tools", "media", "audio", "models"},
                          Json::array({transcriber}));
    }
    return {};
  });
  if (!written) return written.error();
  log()->info("save_openai_api_key: wrote tools.media.audio with gpt-4o-mini-transcribe");
  return {};
}

}  // namespace commands::providers
