// Enforcement verification on its failure paths: what is missing is named, the page is told,
// and a check that fails never reports active.
#include <fstream>

#include "base/agent_platform/agent_paths.h"
#include "base/plugin/enforcement.h"
#include "base/plugin/plugin_files.h"
#include "security/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

// Parent folders are created first so a file can be staged into a folder that stage() has just
// removed; truncation replaces whatever a previous case wrote.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class EnforcementCheck : public testing_support::RealServiceSuite {
 protected:
  static fs::path plugin_dir() { return base::plugin_extension_dir(); }
  // Removes the whole plugin folder, ignoring errors so a folder that is already missing is fine,
  // then writes back only the requested files.
  static void stage(bool index, bool manifest) {
    std::error_code ec;
    fs::remove_all(plugin_dir(), ec);
    if (index) write_text(plugin_dir() / "dist" / "index.js", "export {};\n");
    if (manifest) write_text(plugin_dir() / "dravimor.plugin.json", "{}\n");
  }
  // Splices the given JSON text in as the entry's enabled flag; for example "false" produces
  // {"plugins": {"entries": {"dravimor-velmoran": {"enabled": false}}}}. nullptr leaves no config
  // file at all.
  static void enabled_as(const char* value) {
    std::error_code ec;
    fs::remove(base::agent_config_path(), ec);
    if (!value) return;
    write_text(base::agent_config_path(),
               std::string(R"({"plugins": {"entries": {"dravimor-velmoran": {"enabled": )") +
                   value + "}}}}");
  }
};

TEST_F(EnforcementCheck, FailuresNameTheCauseAndReachThePage) {
  const std::string not_enabled =
      "Plugin not enabled in config.json (plugins.entries.dravimor-velmoran.enabled != true)";
  // Every missing-file message ends with the plugin folder in parentheses; the not-enabled message
  // carries no folder.
  const std::string in = " (in " + plugin_dir().string() + ")";
  struct Case {
    const char* name;
    bool index, manifest;
    const char* enabled;  // the JSON text of the entry's flag; nullptr: no config file
    std::string error;
  };
  // A quoted "true" is a string, not a boolean, and counts as not enabled, exactly like false or a
  // missing config file.
  const Case cases[] = {
      {"both files missing", false, false, "true",
       "Plugin files missing: dist/index.js and dravimor.plugin.json" + in},
      {"manifest missing", true, false, "true", "Plugin files missing: dravimor.plugin.json" + in},
      {"code missing", false, true, "true", "Plugin files missing: dist/index.js" + in},
      {"flag is text", true, true, R"("true")", not_enabled},
      {"flag off", true, true, "false", not_enabled},
      {"no agent configuration", true, true, nullptr, not_enabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.index, c.manifest);
    enabled_as(c.enabled);
    // Clearing the recorded shell events makes saw() match only the event sent for this case.
    shell_.clear();
    auto status = base::verify_enforcement(app_);
    EXPECT_FALSE(status.active);
    EXPECT_EQ(status.error.value_or(""), c.error);
    EXPECT_TRUE(shell_.saw("enforcement-status", Json{{"active", false}, {"error", c.error}}));
    // verify_velmoran_loaded takes no app, yet it must report the same error text as
    // verify_enforcement for each case.
    auto loaded = base::verify_velmoran_loaded();
    EXPECT_FALSE(loaded.active);
    EXPECT_EQ(loaded.error.value_or(""), c.error);
  }

  stage(true, true);
  enabled_as("true");
  shell_.clear();
  // With both files present, a boolean true flag and the suite's service running, the status is
  // active and the event carries no error key.
  EXPECT_TRUE(base::verify_enforcement(app_).active);
  EXPECT_TRUE(shell_.saw("enforcement-status", Json{{"active", true}}));

  // Everything in place but the service: not active, and said so.
  ASSERT_TRUE(base::stop_service(app_));
  // The files and flag stay valid from the step above, so only service reachability can fail from
  // here on.
  shell_.clear();
  const std::string down = "Velmoran service not reachable \u2014 enforcement may not be active";
  auto status = base::verify_enforcement(app_);
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.error.value_or(""), down);
  EXPECT_TRUE(shell_.saw("enforcement-status", Json{{"active", false}, {"error", down}}));
  EXPECT_EQ(base::verify_velmoran_loaded().error.value_or(""), down);
}

}  // namespace
