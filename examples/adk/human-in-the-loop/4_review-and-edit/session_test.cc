// The review session end to end: the scripted session program is started as
// a child process, its standard input is fed the reviewer's lines, and its
// standard output is compared byte for byte.
#include "examples/adk/human-in-the-loop/4_review-and-edit/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ravo::examples::reviewedit {
namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when the child did not exit normally
  bool timedOut = false;
};

// Runs the scripted session in `mode` with `input` on its standard input
// (closed afterwards), within a bound of 30 seconds.
Outcome RunSession(const std::string& mode, const std::string& input) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  Outcome o;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::string bin = SCRIPTED_REVIEW_SESSION;
  std::vector<char*> argv = {bin.data(), const_cast<char*>(mode.c_str()), nullptr};
  // A clean environment: nothing of the test's own reaches the child.
  std::vector<std::string> envText = {"TZ=UTC"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) envText.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << bin << ": " << std::strerror(rc);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return o;
  }

  // The writer gives up once the child has closed its end (EPIPE).
  std::thread writer([fd = in[1], input] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int openFds = 2;
  while (openFds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timedOut = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openFds;
      }
    }
  }
  if (o.timedOut) kill(pid, SIGKILL);
  int ws = 0;
  waitpid(pid, &ws, 0);
  writer.join();
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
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
const std::string kPrompt = "\nYour input: \n";
const std::string kReasonPrompt = "Reason for disapproval (optional): ";
std::string ToolResult(const std::string& text) { return kHeader + "\ntool response: " + text + "\n\n"; }
std::string Answer(const std::string& text) { return kHeader + "\nanswer: " + text + "\n\n"; }
const std::string kFinished = "\n--- Conversation Finished ---\n";

// A review cycle that ends with the tool's result `result`, then the final answer.
std::string Ending(const std::string& result) {
  return ToolResult(result) + Answer("The booking ended with: " + result) + kFinished;
}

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
  ASSERT_FALSE(o.timedOut) << o.out;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, tc.want);
  EXPECT_EQ(o.err, "");
}

const std::string kStart = Proposal() + Review() + kPrompt;

INSTANTIATE_TEST_SUITE_P(
    Answers, ReviewSession,
    ::testing::Values(
        SessionCase{"NoNeedToEdit", "book", "no need to edit\n",
                    kStart + Ending("success, booked with " + kProposed)},
        SessionCase{"NoNeedToEditInCapitalsWithCarriageReturn", "book", "NO Need TO EDIT\r\n",
                    kStart + Ending("success, booked with " + kProposed)},
        SessionCase{"EditedArgumentsAsTyped", "book", kEdited + "\n",
                    kStart + Ending("success, booked with " + kEdited)},
        // Only the whole lowered line is an answer; anything else is taken
        // as edited arguments, as typed.
        SessionCase{"NearMissIsAnEdit", "book", " no need to edit.\n",
                    kStart + Ending("success, booked with  no need to edit.")},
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
  std::string line(1 << 20, 'a');
  line.front() = '{';
  line.back() = '}';
  Outcome o = RunSession("book", line + "\n");
  ASSERT_FALSE(o.timedOut);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == kStart + Ending("success, booked with " + line))
      << "output of " << o.out.size() << " bytes";
}

struct FailureCase {
  const char* name;
  const char* mode;
  std::string input;
  std::string wantOut;
  std::string errMessage;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReviewSessionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReviewSessionFailure, EndsTheProcessThroughTheProcessLoggerBeforeAnyFurtherPrompt) {
  const FailureCase& tc = GetParam();
  Outcome o = RunSession(tc.mode, tc.input);
  ASSERT_FALSE(o.timedOut) << o.out;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, tc.wantOut);
  const std::regex want("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + tc.errMessage + "\n");
  EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
}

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
