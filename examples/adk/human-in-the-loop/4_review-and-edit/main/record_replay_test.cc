// The console program recorded once and replayed: build/bin/ticket-booker
// books a ticket through the recording scripted server, with the scripted
// server in scenario mode standing in for the model service; then the
// service is gone and the cassette alone answers the same dialogue, and a
// changed review is refused with the first field that differs.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/testing/child_process.h"
#include "ravo/testing/temp_dir.h"
#include "ravo/tools/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kKey[] = "sk-booking-5e2d91";

struct Flavor {
  const char* name;
  bool zel;
  const char* base_path;
};

void PrintTo(const Flavor& f, std::ostream* os) { *os << f.name; }

std::vector<std::string> Env(const Flavor& f, const std::string& url) {
  if (f.zel)
    return {"TZ=UTC", "MODEL_TYPE=ZeL", std::string("ZEL_API_KEY=") + kKey, "ZEL_MODEL=zel-test",
            "ZEL_BASE_URL=" + url};
  return {"TZ=UTC", std::string("OPENAI_API_KEY=") + kKey, "OPENAI_MODEL=test-model",
          "OPENAI_BASE_URL=" + url};
}

ravo::testing::ChildRun Book(const Flavor& f, const std::string& url, const std::string& input) {
  return ravo::testing::RunChild(TICKET_BOOKER, {.env = Env(f, url), .input = input});
}

class BookingCassette : public ::testing::TestWithParam<Flavor> {};

TEST_P(BookingCassette, RecordedOnceReplayedExactlyAndAChangedReviewIsRefused) {
  const Flavor& f = GetParam();
  ravo::testing::TempDir dir;
  ASSERT_NE(dir.path(), "");
  const std::string cassette = dir.File("booking.json");

  json scenario = json::parse(ravo::testing::ReadFile(BOOK_TICKET_SCENARIO));
  scenario["base_path"] = f.base_path;
  ravo::testing::ChildRun recorded;
  {
    auto service = ravo::tools::ScriptedServer::Start(scenario.dump());
    ASSERT_TRUE(service.ok()) << service.error().message();
    auto recorder =
        ravo::tools::StartRecordingServer({.upstream = (*service)->BaseURL(), .cassette = cassette});
    ASSERT_TRUE(recorder.ok()) << recorder.error().message();
    recorded = Book(f, (*recorder)->BaseURL(), "no need to edit\n");
    ASSERT_EQ((*service)->Requests().size(), 2u);
  }
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.out.find("answer: Your ticket to Beijing is booked."), std::string::npos)
      << recorded.out;
  const std::string text = ravo::testing::ReadFile(cassette);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(json::parse(text)["turns"].size(), 2u);

  // The service is gone: the cassette answers alone.
  auto replay = ravo::tools::StartReplayServer(cassette);
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  ravo::testing::ChildRun replayed = Book(f, (*replay)->BaseURL(), "no need to edit\n");
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.out, recorded.out);
  EXPECT_EQ(replayed.err, recorded.err);

  // Rejecting the booking changes what the model is told next; a fresh replay
  // answers the first request and refuses the second.
  replay = ravo::tools::StartReplayServer(cassette);
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  ::testing::internal::CaptureStderr();
  ravo::testing::ChildRun refused = Book(f, (*replay)->BaseURL(), "n\ntoo expensive\n");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 1);
  const std::string want = "replay: the request to " + std::string(f.base_path) +
                           "/chat/completions matches no recorded turn; nearest is turn 2: first difference "
                           "at messages[3].content (recorded \"success\", received \"tool 'BookTicket' "
                           "disapproved, reason: too expensive\")";
  EXPECT_NE(refused.err.find(want), std::string::npos) << refused.err;
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Services, BookingCassette,
                         ::testing::Values(Flavor{"OpenAI", false, "/v1"}, Flavor{"Zel", true, "/api/v3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
