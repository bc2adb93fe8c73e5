/*
 * Checks the printed block of agent events by comparing it byte for byte with the expected text.
 * Small builders make messages, tool calls, streams and interrupts, put them under one fixed agent
 * name and path, and hand the event to a helper that prints it into a string. A table of cases
 * covers whole messages, actions, errors and streams, and single tests cover results with no fixed
 * order and the closing of a failed stream. The two faults that end the process run as death
 * tests, which watch the exit status and standard error of a child process.
 */
#include "ravo/examples/adk/common/prints/prints.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "ravo/examples/adk/common/prints/text_form.h"
#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/framework/internal/core/interrupt.h"
#include "ravo/platform/format.h"

namespace ravo::examples::prints {
namespace {

using schema::MessagePtr;

// Ends without a line feed because each later piece brings its own leading one. An event with
// nothing but name and path therefore prints this header followed by the closing "\n\n".
const std::string kHeader = "name: TicketBooker\npath: [{TicketBooker}]";

MessagePtr Msg(schema::RoleType role, std::string content, std::vector<schema::ToolCall> calls = {}) {
  auto m = std::make_shared<schema::Message>();
  m->Role = std::move(role);
  m->Content = std::move(content);
  m->ToolCalls = std::move(calls);
  return m;
}

// An absent index suits a call in a whole message, which is printed as it stands. Fragments in a
// stream need one, since they are joined by index, and a streamed fragment without it ends the
// process.
schema::ToolCall Call(std::optional<int> index, std::string id, std::string name, std::string args) {
  schema::ToolCall c;
  c.Index = index;
  c.Type = id.empty() ? "" : "function";  // later fragments of a call carry neither
  c.ID = std::move(id);
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

// Changes the given event in place and returns the same pointer, so it can be wrapped around any
// builder. The name and path set here are the ones kHeader spells out.
adk::AgentEventPtr Named(adk::AgentEventPtr e) {
  e->AgentName = "TicketBooker";
  e->RunPath = {adk::RunStep("TicketBooker")};
  return e;
}

// The message's own role is also passed as the event's role, and the stream argument stays empty,
// which makes this a non-streamed event.
adk::AgentEventPtr Whole(MessagePtr m) { return Named(adk::EventFromMessage(m, {}, m->Role, "")); }

// A stream that delivers `chunks` and then, when given, fails with `failure`.
adk::MessageStreamReader StreamOf(const std::vector<MessagePtr>& chunks, Error failure = nullptr) {
  // Everything is sent on this thread before a reader exists, so the pipe needs room for each
  // chunk plus one slot for the failure: five chunks and an error take six slots.
  auto [r, w] = schema::Pipe<MessagePtr>(static_cast<int>(chunks.size()) + 1);
  for (const auto& c : chunks) w.Send(c);
  if (failure) w.Send(nullptr, failure);
  // Without the close, a printer reading a stream that does not fail would wait for more chunks
  // after the last one.
  w.Close();
  return r;
}

// The event's role is Assistant whatever the chunks say. The cases can thus give a chunk another
// role and see which of the two picks the label.
adk::AgentEventPtr Streamed(const std::vector<MessagePtr>& chunks, Error failure = nullptr) {
  return Named(adk::EventFromMessage(nullptr, StreamOf(chunks, failure), schema::Assistant, ""));
}

std::string Print(const adk::AgentEventPtr& e) {
  std::ostringstream out;
  Event(*e, out);
  return out.str();
}

// Gives a chunk of exactly n bytes, which lets the row-limit cases count up to 120 precisely.
MessagePtr Text(size_t n, char c = 'x') { return Msg(schema::Assistant, std::string(n, c)); }

// A record with a text form of its own, and one without.
struct Shown {
  std::string What;
  std::string String() const { return "shown: " + What; }
};
RAVO_DESCRIBE(Shown, RAVO_FIELD(What))
struct Plain {
  // With no String member the type falls back to the default form, so N = 7 prints as "{7}".
  int N = 0;
};
RAVO_DESCRIBE(Plain, RAVO_FIELD(N))

adk::AgentEventPtr Interrupted(std::vector<Any> infos) {
  auto e = Named(std::make_shared<adk::AgentEvent>());
  e->Action = std::make_shared<adk::AgentAction>();
  e->Action->Interrupted = std::make_shared<adk::InterruptInfo>();
  // One context is made for each info, in the order given, so the printed order can be compared
  // with the argument list. An empty Any is kept as a context whose info is absent.
  for (auto& info : infos) {
    auto c = std::make_shared<core::InterruptCtx>();
    c->ID = "id";
    c->Info = std::move(info);
    e->Action->Interrupted->InterruptContexts.push_back(c);
  }
  return e;
}

// The event is held as a function and built inside the test body. A stream can be read only once
// and the printer closes it, so each run needs a fresh event.
struct PrintCase {
  const char* name;
  std::function<adk::AgentEventPtr()> event;
  std::string want;
};

class PrintEvent : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintEvent, WritesTheBlock) {
  // Has to come before printing, or Shown would get the default form. Running it again for each
  // case only replaces the same two table entries, one for the value and one for the shared
  // pointer.
  RegisterTextForm<Shown>();
  EXPECT_EQ(Print(GetParam().event()), GetParam().want);
}

// Spells the review text out a second time instead of calling the record's String, so a change of
// wording there fails here. The arguments go in exactly as they should appear on the console,
// already escaped where a case expects escapes.
std::string ReviewText(const std::string& args) {
  return "Tool 'BookTicket' is about to be called with the following arguments:\n`\n" + args +
         "\n`\n\nPlease review and either provide edited arguments in JSON format, reply with 'no need to "
         "edit', "
         "or reply with 'N' to disapprove the tool call.";
}
const std::string kReviewText = ReviewText("{}");

// The lambda at the end turns the case name into part of the test name, so names must be unique
// and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Events, PrintEvent,
    ::testing::Values(
        PrintCase{"Empty", [] { return Named(std::make_shared<adk::AgentEvent>()); }, kHeader + "\n\n"},
        PrintCase{"PathOfSeveralAgents",
                  [] {
                    // The name line comes from AgentName and the path line from RunPath. They are
                    // set separately here to show that the path lists both steps while the name
                    // stays "B".
                    auto e = std::make_shared<adk::AgentEvent>();
                    e->AgentName = "B";
                    e->RunPath = {adk::RunStep("A"), adk::RunStep("B")};
                    return e;
                  },
                  "name: B\npath: [{A} {B}]\n\n"},
        PrintCase{"AnswerWithToolCalls",
                  [] {
                    return Whole(Msg(schema::Assistant, "let me book",
                                     {Call(std::nullopt, "c1", "BookTicket", R"({"location":"Beijing"})"),
                                      Call(std::nullopt, "c2", "Other", "{}")}));
                  },
                  kHeader +
                      "\nanswer: let me book\ntool name: BookTicket\narguments: {\"location\":\"Beijing\"}" +
                      "\ntool name: Other\narguments: {}\n\n"},
        PrintCase{
            "ToolCallWithoutContentHasNoAnswerLine",
            [] { return Whole(Msg(schema::Assistant, "", {Call(std::nullopt, "c1", "BookTicket", "{}")})); },
            kHeader + "\ntool name: BookTicket\narguments: {}\n\n"},
        PrintCase{"ToolResponse", [] { return Whole(Msg(schema::Tool, "success")); },
                  kHeader + "\ntool response: success\n\n"},
        PrintCase{"ActionsInOrderThenTheError",
                  [] {
                    // The five infos trace the choice of text: the review record has its own form
                    // from the start, Shown has the one registered by the test, Plain gets the
                    // default form, and both the null pointer to Shown and the absent value print
                    // "<nil>".
                    auto e = Interrupted({Any(std::make_shared<tool::ReviewEditInfo>(
                                              tool::ReviewEditInfo{"BookTicket", "{}", "c1", nullptr})),
                                          Any(Shown{"custom"}), Any(Plain{7}), Any(std::shared_ptr<Shown>()),
                                          Any()});
                    // Transfer is set after the interrupts yet must print before them: the order
                    // of the block is fixed and does not follow the order of assignment.
                    e->Action->TransferToAgent = std::make_shared<adk::TransferToAgentAction>();
                    e->Action->TransferToAgent->DestAgentName = "Helper";
                    e->Action->Exit = true;
                    e->Err = Error::New("something failed");
                    return e;
                  },
                  kHeader + "\naction: transfer to Helper\n" + kReviewText +
                      "\nshown: custom\n{7}\n<nil>\n<nil>\naction: exit\nerror: something failed\n\n"},
        // What a model or tool wrote cannot move the cursor, clear the screen
        // or reorder text: every such character shows as an escape, in the
        // message, the calls, the review text and the error alike.
        PrintCase{"ControlCharactersShowAsEscapes",
                  [] {
                    auto e = Whole(Msg(schema::Assistant, "done\x1b[2J",
                                       {Call(std::nullopt, "c1", "Book\u202eTicket",
                                             "{\"location\":\"Moscow\",\r    \"passenger_name\":\"T\"}")}));
                    // Only the action is taken from the event that Interrupted builds; the event
                    // around it is dropped, and the message set above stays.
                    e->Action = Interrupted({Any(std::make_shared<tool::ReviewEditInfo>(tool::ReviewEditInfo{
                                                "BookTicket", "{\"a\":1}\r{}", "c1", nullptr}))})
                                    ->Action;
                    e->Err = Error::New("bad\x1b]0;title\x07");
                    return e;
                  },
                  kHeader + "\nanswer: done\\x1b[2J\ntool name: Book\\u{202e}Ticket" +
                      "\narguments: {\"location\":\"Moscow\",\\x0d    \"passenger_name\":\"T\"}\n" +
                      ReviewText("{\"a\":1}\\x0d{}") + "\nerror: bad\\x1b]0;title\\x07\n\n"},
        PrintCase{"StreamedControlCharactersShowAsEscapes",
                  [] {
                    // Escaping has to work chunk by chunk, as nothing is held back until the end:
                    // the first chunk gives "a\x0db" and the second "\x1b[2J".
                    return Streamed({Msg(schema::Assistant, "a\rb"), Msg(schema::Assistant, "\x1b[2J")});
                  },
                  kHeader + "\nanswer: a\\x0db\\x1b[2J\n\n"},
        PrintCase{"ErrorOnly",
                  [] {
                    auto e = Named(std::make_shared<adk::AgentEvent>());
                    e->Err = Errorf("failed to call model: %w", Error::New("timeout"));
                    return e;
                  },
                  kHeader + "\nerror: failed to call model: timeout\n\n"},
        // 50 + 50 + 30 bytes: the third chunk reaches 120 and goes on a new
        // row; the row restarts at 0 without counting it, so 100 + 20 more
        // make the next break.
        PrintCase{
            "StreamCrossingTheRowLimit",
            [] {
              return Streamed({Text(50, 'a'), Text(50, 'b'), Text(30, 'c'), Text(100, 'd'), Text(20, 'e')});
            },
            kHeader + "\nanswer: " + std::string(50, 'a') + std::string(50, 'b') + "\n" +
                std::string(30, 'c') + std::string(100, 'd') + "\n" + std::string(20, 'e') + "\n\n"},
        PrintCase{"StreamExactlyAtTheLimit",
                  [] {
                    // 119 + 1 is exactly 120, which already counts as reaching the limit, so the
                    // break comes before the second chunk.
                    return Streamed({Text(119), Text(1)});
                  },
                  kHeader + "\nanswer: " + std::string(119, 'x') + "\n" + "x\n\n"},
        // A chunk holding a line feed starts a new row even past the limit
        // and gets no extra line feed.
        PrintCase{
            "StreamWithALineFeed",
            [] {
              // The row restarts at 0 after "ab\ncd", and the "cd" is not counted. The next 119
              // bytes therefore stay on the row, since 119 is below 120, and only the last byte
              // brings the break. Counting "cd" would give 121 and break one chunk earlier.
              return Streamed({Text(119), Msg(schema::Assistant, "ab\ncd"), Text(119), Text(1)});
            },
            kHeader + "\nanswer: " + std::string(119, 'x') + "ab\ncd" + std::string(119, 'x') + "\nx\n\n"},
        PrintCase{"EmptyChunksPrintNoLabel",
                  [] {
                    // The label waits for content, so a stream of empty chunks prints the same
                    // block as an event without a message.
                    return Streamed({Msg(schema::Assistant, ""), Msg(schema::Assistant, "")});
                  },
                  kHeader + "\n\n"},
        PrintCase{"LabelFollowsTheFirstChunkWithContent",
                  [] {
                    // The label follows the role of the first chunk with content, here Tool, and
                    // not the event's role, which is Assistant. The later Assistant chunk
                    // continues the line and adds no second label.
                    return Streamed(
                        {Msg(schema::Assistant, ""), Msg(schema::Tool, "ok"), Msg(schema::Assistant, "!")});
                  },
                  kHeader + "\ntool response: ok!\n\n"},
        PrintCase{
            "SplitToolCallFragmentsPrintOnceJoined",
            [] {
              // The two fragments share index 0, so their arguments join to
              // {"location":"Beijing"}. The name and ID come from the first one only.
              return Streamed({Msg(schema::Assistant, "booking"),
                               Msg(schema::Assistant, "", {Call(0, "c1", "BookTicket", R"({"location":)")}),
                               Msg(schema::Assistant, "", {Call(0, "", "", R"("Beijing"})")})});
            },
            kHeader + "\nanswer: booking\ntool name: BookTicket\narguments: {\"location\":\"Beijing\"}\n\n"},
        PrintCase{"FailingStreamEndsTheBlockAtOnce",
                  [] {
                    // After the failure nothing more is written: the action and error set below
                    // stay unprinted, the closing blank line is left out, and "error:" follows
                    // "Hello" without a line feed.
                    auto e = Streamed({Msg(schema::Assistant, "Hel"), Msg(schema::Assistant, "lo")},
                                      Error::New("connection reset"));
                    e->Action = std::make_shared<adk::AgentAction>();
                    e->Action->Exit = true;
                    e->Err = Error::New("not printed");
                    return e;
                  },
                  kHeader + "\nanswer: Helloerror: connection reset"},
        PrintCase{"StreamFailingBeforeContent",
                  [] {
                    // The fragment arrived before the failure but is not printed, because calls
                    // are written only once the stream has ended without an error.
                    return Streamed({Msg(schema::Assistant, "", {Call(0, "c1", "BookTicket", "{}")})},
                                    Error::New("gone"));
                  },
                  kHeader + "error: gone"}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

TEST(PrintStream, ToolCallsOfSeveralIndexesAreGroupedByIndex) {
  // The last chunk carries one fragment for each of the two calls, so joining has to go by index
  // and not by chunk: index 1 gives {"b":2} and index 0 gives {"a":1}.
  auto e = Streamed({
      Msg(schema::Assistant, "", {Call(1, "c2", "Second", "{\"b\":")}),
      Msg(schema::Assistant, "", {Call(0, "c1", "First", "{\"a\":")}),
      Msg(schema::Assistant, "", {Call(1, "", "", "2}"), Call(0, "", "", "1}")}),
  });
  const std::string first = "\ntool name: First\narguments: {\"a\":1}";
  const std::string second = "\ntool name: Second\narguments: {\"b\":2}";
  const std::string got = Print(e);
  // The groups come in no fixed order.
  EXPECT_TRUE(got == kHeader + first + second + "\n\n" || got == kHeader + second + first + "\n\n") << got;
}

TEST(PrintStream, TheStreamIsClosedWhenItFails) {
  // Unlike StreamOf, this keeps the writer open, so the printer has to stop at the failure itself,
  // and the writer can be asked afterwards whether the reader has gone.
  auto [r, w] = schema::Pipe<MessagePtr>(1);
  w.Send(nullptr, Error::New("broken"));
  auto e = Named(adk::EventFromMessage(nullptr, r, schema::Assistant, ""));
  EXPECT_EQ(Print(e), kHeader + "error: broken");
  // The producer learns that nobody reads any more.
  EXPECT_TRUE(w.Send(Msg(schema::Assistant, "late")));
}

using PrintDeathTest = ::testing::Test;

TEST(PrintDeathTest, AFragmentWithoutIndexIsFatal) {
  // In this style the child process starts the test binary again and repeats the test up to the
  // exit statement, so the event and its stream are built anew there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto e = Streamed(
      {Msg(schema::Assistant, "hi"), Msg(schema::Assistant, "", {Call(std::nullopt, "c1", "X", "{}")})});
  // The fatal line goes to standard output; it is sent to standard error in
  // the child so that the death test sees it after what was printed.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        Event(*e);
      },
      ::testing::ExitedWithCode(1),
      "\nanswer: hi\x1b\\[31m\\[FATAL\\] [-0-9]+ [:0-9]+ index is nil\x1b\\[0m\n$");
}

TEST(PrintDeathTest, FragmentsThatCannotBeJoinedAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both fragments have index 0 but different IDs, "c1" and "c2", and so cannot belong to one
  // call.
  auto e = Streamed({Msg(schema::Assistant, "", {Call(0, "c1", "X", "{")}),
                     Msg(schema::Assistant, "", {Call(0, "c2", "X", "}")})});
  // Standard output is not redirected here, so the header is not part of the matched text. The
  // pattern can then be anchored at both ends around the single log line.
  EXPECT_EXIT(
      Event(*e), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ConcatMessage failed: cannot concat ToolCalls "
      "with different tool id: 'c1' 'c2'\n$");
}

}  // namespace
}  // namespace ravo::examples::prints
