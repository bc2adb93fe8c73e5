/*
 * Exercises the iterator pair, message variants, run steps, run options and event helpers. Small
 * helpers build in-memory streams and drain them into lists of strings, so a test can compare a
 * whole stream in one expectation. The checkpoint tests place a variant inside a session record
 * and pass it through the binary serializer and back. Reading uses a stream up, so each stream is
 * built for one case and read once.
 */
#include "ravo/framework/adk/interface.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ravo/framework/adk/runner.h"
#include "ravo/framework/adk/test_agents.h"
#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/platform/eof.h"

namespace ravo::adk {
namespace {

using schema::Message;
using schema::Pipe;
using schema::StreamReaderFromArray;

MessagePtr Assistant(std::string content) { return testing::AssistantMessage(std::move(content)); }

// A reader that yields the given chunks and then `err` (end of stream when
// null).
MessageStreamReader StreamOf(std::vector<std::string> chunks, Error err = nullptr) {
  // One slot more than there are chunks leaves room for the error, so all sends finish on this
  // thread before anyone reads. Two chunks and an error need 3 slots; with fewer, the helper could
  // block on itself.
  auto [r, w] = Pipe<MessagePtr>(static_cast<int>(chunks.size()) + 1);
  for (auto& c : chunks) w.Send(Assistant(std::move(c)));
  if (err) w.Send(nullptr, err);
  // Closing is what lets the reader reach the end of the stream after the buffered items.
  w.Close();
  return r;
}

// Stops at the end of the stream or at the first error, which becomes the last entry as "error:
// ..." so that a test can compare it like a chunk. A null chunk shows as "<nil>".
std::vector<std::string> ReadAll(MessageStreamReader r) {
  std::vector<std::string> out;
  for (;;) {
    auto item = r.Recv();
    if (item.err == ErrEOF) break;
    if (item.err) {
      out.push_back("error: " + item.err.message());
      break;
    }
    out.push_back(item.chunk ? item.chunk->Content : "<nil>");
  }
  return out;
}

TEST(AsyncIteratorTest, ErrorIterYieldsOnlyTheError) {
  Error boom = Error::New("boom");
  auto events = testing::Drain(genErrorIter(boom));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Err, boom);
  EXPECT_EQ(events[0]->Output, nullptr);
  EXPECT_EQ(events[0]->Action, nullptr);
  // `AgentName` is the flow wrapper's to fill, so an event straight from the helper has none.
  EXPECT_TRUE(events[0]->AgentName.empty());
}

TEST(AsyncIteratorTest, CloseWakesWaitingReceiverAndSendAfterCloseFails) {
  auto [iter, gen] = NewAsyncIteratorPair<AgentEventPtr>();
  std::atomic<bool> ended{false};
  // The init capture gives the thread its own copy of the iterator; both copies refer to the same
  // channel.
  std::thread reader([&, iter = iter] {
    auto [e, ok] = iter.Next();
    ended = !ok && e == nullptr;
  });
  // Gives the thread time to start waiting in `Next()`. If it is late the test still passes, since
  // a closed and empty pair returns at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gen.Close();
  // The second close is deliberate: it must have no effect.
  gen.Close();
  reader.join();
  EXPECT_TRUE(ended);
  try {
    gen.Send(std::make_shared<AgentEvent>());
    ADD_FAILURE() << "send after close did not fail";
  } catch (const Panic& p) {
    EXPECT_EQ(p.value(), "send on closed channel");
  }
}

// Joining "Hel" and "lo" must give "Hello". In the broken case the chunk before the error is not
// returned, and the error text carries no prefix, unlike the one from the checkpoint encoding.
TEST(MessageVariantTest, GetMessage) {
  struct Case {
    const char* name;
    MessageVariant v;
    std::string wantContent;
    std::string wantErr;
  };
  MessageVariant whole;
  whole.Message = Assistant("whole");
  MessageVariant streamed;
  streamed.IsStreaming = true;
  streamed.MessageStream = StreamOf({"Hel", "lo"});
  MessageVariant broken;
  broken.IsStreaming = true;
  broken.MessageStream = StreamOf({"Hel"}, Error::New("connection reset"));
  std::vector<Case> cases = {
      {"whole message", whole, "whole", ""},
      {"stream is joined", streamed, "Hello", ""},
      {"stream error is returned unchanged", broken, "", "connection reset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.v.GetMessage();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ((*m)->Content, c.wantContent);
  }
}

// Encodes the variant as it sits inside a checkpoint (in an event kept in
// the session) and decodes it back.
Result<std::shared_ptr<MessageVariant>> RoundTrip(const std::shared_ptr<MessageVariant>& v) {
  // Encoding consumes the stream of `v`, so a streaming variant can be passed only once. Errors
  // from the serializer are returned as they are, which lets the caller test for the original
  // cause.
  adkSerialization rec;
  rec.RunCtx = std::make_shared<runContext>();
  rec.RunCtx->Session = std::make_shared<runSession>();
  auto e = std::make_shared<AgentEvent>();
  e->Output = std::make_shared<AgentOutput>();
  e->Output->MessageOutput = v;
  rec.RunCtx->Session->addEvent(e);
  auto bytes = serialization::MarshalBinary(Any(rec));
  if (!bytes.ok()) return bytes.error();
  adkSerialization out;
  if (Error err = serialization::UnmarshalBinary(*bytes, &out)) return err;
  // Guards the access to the first event below, so a lost session is reported as an error instead
  // of crashing the test.
  if (!out.RunCtx || !out.RunCtx->Session || out.RunCtx->Session->Events.size() != 1) {
    return Error::New("session lost");
  }
  const auto& got = out.RunCtx->Session->Events[0]->event->Output;
  if (!got || !got->MessageOutput) return Error::New("output lost");
  return got->MessageOutput;
}

TEST(MessageVariantTest, CheckpointEncoding) {
  // Registration has normally run before main already; the once flag makes this repeat harmless.
  RegisterTypes();

  auto streamed = std::make_shared<MessageVariant>();
  streamed->IsStreaming = true;
  streamed->MessageStream = StreamOf({"Hel", "lo"});
  streamed->Role = schema::Assistant;
  streamed->ToolName = "t";
  auto got = RoundTrip(streamed);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE((*got)->IsStreaming);
  // Both fields were set before encoding, so finding them empty shows that they are not written.
  EXPECT_TRUE((*got)->Role.empty());
  EXPECT_TRUE((*got)->ToolName.empty());
  // Two chunks went in and one comes out, because the encoding joins them.
  EXPECT_EQ(ReadAll((*got)->MessageStream), (std::vector<std::string>{"Hello"}));

  auto whole = std::make_shared<MessageVariant>();
  whole->Message = Assistant("whole");
  whole->Role = schema::Tool;
  got = RoundTrip(whole);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE((*got)->IsStreaming);
  ASSERT_NE((*got)->Message, nullptr);
  EXPECT_EQ((*got)->Message->Content, "whole");
  EXPECT_FALSE((*got)->MessageStream);

  // A stream that fails midway fails the encoding and keeps the cause.
  Error reset = Error::New("connection reset");
  auto broken = std::make_shared<MessageVariant>();
  broken->IsStreaming = true;
  broken->MessageStream = StreamOf({"Hel"}, reset);
  got = RoundTrip(broken);
  ASSERT_FALSE(got.ok());
  // `Is` looks through the wrapping, so the original error must survive each layer that adds text.
  EXPECT_TRUE(Is(got.error(), reset));
  EXPECT_NE(got.error().message().find("error receiving message stream: connection reset"), std::string::npos)
      << got.error().message();

  // Undecodable record content names the variant.
  MessageVariant v;
  // A list is valid JSON but not an object, so decoding fails before any member is looked at.
  Error e = JSONSelf<MessageVariant>::Unmarshal("[1]", &v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("failed to decoding message variant: ", 0), 0u) << e.message();
}

TEST(RunStepTest, EncodesAsAgentNameRecord) {
  RegisterTypes();
  std::string text;
  ASSERT_FALSE(JSONSelf<RunStep>::Marshal(RunStep("A"), &text));
  EXPECT_EQ(text, R"({"AgentName":"A"})");

  std::vector<RunStep> path{RunStep("A"), RunStep("B")};
  auto bytes = serialization::MarshalBinary(Any(path));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // Decoding into an empty `Any` gives the decoder no target type; it has to find the vector type
  // from the registered name in the data.
  Any back;
  ASSERT_FALSE(serialization::UnmarshalBinary(*bytes, &back));
  const auto* got = back.As<std::vector<RunStep>>();
  ASSERT_NE(got, nullptr) << "decoded as " << (back.type() ? back.type()->String() : "<nil>");
  EXPECT_EQ(*got, path);
  EXPECT_TRUE((*got)[0].Equals(RunStep("A")));
  EXPECT_FALSE((*got)[0].Equals(RunStep("a")));

  RunStep s;
  // A number must be refused, not converted to a name.
  Error e = JSONSelf<RunStep>::Unmarshal(R"({"AgentName":5})", &s);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("run step"), std::string::npos) << e.message();
}

struct MyOptions {
  int n = 0;
  std::string s;
};
// Has a field `n` like `MyOptions`, so an option applied to the wrong record would show up as 9.
struct OtherOptions {
  int n = 0;
};

TEST(AgentRunOptionTest, ImplSpecificOptionsAndDesignation) {
  auto setN = WrapImplSpecificOptFn<MyOptions>([](MyOptions* o) { o->n = 1; });
  auto setN2 = WrapImplSpecificOptFn<MyOptions>([](MyOptions* o) { o->n = 2; });
  auto other = WrapImplSpecificOptFn<OtherOptions>([](OtherOptions* o) { o->n = 9; });

  MyOptions base{7, "kept"};
  // The only option is made for another record, so the base comes back unchanged with 7.
  MyOptions got = GetImplSpecificOptions(base, {other});
  EXPECT_EQ(got.n, 7);
  EXPECT_EQ(got.s, "kept");

  got = GetImplSpecificOptions(base, {setN, other, setN2});
  EXPECT_EQ(got.n, 2);  // later options win
  EXPECT_EQ(got.s, "kept");

  // A null base starts from a default record, so `n` goes from 0 to 1 although the option is
  // limited to "someone".
  got = GetImplSpecificOptions<MyOptions>(nullptr, {setN.DesignateAgent("someone")});
  EXPECT_EQ(got.n, 1);  // names are not looked at here

  // Each call returns a new option, so adding "x" must leave `a` with its single name.
  AgentRunOption a = setN.DesignateAgent("a");
  AgentRunOption ax = a.DesignateAgent("x");
  EXPECT_EQ(a.agentNames, (std::vector<std::string>{"a"}));
  EXPECT_EQ(ax.agentNames, (std::vector<std::string>{"a", "x"}));
}

TEST(EventHelpersTest, CopyAgentEventSplitsTheStream) {
  auto e = EventFromMessage(nullptr, StreamOf({"a", "b", "c"}), schema::Assistant, "");
  e->AgentName = "A";
  e->RunPath = {RunStep("A")};
  e->Action = NewTransferToAgentAction("B");
  ASSERT_TRUE(e->Output->MessageOutput->IsStreaming);

  auto c = copyAgentEvent(e);
  // These compare pointers: the action is shared, while the output and the variant must be
  // separate records.
  EXPECT_EQ(c->Action, e->Action);
  EXPECT_EQ(c->Action->TransferToAgent->DestAgentName, "B");
  EXPECT_EQ(c->RunPath, e->RunPath);
  EXPECT_NE(c->Output, e->Output);
  EXPECT_NE(c->Output->MessageOutput, e->Output->MessageOutput);
  EXPECT_EQ(c->Output->MessageOutput->Role, schema::Assistant);

  // Each reader sees every chunk, whichever reads first.
  EXPECT_EQ(ReadAll(c->Output->MessageOutput->MessageStream), (std::vector<std::string>{"a", "b", "c"}));
  // The copy has been drained by now; the source must still deliver every chunk.
  EXPECT_EQ(ReadAll(e->Output->MessageOutput->MessageStream), (std::vector<std::string>{"a", "b", "c"}));

  auto whole = testing::MessageEvent(Assistant("x"));
  auto wc = copyAgentEvent(whole);
  // A whole message is shared, so both events point to the same object.
  EXPECT_EQ(wc->Output->MessageOutput->Message, whole->Output->MessageOutput->Message);
}

TEST(EventHelpersTest, UnreadStreamOfDroppedEventReleasesItsProducer) {
  // With a capacity of 1 the producer soon blocks in `Send`, since nobody reads; only closing the
  // readers can release it.
  auto [r, w] = Pipe<MessagePtr>(1);
  // Shared ownership keeps the promise alive for the task even if a failed assertion ends the test
  // first.
  auto stopped = std::make_shared<std::promise<bool>>();
  auto fut = stopped->get_future();
  EXPECT_FALSE(Go([w = w, stopped]() mutable {
    bool closedByReader = false;
    // `Send` returns true once the reading side is closed. The limit of 100 ends the loop if that
    // never shows, and the promise then carries false.
    for (int i = 0; i < 100 && !closedByReader; ++i) closedByReader = w.Send(Assistant("chunk"));
    stopped->set_value(closedByReader);
  }));
  {
    auto e = EventFromMessage(nullptr, std::move(r), schema::Assistant, "");
    auto kept = copyAgentEvent(e);
    // The stream has been split, so both halves must be set to close themselves. Leaving this
    // scope drops the last holders of both.
    setAutomaticClose(e);
    setAutomaticClose(kept);
  }
  // The time limit turns a producer that stays blocked into a failure instead of a hanging test.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "producer still blocked";
  EXPECT_TRUE(fut.get());
}

}  // namespace
}  // namespace ravo::adk
