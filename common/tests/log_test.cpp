#include "common/log.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace {

namespace fs = std::filesystem;

TEST(Logging, DailyFileIsNamedWithTheDateAndFiltersByTarget) {
  fs::path dir = fs::temp_directory_path() / ("qm_log_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  common::LogOptions options;
  options.default_filter = "warn,chatty=debug";
  options.daily_file = dir / "app.log";
  options.stdout_sink = false;
  // Kept from before set-up, as function-local statics do.
  auto early = common::logger("chatty");
  common::init_logging(options);
  early->debug("chatty: visible");
  common::logger("quiet")->info("quiet: hidden");
  common::logger("quiet")->warn("quiet: warned");
  common::logger("chatty")->flush();
  common::logger("quiet")->flush();

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  auto text = common::read_file(dir / (std::string("app.log.") + date));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("chatty: visible"), std::string::npos);
  EXPECT_EQ(text->find("quiet: hidden"), std::string::npos);
  EXPECT_NE(text->find("quiet: warned"), std::string::npos);
  common::init_logging({});
  fs::remove_all(dir);
}

}  // namespace
