// The agent's bootstrap files in its workspace.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/agent_platform/agent_platform.h"
#include "commands/memory/bootstrap_files.h"
#include "commands/memory/tamsk_text.h"
#include "common/fs.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace commands::memory;

namespace {

class BootstrapTest : public ::testing::Test {
 protected:
  testing_support::TempHome home_;
  fs::path ws() { return base::workspace_dir(); }
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(common::write_file_atomic(p, text));
  }
  std::string get(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }
};

TEST_F(BootstrapTest, FixedTextsHaveTheirShape) {
  EXPECT_EQ(tamsk_user_scaffold().size(), 722u);
  EXPECT_EQ(agents_md_pointer_block().size(), 225u);
  EXPECT_EQ(agents_md_title().size() + agents_md_pointer_block().size(), 267u);
  auto text = tamsk_bootstrap_text();
  EXPECT_TRUE(text.starts_with("# TAMSK.md \u2014 Quenmarle Agent Bootstrap (Read-Only)\n"));
  std::size_t last = 0;
  for (const char* heading :
       {"## What is Quenmarle?", "## Core Communication Rule", "## Workspace and Path Rules",
        "## Permission Model", "## Always-Useful Tooling Principles", "## Cron / Scheduled Tasks",
        "## Velmoran / Quenmarle Denials", "## Critical Safety Rules", "## Critical Behavior Rules",
        "## Memory Architecture", "### 1. Markdown memory", "### 2. Semantic memory search",
        "### 3. Structured memory", "## Learning and Promotion Rule",
        "## Product Direction Signals", "## Common Runtime Fix", "## File Responsibilities",
        "Desired outcome:"}) {
    auto at = text.find(heading);
    ASSERT_NE(at, std::string_view::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST_F(BootstrapTest, GenerateNeedsTheWorkspaceAndKeepsTheUsersFile) {
  auto missing = generate_tamsk_md();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::chained_text(missing.error()).starts_with("Failed to write TAMSK.MD: "));
  EXPECT_FALSE(fs::exists(ws()));

  fs::create_directories(ws());
  put(ws() / "TAMSK.MD", "edited");
  auto done = generate_tamsk_md();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["ok"], true);
  EXPECT_EQ(get(ws() / "TAMSK.MD"), tamsk_bootstrap_text());
  EXPECT_EQ(get(ws() / "TAMSK-USER.md"), tamsk_user_scaffold());
  put(ws() / "TAMSK-USER.md", "mine");
  ASSERT_TRUE(generate_tamsk_md());
  EXPECT_EQ(get(ws() / "TAMSK-USER.md"), "mine");
  EXPECT_NE(get(ws() / "AGENTS.md").find("## Quenmarle Bootstrap"), std::string::npos);
}

TEST_F(BootstrapTest, AgentsPointerTable) {
  const std::string block(agents_md_pointer_block());
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"mentions TAMSK.MD in a sentence", "see TAMSK.MD later\n", "see TAMSK.MD later\n"},
      {"only the lower-case name", "read tamsk.md\n", "read tamsk.md" + block},
      {"empty file", "", block},
      {"trailing blanks and lines go", "# Mine\n\n  \n\n", "# Mine" + block},
      {"invalid UTF-8 is left alone", "bad \xff byte", "bad \xff byte"},
  };
  for (const auto& c : cases) {
    put(ws() / "AGENTS.md", c.before);
    ensure_agents_md_tamsk_pointer(ws() / "AGENTS.md");
    EXPECT_EQ(get(ws() / "AGENTS.md"), c.after) << c.what;
    ensure_agents_md_tamsk_pointer(ws() / "AGENTS.md");
    if (c.after.find("TAMSK.MD") != std::string::npos) {
      EXPECT_EQ(get(ws() / "AGENTS.md"), c.after) << c.what << " (second run)";
    }
  }
  fs::remove(ws() / "AGENTS.md");
  ensure_agents_md_tamsk_pointer(ws() / "AGENTS.md");
  EXPECT_EQ(get(ws() / "AGENTS.md"), std::string(agents_md_title()) + block);
}

TEST_F(BootstrapTest, TemplatesImmutableAlwaysFirstRunOnce) {
  const fs::path src = home_.root() / "templates";
  put(src / "TAMSK.md", "template spine");
  put(src / "tasks-inbox.md", "inbox template");
  put(src / "memory-lessons.md", "lessons template");
  put(ws() / "memory" / "lessons.md", "");
  put(ws() / "TAMSK.MD", "user edit");
  deploy_hatching_templates({home_.root() / "nowhere", src});
  EXPECT_EQ(get(ws() / "TAMSK.MD"), "template spine");
  EXPECT_EQ(get(ws() / "tasks" / "inbox.md"), "inbox template");
  EXPECT_EQ(get(ws() / "memory" / "lessons.md"), "");
  EXPECT_NE(get(ws() / "AGENTS.md").find("TAMSK.MD"), std::string::npos);
  put(ws() / "tasks" / "inbox.md", "my tasks");
  deploy_hatching_templates({src});
  EXPECT_EQ(get(ws() / "tasks" / "inbox.md"), "my tasks");
}

// A link the agent put in the workspace's place or on the way to a template is refused: nothing
// lands where it leads, and generating TAMSK.MD fails naming it.
TEST_F(BootstrapTest, LinksInTheWorkspaceAreNeverWrittenThrough) {
  const fs::path src = home_.root() / "templates";
  put(src / "TAMSK.md", "template spine");
  put(src / "tasks-inbox.md", "inbox template");
  const fs::path outside = home_.root() / "user-folder";
  put(outside / "notes.md", "the user's");
  struct Case {
    fs::path link;
    const char* fails;  // generate_tamsk_md's refusal, or nothing
  };
  const Case cases[] = {{ws(), "is a link"}, {ws() / "tasks", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    fs::remove_all(ws());
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(outside, c.link);
    deploy_hatching_templates({src});
    auto made = generate_tamsk_md();
    if (c.fails) {
      ASSERT_FALSE(made);
      EXPECT_EQ(common::chained_text(made.error()),
                "Failed to write TAMSK.MD: " + c.link.string() + " " + c.fails);
    } else {
      EXPECT_TRUE(made);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"notes.md"});
    EXPECT_EQ(get(outside / "notes.md"), "the user's");
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
}

TEST_F(BootstrapTest, AgentNameTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- **Name:** Tovik\n", "Tovik"},
      {"  -- **Name:**   Ada Lovelace  \r\n", "Ada Lovelace"},
      {"**Name:**\n**Name:** Second\n", "Second"},
      {"**name:** lower\n", ""},
      {"**Name:** *Bold* Bot\n**Name:** Later\n", "*Bold* Bot"},
      {"nothing here\n", ""},
  };
  for (const auto& [text, name] : cases) {
    put(ws() / "IDENTITY.md", text);
    EXPECT_EQ(read_agent_name(), name) << text;
  }
  fs::remove(ws() / "IDENTITY.md");
  EXPECT_EQ(read_agent_name(), "");
}

}  // namespace
