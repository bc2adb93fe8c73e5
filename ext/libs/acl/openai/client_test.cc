/*
 * Drives the chat-completions client against a local scripted HTTP server, and checks its request
 * marshalling with no server at all. A JSON scenario lists turns, successive calls consume them in
 * order, and a test then looks at both the decoded result and the requests that the server
 * recorded. Small helpers supply a minimal request, a one-choice answer and a config pointed at
 * the server, so a test states just what differs. A whole answer comes back as one Result, while a
 * stream is opened first and then read with Recv until it returns an error, ErrEOF being the mark
 * of a complete stream.
 */
#include "ravo/ext/libs/acl/openai/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/platform/eof.h"
#include "ravo/testing/silent_listener.h"
#include "ravo/tools/scripted_server.h"

namespace ravo::acl::openai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A fixed, recognisable value, so that tests can expect it in the authentication header and search
// error texts for traces of it.
constexpr const char* kKey = "sk-secret-key-123";

// Starts a server that plays the scenario. It returns a value, so it has to use EXPECT, because
// the ASSERT macros of GoogleTest return void; a failed start is recorded as a test failure and
// gives a null pointer.
std::unique_ptr<tools::ScriptedServer> Serve(const json& scenario) {
  auto srv = tools::ScriptedServer::Start(scenario.dump());
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// Keeps the defaults of the public flavour and changes just the address, so tests that use it run
// with the default limits unless they set their own.
ClientConfig LocalConfig(const tools::ScriptedServer& srv) {
  ClientConfig cfg = DefaultConfig(kKey);
  cfg.BaseURL = srv.BaseURL();
  return cfg;
}

// The smallest request used here: one model and one user message. Several tests spell out its JSON
// form, so a change here has to be followed in the expected bodies.
ChatCompletionRequest Hello() {
  ChatCompletionRequest req;
  req.Model = "m";
  ChatCompletionMessage m;
  m.Role = "user";
  m.Content = "hi";
  req.Messages.push_back(m);
  return req;
}

// Builds one turn for the scripted server. The brace depth matters: a list of key and value pairs
// becomes a JSON object, and the extra level around "message" makes "choices" an array with one
// object in it.
json OneAnswer(const std::string& content) {
  return {{"response", {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}}};
}

// ---- request bodies ----

TEST(RequestBody, FieldsUnderPublishedNamesAndOmittedWhenUnset) {
  // The lambdas capture nothing, so they convert to the plain function pointer. The expected value
  // is the whole body, which means that a field sent by mistake fails a case just as a missing one
  // does.
  struct Case {
    const char* name;
    void (*setup)(ChatCompletionRequest*);
    json want;
  };
  // The JSON form of the messages in Hello(), shared by the cases because none of them touches the
  // messages.
  const json hi = json::array({{{"role", "user"}, {"content", "hi"}}});
  const Case cases[] = {
      {"minimal", [](ChatCompletionRequest*) {}, {{"model", "m"}, {"messages", hi}}},
      {"zero temperature and seed are sent, zero top_p is not",
       [](ChatCompletionRequest* r) {
         // Temperature, Seed and User tell "set to zero or empty" apart from "not set", so they
         // appear in the body. TopP does not, and its 0 drops the key.
         r->Temperature = 0.0f;
         r->Seed = 0;
         r->TopP = 0;
         r->User = "";
       },
       {{"model", "m"}, {"messages", hi}, {"temperature", 0}, {"seed", 0}, {"user", ""}}},
      {"sampling and limits",
       [](ChatCompletionRequest* r) {
         r->MaxTokens = 5;
         r->MaxCompletionTokens = 6;
         // The fractions in this case, 0.5 and 0.25, are exact in binary, so the float fields and
         // the double literals in the expected JSON hold the same value.
         r->TopP = 0.5f;
         r->Stop = {"x"};
         r->PresencePenalty = 0.25f;
         r->FrequencyPenalty = 0.5f;
         r->LogitBias = {{"42", -1}};
         r->LogProbs = true;
         r->TopLogProbs = 2;
         r->ReasoningEffort = "low";
       },
       {{"model", "m"},
        {"messages", hi},
        {"max_tokens", 5},
        {"max_completion_tokens", 6},
        {"top_p", 0.5},
        {"stop", {"x"}},
        {"presence_penalty", 0.25},
        {"frequency_penalty", 0.5},
        {"logit_bias", {{"42", -1}}},
        {"logprobs", true},
        {"top_logprobs", 2},
        {"reasoning_effort", "low"}}},
      {"streaming",
       [](ChatCompletionRequest* r) {
         r->Stream = true;
         // The options travel as a nested object next to "stream", not as part of it.
         r->StreamOptions = std::make_shared<StreamOptions>(StreamOptions{true});
       },
       {{"model", "m"}, {"messages", hi}, {"stream", true}, {"stream_options", {{"include_usage", true}}}}},
      {"tools and a named tool choice",
       [](ChatCompletionRequest* r) {
         auto fn = std::make_shared<FunctionDefinition>();
         fn->Name = "f";
         fn->Description = "d";
         // The values of the map are Any as well, so a schema can nest to any depth; this one is
         // written as {"type":"object"}.
         fn->Parameters = Any(std::map<std::string, Any>{{"type", Any(std::string("object"))}});
         r->Tools.push_back(Tool{"function", fn});
         // ToolChoice holds an Any, and here a struct that names one function, which is written as
         // an object.
         r->ToolChoice = Any(ToolChoice{"function", ToolFunction{"f"}});
       },
       {{"model", "m"},
        {"messages", hi},
        {"tools",
         {{{"type", "function"},
           {"function", {{"name", "f"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}}},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", "f"}}}}}}},
      {"extra fields join the top level and win over fields",
       [](ChatCompletionRequest* r) {
         // "model" is already "m" from Hello(), so this entry shows an override, while "n_best"
         // shows a key that the request type does not have.
         r->ExtraFields = {{"model", Any(std::string("other"))}, {"n_best", Any(3)}};
       },
       {{"model", "other"}, {"messages", hi}, {"n_best", 3}}},
  };
  for (const Case& c : cases) {
    // A fresh request per case keeps the fields set by one case out of the next.
    ChatCompletionRequest req = Hello();
    c.setup(&req);
    Result<std::string> body = MarshalRequestBody(req);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().message();
    // Compares parsed values rather than text, so key order does not matter and a number written
    // as 0 or 0.0 is equal to 0.
    EXPECT_EQ(json::parse(*body), c.want) << c.name << ": " << *body;
  }
}

// Covers one tool round trip: a user message made of parts, an assistant message that calls a
// tool, and the tool's answer.
TEST(RequestBody, MessagesWithPartsToolCallsAndToolResults) {
  ChatCompletionRequest req;
  req.Model = "m";
  ChatCompletionMessage user;
  user.Role = "user";
  // Set on purpose next to MultiContent: the expected JSON has the two parts under "content" and
  // no trace of this text.
  user.Content = "ignored when parts are present";
  ChatMessagePart text;
  text.Type = "text";
  text.Text = "look";
  ChatMessagePart image;
  image.Type = "image_url";
  image.ImageURL = std::make_shared<ChatMessageImageURL>(ChatMessageImageURL{"http://img", "high"});
  user.MultiContent = {text, image};
  // Content stays unset here, yet the expected message has "content" as an empty string, so the
  // key must not be dropped when there are just tool calls.
  ChatCompletionMessage assistant;
  assistant.Role = "assistant";
  ToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function = {"f", "{}"};
  assistant.ToolCalls = {call};
  ChatCompletionMessage tool;
  tool.Role = "tool";
  tool.Content = "ok";
  // The same id as in the assistant's call; it is what ties the result to the call.
  tool.ToolCallID = "c1";
  req.Messages = {user, assistant, tool};

  Result<std::string> body = MarshalRequestBody(req);
  ASSERT_TRUE(body.ok()) << body.error().message();
  json want = json::array(
      {{{"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "look"}},
          {{"type", "image_url"}, {"image_url", {{"url", "http://img"}, {"detail", "high"}}}}}}},
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}},
       {{"role", "tool"}, {"content", "ok"}, {"tool_call_id", "c1"}}});
  // Looks at "messages" alone, since the other top-level fields are covered by the test above.
  EXPECT_EQ(json::parse(*body)["messages"], want);
}

// ---- endpoints, authentication, per-request options ----

TEST(Client, PublicFlavourSendsBearerKeyToChatCompletions) {
  auto srv = Serve({{"turns", {OneAnswer("hello")}}});
  Client client(LocalConfig(*srv));
  Result<ChatCompletionResponse> r = client.CreateChatCompletion(Context(), Hello());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_EQ(r->Choices[0].Message.Content, "hello");
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  // header() gives a pointer that is null for a missing header, so this has to be an ASSERT: the
  // next line dereferences it.
  ASSERT_NE(reqs[0].header("Authorization"), nullptr);
  EXPECT_EQ(*reqs[0].header("Authorization"), std::string("Bearer ") + kKey);
  // The two flavours authenticate with different headers, and exactly one of them may be present.
  // The Azure test checks the reverse.
  EXPECT_EQ(reqs[0].header("api-key"), nullptr);
  EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
}

// The model in the request is "gpt-4.o:1". The default mapping turns it into "gpt-4o1"; an own
// mapper gets the name unchanged, and its result is percent-encoded, so "dep-gpt-4.o:1" becomes
// "dep-gpt-4.o%3A1".
TEST(Client, AzureFlavourUsesDeploymentPathVersionAndKeyHeader) {
  struct Case {
    const char* name;
    AzureModelMapper mapper;
    std::string version;
    std::string want_path;
  };
  const Case cases[] = {
      {"default mapping drops dots and colons", nullptr, "",
       "/openai/deployments/gpt-4o1/chat/completions?api-version=2024-06-01"},
      {"own mapping and version", [](const std::string& m) { return "dep-" + m; }, "2025-01-01",
       "/openai/deployments/dep-gpt-4.o%3A1/chat/completions?api-version=2025-01-01"},
      // A deployment name stays one path segment: it cannot climb the path,
      // start a query or a fragment, or drop the version.
      {"a name that would rewrite the request",
       [](const std::string&) { return std::string("x/../../admin?evil=1#"); }, "",
       "/openai/deployments/x%2F..%2F..%2Fadmin%3Fevil%3D1%23/chat/completions?api-version=2024-06-01"},
      {"a name of dots alone", [](const std::string&) { return std::string(".."); }, "",
       "/openai/deployments/%2E%2E/chat/completions?api-version=2024-06-01"},
      {"spaces and other scripts, and a version with a separator",
       [](const std::string&) { return std::string("my dep \u00e9"); }, "2024&x=1",
       "/openai/deployments/my%20dep%20%C3%A9/chat/completions?api-version=2024%26x%3D1"},
  };
  for (const Case& c : cases) {
    // The empty base path makes the recorded path begin at "/openai", without the "/v1" seen in
    // the public flavour.
    auto srv = Serve({{"base_path", ""}, {"turns", {OneAnswer("x")}}});
    // The added slash checks joining: the expected paths have a single slash before "openai".
    ClientConfig cfg = DefaultAzureConfig(kKey, srv->BaseURL() + "/");
    cfg.AzureModelMapperFunc = c.mapper;
    // For the cases with an empty version this overwrites the config's value with an empty string,
    // and the client has to fall back to its default version.
    cfg.APIVersion = c.version;
    Client client(cfg);
    ChatCompletionRequest req = Hello();
    req.Model = "gpt-4.o:1";
    Result<ChatCompletionResponse> r = client.CreateChatCompletion(Context(), req);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].path, c.want_path) << c.name;
    ASSERT_NE(reqs[0].header("api-key"), nullptr) << c.name;
    EXPECT_EQ(*reqs[0].header("api-key"), kKey) << c.name;
    EXPECT_EQ(reqs[0].header("Authorization"), nullptr) << c.name;
  }
}

// Options belong to one call: the second call below passes its own modifier and does not inherit
// the first list.
TEST(Client, BodyModifierAndExtraHeadersApplyPerRequest) {
  auto srv = Serve({{"turns", {OneAnswer("x")}}});
  Client client(LocalConfig(*srv));
  std::vector<RequestOption> opts = {
      WithRequestBodyModifier([](std::string body) -> Result<std::string> {
        // The modifier receives the finished JSON text and returns the text to send, so it can
        // change a field that has no place in the request type.
        json j = json::parse(body);
        j["modified"] = true;
        return j.dump();
      }),
      WithExtraHeaders({{"X-Trace", "t1"}, {"content-type", "application/json; charset=utf-8"}}),
  };
  ASSERT_TRUE(client.CreateChatCompletion(Context(), Hello(), opts).ok());
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body)["modified"], true);
  EXPECT_EQ(*reqs[0].header("X-Trace"), "t1");
  // The extra header replaced the default one instead of doubling it.
  int content_types = 0;
  // Counts over the raw list in both spellings, because a lookup by name gives one header even if
  // two were sent.
  for (const http::Header& h : reqs[0].headers)
    content_types += h.name == "Content-Type" || h.name == "content-type";
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json; charset=utf-8");

  // A failing modifier stops the call before anything is sent.
  Result<ChatCompletionResponse> r = client.CreateChatCompletion(
      Context(), Hello(),
      {WithRequestBodyModifier([](std::string) -> Result<std::string> { return Error::New("no thanks"); })});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request body modifier: no thanks");
  // Still the one request of the first call, since the recorded list grows over the server's
  // lifetime.
  EXPECT_EQ(srv->Requests().size(), 1u);
}

// ---- service errors ----

TEST(Client, ServiceErrorsKeepStatusAndMessageButNeverTheKey) {
  // A turn is kept as JSON text and parsed when it is served; the status is checked separately
  // through the typed error.
  struct Case {
    std::string turn;  // JSON text
    int status;
    std::string want;
  };
  const std::string key = kKey;
  // An error record gives "status (type, code): message", where a null code is left out and a
  // numeric one is printed as it is. A body without such a record is quoted. The text is bounded
  // at 512 characters, not counting the status prefix: 500 x, 3 asterisks and 9 y make 512, then
  // "..." follows. Cutting first would leave the first 12 of the key's 17 characters in the text,
  // where a search for the whole key no longer finds them.
  const Case cases[] = {
      {R"({"status":401,"error":{"message":"Incorrect API key provided: )" + key +
           R"(","type":"invalid_request_error","code":"invalid_api_key"}})",
       401, "http status 401 (invalid_request_error, code invalid_api_key): Incorrect API key provided: ***"},
      {R"({"status":429,"error":{"message":"slow down","type":"rate_limit","code":null}})", 429,
       "http status 429 (rate_limit): slow down"},
      {R"({"status":500,"error":{"message":"boom","code":17}})", 500, "http status 500 (code 17): boom"},
      {R"({"status":502,"body":"<html>bad gateway )" + key + R"(</html>"})", 502,
       "http status 502: <html>bad gateway ***</html>"},
      {R"({"status":503,"body":""})", 503, "http status 503: empty body"},
      // A key that straddles the length bound is removed before the cut.
      {R"({"status":502,"body":")" + std::string(500, 'x') + key + std::string(100, 'y') + R"("})", 502,
       "http status 502: " + std::string(500, 'x') + "***" + std::string(9, 'y') + "..."},
      // A huge message from the service is cut as well.
      {R"({"status":400,"error":{"message":")" + std::string(1 << 20, 'm') + R"(","type":"t"}})", 400,
       "http status 400 (t): " + std::string(512, 'm') + "..."},
  };
  // Both kinds of call must report the same text. For a stream the failure comes from opening it,
  // before there is anything to receive.
  for (bool stream : {false, true}) {
    for (const Case& c : cases) {
      auto srv = Serve({{"turns", json::array({json::parse(c.turn)})}});
      Client client(LocalConfig(*srv));
      ChatCompletionRequest req = Hello();
      req.Stream = stream;
      Error err = stream ? client.CreateChatCompletionStream(Context(), req).error()
                         : client.CreateChatCompletion(Context(), req).error();
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.message(), c.want);
      EXPECT_EQ(err.message().find(kKey), std::string::npos);
      // As finds the typed error, so a caller can act on the status without parsing the message.
      const APIError* api = As<APIError>(err);
      ASSERT_NE(api, nullptr) << c.want;
      EXPECT_EQ(api->HTTPStatusCode(), c.status);
    }
  }
}

// A service that accepts the connection and never answers: the client's
// time-out ends both kinds of call, naming the call that timed out.
TEST(Client, SilentServiceTimesOut) {
  testing::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  ClientConfig cfg = DefaultConfig(kKey);
  // Context() below carries no deadline, so the time-out can come from nowhere but the HTTP
  // client's 300 ms.
  cfg.BaseURL = silent.URL("/v1");
  cfg.HTTPClient = std::make_shared<const HTTPClient>(std::chrono::milliseconds(300));
  Client client(cfg);
  const auto start = std::chrono::steady_clock::now();
  Error whole = client.CreateChatCompletion(Context(), Hello()).error();
  ChatCompletionRequest streamed = Hello();
  streamed.Stream = true;
  Error stream = client.CreateChatCompletionStream(Context(), streamed).error();
  // Two calls of 300 ms take about 0.6 s; the wide bound leaves room for a slow machine and still
  // catches a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_TRUE(whole);
  EXPECT_NE(whole.message().find("http POST " + silent.URL("/v1/chat/completions") + ": operation timed out"),
            std::string::npos)
      << whole.message();
  ASSERT_TRUE(stream);
  EXPECT_NE(stream.message().find("http POST " + silent.URL("/v1/chat/completions") +
                                  ": no response from the server within 300 ms"),
            std::string::npos)
      << stream.message();
}

TEST(Client, UnreadableOrOversizedAnswersFail) {
  // The order of the turns matters: the first call gets the 8 bytes that fit the limit but do not
  // parse, the second an answer whose content alone is four times the limit.
  auto srv = Serve({{"turns", {{{"body", "not json"}}, OneAnswer(std::string(4096, 'x'))}}});
  ClientConfig cfg = LocalConfig(*srv);
  cfg.MaxResponseBytes = 1024;
  Client client(cfg);
  Result<ChatCompletionResponse> bad = client.CreateChatCompletion(Context(), Hello());
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match at the start alone, so this checks a prefix.
  EXPECT_EQ(bad.error().message().rfind("invalid chat completion response: json: syntax error", 0), 0u)
      << bad.error().message();
  Result<ChatCompletionResponse> big = client.CreateChatCompletion(Context(), Hello());
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("exceeds the limit of 1024 bytes"), std::string::npos)
      << big.error().message();
}

// ---- streams ----

std::unique_ptr<ChatCompletionStream> Open(const Client& client,
                                           const Context& ctx = WithTimeout(Context(), 30s).ctx,
                                           bool include_usage = false) {
  // The 30 s default deadline keeps a broken stream from blocking the test run for good. Like
  // Serve, this returns null after a recorded failure, so callers check the pointer before they
  // use it.
  ChatCompletionRequest req = Hello();
  req.Stream = true;
  if (include_usage) req.StreamOptions = std::make_shared<StreamOptions>(StreamOptions{true});
  auto s = client.CreateChatCompletionStream(ctx, req);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(Stream, ChunksArriveInOrderAndEndAtDone) {
  // The stream delivers the four chunks, then a chunk for the usage, then the raw event, which
  // makes the six results counted below; the end marker is not one of them.
  auto srv = Serve(json::parse(R"({"turns":[{
    "chunks":[
      {"choices":[{"delta":{"role":"assistant"}}]},
      {"choices":[{"delta":{"content":"Hel"}}]},
      {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",
                                           "function":{"name":"f","arguments":"{\"a\""}}]}}]},
      {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},
                   "finish_reason":"tool_calls"}]}],
    "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":2}},
    "events":["data: {\"choices\":[],\"error\":null}\n\n"]
  }]})"));
  Client client(LocalConfig(*srv));
  auto s = Open(client, WithTimeout(Context(), 30s).ctx, true);
  ASSERT_NE(s, nullptr);
  std::vector<ChatCompletionStreamResponse> got;
  // Recv has no separate end flag: the loop leaves on the first error, and that error has to be
  // ErrEOF for a stream that ended properly.
  for (;;) {
    Result<ChatCompletionStreamResponse> c = s->Recv();
    if (!c.ok()) {
      EXPECT_EQ(c.error(), ErrEOF) << c.error().message();
      break;
    }
    got.push_back(std::move(*c));
  }
  // The last one names no error, so it is an ordinary (empty) chunk.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(got[5].Choices.empty());
  EXPECT_EQ(got[0].Choices[0].Delta.Role, "assistant");
  EXPECT_EQ(got[1].Choices[0].Delta.Content, "Hel");
  ASSERT_EQ(got[2].Choices[0].Delta.ToolCalls.size(), 1u);
  EXPECT_EQ(got[2].Choices[0].Delta.ToolCalls[0].Index, 0);
  EXPECT_EQ(got[2].Choices[0].Delta.ToolCalls[0].Function.Name, "f");
  EXPECT_EQ(got[3].Choices[0].FinishReason, "tool_calls");
  // Pieces of a tool call are handed on as they come, not joined. The caller appends those with
  // the same Index: {"a" and :1} give {"a":1}.
  EXPECT_EQ(got[3].Choices[0].Delta.ToolCalls[0].Function.Arguments, ":1}");
  // A usage chunk has no choices, so code that reads a stream must check Choices before it takes
  // the first one.
  EXPECT_TRUE(got[4].Choices.empty());
  ASSERT_NE(got[4].Usage, nullptr);
  EXPECT_EQ(got[4].Usage->TotalTokens, 7);
  ASSERT_NE(got[4].Usage->PromptTokensDetails, nullptr);
  EXPECT_EQ(got[4].Usage->PromptTokensDetails->CachedTokens, 2);
  // The end is lasting: another Recv gives ErrEOF again instead of waiting.
  EXPECT_EQ(s->Recv().error(), ErrEOF);
}

// Each case fails after one good chunk, when the status 200 has already been received; that is why
// error records found inside a stream are reported as "http status 200".
TEST(Stream, BadStreamsEndWithAClearError) {
  struct Case {
    const char* name;
    json turn;  // one good chunk is prepended
    // 0 leaves the configured default in place; the oversized case sets 1024 against an event of
    // more than 8192 bytes.
    size_t max_event;
    std::string want;  // a part of the error text
  };
  const Case cases[] = {
      {"chunk that is not JSON",
       {{"events", {"data: {not json\n\n"}}},
       0,
       "invalid stream chunk: json: syntax error"},
      {"chunk of the wrong shape",
       {{"events", {"data: {\"choices\":\"many\"}\n\n"}}},
       0,
       "invalid stream chunk: json: cannot unmarshal"},
      {"malformed lines and no end marker",
       {{"events", {"this is not an event line\n\n"}}, {"end", "none"}},
       0,
       "stream ended before [DONE]"},
      {"dropped connection", {{"end", "drop"}}, 0, "POST http://127.0.0.1:"},
      {"error event",
       {{"events", {"event: error\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\n"}}},
       0,
       "http status 200: overloaded"},
      {"error record as data",
       {{"events", {"data: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\"}}\n\n"}}},
       0,
       "http status 200 (server_error): boom"},
      {"oversized event",
       {{"events",
         {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(8192, 'x') +
          "\"}}]}\n\n"}}},
       1024,
       "1024"},
  };
  for (const Case& c : cases) {
    // A copy, since the table is const and the good chunk has to be added.
    json turn = c.turn;
    turn["chunks"] = json::parse(R"([{"choices":[{"delta":{"content":"a"}}]}])");
    auto srv = Serve({{"turns", {turn}}});
    ClientConfig cfg = LocalConfig(*srv);
    if (c.max_event != 0) cfg.MaxEventBytes = c.max_event;
    Client client(cfg);
    auto s = Open(client);
    ASSERT_NE(s, nullptr) << c.name;
    // Proves that the stream opened and worked, so the failure that follows belongs to the case's
    // own events.
    Result<ChatCompletionStreamResponse> first = s->Recv();
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().message();
    EXPECT_EQ(first->Choices[0].Delta.Content, "a");
    Result<ChatCompletionStreamResponse> next = s->Recv();
    // In this case alone one further successful receive is tolerated before the error.
    if (next.ok() && std::string(c.name) == "malformed lines and no end marker") next = s->Recv();
    ASSERT_FALSE(next.ok()) << c.name;
    // ErrEOF here would let a caller take a broken answer for a complete one.
    EXPECT_NE(next.error(), ErrEOF) << c.name;
    EXPECT_NE(next.error().message().find(c.want), std::string::npos)
        << c.name << ": " << next.error().message();
    EXPECT_EQ(next.error().message().find(kKey), std::string::npos) << c.name;
    // The error stays.
    EXPECT_EQ(s->Recv().error().message(), next.error().message()) << c.name;
  }
}

TEST(Stream, StalledServerEndsAtTheContextDeadline) {
  auto srv =
      Serve(json::parse(R"({"turns":[{"chunks":[{"choices":[{"delta":{"content":"a"}}]}],"end":"stall"}]})"));
  Client client(LocalConfig(*srv));
  // The deadline covers the whole life of the stream, opening and first chunk included, not one
  // receive.
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto s = Open(client, ctx);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Recv().ok());
  auto start = std::chrono::steady_clock::now();
  Result<ChatCompletionStreamResponse> r = s->Recv();
  ASSERT_FALSE(r.ok());
  // Is looks for the deadline error within the returned one, which may carry more text around it.
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Called after the checks, so that the error above stems from the deadline and not from a
  // cancellation.
  cancel();
}

TEST(Stream, CloseFromAnotherThreadEndsABlockedReceive) {
  // No chunks and a stalled end: the stream opens, but Recv has nothing to return and blocks.
  auto srv = Serve({{"turns", {{{"chunks", json::array()}, {"end", "stall"}}}}});
  Client client(LocalConfig(*srv));
  auto s = Open(client);
  ASSERT_NE(s, nullptr);
  std::thread closer([&] {
    // Gives the main thread time to enter Recv; without the pause Close could come first and no
    // blocked receive would be tested.
    std::this_thread::sleep_for(50ms);
    s->Close();
  });
  auto start = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT, because an early return would skip the join, and destroying a
  // joinable std::thread ends the program.
  EXPECT_FALSE(s->Recv().ok());
  // Well below the 30 s deadline from Open, so a pass means that Close ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
}

}  // namespace
}  // namespace ravo::acl::openai
