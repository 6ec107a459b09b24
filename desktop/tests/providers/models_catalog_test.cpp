// The models catalog against real files and loopback stand-ins for the providers' APIs.
#include <fstream>

#include <gtest/gtest.h>

#include "base/agent_platform/vault.h"
#include "commands/providers/models_catalog.h"
#include "common/fs.h"
#include "support/fake_http.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace pv = commands::providers;
using common::Json;
using testing_support::FakeHttp;
using testing_support::LogCapture;

constexpr const char* kTarget = "dravimor_velmoran_app_lib::commands";

class ModelsCatalog : public ::testing::Test {
 protected:
  ModelsCatalog() {
    config_ = home_.root() / "agent" / "config.json";
    catalog_ = pv::models_catalog_path(config_);
    std::filesystem::create_directories(config_.parent_path());
  }

  void write_config(const Json& env) {
    ASSERT_TRUE(common::write_file_atomic(config_, Json{{"env", env}}.dump()));
  }
  void write_catalog(const std::string& text) {
    std::filesystem::create_directories(catalog_.parent_path());
    ASSERT_TRUE(common::write_file_atomic(catalog_, text));
  }
  std::string catalog_text() const { return common::read_file(catalog_).value_or(""); }
  Json catalog() const { return Json::parse(catalog_text()); }

  static std::vector<std::string> ids(const Json& provider) {
    std::vector<std::string> out;
    for (const auto& m : provider["models"]) out.push_back(m.value("id", ""));
    return out;
  }

  testing_support::TempHome home_;
  std::filesystem::path config_;
  std::filesystem::path catalog_;
  pv::CatalogEndpoints offline_{"http://127.0.0.1:9", "http://127.0.0.1:9/backend-api",
                                "http://127.0.0.1:9"};
};

TEST_F(ModelsCatalog, FileStates) {
  const Json fresh_codex_ids = {"gpt-5.4",       "gpt-5.4-mini", "gpt-5.3-codex",
                                "gpt-5.2-codex", "gpt-4o",       "gpt-4o-mini"};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    bool directory = false;             // a catalog that exists but cannot be read
    bool expect_written;
    std::optional<std::string> expect_aside;
    const char* expect_log;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, true, std::nullopt,
       "info: inject_models_json: added fallback apiKey to provider openai-codex"},
      {"not JSON", "{ \"providers\": {", false, true, "{ \"providers\": {",
       "info: inject_models_json: added anthropic provider with 4 models"},
      {"empty", "", false, true, "",
       "info: inject_models_json: added anthropic provider with 4 models"},
      {"I/O error", std::nullopt, true, false, std::nullopt,
       "warning: inject_models_json: cannot read"},
      {"providers is an array", R"({"providers": []})", false, false, std::nullopt,
       "info: inject_models_json: no providers object \u2014 skip"},
      {"top level is an array", "[]", false, false, std::nullopt,
       "info: inject_models_json: no providers object \u2014 skip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(catalog_.parent_path());
    if (c.before) write_catalog(*c.before);
    if (c.directory) std::filesystem::create_directories(catalog_);
    LogCapture log(kTarget);
    pv::inject_models_json(config_, offline_);

    EXPECT_NE(log.text().find(c.expect_log), std::string::npos) << log.text();
    auto aside = catalog_;
    aside += ".invalid";
    EXPECT_EQ(std::filesystem::exists(aside), c.expect_aside.has_value());
    if (c.expect_aside) {
      EXPECT_EQ(common::read_file(aside).value_or("?"), *c.expect_aside);
    }
    if (c.directory) {
      EXPECT_TRUE(std::filesystem::is_directory(catalog_));
      continue;
    }
    if (!c.expect_written) {
      EXPECT_EQ(catalog_text(), *c.before);
      continue;
    }
    auto doc = catalog();
    const auto& providers = doc["providers"];
    EXPECT_EQ(providers.size(), 2u) << "no google without a key";
    EXPECT_EQ(providers["anthropic"]["apiKey"], "ANTHROPIC_API_KEY");
    EXPECT_EQ(providers["anthropic"]["models"].size(), 4u);
    EXPECT_EQ(providers["openai-codex"]["apiKey"], "oauth-managed");
    EXPECT_EQ(Json(ids(providers["openai-codex"])), fresh_codex_ids);
    EXPECT_EQ(providers["openai-codex"]["baseUrl"], "http://127.0.0.1:9/backend-api");
    // Sorted members, two-space indent, no trailing newline.
    EXPECT_EQ(catalog_text().substr(0, 34), "{\n  \"providers\": {\n    \"anthropic\"");
    EXPECT_NE(catalog_text().back(), '\n');
  }
}

// The agent can make any folder on the catalog's way a link to the user's folder: nothing
// there is read or written, and the log names the link.
TEST_F(ModelsCatalog, ALinkOnTheWayIsNeverFollowed) {
  const auto outside = home_.root() / "user-folder";
  const auto state = config_.parent_path() / "state";
  for (const auto& [link, target] :
       {std::pair{state, outside}, std::pair{catalog_.parent_path(), outside / "agent"}}) {
    SCOPED_TRACE(link.string());
    std::filesystem::remove_all(state);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(target);
    ASSERT_TRUE(common::write_file_atomic(target / "models.json", "{}"));
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
    LogCapture log(kTarget);
    pv::inject_models_json(config_, offline_);
    EXPECT_NE(log.text().find(link.string() + " is a link"), std::string::npos) << log.text();
    EXPECT_EQ(common::read_file(target / "models.json").value_or("?"), "{}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), {}), 1);
  }
}

TEST_F(ModelsCatalog, SecondRunWritesNothingAndUserEditsStay) {
  Json user_model = {{"id", "claude-opus-4-7"}, {"name", "Mine"}, {"cost", "custom"}};
  Json own = {{"id", "my-model"}};
  write_catalog(Json{
      {"providers",
       {{"anthropic", {{"baseUrl", "x"}, {"models", {user_model, own}}}},
        {"hand-made", {{"models", {own}}}},
        {"empty", {{"models", Json::array()}}},
        {"keyed", {{"apiKey", nullptr}, {"models", {own}}}}}},
      {"other", 1}}.dump());
  pv::inject_models_json(config_, offline_);
  auto doc = catalog();
  auto& anthropic = doc["providers"]["anthropic"];
  EXPECT_EQ(anthropic["apiKey"], "ANTHROPIC_API_KEY");
  EXPECT_EQ(anthropic["baseUrl"], "x");
  EXPECT_EQ(Json(ids(anthropic)), (Json{"claude-opus-4-7", "my-model", "claude-opus-4-6",
                                        "claude-sonnet-4-6", "claude-haiku-4-5-20251001"}));
  EXPECT_EQ(anthropic["models"][0], user_model);
  EXPECT_EQ(doc["providers"]["hand-made"]["apiKey"], "oauth-managed");
  EXPECT_FALSE(doc["providers"]["empty"].contains("apiKey"));
  EXPECT_TRUE(doc["providers"]["keyed"]["apiKey"].is_null());
  EXPECT_EQ(doc["other"], 1);

  auto before = catalog_text();
  auto stamp = std::filesystem::last_write_time(catalog_);
  LogCapture log(kTarget);
  pv::inject_models_json(config_, offline_);
  EXPECT_TRUE(log.has("info: inject_models_json: no new models to inject"));
  EXPECT_EQ(catalog_text(), before);
  EXPECT_EQ(std::filesystem::last_write_time(catalog_), stamp);
}

TEST_F(ModelsCatalog, ProviderAnswersDecideTheLists) {
  write_config({{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"GOOGLE_API_KEY", "g-key-123"}});
  int google_status = 200;
  FakeHttp api([&](const std::string&, const std::string& target) -> FakeHttp::Reply {
    if (target.starts_with("/v1/models?limit=100")) {
      return {200, Json{{"data",
                         {{{"id", "claude-opus-9"}, {"display_name", "Opus 9"}},
                          {{"id", "claude-haiku-9"}},
                          {{"id", "gpt-4"}}}}}
                       .dump()};
    }
    if (target == "/v1beta/models?key=g-key-123") {
      return {google_status,
              Json{{"models",
                    {{{"name", "models/gemini-2.0-flash"}, {"outputTokenLimit", 4096}},
                     {{"name", "models/gemini-embedding-001"}},
                     {{"name", "models/gemini-1.5-pro"}, {"inputTokenLimit", 1000000}}}}}
                  .dump()};
    }
    return {404, "{}"};
  });
  pv::CatalogEndpoints endpoints{api.url(), api.url() + "/backend-api", api.url()};

  {
    google_status = 400;
    LogCapture log(kTarget);
    pv::inject_models_json(config_, endpoints);
    EXPECT_TRUE(log.has("info: inject_models_json: fetched 2 Anthropic models from API"));
    EXPECT_TRUE(
        log.has("info: inject_models_json: Google API returned 400 Bad Request \u2014 skipping"));
    auto doc = catalog();
    EXPECT_FALSE(doc["providers"].contains("google"));
    auto opus = doc["providers"]["anthropic"]["models"][0];
    EXPECT_EQ(
        opus,
        (Json{{"id", "claude-opus-9"},
              {"name", "Opus 9"},
              {"api", "anthropic-messages"},
              {"reasoning", true},
              {"input", {"text", "image"}},
              {"cost", {{"input", 15.0}, {"output", 75.0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
              {"contextWindow", 200000},
              {"maxTokens", 32000}}));
    EXPECT_NE(catalog_text().find("\"input\": 15.0"), std::string::npos);
    EXPECT_EQ(doc["providers"]["anthropic"]["models"][1]["reasoning"], false);
    auto requests = api.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].find("x-api-key: sk-ant-test"), std::string::npos);
    EXPECT_NE(requests[0].find("anthropic-version: 2023-06-01"), std::string::npos);
  }
  {
    google_status = 200;
    pv::inject_models_json(config_, endpoints);
    auto google = catalog()["providers"]["google"];
    EXPECT_EQ(google["apiKey"], "GOOGLE_API_KEY");
    EXPECT_EQ(google["api"], "gemini");
    EXPECT_EQ(Json(ids(google)), (Json{"gemini-2.0-flash", "gemini-1.5-pro"}));
    EXPECT_EQ(google["models"][0]["reasoning"], true);
    EXPECT_EQ(google["models"][0]["contextWindow"], 32000);
    EXPECT_EQ(google["models"][0]["maxTokens"], 4096);
    EXPECT_EQ(google["models"][1]["contextWindow"], 1000000);
  }
}

TEST_F(ModelsCatalog, UnreachableProvidersFallBackAndNeverLogTheGoogleKey) {
  write_config({{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"GOOGLE_API_KEY", "g-key-secret"}});
  auto closed = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  LogCapture log(kTarget);
  pv::inject_models_json(config_, {closed, closed + "/backend-api", closed});
  EXPECT_EQ(log.count_starting("info: inject_models_json: Anthropic API error ("), 1u)
      << log.text();
  EXPECT_EQ(log.count_starting("info: inject_models_json: Google API error ("), 1u) << log.text();
  EXPECT_EQ(log.text().find("g-key-secret"), std::string::npos);
  EXPECT_EQ(catalog()["providers"]["anthropic"]["models"].size(), 4u);
}

TEST_F(ModelsCatalog, KeysThatAreNotNonEmptyTextsCountAsAbsent) {
  FakeHttp api([](const std::string&, const std::string&) { return FakeHttp::Reply{500, "{}"}; });
  write_config({{"ANTHROPIC_API_KEY", ""}, {"GOOGLE_API_KEY", 42}});
  LogCapture log(kTarget);
  pv::inject_models_json(config_, {api.url(), api.url(), api.url()});
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(
      log.has("info: inject_models_json: no ANTHROPIC_API_KEY \u2014 using Anthropic fallback"));
  EXPECT_TRUE(log.has("info: inject_models_json: no GOOGLE_API_KEY \u2014 skipping Google"));
}

// Saved keys live in the vault; a key the user put into the config's env by hand counts too.
TEST_F(ModelsCatalog, KeysComeFromTheVaultAndFromTheConfig) {
  FakeHttp api([](const std::string&, const std::string& target) -> FakeHttp::Reply {
    if (target.starts_with("/v1/models?limit=100")) {
      return {200, Json{{"data", {{{"id", "claude-vault-9"}}}}}.dump()};
    }
    if (target == "/v1beta/models?key=g-key-1") {
      return {200, Json{{"models", {{{"name", "models/gemini-2.0-flash"}}}}}.dump()};
    }
    return {404, "{}"};
  });
  struct Case {
    const char* name;
    bool in_vault;
  };
  for (const Case& c : {Case{"keys in the vault", true}, Case{"keys in the config", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(catalog_);
    const std::vector<base::VaultEntry> keys = {{"ANTHROPIC_API_KEY", "sk-ant-1", std::nullopt},
                                                {"GOOGLE_API_KEY", "g-key-1", std::nullopt}};
    ASSERT_TRUE(base::update_vault([&](std::vector<base::VaultEntry>& v) {
      v = c.in_vault ? keys : std::vector<base::VaultEntry>{};
      return common::Status{};
    }));
    write_config(c.in_vault
                     ? Json::object()
                     : Json{{"ANTHROPIC_API_KEY", "sk-ant-1"}, {"GOOGLE_API_KEY", "g-key-1"}});
    pv::inject_models_json(config_, {api.url(), api.url() + "/backend-api", api.url()});
    auto providers = catalog()["providers"];
    EXPECT_EQ(Json(ids(providers["anthropic"])), (Json{"claude-vault-9"}));
    EXPECT_EQ(Json(ids(providers["google"])), (Json{"gemini-2.0-flash"}));
  }
}

}  // namespace
