// A provider login that a page carries out against the gateway itself: prepare opens the
// gateway to the application's pages, finalize keeps the credential the login left behind.
#pragma once

#include <string>

#include "commands/providers/login_support.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::providers {

// {port, token}: the gateway's port and its own auth token (never the policy service's).
common::Result<common::Json> prepare_oauth_login(const std::string& provider,
                                                 const GatewayPorts& ports);

// {credential_saved, ok: true}: credential_saved only when the credential reached the vault.
// A credential the vault cannot take fails the login and is copied nowhere. Takes back only
// the origins this process's prepare added.
common::Result<common::Json> finalize_oauth_login(const std::string& provider,
                                                  const GatewayPorts& ports);

// The vault name a provider's credential is kept under ("OPENAI_API_KEY" for openai-codex).
std::string provider_key_name(const std::string& provider);

}  // namespace commands::providers
