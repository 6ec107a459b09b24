// Provider model lists against loopback fakes of the three APIs, and the auth profile listing.
#include <gtest/gtest.h>

#include "agent_config/sandbox.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/auth_profiles.h"
#include "commands/providers/key_check.h"
#include "commands/providers/provider_models.h"
#include "common/http_client.h"
#include "support/fake_http.h"
#include "support/log_capture.h"

namespace {

namespace pv = commands::providers;
using base::testing::Sandbox;
using base::testing::spit;
using common::Json;
using testing_support::FakeHttp;
using testing_support::LogCapture;

constexpr const char* kTarget = "dravimor_velmoran_app_lib::commands";
constexpr const char* kGoogleKey = "AIza k&y=1/%";

const char* kAnthropicList =
    R"({"data":[{"id":"claude-sonnet-4-6","display_name":"Claude Sonnet 4.6"},{"id":"other-x"},{"id":3}],"has_more":true})";
const char* kOpenAiList =
    R"({"data":[{"id":"gpt-4o"},{"id":"o3-mini"},{"id":"dall-e-3"},{"id":"whisper-1"},{"id":"text-embedding-3-small"}]})";
const char* kGoogleList =
    R"({"models":[{"name":"models/gemini-2.5-flash","displayName":"Gemini 2.5 Flash"},{"name":"models/embedding-001"},{"name":"models/gemini-embedding-001"}]})";

class ProviderLists : public Sandbox {
 protected:
  void keys(const Json& env) { write_config(Json{{"env", env}}); }
  static Json all_keys() {
    return Json{{"ANTHROPIC_API_KEY", "sk-ant-good"},
                {"OPENAI_API_KEY", "sk-openai-good"},
                {"GOOGLE_API_KEY", kGoogleKey}};
  }
  static pv::ProviderEndpoints at(const std::string& url) { return {url, url, url, url}; }
};

// One fake stands in for all three providers, told apart by path.
FakeHttp::Handler providers(int anthropic_status, const std::string& anthropic_body) {
  return [=](const std::string&, const std::string& target) -> FakeHttp::Reply {
    if (target.starts_with("/v1/models?limit=50")) return {anthropic_status, anthropic_body};
    if (target == "/v1/models") return {200, kOpenAiList};
    if (target.starts_with("/v1beta/models?key=")) return {200, kGoogleList};
    return {404, "{}"};
  };
}

TEST_F(ProviderLists, AnswersOfTheProviders) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Json> anthropic;  // nothing: left out
    const char* log_line;
  } cases[] = {
      {"good key", 200, kAnthropicList,
       Json::parse(
           R"([{"fullId":"anthropic/claude-sonnet-4-6","id":"claude-sonnet-4-6","name":"Claude Sonnet 4.6"},
                       {"fullId":"anthropic/other-x","id":"other-x","name":"other-x"}])"),
       nullptr},
      {"bad key", 401, R"({"error":"invalid x-api-key"})", std::nullopt,
       "info: fetch_provider_models: Anthropic API returned 401 Unauthorized"},
      {"malformed answer", 200, "<html>not json", std::nullopt, nullptr},
      {"no list in the answer", 200, "{}", Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys(all_keys());
    FakeHttp api(providers(c.status, c.body));
    LogCapture log(kTarget);
    auto result = pv::fetch_provider_models(at(api.url()));
    ASSERT_TRUE(result);
    if (c.anthropic) {
      EXPECT_EQ((*result)["anthropic"], *c.anthropic);
    } else {
      EXPECT_FALSE(result->contains("anthropic"));
    }
    if (c.log_line) {
      EXPECT_TRUE(log.has(c.log_line)) << log.text();
    }
    // The other providers are asked whatever Anthropic answered; an OpenAI key's models
    // belong to the "openai" provider.
    EXPECT_EQ((*result)["openai"],
              Json::parse(R"([{"fullId":"openai/gpt-4o","id":"gpt-4o","name":"gpt-4o"},
                              {"fullId":"openai/o3-mini","id":"o3-mini","name":"o3-mini"}])"));
    EXPECT_FALSE(result->contains("openai-codex"));
    EXPECT_EQ(
        (*result)["google"],
        Json::parse(
            R"([{"fullId":"google/gemini-2.5-flash","id":"gemini-2.5-flash","name":"Gemini 2.5 Flash"},
                              {"fullId":"google/gemini-embedding-001","id":"gemini-embedding-001","name":"gemini-embedding-001"}])"));
    EXPECT_EQ(api.requests().size(), 3u);
  }
}

TEST_F(ProviderLists, RequestsCarryTheKeysTheProvidersExpect) {
  keys(all_keys());
  FakeHttp api(providers(200, kAnthropicList));
  LogCapture log(kTarget);
  ASSERT_TRUE(pv::fetch_provider_models(at(api.url())));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("GET /v1/models?limit=50 HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("x-api-key: sk-ant-good\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("anthropic-version: 2023-06-01\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("Authorization: Bearer sk-openai-good\r\n"), std::string::npos);
  // The key is one query value: nothing in it can add a parameter or end the address.
  EXPECT_TRUE(requests[2].starts_with("GET /v1beta/models?key=AIza%20k%26y%3D1%2F%25 HTTP/1.1"))
      << requests[2];
  EXPECT_EQ(log.text().find("AIza"), std::string::npos) << log.text();
}

TEST_F(ProviderLists, TimeOutsAndRefusedConnectionsLeaveTheProviderOutWithoutTheKey) {
  keys(Json{{"GOOGLE_API_KEY", kGoogleKey}, {"ANTHROPIC_API_KEY", "sk-ant-good"}});
  FakeHttp hung([](const std::string&, const std::string&) { return FakeHttp::Reply{}; },
                /*silent=*/true);
  LogCapture log(kTarget);
  auto result = pv::fetch_provider_models(at(hung.url()), std::chrono::milliseconds(300));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Json::object());
  EXPECT_EQ(log.count_starting("info: fetch_provider_models: Anthropic API error: "), 1u);
  EXPECT_EQ(log.count_starting("info: fetch_provider_models: Google API error: "), 1u);
  EXPECT_EQ(log.text().find("AIza"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("AIza%20"), std::string::npos) << log.text();
}

TEST_F(ProviderLists, OnlyConfiguredTextKeysAreAsked) {
  struct Case {
    const char* name;
    std::optional<Json> config;
    std::size_t requests;
  } cases[] = {
      {"no config file", std::nullopt, 0},
      {"no env", Json::object(), 0},
      {"empty and non-text keys", Json{{"env", {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", 7}}}},
       0},
      {"only Google", Json{{"env", {{"GOOGLE_API_KEY", "g"}}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(base::agent_config_path());
    if (c.config) write_config(*c.config);
    FakeHttp api(providers(200, kAnthropicList));
    auto result = pv::fetch_provider_models(at(api.url()));
    ASSERT_TRUE(result);
    EXPECT_EQ(api.requests().size(), c.requests);
    EXPECT_EQ(result->size(), c.requests);
  }
}

class AuthProfiles : public Sandbox {
 protected:
  void profiles(std::size_t copy, const std::string& text) {
    spit(pv::auth_profiles_paths()[copy], text);
  }
};

TEST_F(AuthProfiles, Summaries) {
  EXPECT_EQ(pv::list_auth_profiles(), Json::array());
  profiles(0, R"({"profiles":{
    "anthropic:default":{"provider":"anthropic","type":"api_key","key":"sk"},
    "anthropic:empty":{"provider":"anthropic","type":"api_key","key":""},
    "openai-codex:work":{"type":"oauth","access":"tok"},
    "bare":{"type":"token","key":"k"},
    "odd":7}})");
  auto listed = pv::list_auth_profiles();
  EXPECT_EQ(listed, Json::parse(R"([
    {"auth_type":"api_key","has_valid_credential":true,"profile_key":"anthropic:default","provider":"anthropic"},
    {"auth_type":"api_key","has_valid_credential":false,"profile_key":"anthropic:empty","provider":"anthropic"},
    {"auth_type":"token","has_valid_credential":false,"profile_key":"bare","provider":"bare"},
    {"auth_type":"unknown","has_valid_credential":false,"profile_key":"odd","provider":"odd"},
    {"auth_type":"oauth","has_valid_credential":true,"profile_key":"openai-codex:work","provider":"openai-codex"}])"));
}

TEST_F(AuthProfiles, WhichCopyIsRead) {
  profiles(1, R"({"profiles":{"google:default":{"type":"api_key","key":"g"}}})");
  EXPECT_EQ(pv::list_auth_profiles().size(), 1u) << "only the second copy exists";
  profiles(0, "{not json");
  EXPECT_EQ(pv::list_auth_profiles(), Json::array()) << "the first copy is not JSON";
  profiles(0, R"({"profiles":[]})");
  EXPECT_EQ(pv::list_auth_profiles(), Json::array());
}

// A key is called good only when the provider listed its models with it; a refusal says so,
// and no answer is no verdict.
TEST_F(ProviderLists, KeyCheckAsksTheProvidersModelList) {
  FakeHttp api([](const std::string&, const std::string& target) -> FakeHttp::Reply {
    if (target == "/v1beta/models?key=AIza-good") return {200, kGoogleList};
    if (target.starts_with("/v1beta/models?key=")) return {400, R"({"error":"API key not valid"})"};
    if (target.starts_with("/v1/models?limit=50")) return {401, R"({"error":"invalid x-api-key"})"};
    if (target == "/v1/models") return {503, "{}"};
    return {404, "{}"};
  });
  FakeHttp silent(
      [](const std::string&, const std::string&) -> FakeHttp::Reply {
        return {200, "{}"};
      },
      /*silent=*/true);
  ASSERT_TRUE(base::save_vault_entry("GOOGLE_API_KEY", "AIza-good", std::nullopt));
  struct Case {
    const char* provider;
    const char* key;
    bool reachable;
    const char* verdict;
    const char* detail;
  } cases[] = {
      {"google", "AIza-good", true, "accepted", "listed its models"},
      {"google", "", true, "accepted", "listed its models"},  // the vault's key
      {"google", "AIza-wrong", true, "refused", "answered 400 Bad Request"},
      {"anthropic", "sk-ant-wrong-key", true, "refused", "answered 401 Unauthorized"},
      {"anthropic", "", true, "refused", "no key is saved"},
      {"openai-codex", "sk-x", true, "unchecked", "answered 503 Service Unavailable"},
      {"anthropic", "sk-ant-x", false, "unchecked", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.key);
    LogCapture log(kTarget);
    auto checked =
        pv::check_provider_key(c.provider, c.key, at(c.reachable ? api.url() : silent.url()),
                               std::chrono::milliseconds(c.reachable ? 10000 : 300));
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ((*checked)["provider"], c.provider);
    EXPECT_EQ((*checked)["verdict"], c.verdict);
    if (c.detail) {
      EXPECT_EQ((*checked)["detail"], c.detail);
    }
    for (const auto& line : log.lines()) {
      if (*c.key) {
        EXPECT_EQ(line.find(c.key), std::string::npos) << line;
      }
    }
  }
  EXPECT_FALSE(pv::check_provider_key("mistral", "k", at(api.url())));
}

// A line break in a key would end its header and start one of the key's choosing: such a key is
// refused at save, and a stored one wherever it is used, with one message; nothing is sent.
TEST_F(ProviderLists, AKeyWithAControlCharacterNeverBecomesAHeader) {
  FakeHttp api(providers(200, kAnthropicList));
  const std::string refusal =
      "ANTHROPIC_API_KEY holds a line break or another control character, which a key cannot "
      "have. Paste the key again as one line.";
  const std::vector<std::string> bad = {"sk-ant\r\nX-Injected: 1", "sk-ant\nX-Injected: 1",
                                        "sk-ant\rX-Injected: 1", std::string("sk-ant\0x", 8),
                                        "sk\tant"};
  for (const auto& key : bad) {
    SCOPED_TRACE(testing::PrintToString(key));
    auto saved = base::save_vault_entry("ANTHROPIC_API_KEY", key, std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, refusal);
    EXPECT_EQ(base::get_vault_value("ANTHROPIC_API_KEY"), "");

    // Stored past the door (an older app, the config's env): loading stands, use refuses.
    ASSERT_TRUE(base::update_vault([&](std::vector<base::VaultEntry>& v) {
      std::erase_if(v, [](const auto& e) { return e.env_var == "ANTHROPIC_API_KEY"; });
      v.push_back({"ANTHROPIC_API_KEY", key, std::nullopt});
      return common::Status{};
    }));
    EXPECT_EQ(base::get_vault_value("ANTHROPIC_API_KEY"), key);
    for (const std::string& pasted : {std::string(), key}) {
      auto checked = pv::check_provider_key("anthropic", pasted, at(api.url()));
      ASSERT_TRUE(checked);
      EXPECT_EQ((*checked)["verdict"], "refused");
      EXPECT_EQ((*checked)["detail"], refusal);
    }
    LogCapture log(kTarget);
    auto listed = pv::fetch_provider_models(at(api.url()));
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->contains("anthropic")) << *listed;
    EXPECT_EQ(log.count_starting("warning: " + refusal), 1u) << log.text();
    ASSERT_TRUE(base::delete_vault_entry("ANTHROPIC_API_KEY"));
    keys(Json{{"ANTHROPIC_API_KEY", key}});
    listed = pv::fetch_provider_models(at(api.url()));
    EXPECT_FALSE(listed->contains("anthropic")) << *listed;
    keys(Json::object());
  }
  for (const auto& request : api.requests()) {
    EXPECT_EQ(request.find("x-api-key"), std::string::npos) << request;
    EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
  }
  // Values of other names keep their lines.
  EXPECT_TRUE(base::save_vault_entry("SSH_NOTES", "line one\nline two", std::nullopt));
  EXPECT_EQ(base::get_vault_value("SSH_NOTES"), "line one\nline two");

  // The client itself sends no header with a control character, whoever asks.
  common::HttpClient client;
  auto sent = client.send({"GET",
                           api.url() + "/v1/models",
                           {{"x-api-key", "k\r\nX-Injected: 1"}},
                           std::nullopt,
                           std::chrono::seconds(10)});
  EXPECT_FALSE(sent.answered());
  EXPECT_EQ(sent.error, "request not sent: the header x-api-key holds a control character");
  for (const auto& request : api.requests()) {
    EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
  }
}

}  // namespace
