/*
 * Tests rule_matches_request and path_matches_glob. rule_matches_request decides whether one
 * policy rule applies to one request and logs a debug line on the policy logger explaining the
 * match or skip. request and rule build minimal values, and PolicyLogCapture redirects the log for
 * one case. Each table row states the verdict and, where given, the exact log line.
 */
#include "velmoran/core/matching.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "common/log.h"

namespace velmoran::core {
namespace {

// Builds a request whose params are parsed from JSON text; the subject defaults to none and the
// tool name to "tool".
ActionRequest request(ActionType action, std::string params = "{}",
                      std::optional<std::string> subject = std::nullopt,
                      std::string tool = "tool") {
  ActionRequest r;
  r.request_id = "r";
  r.action_type = action;
  r.params = Json::parse(params);
  r.subject = std::move(subject);
  r.tool_name = std::move(tool);
  return r;
}

// An allow rule with id 'r1'. The default ActionType::Unknown makes it apply to every action type,
// as the second table row shows.
Rule rule(ActionType action = ActionType::Unknown) {
  Rule r;
  r.id = "r1";
  r.effect = Effect::Allow;
  r.action_type = action;
  return r;
}

// Captures the policy log lines of one test.
class PolicyLogCapture {
 public:
  // The sink writes into out_, which is declared before sink_ and so is built first.
  PolicyLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Message text only, so rows can compare exact lines.
    sink_->set_pattern("%v");
    log_ = common::logger("velmoran_core::policy");
    old_level_ = log_->level();
    log_->set_level(spdlog::level::debug);
    // Swapping moves the logger's own sinks into saved_sinks_ and leaves it with none, so the
    // captured text holds only this test's lines.
    saved_sinks_.swap(log_->sinks());
    log_->sinks().push_back(sink_);
  }
  // Restores the original sinks and level so later tests log as before.
  ~PolicyLogCapture() {
    log_->sinks().swap(saved_sinks_);
    log_->set_level(old_level_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> log_;
  spdlog::level::level_enum old_level_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
};

TEST(RuleMatching, Cases) {
  struct Case {
    std::string name;
    Rule rule;
    ActionRequest request;
    bool matches;
    std::string log;  // expected line, "" for none
  };
  // Takes the rule by value, edits the copy and returns it, so each row builds its own rule from
  // rule().
  auto with = [](Rule r, auto&& change) {
    change(r);
    return r;
  };
  // Rules these rows fix: subjects, host patterns, command patterns and allowed actions compare
  // with case. A Windows-style path glob ignores case, while a POSIX one keeps it, and tool names
  // compare without case. '*.d.io' matches d.io and api.d.io but not badd.io. Only argv[0] is
  // matched against a command pattern, and an invalid glob never matches. An empty glob or an
  // empty allowed list counts as unset. Port and protocol alone do not stop an exec request from
  // matching.
  const Case cases[] = {
      {"disabled", with(rule(), [](Rule& r) { r.enabled = false; }), request(ActionType::Exec),
       false, ""},
      {"unknown applies to all", rule(), request(ActionType::NetConnect), true,
       "  rule 'r1': MATCH (effect=allow, precedence=100)"},
      {"action mismatch", rule(ActionType::FsRead), request(ActionType::FsWrite), false,
       "  rule 'r1': SKIP action mismatch (rule=fs_read, request=fs_write)"},
      {"subject required", with(rule(), [](Rule& r) { r.subject = "main"; }),
       request(ActionType::Exec), false, "  rule 'r1': SKIP subject required but request has none"},
      {"subject case", with(rule(), [](Rule& r) { r.subject = "main"; }),
       request(ActionType::Exec, "{}", "Main"), false,
       "  rule 'r1': SKIP subject mismatch (rule=main, request=Main)"},
      {"subject equal", with(rule(), [](Rule& r) { r.subject = "main"; }),
       request(ActionType::Exec, "{}", "main"), true, ""},
      {"windows glob",
       with(rule(), [](Rule& r) { r.target_spec.path_glob = "C:\\Users\\U\\Work\\**"; }),
       request(ActionType::FsRead, R"({"path":"c:\\USERS\\u\\work\\a.txt"})"), true, ""},
      {"no path", with(rule(), [](Rule& r) { r.target_spec.path_glob = "/w/**"; }),
       request(ActionType::FsRead, R"({"cwd":"/w"})"), false,
       "  rule 'r1': SKIP scoped rule but request has no path"},
      {"path mismatch", with(rule(), [](Rule& r) { r.target_spec.path_glob = "/w/**"; }),
       request(ActionType::FsRead, R"({"path":"/x/a"})"), false,
       "  rule 'r1': SKIP path mismatch (glob='/w/**', path='/x/a')"},
      {"posix glob keeps case",
       with(rule(), [](Rule& r) { r.target_spec.path_glob = "/home/u/ws/**"; }),
       request(ActionType::FsRead, R"({"path":"/home/u/WS/a"})"), false, ""},
      {"empty glob is unset", with(rule(), [](Rule& r) { r.target_spec.path_glob = ""; }),
       request(ActionType::FsRead), true, ""},
      {"host star-dot base", with(rule(), [](Rule& r) { r.target_spec.host_pattern = "*.d.io"; }),
       request(ActionType::NetConnect, R"({"host":"d.io"})"), true, ""},
      {"host star-dot sub", with(rule(), [](Rule& r) { r.target_spec.host_pattern = "*.d.io"; }),
       request(ActionType::NetConnect, R"({"url":"https://api.d.io/x"})"), true, ""},
      {"host suffix only", with(rule(), [](Rule& r) { r.target_spec.host_pattern = "*.d.io"; }),
       request(ActionType::NetConnect, R"({"host":"badd.io"})"), false,
       "  rule 'r1': SKIP host mismatch (pattern='*.d.io', host='badd.io')"},
      {"host case", with(rule(), [](Rule& r) { r.target_spec.host_pattern = "d.io"; }),
       request(ActionType::NetConnect, R"({"host":"D.IO"})"), false, ""},
      {"host missing", with(rule(), [](Rule& r) { r.target_spec.host_pattern = "*"; }),
       request(ActionType::NetConnect), false,
       "  rule 'r1': SKIP host required but request has none"},
      {"cmd glob", with(rule(), [](Rule& r) { r.target_spec.cmd_pattern = "dravimor cron*"; }),
       request(ActionType::Exec, R"({"command":"dravimor cron list"})"), true, ""},
      {"cmd case", with(rule(), [](Rule& r) { r.target_spec.cmd_pattern = "dravimor cron*"; }),
       request(ActionType::Exec, R"({"command":"Dravimor cron list"})"), false, ""},
      {"cmd argv first only",
       with(rule(), [](Rule& r) { r.target_spec.cmd_pattern = "dravimor cron*"; }),
       request(ActionType::Exec, R"({"argv":["dravimor","cron","list"]})"), false,
       "  rule 'r1': SKIP cmd mismatch (pattern='dravimor cron*', cmd='dravimor')"},
      {"cmd invalid", with(rule(), [](Rule& r) { r.target_spec.cmd_pattern = "rm [a"; }),
       request(ActionType::Exec, R"({"command":"rm [a"})"), false,
       "  rule 'r1': SKIP cmd mismatch (pattern='rm [a', cmd='rm [a')"},
      {"cmd missing", with(rule(), [](Rule& r) { r.target_spec.cmd_pattern = "*"; }),
       request(ActionType::Exec, R"({"argv":[1]})"), false,
       "  rule 'r1': SKIP cmd required but request has none"},
      {"tool case-insensitive", with(rule(), [](Rule& r) { r.target_spec.tool_name = "Exec"; }),
       request(ActionType::Exec, "{}", std::nullopt, "exec"), true, ""},
      {"tool star literal", with(rule(), [](Rule& r) { r.target_spec.tool_name = "*"; }),
       request(ActionType::Exec, "{}", std::nullopt, "exec"), false,
       "  rule 'r1': SKIP tool_name mismatch (rule='*', request='exec')"},
      {"allowed action", with(rule(), [](Rule& r) { r.target_spec.allowed_actions = {{"read"}}; }),
       request(ActionType::Channel, R"({"action":"read"})"), true, ""},
      {"allowed action case",
       with(rule(),
            [](Rule& r) {
              r.target_spec.allowed_actions = {{"read", "send"}};
            }),
       request(ActionType::Channel, R"({"action":"Read"})"), false,
       R"(  rule 'r1': SKIP action 'Read' not in allowed ["read", "send"])"},
      {"allowed action missing",
       with(rule(), [](Rule& r) { r.target_spec.allowed_actions = {{"read"}}; }),
       request(ActionType::Channel, R"({"action":1})"), false,
       "  rule 'r1': SKIP allowed_actions required but request has no 'action' param"},
      {"empty allowed list is unset",
       with(rule(), [](Rule& r) { r.target_spec.allowed_actions = std::vector<std::string>{}; }),
       request(ActionType::Channel), true, ""},
      {"port only",
       with(rule(),
            [](Rule& r) {
              r.target_spec.port = 22;
              r.target_spec.protocol = "ssh";
            }),
       request(ActionType::Exec), true, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture per row keeps one row's lines out of the next.
    PolicyLogCapture capture;
    EXPECT_EQ(rule_matches_request(c.rule, c.request), c.matches) << c.name;
    // A disabled rule is skipped without any log line.
    if (c.name == "disabled") {
      EXPECT_EQ(capture.text(), "") << c.name;
    } else if (!c.log.empty()) {
      // Where a line is given, it must be the only line written.
      EXPECT_EQ(capture.text(), c.log + "\n") << c.name;
    }
  }
}

TEST(PathMatchesGlob, NormalisesBothSides) {
  // Backslashes and letter case are evened out for Windows-style paths.
  EXPECT_TRUE(path_matches_glob("C:\\Users\\U\\Work\\a.txt", "c:/users/u/work/*"));
  // '..' is folded away even for a file that does not exist.
  EXPECT_TRUE(path_matches_glob("/tmp/../tmp/x-missing", "/tmp/x-*"));
  // An unclosed bracket makes the glob match nothing.
  EXPECT_FALSE(path_matches_glob("/tmp/x", "/tmp/[x"));
}

}  // namespace
}  // namespace velmoran::core
