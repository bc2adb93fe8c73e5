/*
 * Checks the run context helpers: session values with and without a run context, path and root
 * input of nested agents, and the joining of streamed events. The stream tests build events whose
 * stream counts the chunks it hands out, which shows how much was read. The last test takes a
 * whole run context through the binary encoding and back after a join has used up its stream.
 */
#include "ravo/framework/adk/runctx.h"

#include <gtest/gtest.h>

#include "ravo/framework/adk/runner.h"
#include "ravo/framework/adk/test_agents.h"
#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/platform/eof.h"

namespace ravo::adk {
namespace {

using schema::Message;

MessagePtr Chunk(std::string content) { return testing::AssistantMessage(std::move(content)); }

// A streamed event with the given chunks, and the number of receives the
// stream has served (to show a stream is read once).
struct CountedStream {
  std::shared_ptr<std::atomic<int>> recvs = std::make_shared<std::atomic<int>>(0);
  AgentEventPtr event;
};
// With `failAfter` the counted stream is replaced by a pipe, so `chunks` play no part and `recvs`
// stays 0. Otherwise the converter adds one per chunk; the end of the stream does not count, so
// {Hel, lo} read to its end gives 2.
CountedStream StreamedEvent(std::vector<std::string> chunks, Error failAfter = nullptr) {
  CountedStream out;
  std::vector<MessagePtr> items;
  for (auto& c : chunks) items.push_back(Chunk(std::move(c)));
  auto source = schema::StreamReaderFromArray(std::move(items));
  auto recvs = out.recvs;
  auto counted = schema::StreamReaderWithConvert(std::move(source), [recvs](MessagePtr m) {
    ++*recvs;
    return m;
  });
  if (failAfter) {
    auto [r, w] = schema::Pipe<MessagePtr>(4);
    // Both items are sent on this thread before anyone reads, so the pipe has to take them without
    // blocking. The chunk ahead of the error makes the reader give up a partly received message.
    w.Send(Chunk("partial"));
    w.Send(nullptr, failAfter);
    w.Close();
    counted = std::move(r);
  }
  out.event = EventFromMessage(nullptr, std::move(counted), schema::Assistant, "");
  return out;
}

TEST(SessionValuesTest, WithAndWithoutRunContext) {
  Context bare;
  // Neither call finds a session to write to; both return quietly and the read after them gives an
  // empty map.
  AddSessionValue(bare, "a", 1);
  AddSessionValues(bare, {{"b", 2}});
  EXPECT_TRUE(GetSessionValues(bare).empty());

  Context ctx = ctxWithNewRunCtx(Context(), nullptr);
  AddSessionValues(ctx, {{"a", 1}, {"b", 2}});
  AddSessionValue(ctx, "a", 3);
  auto got = GetSessionValues(ctx);
  EXPECT_EQ(got, (std::map<std::string, Any>{{"a", 3}, {"b", 2}}));

  got["c"] = 4;  // a snapshot: the session is not changed through it
  EXPECT_EQ(GetSessionValues(ctx).count("c"), 0u);
}

TEST(RunContextTest, NestedAgentsHaveOwnPathsAndShareTheSession) {
  auto rootInput = std::make_shared<AgentInput>();
  rootInput->Messages = {schema::UserMessage("hi")};
  Context ctx = ctxWithNewRunCtx(Context(), rootInput);

  auto outerInput = std::make_shared<AgentInput>();
  // The path is still empty here, so `outer` makes its length 1 and its input replaces the one
  // given to ctxWithNewRunCtx.
  auto [outerCtx, outer] = initRunCtx(ctx, "outer", outerInput);
  EXPECT_EQ(outer->RootInput, outerInput);  // the first agent sets the root input

  auto innerInput = std::make_shared<AgentInput>();
  auto [innerCtx, inner] = initRunCtx(outerCtx, "inner", innerInput);
  EXPECT_EQ(inner->RootInput, outerInput);  // later agents leave it
  auto [againCtx, again] = initRunCtx(outerCtx, "inner", nullptr);
  EXPECT_EQ(again->RootInput, outerInput);

  EXPECT_EQ(outer->RunPath, (std::vector<RunStep>{RunStep("outer")}));
  EXPECT_EQ(inner->RunPath, (std::vector<RunStep>{RunStep("outer"), RunStep("inner")}));
  // initRunCtx appended to copies, so the context the run started with keeps its empty path.
  EXPECT_TRUE(getRunCtx(ctx)->RunPath.empty());

  AddSessionValue(innerCtx, "k", std::string("v"));
  EXPECT_EQ(GetSessionValues(outerCtx).at("k"), Any(std::string("v")));
  EXPECT_EQ(getSession(innerCtx), getSession(ctx));

  // Adding both names at once gives the same path as two initRunCtx calls, but no step replaces
  // the root input, so it is still the first one.
  Context resumed = updateRunPathOnly(ctx, "outer", "inner");
  EXPECT_EQ(getRunCtx(resumed)->RunPath, inner->RunPath);
  EXPECT_EQ(getRunCtx(resumed)->RootInput, rootInput);
}

TEST(WrappedEventTest, MessageIsJoinedOnceAndCached) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string wantContent;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"empty stream", {}, "", "no messages in MessageVariant.MessageStream"},
      {"one chunk", {"only"}, "only", ""},
      {"two chunks", {"Hel", "lo"}, "Hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StreamedEvent(c.chunks);
    auto w = std::make_shared<agentEventWrapper>(s.event);
    auto first = getMessageFromWrappedEvent(w);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().message(), c.wantErr);
      EXPECT_EQ(w->concatenatedMessage, nullptr);
      continue;
    }
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ((*first)->Content, c.wantContent);
    auto second = getMessageFromWrappedEvent(w);
    ASSERT_TRUE(second.ok());
    // Compares pointers: the second call must return the cached object, not just an equal message.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(s.recvs->load(), static_cast<int>(c.chunks.size()));
  }

  Error reset = Error::New("connection reset");
  auto broken = std::make_shared<agentEventWrapper>(StreamedEvent({}, reset).event);
  auto got = getMessageFromWrappedEvent(broken);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), reset);
  // The `partial` chunk that did arrive must not end up in the cache as if it were the message.
  EXPECT_EQ(broken->concatenatedMessage, nullptr);

  auto none = std::make_shared<agentEventWrapper>(std::make_shared<AgentEvent>());
  got = getMessageFromWrappedEvent(none);
  // An event without output is not a failure: the result is ok and holds a null message.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, nullptr);
}

TEST(WrappedEventTest, JoinedStreamIsWrittenFromTheCache) {
  RegisterTypes();
  auto rc = std::make_shared<runContext>();
  rc->RunPath = {RunStep("A")};
  rc->Session = std::make_shared<runSession>();
  auto s = StreamedEvent({"Hel", "lo"});
  s.event->AgentName = "A";
  s.event->RunPath = {RunStep("A")};
  rc->Session->addEvent(s.event);
  rc->Session->addValue("n", 7);
  // The session hands out its own wrapper, not a copy, so the join below fills the cache that the
  // encoding reads later.
  auto w = rc->Session->getEvents()[0];
  ASSERT_TRUE(getMessageFromWrappedEvent(w).ok());  // uses the stream up

  adkSerialization rec;
  rec.RunCtx = rc;
  auto bytes = serialization::MarshalBinary(Any(rec));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  adkSerialization back;
  ASSERT_FALSE(serialization::UnmarshalBinary(*bytes, &back));
  ASSERT_TRUE(back.RunCtx && back.RunCtx->Session);
  EXPECT_EQ(back.RunCtx->RunPath, rc->RunPath);
  EXPECT_EQ(back.RunCtx->Session->getValues().at("n"), Any(7));
  auto events = back.RunCtx->Session->getEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->event->AgentName, "A");
  EXPECT_EQ(events[0]->event->RunPath, rc->RunPath);
  // The cache is not among the described fields. The restored wrapper starts without it, and the
  // text comes back as a stream of one chunk, `Hello`, instead of `Hel` and `lo`.
  EXPECT_EQ(events[0]->concatenatedMessage, nullptr);
  const auto& v = events[0]->event->Output->MessageOutput;
  ASSERT_TRUE(v->IsStreaming);
  auto first = v->MessageStream.Recv();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.chunk->Content, "Hello");
  EXPECT_EQ(v->MessageStream.Recv().err, ErrEOF);
}

}  // namespace
}  // namespace ravo::adk
