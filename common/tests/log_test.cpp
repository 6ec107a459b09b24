/*
 * Tests init_logging: per-target level filters from a default string or an environment variable, a
 * daily file whose name carries the local date, asynchronous writing that reaches the file without
 * hand flushing, colour chosen from NO_COLOR, and an error when the file cannot be opened. Loggers
 * are fetched by name through common::logger, and one fetched before init_logging still follows
 * the later settings. Each test ends by calling init_logging with default options so the next
 * starts plain, and init_with sets or unsets one variable only around a single call.
 */
#include "common/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "common/daily_file.h"
#include "common/fs.h"

namespace {

namespace fs = std::filesystem;

TEST(Logging, DailyFileIsNamedWithTheDateAndFiltersByTarget) {
  fs::path dir = fs::temp_directory_path() / ("qm_log_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  common::LogOptions options;
  // "warn" is the level for every target, and "chatty=debug" lowers it for chatty alone. So
  // chatty's debug line passes, quiet's info line is dropped, and quiet's warning passes.
  options.default_filter = "warn,chatty=debug";
  options.daily_file = dir / "app.log";
  options.stdout_sink = false;
  // Kept from before set-up, as function-local statics do.
  auto early = common::logger("chatty");
  ASSERT_TRUE(common::init_logging(options).ok());
  early->debug("chatty: visible");
  common::logger("quiet")->info("quiet: hidden");
  common::logger("quiet")->warn("quiet: warned");
  // Flushing both loggers makes their lines visible in the file before it is read.
  common::logger("chatty")->flush();
  common::logger("quiet")->flush();

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char date[16];
  // The file name carries the local date as year-month-day; the check below requires
  // daily_file_for to produce the same name.
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  auto text = common::read_file(dir / (std::string("app.log.") + date));
  ASSERT_TRUE(text) << text.error().message;
  // The name the screens show is the file written.
  EXPECT_EQ(common::daily_file_for(dir / "app.log", now), dir / (std::string("app.log.") + date));
  EXPECT_NE(text->find("chatty: visible"), std::string::npos);
  EXPECT_EQ(text->find("quiet: hidden"), std::string::npos);
  EXPECT_NE(text->find("quiet: warned"), std::string::npos);
  (void)common::init_logging({});
  fs::remove_all(dir);
}

// Lines below the level flushed at once still reach the file by themselves, also when written
// on the logging thread; nobody flushes by hand.
TEST(Logging, InfoLineReachesTheFileWithoutAFlush) {
  fs::path dir = fs::temp_directory_path() / ("qm_log_flush_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  common::LogOptions options;
  options.default_filter = "info";
  options.daily_file = dir / "app.log";
  options.stdout_sink = false;
  // With async set, lines are written away from the calling thread, so the file is polled until
  // both lines appear rather than read once.
  options.async = true;
  ASSERT_TRUE(common::init_logging(options).ok());
  common::logger("quiet")->info("first line");
  common::logger("later")->info("second line");
  auto file = common::daily_file_for(dir / "app.log", std::time(nullptr));
  auto both = [&] {
    auto text = common::read_file(file);
    return text && text->find("first line") != std::string::npos &&
           text->find("second line") != std::string::npos;
  };
  // Waits for the outcome; a bound only so that a fault ends the test.
  for (int i = 0; i < 600 && !both(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(both());
  (void)common::init_logging({});
  fs::remove_all(dir);
}

// Runs init_logging with the variable set (or unset), restoring it afterwards.
common::Status init_with(const char* name, const char* value, common::LogOptions options) {
  // setenv may overwrite the storage getenv points to, so the old value is copied into a string
  // first.
  const char* before = std::getenv(name);
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
  auto status = common::init_logging(options);
  // Restoring before returning means a failed init still leaves the environment as it was.
  if (saved) {
    ::setenv(name, saved->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
  return status;
}

TEST(Logging, FilterFromTheVariableMatchesTargetsByPrefixAndFallsBackWhenMalformed) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* env;  // nullptr: unset
    L core_policy;    // velmoran_core::policy
    L service;        // velmoran_service
  };
  // Each case gives the levels expected for velmoran_core::policy and velmoran_service. A target
  // setting applies to targets whose name starts with it, and the more specific one wins whatever
  // the order. A bare target name means trace, a bare level sets the level for every other target,
  // and level names ignore case. Once the variable holds a valid filter it replaces the default
  // filter entirely, so velmoran_service falls to info, not warn. Unset, empty or malformed values
  // keep the default filter.
  const Case cases[] = {
      {nullptr, L::info, L::warn},
      {"velmoran_core=debug", L::debug, L::info},
      {"error,velmoran_core=debug,velmoran_core::policy=trace", L::trace, L::err},
      {"velmoran_core::policy=error,velmoran_core=debug", L::err, L::info},
      {"velmoran_core", L::trace, L::info},
      {"WARN,", L::warn, L::warn},
      // Malformed: the default filter, not an empty one.
      {"velmoran_core=loud", L::info, L::warn},
      {"=debug", L::info, L::warn},
      {"velmoran core=debug", L::info, L::warn},
      {"", L::info, L::warn},
  };
  common::LogOptions options;
  options.default_filter = "info,velmoran_service=warn";
  options.env_var = "QM_TEST_LOG";
  options.stdout_sink = false;
  for (const auto& c : cases) {
    ASSERT_TRUE(init_with("QM_TEST_LOG", c.env, options).ok());
    EXPECT_EQ(common::logger("velmoran_core::policy")->level(), c.core_policy)
        << (c.env ? c.env : "(unset)");
    EXPECT_EQ(common::logger("velmoran_service")->level(), c.service)
        << (c.env ? c.env : "(unset)");
  }
  (void)common::init_logging({});
}

TEST(Logging, EmptyNoColorKeepsColours) {
  // Only a non-empty NO_COLOR turns colours off; an empty value behaves like an unset one.
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& [value, coloured] : cases) {
    ASSERT_TRUE(init_with("NO_COLOR", value, {}).ok());
    // The first sink is the stdout sink, and only a coloured one casts to stdout_color_sink_mt.
    auto sink = common::logger("colour_probe")->sinks().at(0);
    EXPECT_EQ(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink) != nullptr,
              coloured)
        << (value ? value : "(unset)");
  }
}

TEST(Logging, DailyFileThatCannotBeOpenedIsAnError) {
  fs::path blocker = fs::temp_directory_path() / ("qm_log_block_" + std::to_string(::getpid()));
  // A regular file sits where the log folder should be, so opening blocker/app.log fails.
  ASSERT_TRUE(common::write_file_atomic(blocker, "not a folder").ok());
  common::LogOptions options;
  options.daily_file = blocker / "app.log";
  options.stdout_sink = false;
  auto status = common::init_logging(options);
  ASSERT_FALSE(status.ok());
  // The error text must name the path that blocked the open.
  EXPECT_NE(status.error().message.find(blocker.string()), std::string::npos);
  (void)common::init_logging({});
  fs::remove(blocker);
}

}  // namespace
