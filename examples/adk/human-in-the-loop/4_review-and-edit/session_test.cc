// The review session end to end: the scripted session program is started as
// a child process, its standard input is fed the reviewer's lines, and its
// standard output is compared byte for byte.
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/session.h"
#include "ravo/testing/child_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace ravo::examples::reviewedit {
namespace {

using Outcome = ravo::testing::ChildRun;

// Runs the scripted session in `mode` with `input` on its standard input
// (closed afterwards), in a clean environment, within a bound of 30 seconds.
Outcome RunSession(const std::string& mode, const std::string& input) {
  Outcome o = ravo::testing::RunChild(SCRIPTED_REVIEW_SESSION, {.args = {mode}, .env = {"TZ=UTC"}, .input = input});
  if (!o.failure.empty()) ADD_FAILURE() << o.failure;
  return o;
}

// ---- the expected console text, block by block ----

const std::string kProposed =
    R"({"location":"Beijing","passenger_name":"Tovik","passenger_phone_number":"1234567"})";
const std::string kHeader = "name: TicketBooker\npath: [{TicketBooker}]";

std::string Proposal() { return kHeader + "\ntool name: BookTicket\narguments: " + kProposed + "\n\n"; }
std::string Review() {
  return kHeader + "\nTool 'BookTicket' is about to be called with the following arguments:\n`\n" +
         kProposed +
         "\n`\n\nPlease review and either provide edited arguments in JSON format, reply with 'no need to "
         "edit', "
         "or reply with 'N' to disapprove the tool call.\n\n";
}
// The session writes the prompt, reads the line, then writes a line feed. Piped input is not
// echoed, so the two pieces meet here with nothing between them.
const std::string kPrompt = "\nYour input: \n";
// Nothing is written after the reason has been read, so in the expected output the next block
// starts on this same line.
const std::string kReasonPrompt = "Reason for disapproval (optional): ";
std::string ToolResult(const std::string& text) { return kHeader + "\ntool response: " + text + "\n\n"; }
std::string Answer(const std::string& text) { return kHeader + "\nanswer: " + text + "\n\n"; }
const std::string kFinished = "\n--- Conversation Finished ---\n";

// A review cycle that ends with the tool's result `result`, then the final answer.
std::string Ending(const std::string& result) {
  return ToolResult(result) + Answer("The booking ended with: " + result) + kFinished;
}

// Differs from `kProposed` in place and phone number, so the tool's result shows which of the two
// the tool was called with.
const std::string kEdited =
    R"({"location":"Shanghai","passenger_name":"Tovik","passenger_phone_number":"7654321"})";

struct SessionCase {
  const char* name;
  const char* mode;
  std::string input;
  std::string want;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class ReviewSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(ReviewSession, ConsoleDialogue) {
  const SessionCase& tc = GetParam();
  Outcome o = RunSession(tc.mode, tc.input);
  // The timeout is checked first and stops the test, because the status and output of a child that
  // was cut off say nothing about the dialogue.
  ASSERT_FALSE(o.timedOut) << o.out;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, tc.want);
  EXPECT_EQ(o.err, "");
}

// Must stay below `kProposed`, `kHeader` and `kPrompt`: constants with dynamic initialization in
// one file are set up in order of definition, and this one reads all three.
const std::string kStart = Proposal() + Review() + kPrompt;

// Each `want` follows from the lines consumed. In the two-cycle case, "no need to edit" answers
// the first prompt, "n" the second and "not twice" the reason prompt, so `kPrompt` appears twice
// and `kReasonPrompt` once. After "n", an empty reason line and a missing one both give the result
// without a reason. The lambda turns case names into test names, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReviewSession,
    ::testing::Values(
        SessionCase{"NoNeedToEdit", "book", "no need to edit\n",
                    kStart + Ending("success, booked with " + kProposed)},
        SessionCase{"NoNeedToEditInCapitalsWithCarriageReturn", "book", "NO Need TO EDIT\r\n",
                    kStart + Ending("success, booked with " + kProposed)},
        SessionCase{"EditedArgumentsAsTyped", "book", kEdited + "\n",
                    kStart + Ending("success, booked with " + kEdited)},
        SessionCase{"DisapprovedWithReason", "book", "N\nToo Expensive \n",
                    kStart + kReasonPrompt + Ending("tool 'BookTicket' disapproved, reason: Too Expensive ")},
        SessionCase{"DisapprovedWithoutReason", "book", "n\n\n",
                    kStart + kReasonPrompt + Ending("tool 'BookTicket' disapproved")},
        SessionCase{"EndOfInputAtTheFirstPromptIsAnEmptyEdit", "book", "",
                    kStart + Ending("success, booked with ")},
        SessionCase{"EndOfInputAtTheReasonPrompt", "book", "n",
                    kStart + kReasonPrompt + Ending("tool 'BookTicket' disapproved")},
        SessionCase{"AgentThatNeverInterrupts", "answer", "",
                    Answer("Which passenger should I book for?") + kFinished},
        SessionCase{"SecondToolCallIsReviewedInASecondCycle", "twice", "no need to edit\nn\nnot twice\n",
                    kStart + ToolResult("success, booked with " + kProposed) + Proposal() + Review() +
                        kPrompt + kReasonPrompt +
                        Ending("tool 'BookTicket' disapproved, reason: not twice")}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

TEST(ReviewSessionLongLine, AMebibyteLineIsTakenWhole) {
  // 1 << 20 is 1,048,576 letters inside arguments that still fit the schema, so the line passes
  // the edit check and the question is not repeated.
  const std::string line = R"({"location":")" + std::string(1 << 20, 'a') +
                           R"(","passenger_name":"Tovik","passenger_phone_number":"1"})";
  Outcome o = RunSession("book", line + "\n");
  ASSERT_FALSE(o.timedOut);
  EXPECT_EQ(o.status, 0) << o.err;
  // Compares with `==` so that a mismatch reports a size; the expected output holds the line
  // twice, in the tool result and in the answer, which is over 2 MiB of text.
  EXPECT_TRUE(o.out == kStart + Ending("success, booked with " + line))
      << "output of " << o.out.size() << " bytes";
}

// A line that cannot be taken as an answer is refused with one line saying
// why, before anything runs, and the question is asked again; here the
// second answer approves the proposal.
struct RefusalCase {
  const char* name;
  std::string line;
  std::string refusal;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReviewSessionRefusal : public ::testing::TestWithParam<RefusalCase> {};

// If the refused line had reached the tool, the ending would not name the proposed arguments. For
// "y" the output is the start, the refusal, a second prompt and then the ending with `kProposed`,
// which comes from the second input line.
TEST_P(ReviewSessionRefusal, AsksAgainWithoutRunningTheTool) {
  const RefusalCase& tc = GetParam();
  Outcome o = RunSession("book", tc.line + "\nno need to edit\n");
  ASSERT_FALSE(o.timedOut) << o.out;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kStart + tc.refusal + "\n" + kPrompt + Ending("success, booked with " + kProposed));
  EXPECT_EQ(o.err, "");
}

const std::string kHow = "reply 'no need to edit', 'N', or edited arguments in JSON format";
std::string NotAnAnswer(const std::string& quoted) {
  return quoted +
         " is not an answer here: reply 'no need to edit' to approve the call as it is, 'N' to disapprove it, "
         "or edited arguments in JSON format";
}
std::string NotJSON(const std::string& why) {
  return "that is neither an answer nor arguments in JSON format (" + why + "): " + kHow;
}
std::string DoesNotFit(const std::string& why) {
  return "the edited arguments do not fit the parameters of tool 'BookTicket': " + why;
}

// Apart from `y` and `YES`, which are caught before parsing, a line meets the JSON parser first
// and the schema second. Offsets count from zero in the line as typed: " no need to edit." has its
// space at 0, `n` at 1 and fails at the `o` at 2, and the cut object is 22 characters long, so its
// end is met at offset 22. The quoted "Shanghai" is valid JSON and fails only as a non-object.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReviewSessionRefusal,
    ::testing::Values(
        RefusalCase{"Y", "y", NotAnAnswer(R"("y")")},
        RefusalCase{"YesInCapitals", "YES", NotAnAnswer(R"("YES")")},
        RefusalCase{"EmptyLine", "", NotJSON("json: syntax error at offset 0: unexpected end of JSON input")},
        // Only the whole lowered line is an answer.
        RefusalCase{"NearMiss", " no need to edit.",
                    NotJSON("json: syntax error at offset 2: invalid character 'o' in literal null (expecting 'u')")},
        RefusalCase{"CutJSON", R"({"location":"Shanghai")",
                    NotJSON("json: syntax error at offset 22: unexpected end of JSON input")},
        // The refusal shows what the reader met as it is shown everywhere.
        RefusalCase{"ControlCharacters", "\x1b[2J",
                    NotJSON("json: syntax error at offset 0: invalid character '\\x1b' looking for beginning of value")},
        RefusalCase{"EmptyObject", "{}", DoesNotFit(R"(missing required property "location")")},
        RefusalCase{"UnknownField", R"({"location":"Shanghai","passenger_name":"Tovik","passenger_phone_number":"1","seat":"12A"})",
                    DoesNotFit(R"(property "seat" is not allowed)")},
        RefusalCase{"WrongType", R"({"location":"Shanghai","passenger_name":"Tovik","passenger_phone_number":7654321})",
                    DoesNotFit("expected string, got integer at /passenger_phone_number")},
        RefusalCase{"NotAnObject", R"("Shanghai")", DoesNotFit("expected object, got string")}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// An empty line is refused as not JSON, but a missing line skips the check: after the refusal of
// "yes" the second read finds nothing and the tool is called with empty arguments.
TEST(ReviewSessionRefusal, EndOfInputAfterARefusalIsAnEmptyEdit) {
  Outcome o = RunSession("book", "yes\n");
  ASSERT_FALSE(o.timedOut) << o.out;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kStart + NotAnAnswer(R"("yes")") + "\n" + kPrompt + Ending("success, booked with "));
}

struct FailureCase {
  const char* name;
  const char* mode;
  std::string input;
  std::string wantOut;
  // Spliced into a regular expression, so special characters in it would need escaping.
  std::string errMessage;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReviewSessionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReviewSessionFailure, EndsTheProcessThroughTheProcessLoggerBeforeAnyFurtherPrompt) {
  const FailureCase& tc = GetParam();
  Outcome o = RunSession(tc.mode, tc.input);
  ASSERT_FALSE(o.timedOut) << o.out;
  EXPECT_EQ(o.status, 1);
  // Has no closing line, as the process ends inside the session before writing it.
  EXPECT_EQ(o.out, tc.wantOut);
  // `regex_match` must cover all of standard error, so exactly one log line with a timestamp is
  // accepted.
  const std::regex want("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + tc.errMessage + "\n");
  EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
}

// When the error follows the resume, the second "no need to edit" is left unread: `kStart` holds
// the one prompt that was shown. In the first run the error follows the proposal, so no prompt
// appears although an answer is waiting.
INSTANTIATE_TEST_SUITE_P(
    Errors, ReviewSessionFailure,
    ::testing::Values(FailureCase{"NoEventAtAll", "silent", "", "", "last event is nil"},
                      FailureCase{"InTheFirstRun", "error", "no need to edit\n", Proposal(),
                                  "failed to call model: service unavailable"},
                      FailureCase{"AfterResume", "error-on-resume", "no need to edit\nno need to edit\n",
                                  kStart, "failed to resume: model went away"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravo::examples::reviewedit
