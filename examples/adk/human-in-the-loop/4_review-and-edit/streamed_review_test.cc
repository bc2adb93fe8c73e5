// The review dialogue with streaming on, in process: a chat-model agent whose
// tool sits in the review wrapper, over the OpenAI-compatible client and the
// scripted server on loopback, run by a streaming runner whose checkpoints
// go through the real encoding into the in-memory store. Every event's
// stream is read as it arrives and the arrival time of each chunk is kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ravo/examples/adk/common/model/model.h"
#include "ravo/examples/adk/common/store/store.h"
#include "ravo/examples/adk/common/tool/review_edit_tool.h"
#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/framework/adk/chatmodel.h"
#include "ravo/framework/adk/react.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/schema/register.h"
#include "ravo/testing/chat_requests.h"
#include "ravo/tools/scripted_server.h"

namespace ravo::examples::reviewedit {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ravo::testing::ToolMessages;

const std::string kArgs = R"({"location":"Beijing"})";
const std::string kEdited = R"({"location":"Shanghai"})";

void RegisterCheckpointTypes() {
  schema::RegisterTypes();
  compose::RegisterToolsNodeTypes();
  adk::RegisterTypes();
  adk::RegisterChatModelAgentTypes();
  adk::RegisterReactTypes();
  tool::RegisterReviewTypes();
}

// Answers "booked <arguments>" and keeps the arguments of every call.
class BookingTool : public ravo::tool::InvokableTool {
 public:
  Result<schema::ToolInfo> Info(const Context&) override {
    schema::ToolInfo info;
    info.Name = "BookTicket";
    info.Desc = "books a ticket";
    return info;
  }
  Result<std::string> InvokableRun(const Context&, const std::string& args,
                                   const std::vector<ravo::tool::Option>&) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(args);
    return "booked " + args;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// ---- the scripted model ----

json Chunk(json delta, const char* finish = nullptr) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}};
  if (finish != nullptr) choice["finish_reason"] = finish;
  return {{"choices", json::array({choice})}};
}

// A streamed answer: the texts one chunk each, then the tool call when
// `callArgs` is set, then the finish chunk; `delayMs` before each chunk.
json StreamTurn(const std::vector<std::string>& texts, const std::string& callArgs, int delayMs) {
  json chunks = json::array();
  chunks.push_back(Chunk({{"role", "assistant"}, {"content", ""}}));
  for (const auto& t : texts) chunks.push_back(Chunk({{"content", t}}));
  if (!callArgs.empty()) {
    chunks.push_back(Chunk({{"tool_calls",
                             {{{"index", 0},
                               {"id", "call_1"},
                               {"type", "function"},
                               {"function", {{"name", "BookTicket"}, {"arguments", callArgs}}}}}}}));
  }
  chunks.push_back(Chunk(json::object(), callArgs.empty() ? "stop" : "tool_calls"));
  return {{"delay_ms", delayMs}, {"chunks", chunks}};
}

// ---- one dialogue ----

struct SeenEvent {
  std::string role;  // of the message; "" for an event without one
  std::string content;
  std::vector<std::string> callArgs;
  std::vector<double> chunkMs;  // arrival of each chunk with content, since the start
  bool interrupted = false;
  std::string err;
};

struct Dialogue {
  std::vector<SeenEvent> events;
  std::vector<json> requests;
  std::vector<std::string> toolCalls;
  std::string failure;
};

// Reads one event, its stream chunk by chunk as the chunks arrive.
SeenEvent Read(const adk::AgentEventPtr& e, Clock::time_point start) {
  SeenEvent s;
  if (e->Err) s.err = e->Err.message();
  s.interrupted = e->Action && e->Action->Interrupted;
  if (!e->Output || !e->Output->MessageOutput) return s;
  const adk::MessageVariant& mv = *e->Output->MessageOutput;
  s.role = std::string(mv.Role);
  if (!mv.IsStreaming) {
    s.err += "not streamed";
    return s;
  }
  adk::MessageStreamReader sr = mv.MessageStream;
  for (;;) {
    auto [chunk, err] = sr.Recv();
    if (err == ErrEOF) break;
    if (err) {
      s.err += err.message();
      break;
    }
    if (!chunk) continue;
    if (!chunk->Content.empty()) {
      s.chunkMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      s.content += chunk->Content;
    }
    for (const auto& tc : chunk->ToolCalls) {
      if (!tc.Function.Arguments.empty()) s.callArgs.push_back(tc.Function.Arguments);
    }
  }
  sr.Close();
  return s;
}

// Runs the agent on one request with a streaming runner and answers every
// review with `answer`.
Dialogue RunDialogue(const json& scenario, const tool::ReviewEditResult& answer) {
  Dialogue d;
  RegisterCheckpointTypes();
  auto srv = tools::ScriptedServer::Start(scenario.dump());
  if (!srv.ok()) {
    d.failure = srv.error().message();
    return d;
  }
  model::ChatModelSettings settings;
  settings.OpenAI.APIKey = "test-key";
  settings.OpenAI.Model = "test-model";
  settings.OpenAI.BaseURL = (*srv)->BaseURL();
  auto booking = std::make_shared<BookingTool>();
  adk::ChatModelAgentConfig config;
  config.Name = "TicketBooker";
  config.Description = "books tickets";
  config.Model = model::NewChatModel(settings);
  config.ToolsConfig.Tools = {std::make_shared<tool::InvokableReviewEditTool>(booking)};
  auto agent = adk::NewChatModelAgent(Context(), config);
  if (!agent.ok()) {
    d.failure = agent.error().message();
    return d;
  }
  const Context ctx;
  auto runner = adk::NewRunner(ctx, {*agent, true, store::NewInMemoryStore()});
  const Clock::time_point start = Clock::now();
  adk::AgentEventIterator iter = runner->Query(ctx, "book a ticket", {adk::WithCheckPointID("1")});
  for (int round = 0; round < 4; ++round) {
    adk::AgentEventPtr last;
    for (auto [e, ok] = iter.Next(); ok; std::tie(e, ok) = iter.Next()) {
      if (!e) continue;
      d.events.push_back(Read(e, start));
      last = e;
    }
    if (!last || !last->Action || !last->Action->Interrupted) break;
    const auto& points = last->Action->Interrupted->InterruptContexts;
    const auto* info = points.empty() ? nullptr : points[0]->Info.As<tool::ReviewEditInfoPtr>();
    if (info == nullptr || *info == nullptr) {
      d.failure = "interrupt without a review record";
      break;
    }
    (*info)->ReviewResult = std::make_shared<tool::ReviewEditResult>(answer);
    auto resumed = runner->TargetedResume(ctx, "1", {{points[0]->ID, Any(*info)}});
    if (!resumed.ok()) {
      d.failure = resumed.error().message();
      break;
    }
    iter = *resumed;
  }
  for (const auto& r : (*srv)->Requests()) d.requests.push_back(json::parse(r.body, nullptr, false));
  d.toolCalls = booking->Calls();
  return d;
}

std::string Describe(const Dialogue& d) {
  std::string s = d.failure;
  for (const auto& e : d.events) {
    s += "\n[" + e.role + "] " + e.content;
    for (const auto& a : e.callArgs) s += " call " + a;
    for (double t : e.chunkMs) s += " @" + std::to_string(static_cast<int>(t)) + "ms";
    if (e.interrupted) s += " (interrupted)";
    if (!e.err.empty()) s += " error: " + e.err;
  }
  return s;
}

tool::ReviewEditResult Approve() {
  tool::ReviewEditResult r;
  r.NoNeedToEdit = true;
  return r;
}
tool::ReviewEditResult Edit(std::string args) {
  tool::ReviewEditResult r;
  r.EditedArgumentsInJSON = std::move(args);
  return r;
}
tool::ReviewEditResult Reject(std::string reason) {
  tool::ReviewEditResult r;
  r.Disapproved = true;
  r.DisapproveReason = std::move(reason);
  return r;
}

// The interrupted run is resumed from its checkpoint with streaming on, and
// each answer reaches the tool (or keeps it from running) as it does with
// streaming off.
TEST(StreamedReview, EachAnswerResumesTheStreamedRun) {
  struct Case {
    const char* name;
    tool::ReviewEditResult answer;
    std::vector<std::string> wantToolCalls;
    std::string wantToolResult;
  };
  const std::vector<Case> cases = {
      {"approve", Approve(), {kArgs}, "booked " + kArgs},
      {"edit", Edit(kEdited), {kEdited}, "booked " + kEdited},
      {"reject", Reject("too expensive"), {}, "tool 'BookTicket' disapproved, reason: too expensive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {{"turns", {StreamTurn({}, kArgs, 0), StreamTurn({"All ", "done."}, "", 0)}}};
    Dialogue d = RunDialogue(scenario, c.answer);
    ASSERT_EQ(d.failure, "") << Describe(d);
    // The proposal, the interrupt, the tool's result and the final answer.
    ASSERT_EQ(d.events.size(), 4u) << Describe(d);
    EXPECT_EQ(d.events[0].role, "assistant");
    EXPECT_EQ(d.events[0].callArgs, std::vector<std::string>{kArgs});
    EXPECT_TRUE(d.events[1].interrupted);
    EXPECT_EQ(d.events[2].role, "tool");
    EXPECT_EQ(d.events[2].content, c.wantToolResult);
    EXPECT_EQ(d.events[3].role, "assistant");
    EXPECT_EQ(d.events[3].content, "All done.");
    for (const auto& e : d.events) EXPECT_EQ(e.err, "") << Describe(d);
    EXPECT_EQ(d.toolCalls, c.wantToolCalls);
    ASSERT_EQ(d.requests.size(), 2u);
    EXPECT_TRUE(d.requests[1].value("stream", false));
    EXPECT_EQ(ToolMessages(d.requests[1]),
              (std::vector<std::pair<std::string, std::string>>{{"call_1", c.wantToolResult}}));
  }
}

// Every answer streams: in each model round the first chunk with text
// reaches the reader well before the server sends the last one, after the
// tool round as well as before it. The server pauses before each chunk, so a
// chunk can only come later than planned, never earlier; an answer that was
// held back until the model's stream ended would show all its chunks at once.
TEST(StreamedReview, EveryRoundsChunksArriveAsTheServerSendsThem) {
  constexpr int kDelayMs = 300;
  const std::vector<std::string> texts = {"Your ", "ticket ", "is ", "booked."};
  json scenario = {{"turns", {StreamTurn({"Let ", "me ", "book."}, kArgs, kDelayMs), StreamTurn(texts, "", kDelayMs)}}};
  Dialogue d = RunDialogue(scenario, Approve());
  ASSERT_EQ(d.failure, "") << Describe(d);
  ASSERT_EQ(d.events.size(), 4u) << Describe(d);
  for (size_t i : {size_t(0), size_t(3)}) {
    SCOPED_TRACE(i == 0 ? "before the tool round" : "after the tool round");
    const SeenEvent& e = d.events[i];
    EXPECT_EQ(e.role, "assistant");
    ASSERT_GE(e.chunkMs.size(), 3u) << Describe(d);
    for (size_t k = 1; k < e.chunkMs.size(); ++k) EXPECT_LE(e.chunkMs[k - 1], e.chunkMs[k]);
    // The last text chunk was sent (chunks - 1) pauses after the first.
    EXPECT_GE(e.chunkMs.back() - e.chunkMs.front(), kDelayMs) << Describe(d);
  }
  EXPECT_EQ(d.events[3].content, "Your ticket is booked.");
}

}  // namespace
}  // namespace ravo::examples::reviewedit
