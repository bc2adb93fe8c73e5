/*
 * Checks the scripted model server through the HTTP answers it gives and through the life of its
 * program. The ScriptedServer tests start a server inside the test process with Serve or
 * StartFromFile, send requests with Post and split streamed bodies with Events or TypedEvents. A
 * server hands out its turns in order, so the order of the Post calls in a test matters, and a
 * turn wanted both whole and streamed is listed twice. The ScriptedModelServer tests run the real
 * binary as a child and look at its output, exit status and reaction to signals.
 */
#include "ravo/tools/scripted_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/platform/context.h"
#include "ravo/platform/http.h"
#include "ravo/testing/child_process.h"
#include "ravo/tools/scripted_server_process.h"

namespace ravo::tools {
namespace {

using nlohmann::json;

// Starts a server in this process that stops being available when the returned pointer is dropped,
// so callers keep it for as long as they post. A scenario that is refused fails the test and gives
// null. The message after << is evaluated only on failure, so error() is not asked of a good
// result.
std::unique_ptr<ScriptedServer> Serve(const std::string& scenario) {
  auto srv = ScriptedServer::Start(scenario);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// Sends one JSON request to the server's own port; path includes the base path, as in
// "/v1/responses". Only a failed exchange fails the test here, and it gives a default response. An
// HTTP status such as 400 or 500 comes back as a normal response, which the tests of errors rely
// on.
http::Response Post(const ScriptedServer& srv, const std::string& path, const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  Result<http::Response> r = http::Do(Context(), req);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : http::Response{};
}

// The data lines of an event stream.
std::vector<std::string> Events(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The payload starts 6 characters after the match and runs to the blank line: in "data: {}\n\n"
  // pos is 0 and end is 8, so substr(6, 2) gives "{}". Without a closing blank line end is npos;
  // substr then takes the rest, and the next find, starting at npos, ends the loop.
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    size_t end = body.find("\n\n", pos);
    out.push_back(body.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return out;
}

TEST(ScriptedServer, OneTurnServesBothShapes) {
  // The same turn, once as a whole answer and once streamed with usage.
  const std::string turn = R"({"response":{"choices":[{"message":{"role":"assistant","content":"hi",
      "tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]},
      "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  auto srv = Serve(R"({"turns":[)" + turn + "," + turn + "]}");
  http::Response whole = Post(*srv, "/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(whole.status, 200);
  json w = json::parse(whole.body);
  // The turn names no object, model or index, so these three come from the server; the model is
  // the one in the request.
  EXPECT_EQ(w["object"], "chat.completion");
  EXPECT_EQ(w["model"], "m");
  EXPECT_EQ(w["choices"][0]["index"], 0);
  EXPECT_EQ(w["usage"]["total_tokens"], 3);

  http::Response streamed = Post(*srv, "/v1/chat/completions",
                                 R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(*streamed.header("Content-Type"), "text/event-stream");
  std::vector<std::string> ev = Events(streamed.body);
  // The six events are the role, the content, the tool call, the finish reason, the usage with
  // empty choices, and the closing [DONE]. This has to be an ASSERT because the lines below index
  // up to ev[5].
  ASSERT_EQ(ev.size(), 6u) << streamed.body;
  EXPECT_EQ(json::parse(ev[0])["choices"][0]["delta"], json::parse(R"({"role":"assistant"})"));
  EXPECT_EQ(json::parse(ev[1])["choices"][0]["delta"], json::parse(R"({"content":"hi"})"));
  // A streamed tool call needs an index so that a client can join its pieces; the scripted message
  // has none, so the server adds it.
  EXPECT_EQ(json::parse(ev[2])["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  EXPECT_EQ(json::parse(ev[3])["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(json::parse(ev[4])["choices"], json::array());
  EXPECT_EQ(json::parse(ev[4])["usage"]["total_tokens"], 3);
  EXPECT_EQ(ev[5], "[DONE]");
  EXPECT_EQ(json::parse(ev[0])["object"], "chat.completion.chunk");

  // Every request was recorded, in order.
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
  EXPECT_EQ(json::parse(reqs[1].body)["stream"], true);
}

TEST(ScriptedServer, ChunkOnlyTurnsAnswerWholeRequestsJoined) {
  auto srv = Serve(R"({"turns":[{"chunks":[
      {"choices":[{"delta":{"role":"assistant","content":"Hel"}}]},
      {"choices":[{"delta":{"content":"lo","tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\""}}]}}]},
      {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]}]}]})");
  // The server joins the deltas as a client would: "Hel" and "lo" give "Hello", and the argument
  // pieces {"a" and :1} meet under tool call index 0 as {"a":1}. The finish reason stands only in
  // the last chunk.
  json w = json::parse(Post(*srv, "/v1/chat/completions", R"({"model":"m"})").body);
  EXPECT_EQ(w["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ(w["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"a":1})");
  EXPECT_EQ(w["choices"][0]["finish_reason"], "tool_calls");
}

TEST(ScriptedServer, TurnsRunOutUnlessLooped) {
  struct Case {
    bool loop;
    std::vector<int> want;
  };
  // One turn meets three requests. Without loop the first uses it up and the other two get 500;
  // with loop it is served again each time. Each case starts its own server, since used turns
  // would carry over.
  for (const Case& c : {Case{false, {200, 500, 500}}, Case{true, {200, 200, 200}}}) {
    auto srv = Serve(std::string(R"({"loop":)") + (c.loop ? "true" : "false") +
                     R"(,"turns":[{"response":{"choices":[]}}]})");
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) got.push_back(Post(*srv, "/v1/chat/completions", "{}").status);
    EXPECT_EQ(got, c.want) << c.loop;
  }
  // An unknown kind does not stop the server from starting; it shows up as a 500 when a request
  // reaches that turn.
  auto srv = Serve(R"({"turns":[{"kind":"speech"}]})");
  http::Response r = Post(*srv, "/v1/chat/completions", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("unsupported turn kind"), std::string::npos);
  // A path the server does not know is a 404, which tells it apart from the 500 of a script that
  // cannot answer.
  EXPECT_EQ(Post(*srv, "/v1/embeddings", "{}").status, 404);
}

TEST(ScriptedServer, TheBookTicketScenarioCallsTheToolThenAnswers) {
  auto srv = ScriptedServer::StartFromFile(std::string(RAVO_SCENARIO_DIR) + "/book-ticket.json");
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  // The second request carries no tool result, yet gets the final answer: the turn's position
  // decides the reply, not the conversation in the body.
  json call = json::parse(Post(**srv, "/v1/chat/completions", R"({"model":"m"})").body);
  json tc = call["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(tc["function"]["name"], "BookTicket");
  // The arguments are a string that itself holds JSON, hence the second parse before a field can
  // be read.
  EXPECT_EQ(json::parse(tc["function"]["arguments"].get<std::string>())["location"], "Beijing");
  json answer = json::parse(Post(**srv, "/v1/chat/completions", R"({"model":"m"})").body);
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
}

TEST(ScriptedServer, BadScenariosAreRefused) {
  // Being valid JSON is not enough: "[]" is no object, {"turns":{}} has an object where a list
  // belongs, and the base path in the last one is a number. Start reports each as an error result,
  // as StartFromFile does for a file that cannot be opened.
  for (const char* bad : {"", "[]", R"({"turns":{}})", R"({"base_path":3})"}) {
    EXPECT_FALSE(ScriptedServer::Start(bad).ok()) << bad;
  }
  EXPECT_FALSE(ScriptedServer::StartFromFile("/nonexistent/scenario.json").ok());
}

// The typed events of a stream: the "event:" name and the parsed "data:" of
// each block, in order.
struct TypedEvent {
  // Stays empty for a block without an event line, such as the closing "data: [DONE]".
  std::string name;
  // Null when the block has no data line, and a discarded value when its data is not JSON.
  json data;
};
std::vector<TypedEvent> TypedEvents(const std::string& body) {
  std::vector<TypedEvent> out;
  size_t pos = 0;
  while (pos < body.size()) {
    // Blocks end at a blank line. For "event: a\ndata: {}\n\n" end is 17 and the next pos is 19,
    // the size of the body, so the loop stops. A last block without its blank line runs to the end
    // of the body, and pos then lies past it, which stops the loop too.
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) end = body.size();
    std::istringstream block(body.substr(pos, end - pos));
    TypedEvent ev;
    for (std::string line; std::getline(block, line);) {
      if (line.rfind("event: ", 0) == 0) ev.name = line.substr(7);
      // The false argument turns off exceptions, so broken JSON gives a discarded value that a
      // test can check, and [DONE] does not abort the parsing of a stream.
      if (line.rfind("data: ", 0) == 0) ev.data = json::parse(line.substr(6), nullptr, false);
    }
    out.push_back(std::move(ev));
    pos = end + 2;
  }
  return out;
}

std::vector<std::string> Names(const std::vector<TypedEvent>& events) {
  std::vector<std::string> out;
  for (const TypedEvent& e : events) out.push_back(e.name);
  return out;
}

// Each turn is asked for in the shape it was not written in: the whole response as a stream, then
// the chunks as a whole answer. Fields beyond the content must survive both conversions.
TEST(ScriptedServer, DerivedChatAnswersKeepReasoningAndTopLevelFields) {
  auto srv = Serve(R"({"turns":[
      {"response":{"service_tier":"scale","choices":[{"message":{"content":"4","reasoning_content":"2+2"}}]}},
      {"chunks":[{"id":"c-1","service_tier":"scale","choices":[{"delta":{"reasoning_content":"thin"}}]},
                 {"choices":[{"delta":{"reasoning_content":"king","content":"done"}}]}]}]})");
  std::vector<std::string> ev = Events(Post(*srv, "/v1/chat/completions", R"({"stream":true})").body);
  ASSERT_EQ(ev.size(), 5u);
  // Reasoning and content get a delta each, with the reasoning first, although the scripted
  // message lists the content first.
  EXPECT_EQ(json::parse(ev[1])["choices"][0]["delta"], json::parse(R"({"reasoning_content":"2+2"})"));
  EXPECT_EQ(json::parse(ev[2])["choices"][0]["delta"], json::parse(R"({"content":"4"})"));
  // The bound leaves out the last event, [DONE], which json::parse would reject with an exception.
  for (size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(json::parse(ev[i])["service_tier"], "scale") << i;
  json w = json::parse(Post(*srv, "/v1/chat/completions", "{}").body);
  // "thin" and "king" are joined just as content is. The id and service_tier below stand only in
  // the first chunk, so the joined answer has to take them from there.
  EXPECT_EQ(w["choices"][0]["message"]["reasoning_content"], "thinking");
  EXPECT_EQ(w["choices"][0]["message"]["content"], "done");
  EXPECT_EQ(w["id"], "c-1");
  EXPECT_EQ(w["service_tier"], "scale");
}

TEST(ScriptedServer, ContextOperations) {
  // A context chat completion is answered like a chat completion; a context
  // creation echoes what was asked unless the script says otherwise.
  auto srv = Serve(R"({"turns":[
      {"kind":"context_chat","response":{"choices":[{"message":{"content":"in context"}}]}},
      {"kind":"context_create"},
      {"kind":"context_create","context":{"id":"ctx-5","ttl":3600},
       "usage":{"prompt_tokens":9,"completion_tokens":0,"total_tokens":9}}]})");
  json chat =
      json::parse(Post(*srv, "/v1/context/chat/completions", R"({"model":"m","context_id":"c"})").body);
  EXPECT_EQ(chat["choices"][0]["message"]["content"], "in context");
  EXPECT_EQ(chat["object"], "chat.completion");

  json made = json::parse(Post(*srv, "/v1/context/create",
                               R"({"model":"m","mode":"session","ttl":60,
                                   "truncation_strategy":{"type":"rolling_tokens","rolling_tokens":true}})")
                              .body);
  // The whole object is compared, so an extra field would fail as well. Mode, model, ttl and
  // truncation strategy come from the request, while the id and the zero usage are made up by the
  // server. The 2 in the id matches the place of this turn in the script, counted from 1.
  EXPECT_EQ(made, json::parse(R"({"id":"ctx-scripted-2","mode":"session","model":"m","ttl":60,
      "truncation_strategy":{"type":"rolling_tokens","rolling_tokens":true},
      "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":0}}})"));
  json given = json::parse(Post(*srv, "/v1/context/create", R"({"model":"m","mode":"common_prefix"})").body);
  // The scripted context wins for id and ttl, while mode and model still come from the request.
  // The scripted usage is passed on as it is, without the cached token details that the default
  // usage has. No truncation strategy appears because neither side gave one.
  EXPECT_EQ(given, json::parse(R"({"id":"ctx-5","mode":"common_prefix","model":"m","ttl":3600,
      "usage":{"prompt_tokens":9,"completion_tokens":0,"total_tokens":9}})"));
}

// A response with one item of each kind.
const char kResponseTurn[] = R"({"kind":"responses","response":{"output":[
    {"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
    {"type":"message","content":[{"type":"output_text","text":"Hi"}]},
    {"type":"function_call","name":"weather","arguments":"{\"city\":\"Rome\"}"}]},
    "usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})";

TEST(ScriptedServer, ResponsesWholeAnswersGetTheirDefaults) {
  auto srv = Serve(std::string(R"({"turns":[)") + kResponseTurn + "]}");
  http::Response r = Post(*srv, "/v1/responses", R"({"model":"m","previous_response_id":"resp_0"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json w = json::parse(r.body);
  // Generated ids are predictable so that tests can name them: this is the first turn, hence the
  // 1. Item ids add the position in the output, so the message at position 1 of this turn is
  // "msg_scripted_1_1", with a prefix that depends on the item's type.
  EXPECT_EQ(w["id"], "resp_scripted_1");
  EXPECT_EQ(w["object"], "response");
  EXPECT_EQ(w["status"], "completed");
  EXPECT_EQ(w["model"], "m");
  EXPECT_EQ(w["previous_response_id"], "resp_0");
  EXPECT_TRUE(w["error"].is_null());
  EXPECT_TRUE(w["created_at"].is_number_integer());
  EXPECT_EQ(w["usage"]["total_tokens"], 7);
  ASSERT_EQ(w["output"].size(), 3u);
  EXPECT_EQ(w["output"][0]["id"], "rs_scripted_1_0");
  EXPECT_EQ(w["output"][1]["id"], "msg_scripted_1_1");
  EXPECT_EQ(w["output"][1]["role"], "assistant");
  EXPECT_EQ(w["output"][1]["content"][0]["annotations"], json::array());
  // The call id is generated separately from the item's own id; a client uses it to tie a tool's
  // result to the call.
  EXPECT_EQ(w["output"][2]["call_id"], "call_scripted_1_2");
  EXPECT_EQ(w["output"][2]["status"], "completed");
}

TEST(ScriptedServer, ResponsesStreamsAreDerivedFromTheWholeResponse) {
  auto srv = Serve(std::string(R"({"turns":[)") + kResponseTurn + "]}");
  http::Response r = Post(*srv, "/v1/responses", R"({"model":"m","stream":true})");
  EXPECT_EQ(*r.header("Content-Type"), "text/event-stream");
  std::vector<TypedEvent> ev = TypedEvents(r.body);
  // The full order is pinned, and the indexes used further down depend on it: 0 and 1 open the
  // response, 2 to 7 are the reasoning item, 8 to 13 the message, 14 to 17 the function call, and
  // 18 ends the stream. Each item opens with output_item.added and closes with output_item.done,
  // with its parts nested between them.
  EXPECT_EQ(
      Names(ev),
      (std::vector<std::string>{
          "response.created", "response.in_progress", "response.output_item.added",
          "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
          "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
          "response.output_item.done", "response.output_item.added", "response.content_part.added",
          "response.output_text.delta", "response.output_text.done", "response.content_part.done",
          "response.output_item.done", "response.output_item.added", "response.function_call_arguments.delta",
          "response.function_call_arguments.done", "response.output_item.done", "response.completed"}))
      << r.body;
  // Sequence numbers start at 0 and run across all items without a gap, so each equals the event's
  // place in the stream.
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(ev[i].name);
    EXPECT_EQ(ev[i].data["type"], ev[i].name) << "the event line names the data's type";
    EXPECT_EQ(ev[i].data["sequence_number"], i);
  }
  // The response in progress has no output yet; the end carries it whole.
  EXPECT_EQ(ev[0].data["response"]["status"], "in_progress");
  EXPECT_EQ(ev[0].data["response"]["output"], json::array());
  // The id must be the same at both ends, since a client may store it from the first event.
  EXPECT_EQ(ev[0].data["response"]["id"], ev.back().data["response"]["id"]);
  EXPECT_EQ(ev.back().data["response"]["output"].size(), 3u);
  EXPECT_EQ(ev.back().data["response"]["usage"]["total_tokens"], 7);
  // Deltas carry the texts and point at their items.
  EXPECT_EQ(ev[4].data["delta"], "think");
  EXPECT_EQ(ev[4].data["item_id"], "rs_scripted_1_0");
  EXPECT_EQ(ev[10].data["delta"], "Hi");
  // The message is the second output item, so its index is 1, although its delta is event 10 of
  // the stream.
  EXPECT_EQ(ev[10].data["output_index"], 1);
  EXPECT_EQ(ev[14].data["item"]["arguments"], "") << "an item is announced without its arguments";
  EXPECT_EQ(ev[14].data["item"]["name"], "weather");
  EXPECT_EQ(ev[15].data["delta"], R"({"city":"Rome"})");
  EXPECT_EQ(ev[17].data["item"]["arguments"], R"({"city":"Rome"})");
}

TEST(ScriptedServer, ResponsesStreamEndsFollowTheStatus) {
  struct Case {
    const char* turn_extra;
    const char* last;  // the last typed event
    bool done;         // "data: [DONE]" closes the stream
  };
  const Case cases[] = {
      {R"("response":{"output":[]})", "response.completed", false},
      {R"("response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})",
       "response.incomplete", false},
      {R"("response":{"status":"failed","error":{"code":"server_error","message":"boom"}})",
       "response.failed", false},
      {R"("response":{},"end":"done")", "response.completed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn_extra);
    // turn_extra is spliced in behind the kind, so it holds bare members without outer braces. The
    // last case becomes {"turns":[{"kind":"responses","response":{},"end":"done"}]}.
    auto srv = Serve(std::string(R"({"turns":[{"kind":"responses",)") + c.turn_extra + "}]}");
    std::string body = Post(*srv, "/v1/responses", R"({"stream":true})").body;
    std::vector<TypedEvent> ev = TypedEvents(body);
    ASSERT_GE(ev.size(), 3u) << body;
    // TypedEvents returns [DONE] as a last block without a name, so the last typed event is then
    // one place earlier, at size - 2 instead of size - 1.
    EXPECT_EQ(ev[ev.size() - (c.done ? 2 : 1)].name, c.last) << body;
    // "data: [DONE]\n\n" is 14 characters long. The size is tested first because size() - 14 would
    // wrap around on a shorter body. Comparing the result with c.done also proves that the marker
    // is absent where it was not asked for.
    EXPECT_EQ(body.size() >= 14 && body.compare(body.size() - 14, 14, "data: [DONE]\n\n") == 0, c.done)
        << body;
  }
}

TEST(ScriptedServer, ScriptedResponsesEventsAndRawEvents) {
  // Scripted events get sequence numbers and their responses the defaults;
  // raw texts follow as they are; a whole request answers the end's response.
  const std::string turn = R"({"kind":"responses","stream_events":[
      {"type":"response.created","response":{}},
      {"type":"response.output_text.delta","output_index":0,"delta":"a","sequence_number":40},
      {"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"a"}]}]}}],
      "events":["event: response.output_text.delta\ndata: {not json\n\n"],
      "usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})";
  auto srv = Serve(R"({"turns":[)" + turn + "," + turn + "]}");
  std::string body = Post(*srv, "/v1/responses", R"({"model":"m","stream":true})").body;
  std::vector<TypedEvent> ev = TypedEvents(body);
  ASSERT_EQ(ev.size(), 4u) << body;
  // The first event has no number in the script and gets its position, 0; the second keeps its
  // scripted 40.
  EXPECT_EQ(ev[0].data["sequence_number"], 0);
  EXPECT_EQ(ev[0].data["response"]["status"], "in_progress");
  // The turn's usage belongs to the finished response only, so the one just created must not show
  // it, while the completed one below does.
  EXPECT_FALSE(ev[0].data["response"].contains("usage"));
  EXPECT_EQ(ev[1].data["sequence_number"], 40);
  EXPECT_EQ(ev[2].data["response"]["status"], "completed");
  EXPECT_EQ(ev[2].data["response"]["model"], "m");
  EXPECT_EQ(ev[2].data["response"]["usage"]["total_tokens"], 2);
  EXPECT_TRUE(ev[3].data.is_discarded()) << "the raw event is sent broken, as scripted";
  const std::string raw = "event: response.output_text.delta\ndata: {not json\n\n";
  ASSERT_GE(body.size(), raw.size());
  // The parsed check above cannot show that the text was left alone; comparing the tail of the
  // body does so byte for byte.
  EXPECT_EQ(body.substr(body.size() - raw.size()), raw);

  // This request takes the second copy of the turn. The turn has no response member, so the answer
  // is built from the one inside its response.completed event.
  json w = json::parse(Post(*srv, "/v1/responses", R"({"model":"m"})").body);
  EXPECT_EQ(w["output"][0]["content"][0]["text"], "a");
  EXPECT_EQ(w["usage"]["total_tokens"], 2);
}

TEST(ScriptedServer, ARequestOfAnotherShapeThanTheNextTurnFails) {
  struct Case {
    const char* kind;
    const char* path;   // the request that does not fit
    const char* shape;  // its kind, as the error names it
    const char* right;  // the path that does fit
  };
  const Case cases[] = {
      {"responses", "/v1/chat/completions", "chat", "/v1/responses"},
      {"chat", "/v1/responses", "responses", "/v1/chat/completions"},
      {"chat", "/v1/context/chat/completions", "context_chat", "/v1/chat/completions"},
      {"context_chat", "/v1/chat/completions", "chat", "/v1/context/chat/completions"},
      {"context_create", "/v1/context/chat/completions", "context_chat", "/v1/context/create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The same empty response serves for each kind, because only the match between kind and path
    // is tested here.
    auto srv = Serve(std::string(R"({"turns":[{"kind":")") + c.kind + R"(","response":{"choices":[]}}]})");
    http::Response wrong = Post(*srv, c.path, "{}");
    EXPECT_EQ(wrong.status, 400);
    // The message names both sides. For the second case it reads: the next turn is of kind "chat",
    // but the request to /v1/responses is of kind "responses".
    EXPECT_EQ(json::parse(wrong.body)["error"]["message"],
              std::string("scripted server: the next turn is of kind \"") + c.kind +
                  "\", but the request to " + c.path + " is of kind \"" + c.shape + "\"");
    // The script has a single turn without loop, so had the refused request used it up, this one
    // would get 500 instead of 200.
    EXPECT_EQ(Post(*srv, c.right, "{}").status, 200) << "the turn stays for the request that fits";
  }
}

TEST(ScriptedModelServer, PrintsItsURLServesAndStopsOnSIGTERM) {
  auto p = ScriptedServerProcess::Spawn(
      RAVO_SCRIPTED_SERVER_PATH,
      R"({"turns":[{"response":{"choices":[{"message":{"content":"from the program"}}]}}]})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The reference points into the object that p owns, so it is good only while p lives.
  const std::string& url = (*p)->BaseURL();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  ASSERT_EQ(url.substr(url.size() - 3), "/v1") << url;

  http::Request req;
  req.method = "POST";
  // The printed URL already ends in the base path "/v1", so only the rest of the path is added.
  req.url = url + "/chat/completions";
  req.body = R"({"model":"m"})";
  req.timeout = std::chrono::seconds(10);
  Result<http::Response> r = http::Do(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->body.find("from the program"), std::string::npos);
  // Zero means that the program handled SIGTERM and exited by itself; Stop gives -1 for a child
  // ended by a signal.
  EXPECT_EQ((*p)->Stop(), 0) << "the server did not stop cleanly on SIGTERM";
}

// With --parent the server ends with the process that started it, however
// that one ends. The parent here is a shell that starts the server and says
// its pid; killing the shell with SIGKILL leaves it no way to clean up. The
// server holds the shell's standard output, so the output ends only once the
// server has exited too.
TEST(ScriptedModelServer, WithParentItEndsWhenItsParentIsKilled) {
  const std::string scenario = std::string(RAVO_SCENARIO_DIR) + "/book-ticket.json";
  // After -c the shell assigns the next arguments from $0 on, so $0 is the server and $1 the
  // scenario. $$ is the shell's own pid, passed as the parent, and $! is that of the server in the
  // background. The final wait keeps the shell alive until it is killed.
  testing::Child shell("/bin/sh",
                       {.args = {"-c", R"("$0" --scenario "$1" --port 0 --parent $$ & echo "pid $!"; wait)",
                                 RAVO_SCRIPTED_SERVER_PATH, scenario},
                        .timeout = std::chrono::seconds(20)});
  ASSERT_EQ(shell.failure(), "");
  ASSERT_TRUE(shell.WaitForOutput("/v1\n", std::chrono::seconds(10))) << shell.out();
  // Shell and server write to the same output, so the pid is searched for instead of being
  // expected on a certain line. For "pid 4242\n" at + 4 skips the word and the space, and stol
  // stops at the line end.
  const size_t at = shell.out().find("pid ");
  ASSERT_NE(at, std::string::npos) << shell.out();
  const pid_t server = static_cast<pid_t>(std::stol(shell.out().substr(at + 4)));

  shell.Kill(SIGKILL);
  // The kill hits the shell alone. If the server stayed, it would hold the output open until the
  // 20 second limit, which is what timedOut reports.
  testing::ChildRun run = shell.Wait();
  EXPECT_FALSE(run.timedOut) << "the server outlived its parent";
  // Ends a server that did stay, so that a failed test leaves no process behind.
  if (run.timedOut) ::kill(server, SIGKILL);
}

TEST(ScriptedModelServer, WithAParentThatIsAlreadyGoneItDoesNotStart) {
  // The test is the server's parent, not process 1.
  testing::ChildRun run = testing::RunChild(
      RAVO_SCRIPTED_SERVER_PATH, {.args = {"--scenario", std::string(RAVO_SCENARIO_DIR) + "/book-ticket.json",
                                           "--port", "0", "--parent", "1"}});
  ASSERT_FALSE(run.timedOut);
  // Process 1 exists, yet the program calls it gone: what counts is whether the given pid is its
  // actual parent. The empty output shows that no URL was announced before it gave up.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "scripted-model-server: parent 1 is gone\n");
}

TEST(ScriptedModelServer, ABadScenarioEndsTheProgram) {
  auto p = ScriptedServerProcess::Spawn(RAVO_SCRIPTED_SERVER_PATH, "not json");
  ASSERT_FALSE(p.ok());
  // The binary itself starts, so the spawn succeeds. The error comes from the output ending
  // without a URL, which SpawnWith turns into this message after reaping the child.
  EXPECT_NE(p.error().message().find("did not print its URL"), std::string::npos) << p.error().message();
}

}  // namespace
}  // namespace ravo::tools
