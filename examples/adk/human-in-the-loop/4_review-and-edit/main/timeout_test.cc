// The console program against a model service that never answers: the
// time-out of one model call (TICKET_BOOKER_TIMEOUT seconds) ends the session
// with an error that names the call, instead of a silent hang; a value that
// is not a positive number of seconds is refused at start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ravo/testing/child_process.h"
#include "ravo/testing/silent_listener.h"

namespace {

using namespace std::chrono_literals;

TEST(TicketBookerTimeout, ASilentServiceEndsTheSessionWithAnError) {
  ravo::testing::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  for (bool stream : {false, true}) {
    std::vector<std::string> env = {"TZ=UTC", "OPENAI_API_KEY=test-key", "OPENAI_MODEL=test-model",
                                    "OPENAI_BASE_URL=" + silent.URL("/v1"), "TICKET_BOOKER_TIMEOUT=2"};
    if (stream) env.push_back("TICKET_BOOKER_STREAM=1");
    const auto start = std::chrono::steady_clock::now();
    auto run = ravo::testing::RunChild(TICKET_BOOKER, {.env = env, .timeout = 30s});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.failure, "");
    ASSERT_FALSE(run.timedOut) << "the program hung";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_LT(took, 10s);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("http POST " + silent.URL("/v1/chat/completions") + ": "), std::string::npos)
        << run.err;
    EXPECT_TRUE(run.err.find("timed out after 2") != std::string::npos ||
                run.err.find("no response from the server within 2000 ms") != std::string::npos)
        << run.err;
  }
}

TEST(TicketBookerTimeout, BadValuesAreRefused) {
  for (const char* value : {"abc", "0", "-1", "2s", "1e9", "nan"}) {
    auto run = ravo::testing::RunChild(
        TICKET_BOOKER,
        {.env = {"TZ=UTC", "OPENAI_API_KEY=test-key", "OPENAI_MODEL=test-model",
                 "OPENAI_BASE_URL=http://127.0.0.1:1/v1", std::string("TICKET_BOOKER_TIMEOUT=") + value}});
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 1) << value;
    EXPECT_NE(run.err.find(std::string("TICKET_BOOKER_TIMEOUT must be a positive number of seconds, not \"") +
                           value + "\""),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
