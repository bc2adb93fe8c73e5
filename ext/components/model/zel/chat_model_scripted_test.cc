// The Zel chat model against the scripted model server over real HTTP, in
// both interfaces: these show that what the server scripts is what the
// model reads, and that what the model sends is what the server records.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/ext/components/model/zel/chat_model.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/platform/eof.h"
#include "ravo/tools/scripted_server.h"

namespace ravo::zel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using schema::MessagePtr;

// Pairs a server with the model that talks to it, so a test can compare what it got with what was
// sent. `model` stays null when the server or the model could not be made, so tests assert it
// before going on. It is declared after `srv` and is therefore destroyed first, while the server
// still exists.
struct Scripted {
  std::unique_ptr<tools::ScriptedServer> srv;
  std::shared_ptr<ChatModel> model;

  // The body of the `i`th request the server saw.
  json Body(size_t i) const {
    // An index past the requests seen gives a null json instead of reading out of range. The
    // `false` turns off parse exceptions, so a malformed body becomes a discarded value and does
    // not throw out of the test.
    auto seen = srv->Requests();
    return i < seen.size() ? json::parse(seen[i].body, nullptr, false) : json();
  }
  std::string Path(size_t i) const {
    auto seen = srv->Requests();
    // An empty path for a request that was not made turns the comparison in the test into a plain
    // failure.
    return i < seen.size() ? seen[i].path : std::string();
  }
};

// A model in `api` mode (with `session` caching in responses mode) over a
// scripted server playing `turns`.
Scripted Start(const std::string& turns, const APIType& api,
               std::shared_ptr<SessionCacheConfig> session = nullptr) {
  Scripted s;
  // `turns` is the text of a JSON array and is spliced in unescaped: "[A,B]" becomes
  // {"turns":[A,B]}.
  auto srv = tools::ScriptedServer::Start(R"({"turns":)" + turns + "}");
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The streamed operands are evaluated after a failure, so `error()` is not asked of a
  // good result.
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  if (!srv.ok()) return s;
  s.srv = std::move(*srv);
  auto cfg = std::make_shared<ChatModelConfig>();
  cfg->APIKey = "sk-scripted";
  cfg->Model = "zel-pro";
  cfg->BaseURL = s.srv->BaseURL();
  cfg->Timeout = 5s;  // bounds every call and stream of these tests
  // Without retries a call makes one request, which keeps the indexes of `Body` and `Path` in step
  // with the calls of a test.
  cfg->RetryTimes = 0;
  cfg->Cache = std::make_shared<CacheConfig>();
  // The interface comes from the configuration here, so tests reach both without a cache option on
  // the call.
  cfg->Cache->APIType = api;
  cfg->Cache->SessionCache = std::move(session);
  Result<std::shared_ptr<ChatModel>> m = NewChatModel(Context(), cfg);
  EXPECT_TRUE(m.ok()) << m.error().message();
  // A failed construction has been reported above; leaving `model` null lets the test stop at its
  // own assertion.
  if (m.ok()) s.model = *m;
  return s;
}

// One required string parameter `q`. The name is the one the scripted turns call, so what is bound
// and what is called agree.
schema::ToolInfo SearchTool() {
  schema::ToolInfo t;
  t.Name = "search";
  t.Desc = "searches the web";
  auto q = std::make_shared<schema::ParameterInfo>();
  q->Type = schema::String;
  q->Required = true;
  t.ParamsOneOf = schema::NewParamsOneOfByParamInfos({{"q", q}});
  return t;
}

// One answer, whole (Generate) or streamed and joined (Stream); the number
// of streamed chunks goes to *chunks.
Result<MessagePtr> Ask(model::BaseChatModel& m, bool stream, const std::vector<MessagePtr>& input,
                       const std::vector<model::Option>& opts = {}, size_t* chunks = nullptr) {
  // The whole answer has no chunks to count, so *chunks keeps the value the caller gave it.
  if (!stream) return m.Generate(Context(), input, opts);
  Result<schema::StreamReader<MessagePtr>> s = m.Stream(Context(), input, opts);
  if (!s.ok()) return s.error();
  std::vector<MessagePtr> got;
  // Holds the failure until the reader is closed and the chunks are counted; a default `Error`
  // means there was none.
  Error failed;
  // The end of a stream arrives as the error value ErrEOF, so it is tested before other errors.
  // Swapping the two tests would turn a normal end into a failure.
  for (schema::StreamItem<MessagePtr> item = s->Recv(); item.err != ErrEOF; item = s->Recv()) {
    if (item.err) {
      failed = item.err;
      break;
    }
    got.push_back(item.chunk);
  }
  s->Close();
  // Written before the failure is returned, so the count is also there for a stream that broke
  // off.
  if (chunks) *chunks = got.size();
  // Chunks that came before the failure are dropped; the caller sees the error alone.
  if (failed) return failed;
  return schema::ConcatMessages(got);
}

// A chat turn that calls the search tool after some reasoning.
const char kChatToolCall[] =
    R"({"response":{"service_tier":"default","choices":[{"finish_reason":"tool_calls",
    "message":{"role":"assistant","content":"","reasoning_content":"look it up",
      "tool_calls":[{"id":"call-1","type":"function","function":{"name":"search","arguments":"{\"q\":\"zel\"}"}}]}}]},
    "usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";

// Plays the same turn whole and streamed and expects the same message from both. The server is
// started anew in each pass, so its turn is unused and the id it makes up ends in 1 both times.
TEST(ZelScripted, ChatCompletionsCallATool) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "Stream" : "Generate");
    Scripted s = Start(std::string("[") + kChatToolCall + "]", ContextAPI);
    ASSERT_TRUE(s.model);
    // The bound model is a new one and `s.model` stays without tools, so the question below has to
    // go to `bound`.
    auto bound = s.model->WithTools({SearchTool()});
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    Result<MessagePtr> r = Ask(**bound, stream, {schema::UserMessage("what is zel?")});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const schema::Message& m = **r;
    // Fatal, because the next lines index the list.
    ASSERT_EQ(m.ToolCalls.size(), 1u);
    EXPECT_EQ(m.ToolCalls[0].ID, "call-1");
    EXPECT_EQ(m.ToolCalls[0].Function.Name, "search");
    // In the script the quotes of the arguments are escaped once more, as they sit in a JSON
    // string; after parsing, and after joining in the streamed pass, the text must be exactly
    // this.
    EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"q":"zel"})");
    EXPECT_EQ(m.ReasoningContent, "look it up");
    ASSERT_TRUE(m.ResponseMeta && m.ResponseMeta->Usage);
    EXPECT_EQ(m.ResponseMeta->FinishReason, "tool_calls");
    EXPECT_EQ(m.ResponseMeta->Usage->TotalTokens, 15);
    EXPECT_EQ(GetRequestID(*r).first, "chatcmpl-scripted-1");
    // Asserted first because `at` throws on a missing key.
    ASSERT_TRUE(m.Extra.count(kExtraServiceTier));
    EXPECT_EQ(m.Extra.at(kExtraServiceTier).Get<ServiceTier>().value, "default");

    EXPECT_EQ(s.Path(0), "/v1/chat/completions");
    json body = s.Body(0);
    EXPECT_EQ(body["model"], "zel-pro");
    EXPECT_EQ(body["tools"][0]["function"]["name"], "search");
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"what is zel?"}])"));
    // A missing "stream" field counts as false, so a whole request may leave it out or send false.
    EXPECT_EQ(body.value("stream", false), stream);
    if (stream) {
      // The option that asks for token usage inside the stream; nothing is claimed about it for a
      // whole answer.
      EXPECT_EQ(body["stream_options"], json::parse(R"({"include_usage":true})"));
    }
  }
}

// The two turns have different kinds and are used up in order, so the context must be created
// before the chat. The creation is request 0 and the chat request 1.
TEST(ZelScripted, ContextCreationAndContextChat) {
  Scripted s = Start(R"([{"kind":"context_create","usage":{"prompt_tokens":8,"total_tokens":8}},
      {"kind":"context_chat","response":{"choices":[{"message":{"content":"from the context"}}]}}])",
                     ContextAPI);
  ASSERT_TRUE(s.model);
  Result<CacheInfo> made =
      s.model->CreatePrefixCache(Context(), {schema::SystemMessage("you are terse")}, 600);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->ContextID, "ctx-scripted-1");
  EXPECT_EQ(made->Usage.PromptTokens, 8);
  EXPECT_EQ(s.Body(0)["mode"], "common_prefix");
  EXPECT_EQ(s.Body(0)["ttl"], 600);

  CacheOption in_context;
  // The context id is the one thing set. The API type stays as configured, and the id alone moves
  // the call from the chat path to the context chat path.
  in_context.ContextID = made->ContextID;
  Result<MessagePtr> r = s.model->Generate(Context(), {schema::UserMessage("hi")}, {WithCache(in_context)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Content, "from the context");
  EXPECT_EQ(s.Path(1), "/v1/context/chat/completions");
  EXPECT_EQ(s.Body(1)["context_id"], "ctx-scripted-1");
}

// A responses turn: a reasoning summary, a text and a call of the search tool.
const char kResponsesTurn[] = R"({"kind":"responses","response":{"service_tier":"default","output":[
    {"type":"reasoning","summary":[{"type":"summary_text","text":"plan the search"}]},
    {"type":"message","content":[{"type":"output_text","text":"Searching."}]},
    {"type":"function_call","call_id":"call-7","name":"search","arguments":"{\"q\":\"zel\"}"}]},
    "usage":{"input_tokens":20,"input_tokens_details":{"cached_tokens":16},"output_tokens":6,"total_tokens":26}})";

// Checks that one list of output items is spread over three fields of the message: the summary to
// the reasoning, the text to the content, and the function call to the tool calls.
TEST(ZelScripted, ResponsesReasonAnswerAndCallATool) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "Stream" : "Generate");
    Scripted s = Start(std::string("[") + kResponsesTurn + "]", ResponsesAPI);
    ASSERT_TRUE(s.model);
    size_t chunks = 0;
    Result<MessagePtr> r = Ask(*s.model, stream, {schema::UserMessage("find zel")}, {}, &chunks);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const schema::Message& m = **r;
    EXPECT_EQ(m.Content, "Searching.");
    EXPECT_EQ(m.ReasoningContent, "plan the search");
    ASSERT_EQ(m.ToolCalls.size(), 1u);
    EXPECT_EQ(m.ToolCalls[0].ID, "call-7");
    EXPECT_EQ(m.ToolCalls[0].Function.Name, "search");
    EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"q":"zel"})");
    ASSERT_TRUE(m.ResponseMeta && m.ResponseMeta->Usage);
    // The script names no status. In this interface the status of the response stands in for a
    // finish reason, so it reads "completed" and not "tool_calls".
    EXPECT_EQ(m.ResponseMeta->FinishReason, "completed");
    EXPECT_EQ(m.ResponseMeta->Usage->PromptTokens, 20);
    // Of the 20 input tokens 16 were cached; they are part of the 20, so the total is 20 + 6 = 26.
    EXPECT_EQ(m.ResponseMeta->Usage->PromptTokenDetails.CachedTokens, 16);
    EXPECT_EQ(m.ResponseMeta->Usage->TotalTokens, 26);
    EXPECT_EQ(GetResponseID(*r).first, "resp_scripted_1");
    ASSERT_TRUE(m.Extra.count(kExtraServiceTier));
    EXPECT_EQ(m.Extra.at(kExtraServiceTier).Get<ServiceTier>().value, "default");
    // Created, reasoning, text, the call, the end: what carries something.
    if (stream) {
      EXPECT_EQ(chunks, 5u);
    }

    EXPECT_EQ(s.Path(0), "/v1/responses");
    json body = s.Body(0);
    EXPECT_EQ(body["model"], "zel-pro");
    // Plain text is sent as a list with one typed part, unlike the bare string of the chat
    // interface.
    EXPECT_EQ(
        body["input"],
        json::parse(
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"find zel"}]}])"));
    EXPECT_EQ(body.value("stream", false), stream);
  }
}

TEST(ZelScripted, SessionCacheContinuesFromTheCachedAnswer) {
  auto session = std::make_shared<SessionCacheConfig>();
  session->EnableCache = true;
  session->TTL = 600;
  const std::string answer =
      R"({"kind":"responses","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}]}})";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "Stream" : "Generate");
    // Two equal turns, one for each question below; the ids the server gives them tell the answers
    // apart.
    Scripted s = Start("[" + answer + "," + answer + "]", ResponsesAPI, session);
    ASSERT_TRUE(s.model);
    auto bound = s.model->WithTools({SearchTool()});
    ASSERT_TRUE(bound.ok()) << bound.error().message();

    std::vector<MessagePtr> history = {schema::SystemMessage("be brief"), schema::UserMessage("first")};
    Result<MessagePtr> first = Ask(**bound, stream, history);
    // This answer goes into the history later. What makes it count as cached travels in its extra
    // fields, which in the streamed pass have to survive the join of the chunks.
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(GetResponseID(*first).first, "resp_scripted_1");
    json body = s.Body(0);
    // Nothing in the history is cached yet, so both messages and the tools are sent and no earlier
    // response is named.
    EXPECT_EQ(body["input"].size(), 2u);
    EXPECT_EQ(body["tools"][0]["name"], "search");
    EXPECT_FALSE(body.contains("previous_response_id"));
    // The service has to keep the response, as the second call refers to it by id.
    EXPECT_EQ(body["store"], true);

    // The second call sends only what follows the cached answer, and no tools.
    history.push_back(*first);
    history.push_back(schema::UserMessage("second"));
    Result<MessagePtr> second = Ask(**bound, stream, history);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(GetResponseID(*second).first, "resp_scripted_2");
    body = s.Body(1);
    // Of the four messages now in the history (system, first, answer, second) the last one alone
    // is sent; the rest is stood for by the previous response id.
    EXPECT_EQ(body["input"],
              json::parse(
                  R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"second"}]}])"));
    EXPECT_EQ(body["previous_response_id"], "resp_scripted_1");
    // The model still has the tool bound; it is left out because the call continues a response
    // that was made with it.
    EXPECT_FALSE(body.contains("tools"));
  }
}

// An error event breaks the stream, while a failed or incomplete response still ends it normally
// and tells its cause in the finish reason. A caller has to look at both.
TEST(ZelScripted, ResponsesStreamEndings) {
  struct Case {
    const char* name;
    const char* turn;
    const char* error;   // the error the stream ends with, or null
    const char* finish;  // else the finish reason of the joined answer
  };
  // The first turn scripts raw events, to place an error after some text. The other two give a
  // response and leave the events to the server.
  const Case cases[] = {
      {"error event",
       R"({"kind":"responses","stream_events":[{"type":"response.created","response":{}},
           {"type":"response.output_text.delta","output_index":0,"delta":"part"},
           {"type":"error","code":"server_error","message":"overloaded","param":null}]})",
       "received error: overloaded", nullptr},
      {"failed response",
       R"({"kind":"responses","response":{"status":"failed","error":{"code":"server_error","message":"model crashed"}}})",
       nullptr, "model crashed"},
      {"incomplete response",
       R"({"kind":"responses","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
           "output":[{"type":"message","content":[{"type":"output_text","text":"cut"}]}]}})",
       nullptr, "max_output_tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s = Start(std::string("[") + c.turn + "]", ResponsesAPI);
    ASSERT_TRUE(s.model);
    Result<MessagePtr> r = Ask(*s.model, true, {schema::UserMessage("hi")});
    // The text "part" had arrived before the error, but `Ask` returns the error in its place.
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE((*r)->ResponseMeta);
    // For the failed response this is the message, "model crashed", and not the code
    // "server_error".
    EXPECT_EQ((*r)->ResponseMeta->FinishReason, c.finish);
  }
}

TEST(ZelScripted, ChatStreamWithoutTheDoneMarker) {
  // Finished before the end: every message arrives and the stream ends
  // normally. Not finished: the end is a cut connection and stays an error.
  const char finished[] = R"([{"chunks":[
      {"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]},
      {"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]}],
    "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"end":"none"}])";
  Scripted s = Start(finished, ContextAPI);
  ASSERT_TRUE(s.model);
  size_t chunks = 0;
  Result<MessagePtr> r = Ask(*s.model, true, {schema::UserMessage("hi")}, {}, &chunks);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Two scripted deltas and one more chunk for the usage, which comes although the done marker is
  // missing.
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ((*r)->Content, "Hello");
  ASSERT_TRUE((*r)->ResponseMeta);
  EXPECT_EQ((*r)->ResponseMeta->FinishReason, "stop");
  ASSERT_TRUE((*r)->ResponseMeta->Usage);
  EXPECT_EQ((*r)->ResponseMeta->Usage->TotalTokens, 3);

  const char cut[] = R"([{"chunks":[
      {"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]}],"end":"none"}])";
  // The same missing marker, but here no delta carried a finish reason, so the answer cannot be
  // taken as complete.
  Scripted t = Start(cut, ContextAPI);
  ASSERT_TRUE(t.model);
  Result<MessagePtr> e = Ask(*t.model, true, {schema::UserMessage("hi")});
  ASSERT_FALSE(e.ok());
  // Searched for inside the message, so text around it does not matter.
  EXPECT_NE(e.error().message().find("zel: stream ended before [DONE]"), std::string::npos)
      << e.error().message();
}

// The scripted turn names no kind and counts as "chat", while the model asks the responses
// interface. The server's complaint must reach the caller as the error of the call.
TEST(ZelScripted, AMisScriptedTurnFailsTheCallLoudly) {
  Scripted s = Start(std::string("[") + kChatToolCall + "]", ResponsesAPI);
  ASSERT_TRUE(s.model);
  Result<MessagePtr> r = s.model->Generate(Context(), {schema::UserMessage("hi")});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("scripted server: the next turn is of kind \"chat\", but the request to "
                                     "/v1/responses is of kind \"responses\""),
            std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace ravo::zel
