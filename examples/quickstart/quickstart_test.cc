// Runs the quick-start programs as a newcomer would, against the scripted
// model server, and checks what they print and what they asked the model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/ext/components/model/openai/env.h"
#include "ravo/testing/child_process.h"
#include "ravo/tools/scripted_server.h"

namespace {

struct Case {
  const char* name;
  const char* program;
  const char* scenario;  // nullptr: the program needs no model
  const char* want;
  // Model calls expected over the whole program; compared only when there is a scenario, so the
  // Graph row's 0 is not checked.
  size_t requests;
};

// Agent needs two requests, one that yields the tool call and one that carries the tool's result
// back. Interrupt needs one, because its resume starts from the checkpoint at the tools node and
// does not ask the model again.
const Case kCases[] = {
    {"Agent", QUICKSTART_AGENT, "agent.json",
     "assistant: [calls get_weather {\"city\":\"Paris\"}]\n"
     "tool: sunny, 24 degrees in Paris\n"
     "assistant: It is sunny and 24 degrees in Paris.\n",
     2},
    {"Graph", QUICKSTART_GRAPH, nullptr,
     "normal: a seat to Lyon next week\n"
     "urgent: a seat to Lyon today (a person calls back within the hour)\n",
     0},
    {"Interrupt", QUICKSTART_INTERRUPT, "interrupt.json",
     "proposed: book_ticket {\"location\":\"Paris\",\"passenger\":\"Ada\"}\n"
     "edited:   {\"location\":\"Lyon\",\"passenger\":\"Ada\"}\n"
     "tool: booked Lyon for Ada\n",
     1},
};

class Quickstart : public ::testing::TestWithParam<Case> {};

TEST_P(Quickstart, PrintsWhatItsCommentSays) {
  const Case& c = GetParam();
  std::vector<std::string> env = {"TZ=UTC"};
  // Declared outside the branch so that the server lives until the child has finished and its
  // requests are read; it stays null for a program without a scenario.
  std::unique_ptr<ravo::tools::ScriptedServer> srv;
  if (c.scenario != nullptr) {
    auto started = ravo::tools::ScriptedServer::StartFromFile(std::string(QUICKSTART_DIR) + "/" + c.scenario);
    ASSERT_TRUE(started.ok()) << started.error().message();
    srv = std::move(*started);
    env.push_back("OPENAI_API_KEY=quickstart");
    env.push_back("OPENAI_BASE_URL=" + srv->BaseURL());
  }
  ravo::testing::ChildRun run = ravo::testing::RunChild(c.program, {.env = env});
  // Checked before the exit status and the output, which are compared only if `failure` is empty;
  // the later checks print the child's standard error when they fail.
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, c.want) << run.err;
  if (srv) {
    auto requests = srv->Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // Without OPENAI_MODEL the programs ask for the documented default model.
    for (const auto& r : requests) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["model"], ravo::openai::kDefaultModel);
    }
  }
}

// The row's name becomes the test's suffix, as in
// Programs/Quickstart.PrintsWhatItsCommentSays/Agent, so names must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Programs, Quickstart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
