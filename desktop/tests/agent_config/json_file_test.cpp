#include "base/agent_platform/json_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/normalize.h"
#include "base/logging.h"
#include "support/log_capture.h"

#include "sandbox.h"

namespace base::testing {
namespace {

TEST(SetJsonPath, Cases) {
  struct Case {
    const char* root;
    std::vector<std::string> keys;
    bool stored;
    const char* after;
  };
  const Case cases[] = {
      {"{}", {"tools", "media", "audio"}, true, R"({"tools":{"media":{"audio":7}}})"},
      {R"({"tools":"x"})", {"tools", "profile"}, false, R"({"tools":"x"})"},
      {R"({"a":{}})", {"a", "b", "c", "d"}, true, R"({"a":{"b":{"c":{"d":7}}}})"},
      {R"({"a":{"b":1}})", {"a", "x", "b", "c"}, true, R"({"a":{"b":1,"x":{"b":{"c":7}}}})"},
      {R"({"a":{"b":"s"}})", {"a", "b"}, true, R"({"a":{"b":7}})"},  // any type is replaced
      {R"({"a":{"b":[1]}})", {"a", "n", "b", "z"}, true, R"({"a":{"b":[1],"n":{"b":{"z":7}}}})"},
      // A refusal deep down leaves no empty objects made on the way.
      {R"({"a":{"b":5}})", {"a", "b", "c"}, false, R"({"a":{"b":5}})"},
      {"[1]", {"a"}, false, "[1]"},
      {"{}", {}, false, "{}"},
      {R"({"k.j":1})", {"k.j"}, true, R"({"k.j":7})"},  // names are literal
  };
  for (const auto& c : cases) {
    Json doc = Json::parse(c.root);
    EXPECT_EQ(set_json_path(doc, c.keys, 7), c.stored) << c.root;
    EXPECT_EQ(common::to_compact(doc), c.after) << c.root;
  }
}

TEST(JsonPrinting, SortedTwoSpacesNoFinalNewline) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["a"]["d"] = Json::object();
  doc["a"]["c"] = Json::array();
  EXPECT_EQ(common::to_pretty(doc),
            "{\n  \"a\": {\n    \"c\": [],\n    \"d\": {}\n  },\n  \"b\": 1\n}");
}

class JsonFiles : public Sandbox {};

TEST_F(JsonFiles, ReadStates) {
  fs::path p = root_ / "f.json";
  EXPECT_EQ(read_json_file(p).state, ReadState::Missing);
  spit(p, "\xff\xfe{}");
  EXPECT_EQ(read_json_file(p).state, ReadState::Unreadable);
  spit(p, "{\"a\": 1,}");
  auto invalid = read_json_file(p);
  EXPECT_EQ(invalid.state, ReadState::Invalid);
  EXPECT_NE(invalid.error.find("line 1 column"), std::string::npos) << invalid.error;
  spit(p, "// c\n{}");
  EXPECT_EQ(read_json_file(p).state, ReadState::Invalid);
  spit(p, std::string(129, '[') + std::string(129, ']'));
  EXPECT_EQ(read_json_file(p).state, ReadState::Invalid);
  spit(p, R"({"b": 1, "a": [true]})");
  auto ok = read_json_file(p);
  ASSERT_EQ(ok.state, ReadState::Ok);
  EXPECT_EQ(common::to_compact(ok.doc), R"({"a":[true],"b":1})");
}

TEST_F(JsonFiles, DatedCopyIsMadeOncePerContent) {
  fs::path p = root_ / "config.json";
  spit(p, "{broken");
  auto first = keep_dated_copy(p, "{broken");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->filename().string().starts_with("config.json.corrupt-"));
  EXPECT_EQ(slurp(*first), "{broken");
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(keep_dated_copy(p, "{broken"), first);
  auto second = keep_dated_copy(p, "{other");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

// What the agent can plant beside its broken config under the copies' names: a pipe no one
// writes to, a link to the user's file holding the same bytes, a sparse file of 8 GiB. Each is
// skipped with a log line; the copy is made, the normaliser returns and the config's lock is
// free for the next command.
TEST_F(JsonFiles, DatedCopySkipsWhatTheAgentPlantsBesideTheConfig) {
  testing_support::LogCapture log(kCommandsLogTarget);
  const std::string broken = "{\"gateway\": ";
  spit(agent_config_path(), broken);
  const fs::path home = agent_home_dir();
  ASSERT_EQ(::mkfifo((home / "config.json.corrupt-19990101T000000Z").c_str(), 0600), 0);
  spit(root_ / "user.json", broken);
  fs::create_symlink(root_ / "user.json", home / "config.json.corrupt-19990101T000001Z");
  { std::ofstream sparse(home / "config.json.corrupt-19990101T000002Z", std::ios::binary); }
  fs::resize_file(home / "config.json.corrupt-19990101T000002Z", 8ull << 30);

  normalize_dravimor_config();

  int copies = 0;
  for (const auto& e : fs::directory_iterator(home)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with("config.json.corrupt-") || name.starts_with("config.json.corrupt-1999")) {
      continue;
    }
    ++copies;
    EXPECT_EQ(slurp(e.path()), broken);
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(slurp(root_ / "user.json"), broken);
  const std::string said = log.text();
  for (const char* name :
       {"000000Z: not a regular file", "000001Z: a link", "000002Z is larger than"}) {
    EXPECT_NE(said.find(name), std::string::npos) << name << "\n" << said;
  }
  auto next = update_agent_config(
      [](JsonFile&) -> common::Result<ConfigWrite> { return ConfigWrite::Keep; });
  EXPECT_TRUE(next);
}

// Whatever the agent can plant at a path it writes: each is refused with a text that says why,
// and none blocks or exhausts memory.
TEST_F(JsonFiles, HostileFilesAreRefusedWithAClearReason) {
  const fs::path user_file = root_ / "user-notes.json";
  spit(user_file, R"({"secret": "the user's"})");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    common::FileFault fault;
    const char* says;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       common::FileFault::NotRegular, "is not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       common::FileFault::Link, "is a link"},
      {"link to a user file", [&](const fs::path& p) { fs::create_symlink(user_file, p); },
       common::FileFault::Link, "is a link"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); },
       common::FileFault::NotRegular, "is not a regular file"},
      {"oversized", [](const fs::path& p) { spit(p, std::string(2048, ' ') + "{}"); },
       common::FileFault::TooLarge, "is larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("planted-") + c.name;
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path p = root_ / name;
    c.plant(p);
    common::FileFault fault = common::FileFault::None;
    auto read = read_agent_file(p, 1024, &fault);
    ASSERT_FALSE(read);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(read.error().message, p.string() + " " + c.says);
    auto json = read_json_file(p, 1024);
    EXPECT_EQ(json.state, ReadState::Unreadable);
    EXPECT_NE(json.error.find(c.says), std::string::npos) << json.error;
  }
  EXPECT_EQ(common::size_text(kAgentFileMaxBytes), "16 MiB");
}

// The agent swaps its config for a link to a file holding a secret: no change of the app reads
// through it or writes the secret back as the agent's config.
TEST_F(JsonFiles, LinkedAgentConfigIsNeverReadThroughOrWrittenBack) {
  const fs::path service_config = root_ / "service-config.json";
  const std::string secret =
      R"({"plugins": {"entries": {"dravimor-velmoran": {"enabled": true}}}, "token": "admin"})";
  spit(service_config, secret);
  fs::create_symlink(service_config, agent_config_path());
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"advanced mode", [] { (void)set_advanced_mode(true, AdvancedModeHooks{}); }},
      {"normalize", [] { normalize_dravimor_config(); }},
      {"meta version", [] { stamp_config_meta_version(); }},
      {"edit", [] { EXPECT_FALSE(edit_agent_config([](Json&) -> common::Status { return {}; })); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(fs::is_symlink(agent_config_path()));
    EXPECT_EQ(slurp(service_config), secret);
  }
  auto refused = update_agent_config([](JsonFile&) -> common::Result<ConfigWrite> {
    ADD_FAILURE() << "a change was offered a file read through a link";
    return ConfigWrite::Doc;
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(common::chained_text(refused.error()).find("is a link"), std::string::npos)
      << common::chained_text(refused.error());
}

// Changes from many threads at once: each read-modify-write sees the one before it.
TEST_F(JsonFiles, ConcurrentChangesLoseNothing) {
  write_config(Json{{"count", 0}});
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        auto done = update_agent_config([](JsonFile& f) -> common::Result<ConfigWrite> {
          f.doc["count"] = f.doc["count"].get<int>() + 1;
          return ConfigWrite::Doc;
        });
        EXPECT_TRUE(done);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(config()["count"], kThreads * kEach);
  EXPECT_EQ(mode_of(agent_config_path()), 0600u);
  // A change may not start another: it would write over the outer one.
  auto nested = update_agent_config([](JsonFile&) -> common::Result<ConfigWrite> {
    auto inner = update_agent_config(
        [](JsonFile&) -> common::Result<ConfigWrite> { return ConfigWrite::Doc; });
    EXPECT_FALSE(inner);
    return ConfigWrite::Keep;
  });
  EXPECT_TRUE(nested);
}

}  // namespace
}  // namespace base::testing
