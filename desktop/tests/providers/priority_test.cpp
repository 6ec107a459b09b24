// Model priority, the chat model switch and the OpenAI key, against real config files.
#include <gtest/gtest.h>

#include "agent_config/sandbox.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/model_priority.h"
#include "commands/providers/openai_key.h"
#include "support/log_capture.h"

namespace {

namespace pv = commands::providers;
using base::agent_config_path;
using base::testing::Sandbox;
using base::testing::slurp;
using common::Json;
using testing_support::LogCapture;

constexpr const char* kTarget = "dravimor_velmoran_app_lib::commands";

using ModelPriority = Sandbox;

Json model_of(const Json& config) {
  return config["agents"]["defaults"]["model"];
}

TEST_F(ModelPriority, ReadsWhatIsStored) {
  EXPECT_EQ(pv::read_model_priority().error().message.rfind("Failed to read config: ", 0), 0u);
  write_config(Json::object());
  EXPECT_EQ(*pv::read_model_priority(), R"({"fallbacks":[],"primary":""})");
  write_config(Json::parse(
      R"({"agents":{"defaults":{"model":{"primary":"anthropic/claude-opus-4-7","fallbacks":["google/gemini-2.5-flash",3,{"x":1}]}}}})"));
  EXPECT_EQ(*pv::read_model_priority(),
            R"({"fallbacks":["google/gemini-2.5-flash"],"primary":"anthropic/claude-opus-4-7"})");
  base::testing::spit(agent_config_path(), "{oops");
  EXPECT_EQ(pv::read_model_priority().error().message.rfind("Failed to parse config: ", 0), 0u);
}

TEST_F(ModelPriority, SaveStoresTheScreensChoices) {
  write_config(Json::parse(
      R"({"gateway":{"port":18789},"agents":{"defaults":{"model":{"primary":"x","extra":true}}}})"));
  auto reply = pv::save_model_priority("anthropic|anthropic/claude-sonnet-4-6",
                                       "google|google/gemini-2.5-flash", "");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(
      *reply,
      R"(Saved. Primary: anthropic/claude-sonnet-4-6, Fallbacks: ["google/gemini-2.5-flash"])");
  auto stored = config();
  EXPECT_EQ(
      model_of(stored),
      Json::parse(
          R"({"fallbacks":["google/gemini-2.5-flash"],"primary":"anthropic/claude-sonnet-4-6"})"));
  EXPECT_EQ(stored["gateway"]["port"], 18789);
  EXPECT_EQ(*pv::save_model_priority("google/gemini-2.0-flash", "a|b|c", "a|"),
            R"(Saved. Primary: google/gemini-2.0-flash, Fallbacks: ["b"])");
  EXPECT_FALSE(std::filesystem::exists(agent_config_path().string() + ".tmp"));
}

TEST_F(ModelPriority, SaveRefusesWhatWouldBreakTheAgent) {
  struct Case {
    const char* name;
    std::string config;
    std::string primary;
    const char* error;
  } cases[] = {
      {"empty primary", R"({"agents":{"defaults":{"model":{"primary":"a/b"}}}})", "",
       "Choose a primary model before saving the priority."},
      {"primary empty after the bar", R"({})", "google|",
       "Choose a primary model before saving the priority."},
      {"agents is a list", R"({"agents":[1]})", "a/b",
       "Failed to write config: agents is not a JSON object"},
      {"defaults is text", R"({"agents":{"defaults":"x"}})", "a/b",
       "Failed to write config: agents.defaults is not a JSON object"},
      {"root is a list", R"([])", "a/b",
       "Failed to write config: config.json is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::spit(agent_config_path(), c.config);
    auto reply = pv::save_model_priority(c.primary, "f|f/1", "");
    ASSERT_FALSE(reply);
    EXPECT_EQ(common::chained_text(reply.error()), c.error);
    EXPECT_EQ(slurp(agent_config_path()), c.config) << "the file stays as it was";
    if (c.config != R"({"agents":{"defaults":{"model":{"primary":"a/b"}}}})" && c.config != "{}") {
      EXPECT_FALSE(pv::switch_chat_model("x/y", [] { return common::Status{}; }));
      EXPECT_EQ(slurp(agent_config_path()), c.config);
    }
  }
}

TEST_F(ModelPriority, SwitchMovesTheOldPrimaryAheadAndRestarts) {
  struct Case {
    const char* name;
    Json model;
    std::string to;
    Json expected;
    int restarts;
  } cases[] = {
      {"old primary heads the fallbacks",
       {{"primary", "A"}, {"fallbacks", {"B", "C", "A"}}},
       "C",
       {{"fallbacks", {"A", "B"}}, {"primary", "C"}},
       1},
      {"no old primary",
       {{"primary", ""}, {"fallbacks", {"B"}}},
       "B",
       {{"fallbacks", Json::array()}, {"primary", "B"}},
       1},
      {"already primary",
       {{"primary", "A"}, {"fallbacks", {"B"}}, {"keep", 1}},
       "A",
       {{"primary", "A"}, {"fallbacks", {"B"}}, {"keep", 1}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(Json{{"agents", {{"defaults", {{"model", c.model}}}}}});
    int restarts = 0;
    auto reply = pv::switch_chat_model(c.to, [&] {
      ++restarts;
      return common::Status{};
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.to);
    EXPECT_EQ(model_of(config()), c.expected);
    EXPECT_EQ(restarts, c.restarts);
  }
  EXPECT_EQ(pv::switch_chat_model("", [] { return common::Status{}; }).error().message,
            "model_id is required");
  auto failed =
      pv::switch_chat_model("Z", [] { return common::Status{common::Error{"no gateway"}}; });
  EXPECT_EQ(common::chained_text(failed.error()),
            "Config saved but gateway restart failed: no gateway");
  EXPECT_EQ(model_of(config())["primary"], "Z");
}

using OpenAiKey = Sandbox;

TEST_F(OpenAiKey, TranscriptionModelIsAddedOnce) {
  const Json transcriber{{"model", "gpt-4o-mini-transcribe"}, {"provider", "openai"}};
  struct Case {
    const char* name;
    Json config;
    Json audio;  // expected tools.media.audio, or null when tools must stay as it was
    bool rewritten;
  } cases[] = {
      {"no tools", Json::object(), {{"enabled", true}, {"models", {transcriber}}}, true},
      {"another provider, disabled",
       {{"tools",
         {{"media", {{"audio", {{"enabled", false}, {"models", {{{"provider", "x"}}}}}}}}}}},
       {{"enabled", false}, {"models", {{{"provider", "x"}}, transcriber}}},
       true},
      {"empty list",
       {{"tools", {{"media", {{"audio", {{"models", Json::array()}}}}}}}},
       {{"models", {transcriber}}},
       true},
      {"openai listed",
       {{"tools", {{"media", {{"audio", {{"models", {{{"provider", "openai"}}}}}}}}}}},
       {{"models", {{{"provider", "openai"}}}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    LogCapture log(kTarget);
    ASSERT_TRUE(pv::save_openai_api_key("sk-proj-123456"));
    EXPECT_EQ(config()["tools"]["media"]["audio"], c.audio);
    // The key reaches the gateway through its environment, never the config file in clear.
    EXPECT_FALSE(config().contains("env") && config()["env"].contains("OPENAI_API_KEY"));
    EXPECT_EQ(
        log.has("info: save_openai_api_key: wrote tools.media.audio with gpt-4o-mini-transcribe"),
        c.rewritten);
    EXPECT_EQ(log.text().find("sk-proj-123456"), std::string::npos);
  }
  auto vault = base::read_vault().entries;
  ASSERT_EQ(vault.size(), 1u) << "a second key replaces the first";
  EXPECT_EQ(vault[0].label, "OpenAI API Key");
}

TEST_F(OpenAiKey, ConfigProblemsAfterTheVaultSave) {
  EXPECT_EQ(pv::save_openai_api_key("sk-1").error().message.rfind("Failed to read config: ", 0),
            0u);
  EXPECT_EQ(base::get_vault_value("OPENAI_API_KEY"), "sk-1") << "no rollback";
  write_config(Json{{"tools", "text"}});
  ASSERT_TRUE(pv::save_openai_api_key("sk-2"));
  EXPECT_EQ(config()["tools"], "text");
}

}  // namespace
