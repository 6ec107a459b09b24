// Keeps the agent platform's config.json in the shape enforcement needs. None of these fail
// their callers: they log what they did and go on.
#pragma once

#include <array>
#include <string_view>

namespace base {

// The origins the desktop application's own pages are served from; the gateway's control
// interface must accept them.
inline constexpr std::array<std::string_view, 3> kWebViewOrigins = {
    "quenmarle://app", "http://127.0.0.1:7524", "http://localhost:7524"};

// Brings gateway, plugin, tools, messaging, session and command settings into shape, writes
// the file only when something changed, then pre-approves the application's gateway device.
void normalize_dravimor_config();

// Points the enforcement plugin's entry at the policy service and strips unknown keys from
// its config.
void sync_gateway_auth_token();

// Records the installed agent platform's version in meta.lastTouchedVersion.
void stamp_config_meta_version();

// Logs whether config.json and the state folder lie inside the managed agent home.
void validate_velmoran_config_isolation(std::string_view label);

}  // namespace base
