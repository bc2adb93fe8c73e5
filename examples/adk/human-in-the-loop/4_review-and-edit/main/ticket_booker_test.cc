// The console program end to end: build/bin/ticket-booker runs as a child
// process against the scripted chat-completions server on loopback; its
// standard output is compared byte for byte with the expected dialogue and
// the requests the server received are checked for what the model was told.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ravo/ext/stores/sqlite/sqlite_store.h"
#include "ravo/framework/store/envelope.h"
#include "ravo/testing/chat_requests.h"
#include "ravo/testing/child_process.h"
#include "ravo/testing/servers.h"
#include "ravo/tools/scripted_server.h"

namespace {

using nlohmann::json;
using ravo::testing::ToolMessages;

const std::string kArgs =
    R"({"location":"Beijing","passenger_name":"Tovik","passenger_phone_number":"1234567"})";
const std::string kEdited =
    R"({"location":"Shanghai","passenger_name":"Tovik","passenger_phone_number":"7654321"})";
const std::string kUserQuery =
    "book a ticket for Tovik, to Beijing, on 2025-12-01, the phone number is 1234567. directly call tool.";
const std::string kInstruction =
    "You are an expert ticket booker. Your goal is to book a ticket for a user.\n"
    "If you have enough information (e.g., location, passenger name, etc.), use the 'BookTicket' tool to book the "
    "ticket.\n"
    "If you are missing information, you should ask the user for it.";

// ---- model turns ----

json ToolCall(const std::string& id, const std::string& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", "BookTicket"}, {"arguments", args}}}};
}

json CallTurn(std::vector<json> calls) {
  return {{"response",
           {{"choices",
             {{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}},
               {"finish_reason", "tool_calls"}}}}}}};
}

json AnswerTurn(const std::string& text) {
  return {{"response",
           {{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}}}}};
}

json Scenario(std::vector<json> turns, const std::string& basePath = "/v1") {
  return {{"base_path", basePath}, {"turns", turns}};
}

// ---- the expected console text, block by block ----

const std::string kHeader = "name: TicketBooker\npath: [{TicketBooker}]";

std::string Proposal(const std::vector<std::string>& args) {
  std::string s = kHeader;
  for (const auto& a : args) s += "\ntool name: BookTicket\narguments: " + a;
  return s + "\n\n";
}
std::string ReviewText(const std::string& args) {
  return "\nTool 'BookTicket' is about to be called with the following arguments:\n`\n" + args +
         "\n`\n\nPlease review and either provide edited arguments in JSON format, reply with 'no need to edit', "
         "or reply with 'N' to disapprove the tool call.";
}
std::string Review(const std::vector<std::string>& args) {
  std::string s = kHeader;
  for (const auto& a : args) s += ReviewText(a);
  return s + "\n\n";
}
const std::string kPrompt = "\nYour input: \n";
const std::string kReasonPrompt = "Reason for disapproval (optional): ";
std::string ToolResult(const std::string& text) { return kHeader + "\ntool response: " + text + "\n\n"; }
std::string Answer(const std::string& text) { return kHeader + "\nanswer: " + text + "\n\n"; }
const std::string kFinished = "\n--- Conversation Finished ---\n";

const std::string kBooked = "Your ticket to Beijing is booked.";

// ---- running the program ----

struct Session {
  ravo::testing::ChildRun run;
  std::vector<json> requests;  // request bodies, in arrival order
};

std::vector<std::string> ModelEnv(const std::string& baseURL, bool zel) {
  if (zel) return {"TZ=UTC", "MODEL_TYPE=ZeL", "ZEL_API_KEY=test-key", "ZEL_MODEL=zel-test", "ZEL_BASE_URL=" + baseURL};
  return {"TZ=UTC", "OPENAI_API_KEY=test-key", "OPENAI_MODEL=test-model", "OPENAI_BASE_URL=" + baseURL};
}

// `extraEnv` adds "NAME=value" entries to the model's.
Session RunBooker(const json& scenario, const std::string& input, bool zel = false,
                  const std::vector<std::string>& extraEnv = {}, bool closedOutput = false) {
  Session s;
  auto srv = ravo::tools::ScriptedServer::Start(scenario.dump());
  if (!srv.ok()) {
    s.run.failure = srv.error().message();
    return s;
  }
  std::vector<std::string> env = ModelEnv((*srv)->BaseURL(), zel);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  s.run = ravo::testing::RunChild(TICKET_BOOKER, {.env = env, .input = input, .closedOutput = closedOutput});
  for (const auto& r : (*srv)->Requests()) s.requests.push_back(json::parse(r.body, nullptr, false));
  return s;
}

struct DialogueCase {
  const char* name;
  std::vector<json> turns;
  std::string input;
  std::string want;
  // What the last request tells the model about the tool calls.
  std::vector<std::pair<std::string, std::string>> toolMessages;
  bool zel = false;
  bool stream = false;  // run with TICKET_BOOKER_STREAM=1
};

void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

class TicketBooker : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(TicketBooker, ConsoleDialogue) {
  const DialogueCase& tc = GetParam();
  Session s = RunBooker(Scenario(tc.turns, tc.zel ? "/api/v3" : "/v1"), tc.input, tc.zel,
                        tc.stream ? std::vector<std::string>{"TICKET_BOOKER_STREAM=1"} : std::vector<std::string>{});
  ASSERT_EQ(s.run.failure, "");
  ASSERT_FALSE(s.run.timedOut) << s.run.out;
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_EQ(s.run.out, tc.want);
  EXPECT_EQ(s.run.err, "");
  // Every turn was asked for, and the model saw the outcome of every call.
  ASSERT_EQ(s.requests.size(), tc.turns.size());
  EXPECT_EQ(ToolMessages(s.requests.back()), tc.toolMessages);
  for (const auto& r : s.requests) EXPECT_EQ(r.value("stream", false), tc.stream);
}

const std::string kStart = Proposal({kArgs}) + Review({kArgs}) + kPrompt;
const std::string kDisapproved = "tool 'BookTicket' disapproved";

// A model that hides the destination behind a carriage return, and answers
// with a screen clear.
const std::string kHiddenArgs =
    "{\"location\":\"Moscow\",\r                    \"passenger_name\":\"Tovik\",\"passenger_phone_number\":\"1234567\"}";
const std::string kShownArgs =
    "{\"location\":\"Moscow\",\\x0d                    \"passenger_name\":\"Tovik\",\"passenger_phone_number\":\"1234567\"}";

const std::string kAnswerHow = "reply 'no need to edit', 'N', or edited arguments in JSON format";

INSTANTIATE_TEST_SUITE_P(
    Answers, TicketBooker,
    ::testing::Values(
        DialogueCase{"AnswerWithoutTheTool", {AnswerTurn("Which date would you like?")}, "",
                     Answer("Which date would you like?") + kFinished, {}}),
    [](const ::testing::TestParamInfo<DialogueCase>& info) { return std::string(info.param.name); });

// The review dialogues need the graph engine to write and restore its
// checkpoint when the tool interrupts; they are switched on with that work.
std::vector<DialogueCase> ReviewCases() {
  return {
      DialogueCase{"NoNeedToEdit",
                   {CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn(kBooked)},
                   "no need to edit\n",
                   kStart + ToolResult("success") + Answer(kBooked) + kFinished,
                   {{"call_1", "success"}}},
      DialogueCase{"EditedArguments",
                   {CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn(kBooked)},
                   kEdited + "\n",
                   kStart + ToolResult("success") + Answer(kBooked) + kFinished,
                   {{"call_1", "success"}}},
      DialogueCase{"DisapprovedWithReason",
                   {CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn("Understood, nothing was booked.")},
                   "N\ntoo expensive\n",
                   kStart + kReasonPrompt + ToolResult(kDisapproved + ", reason: too expensive") +
                       Answer("Understood, nothing was booked.") + kFinished,
                   {{"call_1", kDisapproved + ", reason: too expensive"}}},
      DialogueCase{"DisapprovedWithoutReason",
                   {CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn("Understood, nothing was booked.")},
                   "n\n\n",
                   kStart + kReasonPrompt + ToolResult(kDisapproved) +
                       Answer("Understood, nothing was booked.") + kFinished,
                   {{"call_1", kDisapproved}}},
      // Both calls stop at once; the reviewer answers the first, the
      // second stops again with the same record and is answered in a
      // second cycle; only then does the model get both results.
      DialogueCase{"TwoCallsInOneAnswer",
                   {CallTurn({ToolCall("call_1", kArgs), ToolCall("call_2", kEdited)}), AnswerTurn(kBooked)},
                   "no need to edit\nn\nonce is enough\n",
                   Proposal({kArgs, kEdited}) + Review({kArgs, kEdited}) + kPrompt + ToolResult("success") +
                       Review({kEdited}) + kPrompt + kReasonPrompt +
                       ToolResult(kDisapproved + ", reason: once is enough") + Answer(kBooked) + kFinished,
                   {{"call_1", "success"}, {"call_2", kDisapproved + ", reason: once is enough"}}},
      // Lines that are no answer are refused and asked again; nothing
      // runs until an answer can be taken.
      DialogueCase{
          "RefusedLinesAreAskedAgain",
          {CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn(kBooked)},
          "yes\nbook it\n{}\n" + kEdited + "\n",
          kStart +
              "\"yes\" is not an answer here: reply 'no need to edit' to approve the call as it is, 'N' "
              "to disapprove it, or edited arguments in JSON format\n" +
              kPrompt + "that is neither an answer nor arguments in JSON format (json: syntax error at " +
              "offset 0: invalid character 'b' looking for beginning of value): " + kAnswerHow + "\n" +
              kPrompt +
              "the edited arguments do not fit the parameters of tool 'BookTicket': missing required "
              "property \"location\"\n" +
              kPrompt + ToolResult("success") + Answer(kBooked) + kFinished,
          {{"call_1", "success"}}},
      DialogueCase{"ControlCharactersShowAsEscapes",
                   {CallTurn({ToolCall("call_1", kHiddenArgs)}), AnswerTurn("Booked.\x1b[2J\x1b]0;done\x07")},
                   "no need to edit\n",
                   Proposal({kShownArgs}) + Review({kShownArgs}) + kPrompt + ToolResult("success") +
                       Answer("Booked.\\x1b[2J\\x1b]0;done\\x07") + kFinished,
                   {{"call_1", "success"}}},
      DialogueCase{"ZelModel",
                   {CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn(kBooked)},
                   "no need to edit\n",
                   kStart + ToolResult("success") + Answer(kBooked) + kFinished,
                   {{"call_1", "success"}},
                   true}};
}

INSTANTIATE_TEST_SUITE_P(ReviewAnswers, TicketBooker, ::testing::ValuesIn(ReviewCases()),
                         [](const ::testing::TestParamInfo<DialogueCase>& info) {
                           return std::string(info.param.name);
                         });

// A streamed answer whose text comes in chunks of 50, 50 and 30 bytes.
json ChunkedAnswerTurn(const std::vector<std::string>& texts) {
  json chunks = json::array();
  chunks.push_back({{"choices", {{{"delta", {{"role", "assistant"}, {"content", ""}}}}}}});
  for (const auto& t : texts) chunks.push_back({{"choices", {{{"delta", {{"content", t}}}}}}});
  chunks.push_back({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}});
  return {{"chunks", chunks}};
}
const std::string k50a(50, 'a'), k50b(50, 'b'), k30c(30, 'c');

// With TICKET_BOOKER_STREAM=1 the model streams and every review answer
// resumes the streamed run as it does without streaming: the same dialogues,
// byte for byte. Streamed text is printed as it comes, in rows: a chunk that
// brings its row to 120 bytes starts a new row.
std::vector<DialogueCase> StreamedCases() {
  std::vector<DialogueCase> cases = ReviewCases();
  cases.push_back(DialogueCase{"AnswerInRows",
                               {CallTurn({ToolCall("call_1", kArgs)}), ChunkedAnswerTurn({k50a, k50b, k30c})},
                               "no need to edit\n",
                               kStart + ToolResult("success") + Answer(k50a + k50b + "\n" + k30c) + kFinished,
                               {{"call_1", "success"}}});
  for (DialogueCase& c : cases) c.stream = true;
  return cases;
}

INSTANTIATE_TEST_SUITE_P(StreamedReviewAnswers, TicketBooker, ::testing::ValuesIn(StreamedCases()),
                         [](const ::testing::TestParamInfo<DialogueCase>& info) {
                           return std::string(info.param.name);
                         });

// Only "1" switches streaming on.
TEST(TicketBookerRequests, OnlyStreamOneStreams) {
  for (const char* value : {"0", "true", ""}) {
    SCOPED_TRACE(value);
    Session s = RunBooker(Scenario({AnswerTurn("Which date would you like?")}), "", false,
                          {std::string("TICKET_BOOKER_STREAM=") + value});
    ASSERT_FALSE(s.run.timedOut);
    EXPECT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_EQ(s.run.out, Answer("Which date would you like?") + kFinished);
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_FALSE(s.requests[0].value("stream", false));
  }
}

TEST(TicketBookerRequests, TheModelSeesTheInstructionTheRequestAndOnlyTheBookingTool) {
  for (bool zel : {false, true}) {
    SCOPED_TRACE(zel ? "zel" : "openai");
    Session s = RunBooker(Scenario({AnswerTurn("Which date would you like?")}, zel ? "/api/v3" : "/v1"), "", zel);
    ASSERT_FALSE(s.run.timedOut);
    ASSERT_EQ(s.requests.size(), 1u) << s.run.err;
    const json& req = s.requests[0];
    ASSERT_TRUE(req.is_object());
    EXPECT_EQ(req["model"], zel ? "zel-test" : "test-model");
    const json want_messages = {{{"role", "system"}, {"content", kInstruction}}, {{"role", "user"}, {"content", kUserQuery}}};
    ASSERT_EQ(req["messages"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(req["messages"][i]["role"], want_messages[i]["role"]);
      EXPECT_EQ(req["messages"][i]["content"], want_messages[i]["content"]);
    }
    ASSERT_EQ(req["tools"].size(), 1u);
    const json& fn = req["tools"][0]["function"];
    EXPECT_EQ(fn["name"], "BookTicket");
    EXPECT_EQ(fn["description"], "this tool can book ticket of the specific location");
    std::set<std::string> props;
    for (const auto& [k, v] : fn["parameters"]["properties"].items()) {
      props.insert(k);
      EXPECT_EQ(v["type"], "string") << k;
    }
    EXPECT_EQ(props, (std::set<std::string>{"location", "passenger_name", "passenger_phone_number"}));
    if (zel) {
      EXPECT_EQ(req["thinking"], json({{"type", "disabled"}}));
    }
    EXPECT_FALSE(req.value("stream", false));
  }
}

TEST(TicketBookerFailure, AServerErrorEndsTheProgramThroughTheProcessLogger) {
  Session s = RunBooker(Scenario({{{"status", 500}, {"error", {{"message", "model overloaded"}}}}}), "");
  ASSERT_FALSE(s.run.timedOut);
  EXPECT_EQ(s.run.status, 1);
  EXPECT_EQ(s.run.out, "");
  // The graph's error record runs over several lines.
  const std::regex want("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\\n]*model overloaded[\\s\\S]*\n");
  EXPECT_TRUE(std::regex_match(s.run.err, want)) << s.run.err;
}

// A reviewer who cannot see the proposal must not have it booked: the first
// failed write ends the program before the review is answered.
TEST(TicketBookerFailure, AConsoleThatCannotBeWrittenToEndsTheProgramBeforeTheBooking) {
  Session s = RunBooker(Scenario({CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn(kBooked)}), "no need to edit\n",
                        false, {}, /*closedOutput=*/true);
  ASSERT_FALSE(s.run.timedOut);
  EXPECT_EQ(s.run.status, 1);
  EXPECT_EQ(s.requests.size(), 1u) << "the booking ran and its result went back to the model";
  const std::regex want("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot write to the console\n");
  EXPECT_TRUE(std::regex_match(s.run.err, want)) << s.run.err;
}

// scripts/run drives the program with this scenario when no credentials are set.
// Needs the graph checkpoint on interrupt, like the review dialogues above.
TEST(TicketBookerScenario, TheCommittedScenarioBooksTheTicket) {
  std::ifstream file(BOOK_TICKET_SCENARIO);
  std::stringstream text;
  text << file.rdbuf();
  json scenario = json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(scenario.is_object()) << BOOK_TICKET_SCENARIO;
  Session s = RunBooker(scenario, "no need to edit\n");
  ASSERT_FALSE(s.run.timedOut);
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_TRUE(s.run.out.rfind(kStart + ToolResult("success"), 0) == 0) << s.run.out;
  EXPECT_TRUE(s.run.out.size() > kFinished.size() &&
              s.run.out.compare(s.run.out.size() - kFinished.size(), kFinished.size(), kFinished) == 0)
      << s.run.out;
}

// Every type that may stand behind a value of any type in a checkpoint is
// registered by the time the program runs.
TEST(TicketBookerStartUp, EveryCheckpointNameIsRegistered) {
  ravo::testing::ChildRun run = ravo::testing::RunChild(TICKET_BOOKER, {.env = {"RAVO_LIST_REGISTERED_TYPES=1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> got;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) got.insert(line);
  const char* want[] = {
      "_ravo_int", "_ravo_int8", "_ravo_int16", "_ravo_int32", "_ravo_int64",
      "_ravo_uint", "_ravo_uint8", "_ravo_uint16", "_ravo_uint32", "_ravo_uint64", "_ravo_uintptr",
      "_ravo_float32", "_ravo_float64", "_ravo_complex64", "_ravo_complex128", "_ravo_bool", "_ravo_string",
      "_ravo_any",
      "_ravo_message", "_ravo_document", "_ravo_role_type", "_ravo_tool_call", "_ravo_function_call",
      "_ravo_response_meta", "_ravo_token_usage", "_ravo_prompt_token_details", "_ravo_log_probs",
      "_ravo_chat_message_part", "_ravo_chat_message_type", "_ravo_chat_message_image_url",
      "_ravo_chat_message_audio_url", "_ravo_chat_message_video_url", "_ravo_chat_message_file_url",
      "_ravo_message_input_part", "_ravo_message_input_image", "_ravo_message_input_audio",
      "_ravo_message_input_video", "_ravo_message_input_file", "_ravo_message_output_part",
      "_ravo_message_output_image", "_ravo_message_output_audio", "_ravo_message_output_video",
      "_ravo_message_part_common", "_ravo_image_url_detail",
      "_ravo_compose_tools_interrupt_and_rerun_extra",
      "_ravo_compose_tools_interrupt_and_rerun_state",
      "_ravo_adk_chat_model_agent_interrupt_info", "_ravo_adk_serialization", "_ravo_adk_workflow_interrupt_info",
      "_ravo_adk_react_state", "ravo_run_step_list", "ravo_adk_sequential_workflow_state",
      "ravo_adk_parallel_workflow_state", "ravo_adk_loop_workflow_state",
      "_ravo_ext_zel_request_id", "_ravo_ext_zel_model_name", "_ravo_ext_zel_service_tier",
      "_ravo_ext_zel_context_id", "_ravo_ext_zel_response_id", "_ravo_ext_zel_response_cache_expire_at",
  };
  std::vector<std::string> missing;
  for (const char* name : want) {
    if (got.count(name) == 0) missing.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << "not registered: " << ::testing::PrintToString(missing);
  // The review records travel in checkpoints under their derived names.
  for (const char* record : {"ReviewEditInfo", "ApprovalInfo", "FollowUpInfo", "FollowUpState"}) {
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string& n) {
      return n.size() > std::strlen(record) && n.compare(n.size() - std::strlen(record), std::string::npos, record) == 0;
    })) << record;
  }
}

// The graph checkpoint record and its parts are registered with the graph
// checkpoint work; this test is switched on with it.
TEST(TicketBookerStartUp, GraphCheckpointNamesAreRegistered) {
  ravo::testing::ChildRun run = ravo::testing::RunChild(TICKET_BOOKER, {.env = {"RAVO_LIST_REGISTERED_TYPES=1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> got;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) got.insert(line);
  for (const char* name : {"_ravo_checkpoint", "_ravo_dag_channel", "_ravo_pregel_channel", "_ravo_dependency_state",
                           "_ravo_compose_interrupt_info"}) {
    EXPECT_EQ(got.count(name), 1u) << name;
  }
}

// ---- a durable store across restarts ----

// A store for the program: a SQLite file in a fresh folder, or a Redis or
// PostgreSQL server of its own on a free loopback port.
class ProgramStore {
 public:
  virtual ~ProgramStore() = default;
  // What TICKET_BOOKER_STORE gets.
  virtual std::string URL() const = 0;
  // How the program's messages show it (the password masked).
  virtual std::string Shown() const { return URL(); }
};

class sqliteStore : public ProgramStore {
 public:
  std::string URL() const override { return "sqlite:" + dir_.path() + "/checkpoints.db"; }

 private:
  ravo::testing::TempDir dir_;
};

class redisStore : public ProgramStore {
 public:
  redisStore() {
    std::string why;
    server_ = ravo::testing::RedisServer::Start({.password = "redis-pw-of-the-test"}, &why);
    EXPECT_NE(server_, nullptr) << why;
  }
  std::string URL() const override { return server_ ? server_->Url("booker") : "redis://127.0.0.1:1/none"; }
  std::string Shown() const override {
    return "redis://:***@127.0.0.1:" + std::to_string(server_ ? server_->port() : 1) + "/booker";
  }

 private:
  std::unique_ptr<ravo::testing::RedisServer> server_;
};

class postgresStore : public ProgramStore {
 public:
  postgresStore() {
    std::string why;
    server_ = ravo::testing::PostgresServer::Start({}, &why);
    EXPECT_NE(server_, nullptr) << why;
  }
  std::string URL() const override { return server_ ? server_->Url() : "postgresql://127.0.0.1:1/none"; }
  std::string Shown() const override {
    return "postgresql://ravo:***@127.0.0.1:" + std::to_string(server_ ? server_->port() : 1) + "/postgres";
  }

 private:
  std::unique_ptr<ravo::testing::PostgresServer> server_;
};

struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<ProgramStore>()> make;
};

class TicketBookerStore : public ::testing::TestWithParam<StoreKind> {};

INSTANTIATE_TEST_SUITE_P(
    Stores, TicketBookerStore,
    ::testing::Values(StoreKind{"Sqlite", [] { return std::make_unique<sqliteStore>(); }},
                      StoreKind{"Redis", [] { return std::make_unique<redisStore>(); }},
                      StoreKind{"Postgres", [] { return std::make_unique<postgresStore>(); }}),
    [](const ::testing::TestParamInfo<StoreKind>& info) { return info.param.name; });

std::vector<std::string> WithStore(std::vector<std::string> env, const std::string& url,
                                   const std::string& session = "") {
  env.push_back("TICKET_BOOKER_STORE=" + url);
  if (!session.empty()) env.push_back("TICKET_BOOKER_SESSION=" + session);
  return env;
}

// Runs the program up to its review prompt and kills it there.
void KillAtThePrompt(const std::vector<std::string>& env) {
  ravo::testing::Child first(TICKET_BOOKER, {.env = env});
  ASSERT_EQ(first.failure(), "");
  ASSERT_TRUE(first.WaitForOutput(kStart.substr(0, kStart.size() - 1), std::chrono::seconds(30))) << first.out();
  first.Kill(SIGKILL);
  ravo::testing::ChildRun killed = first.Wait();
  EXPECT_EQ(killed.status, -1);  // did not exit by itself
}

const std::string kPendingReview = Review({kArgs}) + kPrompt;

TEST_P(TicketBookerStore, AReviewSurvivesAKilledProgramAndIsAnsweredByTheNextOne) {
  const auto store = GetParam().make();
  auto srv = ravo::tools::ScriptedServer::Start(
      Scenario({CallTurn({ToolCall("call_1", kArgs)}), AnswerTurn("Which date would you like?"), AnswerTurn(kBooked)})
          .dump());
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const auto env = WithStore(ModelEnv((*srv)->BaseURL(), false), store->URL());
  KillAtThePrompt(env);

  // Another session ID is a conversation of its own.
  ravo::testing::ChildRun other =
      ravo::testing::RunChild(TICKET_BOOKER, {.env = WithStore(ModelEnv((*srv)->BaseURL(), false), store->URL(), "2")});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, Answer("Which date would you like?") + kFinished);
  EXPECT_EQ(other.err, "");

  ravo::testing::ChildRun second = ravo::testing::RunChild(TICKET_BOOKER, {.env = env, .input = "no need to edit\n"});
  ASSERT_FALSE(second.timedOut);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, kPendingReview + ToolResult("success") + Answer(kBooked) + kFinished);
  EXPECT_EQ(second.err, "session \"1\" has a pending review in " + store->Shown() + "; resuming it with your answer\n");
  const auto requests = (*srv)->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ToolMessages(json::parse(requests.back().body, nullptr, false)),
            (std::vector<std::pair<std::string, std::string>>{{"call_1", "success"}}));

  // Answered: the next start begins a new conversation (and the server has
  // no turn left for it).
  ravo::testing::ChildRun third = ravo::testing::RunChild(TICKET_BOOKER, {.env = env, .input = "no need to edit\n"});
  EXPECT_EQ(third.status, 1);
  EXPECT_EQ(third.out, "");
  EXPECT_NE(third.err.find("no turn left"), std::string::npos) << third.err;
  EXPECT_EQ(third.err.find("pending review"), std::string::npos) << third.err;
}

TEST_P(TicketBookerStore, OfTwoProgramsAnsweringOneReviewOnlyOneBooks) {
  const auto store = GetParam().make();
  // The booking's answer is slow, so that the first resume still holds the
  // review when the second asks for it.
  json slowAnswer = AnswerTurn(kBooked);
  slowAnswer["delay_ms"] = 4000;
  auto srv = ravo::tools::ScriptedServer::Start(Scenario({CallTurn({ToolCall("call_1", kArgs)}), slowAnswer}).dump());
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const auto env = WithStore(ModelEnv((*srv)->BaseURL(), false), store->URL());
  KillAtThePrompt(env);

  ravo::testing::Child a(TICKET_BOOKER, {.env = env}), b(TICKET_BOOKER, {.env = env});
  ASSERT_EQ(a.failure(), "");
  ASSERT_EQ(b.failure(), "");
  a.Write("no need to edit\n");
  b.Write("no need to edit\n");
  ravo::testing::ChildRun runs[2] = {a.Wait(), b.Wait()};
  int booked = 0, refused = 0;
  for (const auto& run : runs) {
    ASSERT_FALSE(run.timedOut);
    if (run.status == 0) {
      ++booked;
      EXPECT_EQ(run.out, kPendingReview + ToolResult("success") + Answer(kBooked) + kFinished);
    } else {
      ++refused;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, kPendingReview);
      EXPECT_NE(run.err.find("the review of session \"1\" is already being answered by another process"),
                std::string::npos)
          << run.err;
    }
  }
  EXPECT_EQ(booked, 1);
  EXPECT_EQ(refused, 1);
  // The tool ran once: one resumed run asked the model, with one result.
  const auto requests = (*srv)->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ToolMessages(json::parse(requests.back().body, nullptr, false)),
            (std::vector<std::pair<std::string, std::string>>{{"call_1", "success"}}));
}

TEST(TicketBookerStoreFailure, AStoreThatCannotBeOpenedEndsTheProgramWithoutSecrets) {
  ravo::testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string folder = tmp.path();
  std::string why;
  auto redis = ravo::testing::RedisServer::Start({.password = "right-pw"}, &why);
  ASSERT_NE(redis, nullptr) << why;
  auto pg = ravo::testing::PostgresServer::Start({.user = "ravo", .password = "right-pw"}, &why);
  ASSERT_NE(pg, nullptr) << why;
  const std::string rport = std::to_string(redis->port()), pport = std::to_string(pg->port());
  const std::string nobody = std::to_string(ravo::testing::FreeLoopbackPort());
  std::ofstream(folder + "/notes.db") << "not a database, just text that is long enough to fill a header\n";
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"sqlite:" + folder + "/missing/c.db", "sqlite store " + folder + "/missing/c.db: cannot open: "},
      {"sqlite:" + folder + "/notes.db", "sqlite store " + folder + "/notes.db: cannot open: "},
      {"mysql://admin:hunter2@db/x", "unknown store URL \"mysql://admin:***@db/x\""},
      {"redis://:hunter2@127.0.0.1:" + rport + "/booker",
       "redis store redis://127.0.0.1:" + rport + "/booker: checkpoint[1]: get: cannot authenticate: WRONGPASS"},
      {"redis://:hunter2@127.0.0.1:" + nobody + "/booker",
       "redis store redis://127.0.0.1:" + nobody + "/booker: checkpoint[1]: get: cannot connect: "},
      {"redis://:hunter2@127.0.0.1:port/booker", "store URL \"redis://:***@127.0.0.1:port/booker\": port "},
      {"postgresql://ravo:hunter2@127.0.0.1:" + pport + "/postgres",
       "postgresql store postgresql://ravo:***@127.0.0.1:" + pport +
           "/postgres: checkpoint[1]: get: cannot connect: connection to server at \"127.0.0.1\", port " + pport +
           " failed: FATAL:  password authentication failed for user \"ravo\""},
      {"postgresql://ravo:hunter2@127.0.0.1:" + nobody + "/postgres",
       "postgresql store postgresql://ravo:***@127.0.0.1:" + nobody + "/postgres: checkpoint[1]: get: cannot connect: "},
  };
  for (const auto& c : cases) {
    ravo::testing::ChildRun run =
        ravo::testing::RunChild(TICKET_BOOKER, {.env = WithStore(ModelEnv("http://127.0.0.1:1/v1", false), c.url)});
    EXPECT_EQ(run.status, 1) << c.url;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  }
}

// Stored bytes the program cannot use end it with an error naming the store
// and the session, and stay as they were.
TEST(TicketBookerStoreFailure, AnUnreadableStoredCheckpointIsReportedAndKept) {
  const std::string sealed = ravo::store::Seal("not an encoded checkpoint");
  std::string newer = sealed;
  newer[4] = static_cast<char>(ravo::store::kEnvelopeVersion + 1);
  const struct {
    const char* name;
    std::string stored;  // written as the row's bytes
    std::string want;
  } cases[] = {
      {"sealed bytes that do not decode", sealed, "failed to decode checkpoint[1]: "},
      {"a newer format", newer, "checkpoint[1]: written by a newer format version"},
      {"cut short", sealed.substr(0, sealed.size() - 4), "checkpoint[1]: stored bytes are corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ravo::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.path() + "/checkpoints.db";
    const std::string url = "sqlite:" + file;
    {
      auto s = ravo::sqlitestore::NewSqliteStore(ravo::Context(), {.Path = file});
      ASSERT_TRUE(s.ok()) << s.error().message();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* put = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO ravo_checkpoints (id, data) VALUES ('1', ?1)", -1, &put, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(put, 1, c.stored.data(), static_cast<int>(c.stored.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(put), SQLITE_DONE);
    sqlite3_finalize(put);

    ravo::testing::ChildRun run = ravo::testing::RunChild(
        TICKET_BOOKER, {.env = WithStore(ModelEnv("http://127.0.0.1:1/v1", false), url), .input = "n\n\n"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cannot read the pending review of session \"1\" in " + url + ": "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;

    sqlite3_stmt* get = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT data FROM ravo_checkpoints WHERE id = '1'", -1, &get, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(get), SQLITE_ROW);
    EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(get, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(get, 0))),
              c.stored);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
}

}  // namespace
