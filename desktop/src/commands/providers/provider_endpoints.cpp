/*
 * Builds the provider API base addresses from their defaults and lets an environment variable
 * replace each one.
 */
#include "commands/providers/provider_endpoints.h"

#include <cstdlib>

namespace commands::providers {

namespace {

void override_from(const char* variable, std::string& base) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return;
  base = value;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
}

}  // namespace

ProviderEndpoints provider_endpoints() {
  ProviderEndpoints endpoints;
  override_from("QUENMARLE_ANTHROPIC_API_BASE", endpoints.anthropic);
  override_from("QUENMARLE_CHATGPT_API_BASE", endpoints.chatgpt);
  override_from("QUENMARLE_GOOGLE_API_BASE", endpoints.google);
  override_from("QUENMARLE_OPENAI_API_BASE", endpoints.openai);
  return endpoints;
}

}  // namespace commands::providers
