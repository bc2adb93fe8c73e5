/*
 * Checks the joining of message chunks by building small chunks by hand, joining them, and
 * comparing fields or the exact error text. The first test goes through the generic registry, the
 * others through the entry points for chunks, lists of messages and streams. Join serves joins
 * that must succeed, while failures are compared as text through ErrText. Tests that guard the
 * inputs call Snapshot before the join and ExpectUnchanged after it; a snapshot taken later would
 * already contain the change it should reveal.
 */
#include "ravo/framework/schema/concat.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/internal/concat.h"

namespace ravo::schema {
namespace {

using AnyMap = std::map<std::string, Any>;

// Success becomes a visible text, so a join that should fail but does not shows up as "<no error>"
// in the string comparison.
std::string ErrText(const Error& err) { return err ? err.message() : "<no error>"; }

// Each call gives a fresh message. RoleType{} as role makes a chunk without a role, which can be
// joined to a chunk of any role.
MessagePtr Msg(RoleType role, std::string content) {
  auto m = std::make_shared<Message>();
  m->Role = std::move(role);
  m->Content = std::move(content);
  return m;
}

// Type is filled only together with an ID. A continuation piece such as Call(0, "", "", "...")
// thus carries neither, and cannot clash with the first piece of its index.
ToolCall Call(std::optional<int> index, std::string id, std::string name, std::string args) {
  ToolCall tc;
  tc.Index = index;
  tc.ID = std::move(id);
  if (!tc.ID.empty()) tc.Type = "function";
  tc.Function.Name = std::move(name);
  tc.Function.Arguments = std::move(args);
  return tc;
}

MessageOutputPart TextPart(std::string text) {
  MessageOutputPart p;
  p.Type = ChatMessagePartTypeText;
  p.Text = std::move(text);
  return p;
}

// Base64Data is set even when data is the empty string, and URL stays unset, so the part counts as
// inline audio. A part given by URL has to reset Base64Data itself.
MessageOutputPart InlineAudio(std::string data, std::string mime, AnyMap extra = {}) {
  MessageOutputPart p;
  p.Type = ChatMessagePartTypeAudioURL;
  p.Audio = std::make_shared<MessageOutputAudio>();
  p.Audio->Base64Data = std::move(data);
  p.Audio->MIMEType = std::move(mime);
  p.Audio->Extra = std::move(extra);
  return p;
}

MessagePtr WithParts(std::vector<MessageOutputPart> parts) {
  auto m = Msg(Assistant, "");
  m->AssistantGenMultiContent = std::move(parts);
  return m;
}

// A failed join is recorded as a non-fatal failure and replaced by an empty message, so the
// calling test can go on reading fields. ASSERT_TRUE would not compile here, because it returns
// without a value.
MessagePtr Join(const std::vector<MessagePtr>& chunks) {
  Result<MessagePtr> r = ConcatMessages(chunks);
  EXPECT_TRUE(r.ok()) << ErrText(r.error());
  return r.ok() ? *r : std::make_shared<Message>();
}

// Deep copies, so that a change made through a shared reference shows up as
// a difference from the snapshot.
std::vector<Message> Snapshot(const std::vector<MessagePtr>& chunks) {
  // The chunks must be non-null, as each one is dereferenced.
  std::vector<Message> out;
  for (const auto& c : chunks) {
    // This copies the message but only the pointers to its meta and audio records, which is why
    // they are replaced by copies below.
    Message m = *c;
    if (m.ResponseMeta) {
      // The outer record has to be copied first. Assigning a new Usage or LogProbs before that
      // would write into the chunk's own meta.
      m.ResponseMeta = std::make_shared<ResponseMeta>(*m.ResponseMeta);
      if (m.ResponseMeta->Usage) m.ResponseMeta->Usage = std::make_shared<TokenUsage>(*m.ResponseMeta->Usage);
      if (m.ResponseMeta->LogProbs)
        m.ResponseMeta->LogProbs = std::make_shared<LogProbs>(*m.ResponseMeta->LogProbs);
    }
    for (auto& p : m.AssistantGenMultiContent) {
      if (p.Audio) p.Audio = std::make_shared<MessageOutputAudio>(*p.Audio);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Snapshot gives the copies new record addresses, so the comparison relies on Equal looking at
// what the records hold, not at where they are.
void ExpectUnchanged(const std::vector<MessagePtr>& chunks, const std::vector<Message>& before) {
  // The loop indexes before by the position in chunks, so differing sizes must stop here.
  ASSERT_EQ(chunks.size(), before.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    // A non-fatal check lets the loop go on and name each chunk that changed.
    EXPECT_TRUE(TypeOf<Message>()->Equal(chunks[i].get(), &before[i])) << "chunk " << i << " changed";
  }
}

// This test must not call anything of this package but the registry's
// generic entry points: run alone (as ctest runs every test), it shows that
// the message entries are registered at start-up, before any message join.
TEST(ConcatRegistrationTest, MessageEntriesArePresentBeforeAnyMessageJoin) {
  ASSERT_NE(internal::GetConcatFunc(TypeOf<MessagePtr>()), nullptr);
  ASSERT_NE(internal::GetConcatFunc(TypeOf<std::vector<MessagePtr>>()), nullptr);

  // The second piece has no role, as a later chunk may, and still joins: "Hel" and "lo" give
  // "Hello".
  Result<MessagePtr> joined =
      internal::ConcatItems<MessagePtr>({Msg(Assistant, "Hel"), Msg(RoleType{}, "lo")});
  ASSERT_TRUE(joined.ok()) << ErrText(joined.error());
  EXPECT_EQ((*joined)->Content, "Hello");

  // The same rules are reached through the type-erased entry: two lists of one message each are
  // joined at position 0, "a" and "b" giving "ab".
  Result<Any> erased = internal::ConcatItemsAny(
      TypeOf<std::vector<MessagePtr>>(),
      {Any(std::vector<MessagePtr>{Msg(Assistant, "a")}), Any(std::vector<MessagePtr>{Msg(Assistant, "b")})});
  ASSERT_TRUE(erased.ok()) << ErrText(erased.error());
  EXPECT_EQ(erased->As<std::vector<MessagePtr>>()->at(0)->Content, "ab");
}

// The identity fields are spread over the chunks: Role comes from a, ToolCallID from b, ToolName
// from c. Name is "bot" in both b and c, which shows that repeating an equal value is no error.
TEST(ConcatMessagesTest, JoinsTextsAndTakesTheFirstNonEmptyIdentity) {
  auto a = Msg(Assistant, "Hel");
  a->ReasoningContent = "thin";
  auto b = Msg(RoleType{}, "");
  b->Name = "bot";
  b->ToolCallID = "call_1";
  auto c = Msg(Assistant, "lo");
  c->ReasoningContent = "king";
  c->ToolName = "BookTicket";
  c->Name = "bot";
  MessagePtr m = Join({a, b, c});
  EXPECT_EQ(m->Role, Assistant);
  EXPECT_EQ(m->Content, "Hello");
  EXPECT_EQ(m->ReasoningContent, "thinking");
  EXPECT_EQ(m->Name, "bot");
  EXPECT_EQ(m->ToolCallID, "call_1");
  EXPECT_EQ(m->ToolName, "BookTicket");
  // No chunk has a meta, so the result gets none either, rather than an empty record.
  EXPECT_EQ(m->ResponseMeta, nullptr);
  EXPECT_TRUE(m->Extra.empty());
}

TEST(ConcatMessagesTest, NoChunksGiveAnEmptyMessage) {
  Result<MessagePtr> r = ConcatMessages({});
  ASSERT_TRUE(r.ok());
  ASSERT_NE(*r, nullptr);
  // Comparing with a default-built message covers the whole message without naming its fields.
  Message empty;
  EXPECT_TRUE(TypeOf<Message>()->Equal(r->get(), &empty));
}

// Table of joins that must fail, each with its complete error text, so the prefixes added on the
// way out are checked too.
TEST(ConcatMessagesTest, Failures) {
  // Starts from a message without role or content, so that nothing but the fields a case sets can
  // clash.
  auto with = [](auto set) {
    auto m = Msg(RoleType{}, "");
    set(*m);
    return m;
  };
  auto calls = [](std::vector<ToolCall> c) {
    auto m = Msg(Assistant, "");
    m->ToolCalls = std::move(c);
    return m;
  };
  auto extra = [](AnyMap e) {
    auto m = Msg(Assistant, "");
    m->Extra = std::move(e);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<MessagePtr> chunks;
    std::string want;
  };
  // Two cases contain two clashes at once and pin down which is reported: roles before names, and
  // tool call IDs before tool names. The nil index counts from zero, so a null in third place is
  // reported as 2.
  const std::vector<Case> cases = {
      {"roles",
       {Msg(Assistant, "a"), Msg(User, "b")},
       "cannot concat messages with different roles: 'assistant' 'user'"},
      {"roles are checked before names",
       {with([](Message& m) { m.Role = Assistant, m.Name = "a"; }),
        with([](Message& m) { m.Role = User, m.Name = "b"; })},
       "cannot concat messages with different roles: 'assistant' 'user'"},
      {"names",
       {with([](Message& m) { m.Name = "a"; }), with([](Message& m) { m.Name = "b"; })},
       "cannot concat messages with different names: 'a' 'b'"},
      {"tool call ids",
       {with([](Message& m) { m.ToolCallID = "c1", m.ToolName = "x"; }),
        with([](Message& m) { m.ToolCallID = "c2", m.ToolName = "y"; })},
       "cannot concat messages with different toolCallIDs: 'c1' 'c2'"},
      {"tool names",
       {with([](Message& m) { m.ToolName = "BookTicket"; }),
        with([](Message& m) { m.ToolName = "GetWeather"; })},
       "cannot concat messages with different toolNames: 'BookTicket' 'GetWeather'"},
      {"nil chunk",
       {Msg(Assistant, "a"), Msg(Assistant, "b"), nullptr, Msg(Assistant, "c")},
       "unexpected nil chunk in message stream, index: 2"},
      {"tool id",
       {calls({Call(0, "call_1", "f", "")}), calls({Call(0, "call_2", "", "")})},
       "cannot concat ToolCalls with different tool id: 'call_1' 'call_2'"},
      {"tool type",
       {calls({Call(0, "call_1", "f", "")}), calls({[] {
          // Without an ID, Call leaves Type empty, so it is set by hand. The empty ID also keeps
          // the ID check from failing first; what remains is "function" against "other".
          ToolCall c = Call(0, "", "", "");
          c.Type = "other";
          return c;
        }()})},
       "cannot concat ToolCalls with different tool type: 'function' 'other'"},
      {"tool name",
       {calls({Call(0, "call_1", "f", "")}), calls({Call(0, "", "g", "")})},
       "cannot concat ToolCalls with different tool name: 'f' 'g'"},
      {"extra element type",
       {extra({{"a", std::string("x")}}), extra({{"a", 1}})},
       "failed to concat message's extra: unexpected slice element type. Got int, expected string"},
      {"extra multiple non-zero",
       {extra({{"u", TokenUsage{1, {}, 2, 3}}}), extra({{"u", TokenUsage{4, {}, 5, 9}}})},
       "failed to concat message's extra: cannot concat multiple non-zero value of type schema.TokenUsage"},
      {"audio extra",
       {WithParts({InlineAudio("AA", "audio/wav", {{"k", std::string("x")}})}),
        WithParts({InlineAudio("BB", "", {{"k", 2}})})},
       "failed to concat message's assistant multi content: failed to concat audio extra: unexpected slice "
       "element type. Got int, expected string"},
  };
  for (const Case& c : cases) {
    // Names the case in the output, since the cases share one check.
    SCOPED_TRACE(c.name);
    Result<MessagePtr> r = ConcatMessages(c.chunks);
    EXPECT_EQ(ErrText(r.error()), c.want);
  }
}

TEST(ConcatMessagesTest, ToolCallsAreGroupedByIndexAfterTheCallsWithout) {
  // The arguments are cut in the middle of the JSON, so neither piece is valid alone; joined in
  // order they give {"from":"Paris"}.
  auto c0a = Call(0, "call_0", "BookTicket", R"({"from":)");
  c0a.Extra = {{"first", true}};
  auto c0b = Call(0, "", "", R"("Paris"})");
  c0b.Extra = {{"second", true}};
  std::vector<MessagePtr> chunks = {Msg(Assistant, ""), Msg(Assistant, ""), Msg(Assistant, ""),
                                    Msg(Assistant, "")};
  chunks[0]->ToolCalls = {c0a};
  chunks[1]->ToolCalls = {c0b};
  chunks[2]->ToolCalls = {Call(1, "call_1", "GetWeather", "{}")};
  // The call without index arrives last, yet must be listed first.
  chunks[3]->ToolCalls = {Call(std::nullopt, "plain", "Lookup", "[]")};
  const auto before = Snapshot(chunks);

  MessagePtr m = Join(chunks);
  // Four calls go in and the two with index 0 become one, which leaves three.
  ASSERT_EQ(m->ToolCalls.size(), 3u);
  EXPECT_FALSE(m->ToolCalls[0].Index.has_value());
  EXPECT_EQ(m->ToolCalls[0].ID, "plain");
  EXPECT_EQ(m->ToolCalls[1].Index, 0);
  EXPECT_EQ(m->ToolCalls[1].ID, "call_0");
  // The second piece has an empty Type and an empty name; neither may overwrite what the first
  // piece brought.
  EXPECT_EQ(m->ToolCalls[1].Type, "function");
  EXPECT_EQ(m->ToolCalls[1].Function.Name, "BookTicket");
  EXPECT_EQ(m->ToolCalls[1].Function.Arguments, R"({"from":"Paris"})");
  EXPECT_EQ(m->ToolCalls[1].Extra, (AnyMap{{"first", true}}));  // from the first chunk only
  EXPECT_EQ(m->ToolCalls[2].Index, 1);
  EXPECT_EQ(m->ToolCalls[2].Function.Name, "GetWeather");
  ExpectUnchanged(chunks, before);
}

TEST(ConcatMessagesTest, ResponseMetaKeepsTheLastReasonAndTheLargestUsage) {
  // A null usage or an empty token list leaves that record null, so a case can supply just one
  // part of the meta.
  auto meta = [](std::string reason, std::shared_ptr<TokenUsage> usage, std::vector<std::string> tokens) {
    auto m = Msg(Assistant, "");
    m->ResponseMeta = std::make_shared<ResponseMeta>();
    m->ResponseMeta->FinishReason = std::move(reason);
    m->ResponseMeta->Usage = std::move(usage);
    if (!tokens.empty()) {
      m->ResponseMeta->LogProbs = std::make_shared<LogProbs>();
      for (auto& t : tokens) m->ResponseMeta->LogProbs->Content.push_back(LogProb{t, -0.5, {}, {}});
    }
    return m;
  };
  auto usage = [](int prompt, int cached, int completion, int total) {
    return std::make_shared<TokenUsage>(TokenUsage{prompt, {cached}, completion, total});
  };
  // The chunks cover a meta with usage, no meta at all, a reason with usage, and a meta with a
  // null usage.
  std::vector<MessagePtr> chunks = {meta("", usage(10, 4, 1, 11), {"He"}), Msg(Assistant, "no meta"),
                                    meta("stop", usage(10, 2, 7, 17), {}), meta("", nullptr, {"llo", "!"})};
  const auto before = Snapshot(chunks);

  MessagePtr m = Join(chunks);
  ASSERT_NE(m->ResponseMeta, nullptr);
  // The last chunk's reason is empty and must not erase "stop".
  EXPECT_EQ(m->ResponseMeta->FinishReason, "stop");
  ASSERT_NE(m->ResponseMeta->Usage, nullptr);
  EXPECT_EQ(m->ResponseMeta->Usage->PromptTokens, 10);
  // Each number is compared by itself, not the records as a whole: cached tokens are the larger of
  // 4 and 2, from the first usage, while completion tokens are the larger of 1 and 7, from the
  // later one.
  EXPECT_EQ(m->ResponseMeta->Usage->PromptTokenDetails.CachedTokens, 4);
  EXPECT_EQ(m->ResponseMeta->Usage->CompletionTokens, 7);
  EXPECT_EQ(m->ResponseMeta->Usage->TotalTokens, 17);
  ASSERT_NE(m->ResponseMeta->LogProbs, nullptr);
  // One entry from the first chunk and two from the last; the chunks between them have none.
  ASSERT_EQ(m->ResponseMeta->LogProbs->Content.size(), 3u);
  EXPECT_EQ(m->ResponseMeta->LogProbs->Content[2].Token, "!");

  // The result shares no record with the chunks: changing it leaves them as
  // they were.
  m->ResponseMeta->Usage->TotalTokens = 0;
  m->ResponseMeta->LogProbs->Content.clear();
  m->ResponseMeta->FinishReason = "changed";
  ExpectUnchanged(chunks, before);

  // A meta without usage or log probabilities still gives the result one.
  MessagePtr bare = Join({Msg(Assistant, "a"), meta("", nullptr, {})});
  ASSERT_NE(bare->ResponseMeta, nullptr);
  EXPECT_EQ(bare->ResponseMeta->Usage, nullptr);
  EXPECT_EQ(bare->ResponseMeta->LogProbs, nullptr);
}

// Keys are joined one by one, and the middle chunk, whose extra is empty, adds nothing.
TEST(ConcatMessagesTest, ExtrasAreJoinedByTheGenericMapRules) {
  auto extra = [](AnyMap e) {
    auto m = Msg(Assistant, "");
    m->Extra = std::move(e);
    return m;
  };
  std::vector<MessagePtr> chunks = {
      extra({{"a", std::string("x")}, {"n", 1}, {"msg", Msg(Assistant, "Hel")}}),
      Msg(Assistant, ""),
      extra({{"a", std::string("y")}, {"b", 1}, {"n", 2}, {"msg", Msg(RoleType{}, "lo")}}),
  };
  const auto before = Snapshot(chunks);
  MessagePtr m = Join(chunks);
  // Strings under one key are appended in chunk order, "x" then "y". For the ints under n the
  // result is the later chunk's 2, not the sum 3, and b, present in one chunk, keeps its value.
  EXPECT_EQ(m->Extra.at("a").Get<std::string>(), "xy");
  EXPECT_EQ(m->Extra.at("b").Get<int>(), 1);
  EXPECT_EQ(m->Extra.at("n").Get<int>(), 2);
  // Messages inside extras go through the message rules.
  ASSERT_TRUE(m->Extra.at("msg").Is<MessagePtr>());
  // Get gives the zero value for another type, here a null pointer, so the type is asserted before
  // the dereference.
  EXPECT_EQ(m->Extra.at("msg").Get<MessagePtr>()->Content, "Hello");
  ExpectUnchanged(chunks, before);

  // A single extra is copied into a map of the result's own.
  auto lone = extra({{"k", std::string("v")}});
  MessagePtr one = Join({lone});
  EXPECT_EQ(one->Extra, lone->Extra);
  // Writing to the result shows that its map is separate from the chunk's.
  one->Extra["k"] = std::string("changed");
  EXPECT_EQ(lone->Extra.at("k").Get<std::string>(), "v");
}

// The user input parts are dropped without an error.
TEST(ConcatMessagesTest, MultiContentIsAppendedAndUserInputIsDropped) {
  auto a = Msg(User, "");
  a->MultiContent = {ChatMessagePart{ChatMessagePartTypeText, "one", nullptr, nullptr, nullptr, nullptr}};
  a->UserInputMultiContent = {
      MessageInputPart{ChatMessagePartTypeText, "in", nullptr, nullptr, nullptr, nullptr}};
  auto b = Msg(User, "");
  b->MultiContent = {ChatMessagePart{ChatMessagePartTypeText, "two", nullptr, nullptr, nullptr, nullptr}};
  MessagePtr m = Join({a, b});
  // Two neighbouring text parts stay two here; merging runs is done for AssistantGenMultiContent
  // alone.
  ASSERT_EQ(m->MultiContent.size(), 2u);
  EXPECT_EQ(m->MultiContent[0].Text, "one");
  EXPECT_EQ(m->MultiContent[1].Text, "two");
  EXPECT_TRUE(m->UserInputMultiContent.empty());
}

TEST(ConcatMessagesTest, AssistantOutputPartsJoinRunsOfTextAndInlineAudio) {
  // Three text parts in three chunks become one.
  MessagePtr texts =
      Join({WithParts({TextPart("a")}), WithParts({TextPart("b")}), WithParts({TextPart("c")})});
  ASSERT_EQ(texts->AssistantGenMultiContent.size(), 1u);
  EXPECT_EQ(texts->AssistantGenMultiContent[0].Type, ChatMessagePartTypeText);
  EXPECT_EQ(texts->AssistantGenMultiContent[0].Text, "abc");

  // Runs never cross a part of another kind.
  MessagePtr mixed =
      Join({WithParts({TextPart("a"), InlineAudio("AA", "audio/wav")}), WithParts({TextPart("b")})});
  // "a" and "b" would be neighbours without the audio part between them, so the run ends there and
  // three parts remain.
  ASSERT_EQ(mixed->AssistantGenMultiContent.size(), 3u);
  EXPECT_EQ(mixed->AssistantGenMultiContent[0].Text, "a");
  EXPECT_EQ(*mixed->AssistantGenMultiContent[1].Audio->Base64Data, "AA");
  EXPECT_EQ(mixed->AssistantGenMultiContent[2].Text, "b");

  // Inline audio pieces become one record; audio given by URL stays apart.
  MessageOutputPart by_url = InlineAudio("", "audio/mp3");
  // InlineAudio has set Base64Data to an empty string; without the reset the part would have both
  // inline data and a URL.
  by_url.Audio->Base64Data.reset();
  by_url.Audio->URL = "a.mp3";
  std::vector<MessagePtr> chunks = {
      WithParts({InlineAudio("AA", "", {{"id", std::string("x")}})}),
      WithParts({InlineAudio("BB", "audio/wav"), InlineAudio("CC", "audio/ogg", {{"id", std::string("y")}})}),
      WithParts({by_url}),
  };
  const auto before = Snapshot(chunks);
  MessagePtr audio = Join(chunks);
  // The run goes on across the chunk border and within the second chunk, so AA, BB and CC form one
  // part, and the URL part is the second.
  ASSERT_EQ(audio->AssistantGenMultiContent.size(), 2u);
  const MessageOutputPart& joined = audio->AssistantGenMultiContent[0];
  EXPECT_EQ(joined.Type, ChatMessagePartTypeAudioURL);
  ASSERT_NE(joined.Audio, nullptr);
  EXPECT_EQ(*joined.Audio->Base64Data, "AABBCC");
  EXPECT_FALSE(joined.Audio->URL.has_value());
  // The types are "", "audio/wav" and "audio/ogg": the first non-empty one is kept, and a
  // different later one is no error, unlike with names or roles.
  EXPECT_EQ(joined.Audio->MIMEType, "audio/wav");
  // The extras are joined by the map rules, and BB, which has none, is passed over: "x" and "y"
  // give "xy".
  EXPECT_EQ(joined.Audio->Extra, (AnyMap{{"id", std::string("xy")}}));
  EXPECT_EQ(audio->AssistantGenMultiContent[1].Audio->URL, "a.mp3");
  ExpectUnchanged(chunks, before);
}

// The three positions cover several messages, one message and none.
TEST(ConcatMessageArrayTest, JoinsPositionByPosition) {
  auto b = Msg(Tool, "lone");
  Result<std::vector<MessagePtr>> r =
      ConcatMessageArray({{Msg(Assistant, "Hel"), nullptr, nullptr}, {Msg(Assistant, "lo"), b, nullptr}});
  ASSERT_TRUE(r.ok()) << ErrText(r.error());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]->Content, "Hello");
  EXPECT_EQ((*r)[1], b);  // one message at a position is that message itself
  EXPECT_EQ((*r)[2], nullptr);

  // The second list is longer by a null. Lengths are compared as they are, so even an entry that
  // adds no message counts.
  Result<std::vector<MessagePtr>> bad = ConcatMessageArray(
      {{Msg(Assistant, "a"), Msg(Assistant, "b")}, {Msg(Assistant, "c"), nullptr, nullptr}});
  EXPECT_EQ(ErrText(bad.error()), "unexpected array length. Got 3, expected 2");

  // An error from joining one position comes back without a prefix or position number.
  Result<std::vector<MessagePtr>> failed = ConcatMessageArray({{Msg(Assistant, "a")}, {Msg(User, "b")}});
  EXPECT_EQ(ErrText(failed.error()), "cannot concat messages with different roles: 'assistant' 'user'");
}

TEST(ConcatMessageStreamTest, ReadsToTheEndAndJoins) {
  Result<MessagePtr> r =
      ConcatMessageStream(StreamReaderFromArray<MessagePtr>({Msg(Assistant, "Hel"), Msg(Assistant, "lo")}));
  ASSERT_TRUE(r.ok()) << ErrText(r.error());
  EXPECT_EQ((*r)->Content, "Hello");

  // A null item does not end the stream; it is received as a chunk and rejected in the join, with
  // its place in the stream as index.
  Result<MessagePtr> nil_chunk =
      ConcatMessageStream(StreamReaderFromArray<MessagePtr>({Msg(Assistant, "a"), nullptr}));
  EXPECT_EQ(ErrText(nil_chunk.error()), "unexpected nil chunk in message stream, index: 1");
}

TEST(ConcatMessageStreamTest, AReceiveErrorIsReturnedUnchangedAndTheReaderClosed) {
  // Both sends happen on this thread before anything is read, so the pipe needs room for the two
  // items; a capacity of 4 leaves some to spare.
  auto [reader, writer] = Pipe<MessagePtr>(4);
  const Error broken = Error::New("connection reset");
  // Send returns true once the reader is closed, so false here means that the item was accepted.
  ASSERT_FALSE(writer.Send(Msg(Assistant, "partial")));
  ASSERT_FALSE(writer.Send(nullptr, broken));
  // The reader is passed by copy and this handle stays alive, so the closing seen below comes from
  // ConcatMessageStream and not from the handle's end of life.
  Result<MessagePtr> r = ConcatMessageStream(reader);
  // The partial chunk received earlier is dropped, and the error equals the one sent, with no
  // prefix added.
  EXPECT_EQ(r.error(), broken);
  // The reader is closed: the producer is told to stop.
  EXPECT_TRUE(writer.Send(Msg(Assistant, "more")));
  writer.Close();
}

}  // namespace
}  // namespace ravo::schema
