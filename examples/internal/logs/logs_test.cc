#include "ravo/examples/internal/logs/logs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ravo::examples::logs {
namespace {

// 2025-12-01 09:05:03 UTC.
constexpr std::time_t kWhen = 1764579903;

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_tz_ = false;
};

TEST_F(LogsTest, LinesCarryTheLocalTimeInTheirOwnLayout) {
  EXPECT_EQ(FatalLine("index is nil", kWhen), "\x1b[31m[FATAL] 2025-12-01 09:05:03 index is nil\x1b[0m\n");
  EXPECT_EQ(LogLine("last event is nil", kWhen), "2025/12/01 09:05:03 last event is nil\n");
  // A message that already ends its line gets no second line feed.
  EXPECT_EQ(LogLine("done\n", kWhen), "2025/12/01 09:05:03 done\n");
  EXPECT_EQ(LogLine("", kWhen), "2025/12/01 09:05:03 \n");
}

TEST_F(LogsTest, LocalTimeFollowsTheTimeZone) {
  setenv("TZ", "UTC-8", 1);  // eight hours east of UTC
  tzset();
  EXPECT_EQ(LogLine("x", kWhen), "2025/12/01 17:05:03 x\n");
}

using LogsDeathTest = LogsTest;

TEST_F(LogsDeathTest, ProcessLoggerWritesStandardErrorAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogFatalf("failed to resume: %w", Error::New("store is nil")), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed to resume: store is nil\n$");
}

TEST_F(LogsDeathTest, FatalfWritesTheRedLineToStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output is sent to standard error inside the child so that the
  // death test can see it; output written before the fatal line comes first.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::fputs("before ", stdout);
        Fatalf("%s is %d", "answer", 42);
      },
      ::testing::ExitedWithCode(1),
      "before \x1b\\[31m\\[FATAL\\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} answer is "
      "42\x1b\\[0m\n$");
}

}  // namespace
}  // namespace ravo::examples::logs
