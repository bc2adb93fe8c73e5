/*
 * Drives the chat model end to end against a scripted HTTP server. A typical test hands the server
 * a JSON scenario whose turns answer the requests in order, builds a model on the server's base
 * URL, and checks both the returned messages and the requests the server recorded. Streamed
 * answers are read to their end by Drain, under a context with a deadline so that a hang turns
 * into a failure. The groups cover whole answers, request bodies, tool binding, streams,
 * callbacks, and construction from a configuration or from environment variables.
 */
#include "ravo/ext/components/model/openai/chatmodel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/ext/components/model/openai/env.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/task.h"
#include "ravo/tools/scripted_server.h"

namespace ravo::openai {
namespace {

using nlohmann::json;
using schema::MessagePtr;
using namespace std::chrono_literals;

// A fixed text, so that tests can look for it in the request headers and check that it does not
// show up in an error.
constexpr const char* kKey = "sk-model-test-key";

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a result.
// A scenario that fails to start is recorded as a test failure and gives null.
std::unique_ptr<tools::ScriptedServer> Serve(const std::string& scenario) {
  auto srv = tools::ScriptedServer::Start(scenario);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// The key and the base URL are overwritten whatever `cfg` holds, while the model name is filled in
// only when empty. A test that needs a missing model or a bad URL must therefore call NewChatModel
// itself.
std::shared_ptr<ChatModel> NewModel(const tools::ScriptedServer& srv, ChatModelConfig cfg = {}) {
  cfg.APIKey = kKey;
  cfg.BaseURL = srv.BaseURL();
  if (cfg.Model.empty()) cfg.Model = "test-model";
  auto cm = NewChatModel(Context(), cfg);
  EXPECT_TRUE(cm.ok()) << cm.error().message();
  return cm.ok() ? *cm : nullptr;
}

// `i` counts requests from zero in the order they reached the server. With too few requests the
// failure is recorded and a null value comes back, so the index is not used out of range.
json Body(const tools::ScriptedServer& srv, size_t i) {
  auto reqs = srv.Requests();
  EXPECT_GT(reqs.size(), i);
  return reqs.size() > i ? json::parse(reqs[i].body) : json();
}

// `loop` makes the single turn answer again and again, for tests that send more than one request
// to the same server.
const char* kTextAnswer =
    R"({"turns":[{"response":{"choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]}}],"loop":true})";

// Builds a tool with one required string parameter, `q`. The name is the part the tests tell tools
// apart by.
schema::ToolInfo Tool(const std::string& name) {
  schema::ToolInfo t;
  t.Name = name;
  t.Desc = name + " tool";
  auto p = std::make_shared<schema::ParameterInfo>();
  p->Type = schema::String;
  p->Required = true;
  t.ParamsOneOf = schema::NewParamsOneOfByParamInfos({{"q", p}});
  return t;
}

// Every streamed call in these tests ends by this deadline at the latest.
Context Bounded() { return WithTimeout(Context(), 30s).ctx; }

std::vector<MessagePtr> Hi() { return {schema::UserMessage("hi")}; }

// Reads a stream to its end; the error of the last element, if any, goes to *err.
std::vector<MessagePtr> Drain(schema::StreamReader<MessagePtr> sr, Error* err = nullptr) {
  std::vector<MessagePtr> out;
  for (;;) {
    auto [m, e] = sr.Recv();
    // ErrEOF is the regular end and is not reported, so `*err` keeps its initial value after a
    // complete stream. Any other error also ends the loop, and the messages read before it are
    // still returned. A caller that passes no `err` sees a fault only as missing messages.
    if (e == ErrEOF) break;
    if (e) {
      if (err != nullptr) *err = e;
      break;
    }
    out.push_back(m);
  }
  sr.Close();
  return out;
}

// ---- Generate ----

TEST(Generate, ConvertsTheAnswerWithToolCallsUsageLogProbsAndReasoning) {
  // One answer that fills every part at once. The tool arguments are JSON carried inside a JSON
  // string, hence the doubled quoting; after one level of decoding they must read {"q":1}.
  auto srv = Serve(R"({"turns":[{"response":{"choices":[{"index":0,"finish_reason":"tool_calls",
      "message":{"role":"assistant","content":"calling","reasoning_content":"think first",
                 "tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}}]},
      "logprobs":{"content":[{"token":"ca","logprob":-0.5,"bytes":[99,97],"top_logprobs":[{"token":"x","logprob":-2,"bytes":[120]}]}]}}],
      "usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11,"prompt_tokens_details":{"cached_tokens":4}}}}]})");
  auto cm = NewModel(*srv);
  Result<MessagePtr> r = cm->Generate(Context(), Hi());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const schema::Message& m = **r;
  EXPECT_EQ(m.Role, schema::Assistant);
  EXPECT_EQ(m.Content, "calling");
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  // The service sent no index with this call, and the message must keep it absent instead of
  // turning it into 0, which would be a real position.
  EXPECT_FALSE(m.ToolCalls[0].Index.has_value());
  EXPECT_EQ(m.ToolCalls[0].ID, "c1");
  EXPECT_EQ(m.ToolCalls[0].Type, "function");
  EXPECT_EQ(m.ToolCalls[0].Function.Name, "f");
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"q":1})");
  ASSERT_NE(m.ResponseMeta, nullptr);
  EXPECT_EQ(m.ResponseMeta->FinishReason, "tool_calls");
  ASSERT_NE(m.ResponseMeta->Usage, nullptr);
  EXPECT_EQ(m.ResponseMeta->Usage->PromptTokens, 5);
  EXPECT_EQ(m.ResponseMeta->Usage->PromptTokenDetails.CachedTokens, 4);
  EXPECT_EQ(m.ResponseMeta->Usage->CompletionTokens, 6);
  EXPECT_EQ(m.ResponseMeta->Usage->TotalTokens, 11);
  ASSERT_NE(m.ResponseMeta->LogProbs, nullptr);
  ASSERT_EQ(m.ResponseMeta->LogProbs->Content.size(), 1u);
  // 99 and 97 are the character codes of "c" and "a", the two letters of the token "ca".
  EXPECT_EQ(m.ResponseMeta->LogProbs->Content[0].Bytes, (std::vector<int64_t>{99, 97}));
  ASSERT_EQ(m.ResponseMeta->LogProbs->Content[0].TopLogProbs.size(), 1u);
  EXPECT_EQ(m.ResponseMeta->LogProbs->Content[0].TopLogProbs[0].LogProb, -2);
  EXPECT_EQ(m.ReasoningContent, "think first");
  // The same reasoning text is reachable in two ways, as a field and through the extra key. A
  // plain user message has no such key, so the flag is false there.
  EXPECT_EQ(GetReasoningContent(m), std::make_pair(std::string("think first"), true));
  EXPECT_EQ(GetReasoningContent(*schema::UserMessage("x")).second, false);
}

// The answer is picked by a choice's `index` field and not by its place in the list. The second
// case has one choice, but it is numbered 1, so it is refused although the list is not empty.
TEST(Generate, AnswersWithoutAUsableChoiceFail) {
  struct Case {
    const char* choices;
    std::string want;
  };
  const Case cases[] = {
      {"[]", "received empty choices from OpenAI API response"},
      {R"([{"index":1,"message":{"role":"assistant","content":"second"}}])",
       "invalid response format: choice with index 0 not found"},
  };
  for (const Case& c : cases) {
    // The case text is spliced in as the value of `choices`; the first case gives
    // {"turns":[{"response":{"choices":[]}}]}.
    auto srv = Serve(std::string(R"({"turns":[{"response":{"choices":)") + c.choices + "}}]}");
    auto cm = NewModel(*srv);
    Result<MessagePtr> r = cm->Generate(Context(), Hi());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// An empty role counts as the assistant's, known names map to their constants, and an unknown one
// such as "narrator" is passed on unchanged instead of failing the call.
TEST(Generate, RolesOfTheAnswerAreMapped) {
  struct Case {
    const char* role;
    schema::RoleType want;
  };
  const Case cases[] = {{"", schema::Assistant},
                        {"assistant", schema::Assistant},
                        {"tool", schema::Tool},
                        {"user", schema::User},
                        {"narrator", schema::RoleType{"narrator"}}};
  for (const Case& c : cases) {
    auto srv = Serve(std::string(R"({"turns":[{"response":{"choices":[{"message":{"role":")") + c.role +
                     R"(","content":"x"}}]}}]})");
    auto cm = NewModel(*srv);
    Result<MessagePtr> r = cm->Generate(Context(), Hi());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->Role, c.want) << c.role;
  }
}

// The scripted service repeats the key in its own error message. The expected text has *** in its
// place, while the status, the error type and the rest of the message are kept.
TEST(Generate, ServiceFailuresAreWrappedAndNeverShowTheKey) {
  auto srv = Serve(std::string(R"({"turns":[{"status":401,"error":{"message":"bad key )") + kKey +
                   R"(","type":"invalid_request_error"}}]})");
  auto cm = NewModel(*srv);
  Result<MessagePtr> r = cm->Generate(Context(), Hi());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to create chat completion: http status 401 (invalid_request_error): bad key ***");
  // The API error can still be found beneath the added prefix, so callers can act on the status
  // code without parsing text.
  const auto* api = As<acl::openai::APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->HTTPStatusCode(), 401);
}

// The call's context has no deadline, so only the configured Timeout can end the wait. The limit
// of 5 s leaves a slow machine ample room beyond 200 ms, yet lies well below the server's delay of
// 10 s, so waiting for the answer would fail the test.
TEST(Generate, TheConfiguredTimeoutBoundsASlowService) {
  auto srv = Serve(R"({"turns":[{"delay_ms":10000,"response":{"choices":[]}}]})");
  ChatModelConfig cfg;
  cfg.Timeout = 200ms;
  auto cm = NewModel(*srv, cfg);
  auto start = std::chrono::steady_clock::now();
  Result<MessagePtr> r = cm->Generate(Context(), Hi());
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // remainder of the message is left open.
  EXPECT_EQ(r.error().message().rfind("failed to create chat completion: http POST", 0), 0u)
      << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---- requests ----

TEST(Request, ConfigurationAndOptionsReachTheBody) {
  auto srv = Serve(kTextAnswer);
  ChatModelConfig cfg;
  cfg.Model = "base-model";
  cfg.MaxTokens = 100;
  // Zero is a value of its own for the temperature and appears in the body as 0. TopP and
  // FrequencyPenalty are also set to zero here, but the expected body below has neither of them.
  cfg.Temperature = 0.0f;
  cfg.TopP = 0.0f;
  cfg.Stop = {"END"};
  cfg.PresencePenalty = 0.5f;
  cfg.FrequencyPenalty = 0.0f;
  cfg.Seed = 7;
  cfg.LogitBias = {{"50256", -100}};
  cfg.User = "u1";
  cfg.ReasoningEffort = "high";
  cfg.ExtraFields = {{"custom", Any(std::string("v"))}};
  cfg.ResponseFormat = std::make_shared<ChatCompletionResponseFormat>();
  cfg.ResponseFormat->Type = ChatCompletionResponseFormatTypeJSONSchema;
  cfg.ResponseFormat->JSONSchema = std::make_shared<ChatCompletionResponseFormatJSONSchema>();
  cfg.ResponseFormat->JSONSchema->Name = "answer";
  cfg.ResponseFormat->JSONSchema->Strict = true;
  auto js = std::make_shared<jsonschema::Schema>();
  js->Type = "object";
  cfg.ResponseFormat->JSONSchema->JSONSchema = js;
  auto cm = NewModel(*srv, cfg);

  ASSERT_TRUE(cm->Generate(Context(), Hi()).ok());
  // The whole body is compared, so a field that is sent without being asked for fails the test as
  // much as a missing one. Extra fields such as `custom` stand at the top level beside the regular
  // ones.
  json want = json::parse(R"({"model":"base-model","messages":[{"role":"user","content":"hi"}],
      "max_tokens":100,"temperature":0,"stop":["END"],"presence_penalty":0.5,"seed":7,
      "logit_bias":{"50256":-100},"user":"u1","reasoning_effort":"high","custom":"v",
      "response_format":{"type":"json_schema","json_schema":{"name":"answer","schema":{"type":"object"},"strict":true}}})");
  EXPECT_EQ(Body(*srv, 0), want);

  // Call options override the configuration for one call.
  std::vector<model::Option> opts = {model::WithModel("other"),
                                     model::WithTemperature(0.5f),
                                     model::WithMaxTokens(9),
                                     model::WithTopP(0.25f),
                                     model::WithStop({"S"}),
                                     WithExtraFields({{"n2", Any(2)}}),
                                     WithReasoningEffort("low"),
                                     WithMaxCompletionTokens(33),
                                     WithExtraHeader({{"X-Call", "1"}}),
                                     WithRequestBodyModifier([](std::string body) -> Result<std::string> {
                                       // The modifier gets the body as JSON text and returns the
                                       // text to be sent. The fields set by the other options are
                                       // checked together with `touched`, so the modifier's result
                                       // must still carry them.
                                       json j = json::parse(body);
                                       j["touched"] = true;
                                       return j.dump();
                                     })};
  ASSERT_TRUE(cm->Generate(Context(), Hi(), opts).ok());
  json got = Body(*srv, 1);
  EXPECT_EQ(got["model"], "other");
  // 0.5 and 0.25 have exact binary forms, so they pass from float to JSON text and back without
  // rounding and can be compared with plain equality. A value such as 0.1f would not equal the
  // double 0.1.
  EXPECT_EQ(got["temperature"], 0.5);
  EXPECT_EQ(got["max_tokens"], 9);
  EXPECT_EQ(got["top_p"], 0.25);
  EXPECT_EQ(got["stop"], json::array({"S"}));
  EXPECT_EQ(got["n2"], 2);
  EXPECT_FALSE(got.contains("custom")) << "the call's extra fields replace the configured ones";
  EXPECT_EQ(got["reasoning_effort"], "low");
  // The two token limits are separate fields: this one is sent beside `max_tokens`, which keeps
  // the 9 from its own option.
  EXPECT_EQ(got["max_completion_tokens"], 33);
  EXPECT_EQ(got["touched"], true);
  EXPECT_EQ(*srv->Requests()[1].header("X-Call"), "1");
  // Headers given with the call are added to the model's own; the authorization header is still
  // there.
  EXPECT_EQ(*srv->Requests()[1].header("Authorization"), std::string("Bearer ") + kKey);
}

// Calls the JSON functions directly, without a server. `Strict` was left unset and is still
// written out, as false.
TEST(Request, ResponseFormatSendsTheOpenAPISchemaWhenNoJSONSchemaIsGiven) {
  ChatCompletionResponseFormatJSONSchema s;
  s.Name = "n";
  s.Schema = std::make_shared<openapi::Schema>();
  s.Schema->Type = "string";
  Result<std::string> text = MarshalJSON(s);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(json::parse(*text), json::parse(R"({"name":"n","schema":{"type":"string"},"strict":false})"));

  // Read back, the schema lands in the JSON Schema field.
  ChatCompletionResponseFormatJSONSchema back;
  ASSERT_TRUE(UnmarshalJSON(*text, &back).ok());
  EXPECT_EQ(back.Schema, nullptr);
  ASSERT_NE(back.JSONSchema, nullptr);
  EXPECT_EQ(back.JSONSchema->Type, "string");
}

TEST(Request, MessagesAndPartsAreConverted) {
  auto srv = Serve(kTextAnswer);
  auto cm = NewModel(*srv);
  auto user = std::make_shared<schema::Message>();
  user->Role = schema::User;
  user->Name = "ann";
  // Parts are filled by position: the type, the text, then the pointers for image, audio and video
  // in that order. Only the member that fits the type is set; the others stay null.
  schema::ChatMessagePart text{schema::ChatMessagePartTypeText, "see", nullptr, nullptr, nullptr, nullptr};
  schema::ChatMessagePart image{schema::ChatMessagePartTypeImageURL,
                                "",
                                std::make_shared<schema::ChatMessageImageURL>(),
                                nullptr,
                                nullptr,
                                nullptr};
  image.ImageURL->URL = "http://i";
  image.ImageURL->Detail = schema::ImageURLDetail{"low"};
  schema::ChatMessagePart audio{schema::ChatMessagePartTypeAudioURL,
                                "",
                                nullptr,
                                std::make_shared<schema::ChatMessageAudioURL>(),
                                nullptr,
                                nullptr};
  audio.AudioURL->URL = "QUJD";
  audio.AudioURL->MIMEType = "audio/wav";
  schema::ChatMessagePart video{schema::ChatMessagePartTypeVideoURL,
                                "",
                                nullptr,
                                nullptr,
                                std::make_shared<schema::ChatMessageVideoURL>(),
                                nullptr};
  video.VideoURL->URL = "http://v";
  user->MultiContent = {text, image, audio, video};
  auto assistant = std::make_shared<schema::Message>();
  assistant->Role = schema::Assistant;
  // Reasoning text from an earlier answer is not sent back: the expected assistant message below
  // has no field for it.
  assistant->ReasoningContent = "not sent";
  // The call's type is left empty here and goes out as "function".
  assistant->ToolCalls = {schema::ToolCall{0, "c1", "", {"f", "{}"}, {}}};
  auto tool = schema::ToolMessage("result", "c1", schema::WithToolName("f"));

  ASSERT_TRUE(cm->Generate(Context(), {user, assistant, tool}).ok());
  // With several parts the content becomes a list, kept in the order given. The assistant message
  // has no text but still sends an empty `content` beside its tool calls. Audio data passes
  // through unchanged while its MIME type is turned into a format name. The tool message carries
  // the call's ID, and the tool name given to it is not sent.
  json want = json::parse(R"([
    {"role":"user","name":"ann","content":[
      {"type":"text","text":"see"},
      {"type":"image_url","image_url":{"url":"http://i","detail":"low"}},
      {"type":"input_audio","input_audio":{"data":"QUJD","format":"wav"}},
      {"type":"video_url","video_url":{"url":"http://v"}}]},
    {"role":"assistant","content":"","tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
    {"role":"tool","content":"result","tool_call_id":"c1"}])");
  EXPECT_EQ(Body(*srv, 0)["messages"], want);
}

// Each case names a part type but leaves all pointers null, so conversion must fail. Generate puts
// "failed to create chat completion request: " before the reason, whereas Stream returns the bare
// reason, and both forms are pinned here.
TEST(Request, BadPartsFailBeforeAnythingIsSent) {
  struct Case {
    schema::ChatMessagePartType type;
    std::string want;
  };
  const Case cases[] = {
      {schema::ChatMessagePartTypeImageURL,
       "ImageURL field must not be nil when Type is ChatMessagePartTypeImageURL"},
      {schema::ChatMessagePartTypeAudioURL,
       "AudioURL field must not be nil when Type is ChatMessagePartTypeAudioURL"},
      {schema::ChatMessagePartTypeVideoURL,
       "VideoURL field must not be nil when Type is ChatMessagePartTypeVideoURL"},
      {schema::ChatMessagePartTypeFileURL, "unsupported chat message part type: file_url"},
  };
  auto srv = Serve(kTextAnswer);
  auto cm = NewModel(*srv);
  for (const Case& c : cases) {
    auto m = schema::UserMessage("");
    m->MultiContent = {schema::ChatMessagePart{c.type, "", nullptr, nullptr, nullptr, nullptr}};
    Result<MessagePtr> r = cm->Generate(Context(), {m});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to create chat completion request: " + c.want);
    Result<schema::StreamReader<MessagePtr>> s = cm->Stream(Bounded(), {m});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Four cases with two calls each, and none of the eight reached the server.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST(Request, AudioFormatComesFromTheMIMETypeAndUnknownOnesFailBeforeSending) {
  struct Case {
    std::string mime;
    std::string want;  // the format sent, or the error text
    bool ok;
  };
  // Matching ignores letter case and anything after the semicolon, so "Audio/WAV; codecs=1" gives
  // "wav". For the failing rows `want` is only the start of the message, which is why the last row
  // can stop after the quoted type.
  const Case cases[] = {
      {"audio/wav", "wav", true},
      {"audio/x-wav", "wav", true},
      {"Audio/WAV; codecs=1", "wav", true},
      {"audio/mpeg", "mp3", true},
      {"audio/mp3", "mp3", true},
      {"audio/ogg",
       "failed to create chat completion request: unsupported audio MIME type \"audio/ogg\": input audio "
       "must be wav (audio/wav) or mp3 (audio/mpeg)",
       false},
      {"", "failed to create chat completion request: unsupported audio MIME type \"\"", false},
  };
  auto srv = Serve(kTextAnswer);
  auto cm = NewModel(*srv);
  // Counts the requests the server should have received so far. It doubles as the index of the
  // next body, because requests are numbered from zero.
  size_t sent = 0;
  for (const Case& c : cases) {
    auto m = schema::UserMessage("");
    schema::ChatMessagePart audio{schema::ChatMessagePartTypeAudioURL,
                                  "",
                                  nullptr,
                                  std::make_shared<schema::ChatMessageAudioURL>(),
                                  nullptr,
                                  nullptr};
    audio.AudioURL->URL = "QUJD";
    audio.AudioURL->MIMEType = c.mime;
    m->MultiContent = {audio};
    Result<MessagePtr> r = cm->Generate(Context(), {m});
    if (!c.ok) {
      ASSERT_FALSE(r.ok()) << c.mime;
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
      // The count has not moved, so the refusal came before anything was sent.
      EXPECT_EQ(srv->Requests().size(), sent) << c.mime;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.mime << ": " << r.error().message();
    // Reads the body at the old count and then advances it: the first accepted case reads body 0
    // and leaves `sent` at 1.
    json part = Body(*srv, sent++)["messages"][0]["content"][0];
    EXPECT_EQ(part["input_audio"], json({{"data", "QUJD"}, {"format", c.want}})) << c.mime;
  }
}

// ---- tools ----

TEST(Tools, ToolChoiceFollowsTheBindingAndTheCallOptions) {
  struct Case {
    const char* name;
    // Returns the model that the request is then made on. For an in-place binding this is the
    // model passed in; for WithTools it is the new one.
    std::function<Result<std::shared_ptr<model::ToolCallingChatModel>>(std::shared_ptr<ChatModel>)> bind;
    std::vector<model::Option> opts;
    json want_choice;  // null: not sent
    std::vector<std::string> want_tools;
  };
  // An Error converts to true when it holds a failure, so the early return is taken only when the
  // binding fails.
  auto forced = [](std::vector<schema::ToolInfo> tools) {
    return [tools](std::shared_ptr<ChatModel> cm) -> Result<std::shared_ptr<model::ToolCallingChatModel>> {
      if (Error err = cm->BindForcedTools(tools)) return err;
      return std::shared_ptr<model::ToolCallingChatModel>(cm);
    };
  };
  auto with = [](std::vector<schema::ToolInfo> tools) {
    return [tools](std::shared_ptr<ChatModel> cm) { return cm->WithTools(tools); };
  };
  // A forced choice can name a tool only when there is exactly one; with "a" and "b" it becomes
  // "required". Tools given with a call replace the bound list completely, even when the new list
  // is empty. Without tools there is no choice in the body, not even "none", so the two fields
  // appear and vanish together.
  const Case cases[] = {
      {"forced with one tool names it",
       forced({Tool("a")}),
       {},
       json::parse(R"({"type":"function","function":{"name":"a"}})"),
       {"a"}},
      {"forced with two tools is required", forced({Tool("a"), Tool("b")}), {}, "required", {"a", "b"}},
      {"WithTools is auto", with({Tool("a")}), {}, "auto", {"a"}},
      {"forbidden is none",
       with({Tool("a")}),
       {model::WithToolChoice(schema::ToolChoiceForbidden)},
       "none",
       {"a"}},
      {"call tools replace the bound ones",
       with({Tool("a")}),
       {model::WithTools({Tool("c")})},
       "auto",
       {"c"}},
      {"an empty call tool list sends no tools and no choice",
       with({Tool("a")}),
       {model::WithTools({})},
       nullptr,
       {}},
      {"no tools and forbidden sends no choice either",
       with({Tool("a")}),
       {model::WithTools({}), model::WithToolChoice(schema::ToolChoiceForbidden)},
       nullptr,
       {}},
      {"no binding sends no choice",
       [](std::shared_ptr<ChatModel> cm) -> Result<std::shared_ptr<model::ToolCallingChatModel>> {
         return std::shared_ptr<model::ToolCallingChatModel>(cm);
       },
       {},
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    auto srv = Serve(kTextAnswer);
    auto bound = c.bind(NewModel(*srv));
    ASSERT_TRUE(bound.ok()) << c.name << ": " << bound.error().message();
    Result<MessagePtr> r = (*bound)->Generate(Context(), Hi(), c.opts);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    json body = Body(*srv, 0);
    // A null expectation means that the key must be absent, which is stricter than a key with a
    // null value.
    if (c.want_choice.is_null()) {
      EXPECT_FALSE(body.contains("tool_choice")) << c.name;
    } else {
      EXPECT_EQ(body["tool_choice"], c.want_choice) << c.name;
    }
    std::vector<std::string> names;
    // `value` gives an empty list when the body has no `tools`, so a request without tools yields
    // no names instead of an exception.
    for (const json& t : body.value("tools", json::array())) names.push_back(t["function"]["name"]);
    EXPECT_EQ(names, c.want_tools) << c.name;
  }
}

// Covers three moments of failure: an empty list at binding, a schema that cannot be converted at
// binding, and a choice that is found impossible only when a request is built.
TEST(Tools, BindingErrorsAndChoicesThatCannotBeSent) {
  auto srv = Serve(kTextAnswer);
  auto cm = NewModel(*srv);
  EXPECT_EQ(cm->WithTools({}).error().message(), "no tools to bind");
  EXPECT_EQ(cm->BindTools({}).message(), "no tools to bind");
  EXPECT_EQ(cm->BindForcedTools({}).message(), "no tools to bind");

  schema::ToolInfo broken;
  broken.Name = "broken";
  auto bad = std::make_shared<openapi::Schema>();
  bad->Type = "number";
  // JSON has no way to write infinity, so this schema cannot be converted and the binding fails
  // with the reason behind the "convert to tools fail" prefix.
  bad->Minimum = std::numeric_limits<double>::infinity();
  broken.ParamsOneOf = schema::NewParamsOneOfByOpenAPIV3(bad);
  Result<std::shared_ptr<model::ToolCallingChatModel>> w = cm->WithTools({broken});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind(
                "convert to tools fail: failed to convert tool parameters to JSONSchema: ", 0),
            0u)
      << w.error().message();

  // A failed bind leaves the bound tools as they were.
  ASSERT_FALSE(cm->BindForcedTools({Tool("a")}));
  EXPECT_TRUE(cm->BindTools({broken}));
  ASSERT_TRUE(cm->Generate(Context(), Hi()).ok());
  // The request still forces "a" after BindTools failed, so the failed call changed neither the
  // tools nor the choice.
  EXPECT_EQ(Body(*srv, 0)["tool_choice"]["function"]["name"], "a");

  struct Case {
    std::vector<model::Option> opts;
    std::string want;
  };
  // The first case empties the tool list while the binding is still forced, which leaves nothing
  // to force and is an error. Under an "auto" binding the same empty list merely drops the tools
  // and the choice.
  const Case cases[] = {
      {{model::WithTools({})}, "tool choice is forced but tool is not provided"},
      {{model::WithToolChoice(schema::ToolChoice{"sometimes"})}, "tool choice=sometimes not support"},
  };
  for (const Case& c : cases) {
    Result<MessagePtr> r = cm->Generate(Context(), Hi(), c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to create chat completion request: " + c.want);
  }
  // Only the successful call above was sent; both refused ones leave the count at 1.
  EXPECT_EQ(srv->Requests().size(), 1u);
}

// The new model is thrown away on purpose. The request goes out through the original one, which
// must carry no trace of the binding.
TEST(Tools, WithToolsLeavesTheReceiverUnbound) {
  auto srv = Serve(kTextAnswer);
  auto cm = NewModel(*srv);
  ASSERT_TRUE(cm->WithTools({Tool("a"), Tool("b")}).ok());
  ASSERT_TRUE(cm->Generate(Context(), Hi()).ok());
  json body = Body(*srv, 0);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
}

// Binding sorts the `required` lists so that the body does not depend on the order they were
// written in. The schema nests an object in an object and another in an array's items, to show how
// far the sorting reaches.
TEST(Tools, RequiredListsAreSortedInCopies) {
  // {"type":"object","required":["z","a"],"properties":{
  //    "z":{"type":"object","required":["b","a"],...},
  //    "a":{"type":"array","items":{"type":"object","required":["y","x"]}}}}
  auto obj = [](std::vector<std::string> required) {
    auto s = std::make_shared<jsonschema::Schema>();
    s->Type = "object";
    s->Required = std::move(required);
    // Creates an empty property map, so that the lines below can insert through the dereferenced
    // optional.
    s->Properties.emplace();
    return s;
  };
  auto inner = obj({"b", "a"});
  (*inner->Properties)["b"] = std::make_shared<jsonschema::Schema>();
  (*inner->Properties)["a"] = std::make_shared<jsonschema::Schema>();
  auto items = obj({"y", "x"});
  auto list = std::make_shared<jsonschema::Schema>();
  list->Type = "array";
  list->Items = items;
  auto root = obj({"z", "a"});
  (*root->Properties)["z"] = inner;
  (*root->Properties)["a"] = list;
  auto no_required = obj({});
  (*no_required->Properties)["deep"] = obj({"d", "c"});
  (*root->Properties)["n"] = no_required;

  schema::ToolInfo info;
  info.Name = "t";
  info.ParamsOneOf = schema::NewParamsOneOfByJSONSchema(root);

  auto srv = Serve(kTextAnswer);
  auto cm = NewModel(*srv);
  ASSERT_FALSE(cm->BindTools({info}));
  ASSERT_TRUE(cm->Generate(Context(), Hi()).ok());
  // The plain json type sorts its keys and would show the properties as a, n, z whatever was sent.
  // The ordered type keeps the order of the text, which the check on property order relies on.
  nlohmann::ordered_json params =
      nlohmann::ordered_json::parse(srv->Requests()[0].body)["tools"][0]["function"]["parameters"];
  using Names = std::vector<std::string>;
  EXPECT_EQ(params["required"].get<Names>(), (Names{"a", "z"}));
  EXPECT_EQ(params["properties"]["z"]["required"].get<Names>(), (Names{"a", "b"}));
  EXPECT_EQ(params["properties"]["a"]["items"]["required"].get<Names>(), (Names{"x", "y"}));
  // An object without a required list is not walked.
  EXPECT_EQ(params["properties"]["n"]["properties"]["deep"]["required"].get<Names>(), (Names{"d", "c"}));
  // Property order is kept.
  std::vector<std::string> order;
  for (auto it = params["properties"].begin(); it != params["properties"].end(); ++it)
    order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "n"}));
  // The tool's own schema is unchanged.
  EXPECT_EQ(root->Required, (std::vector<std::string>{"z", "a"}));
  // The test still holds the very objects it handed to the tool, so a sort done in place would
  // show up here as a changed order.
  EXPECT_EQ(inner->Required, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(items->Required, (std::vector<std::string>{"y", "x"}));
}

// ---- streams ----

TEST(Stream, HeldBackChunksJoinTheNextMessageOrTheEnd) {
  // Four chunks become three messages. The first has only a role and is held back until "Hel"
  // arrives; "lo" passes on its own; the chunk with the finish reason has no content and waits for
  // the usage, with which it forms the last message.
  auto srv = Serve(R"({"turns":[{"chunks":[
      {"choices":[{"index":0,"delta":{"role":"assistant"}}]},
      {"choices":[{"index":0,"delta":{"content":"Hel"}}]},
      {"choices":[{"index":0,"delta":{"content":"lo"}}]},
      {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}],
    "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}}]})");
  auto cm = NewModel(*srv);
  Result<schema::StreamReader<MessagePtr>> s = cm->Stream(Bounded(), Hi());
  ASSERT_TRUE(s.ok()) << s.error().message();
  Error err;
  std::vector<MessagePtr> got = Drain(std::move(*s), &err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), 3u);
  // Only the first chunk named a role, yet each message carries it.
  for (const MessagePtr& m : got) EXPECT_EQ(m->Role, schema::Assistant);
  EXPECT_EQ(got[0]->Content, "Hel");
  EXPECT_EQ(got[1]->Content, "lo");
  EXPECT_EQ(got[2]->Content, "");
  ASSERT_NE(got[2]->ResponseMeta, nullptr);
  EXPECT_EQ(got[2]->ResponseMeta->FinishReason, "stop");
  ASSERT_NE(got[2]->ResponseMeta->Usage, nullptr);
  EXPECT_EQ(got[2]->ResponseMeta->Usage->TotalTokens, 3);

  json body = Body(*srv, 0);
  EXPECT_EQ(body["stream"], true);
  // The usage has to be asked for in a streamed request; the model does so although the
  // configuration says nothing about it.
  EXPECT_EQ(body["stream_options"], json::parse(R"({"include_usage":true})"));
  EXPECT_EQ(*srv->Requests()[0].header("Accept"), "text/event-stream");
}

TEST(Stream, AnEndWithoutTheMarkerAfterTheFinishReasonIsARegularEnd) {
  // The finish chunk and the usage chunk the model asks for are both held
  // back; a service that then closes without "[DONE]" has still finished.
  auto srv = Serve(R"({"turns":[{"chunks":[
      {"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]},
      {"choices":[{"index":0,"delta":{"content":"lo"}}]},
      {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}],
    "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"end":"none"}]})");
  auto cm = NewModel(*srv);
  Result<schema::StreamReader<MessagePtr>> s = cm->Stream(Bounded(), Hi());
  ASSERT_TRUE(s.ok()) << s.error().message();
  Error err;
  std::vector<MessagePtr> got = Drain(std::move(*s), &err);
  // The finish reason had arrived before the connection closed, so no error is reported. The same
  // `"end":"none"` in the fault cases further down, without a finish reason, is an error.
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Content, "Hel");
  EXPECT_EQ(got[1]->Content, "lo");
  ASSERT_NE(got[2]->ResponseMeta, nullptr);
  EXPECT_EQ(got[2]->ResponseMeta->FinishReason, "stop");
  ASSERT_NE(got[2]->ResponseMeta->Usage, nullptr);
  EXPECT_EQ(got[2]->ResponseMeta->Usage->TotalTokens, 3);
}

TEST(Stream, ToolCallPiecesArriveAsTheyComeAndJoinIntoOneCall) {
  // The ID and the name come only with the first piece, and later pieces are tied to it by index
  // 0. The chunk for choice 1 checks that other choices are dropped. The last chunk has both
  // reasoning text and a finish reason, so it is delivered at once and not held back for the
  // usage.
  auto srv = Serve(R"({"turns":[{"chunks":[
      {"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"book","arguments":""}}]}}]},
      {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"to\":"}}]}}]},
      {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Rome\"}"}}]}}]},
      {"choices":[{"index":1,"delta":{"content":"other choice"}}]},
      {"choices":[{"index":0,"delta":{"reasoning_content":"hmm"},"finish_reason":"tool_calls"}]}]}]})");
  auto cm = NewModel(*srv);
  auto s = cm->Stream(Bounded(), Hi());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::vector<MessagePtr> got = Drain(std::move(*s));
  // Three call pieces, the reasoning piece (the other choice is not ours),
  // and the usage the model always asks for, alone at the end.
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(got[i]->ToolCalls.size(), 1u) << i;
  EXPECT_EQ(got[3]->ReasoningContent, "hmm");
  EXPECT_EQ(got[4]->Content, "");
  ASSERT_NE(got[4]->ResponseMeta, nullptr);
  EXPECT_NE(got[4]->ResponseMeta->Usage, nullptr);
  EXPECT_EQ(GetReasoningContent(*got[3]).first, "hmm");
  // Joining appends the argument pieces in order: an empty text, then {"to": and then "Rome"} give
  // {"to":"Rome"}. The three pieces become one call because they share an index.
  Result<MessagePtr> joined = schema::ConcatMessages(got);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  ASSERT_EQ((*joined)->ToolCalls.size(), 1u);
  EXPECT_EQ((*joined)->ToolCalls[0].ID, "c1");
  EXPECT_EQ((*joined)->ToolCalls[0].Function.Name, "book");
  EXPECT_EQ((*joined)->ToolCalls[0].Function.Arguments, R"({"to":"Rome"})");
  EXPECT_EQ((*joined)->ResponseMeta->FinishReason, "tool_calls");
  // The text of choice 1 would show up here if it had slipped into the stream.
  EXPECT_EQ((*joined)->Content, "");
}

// The many repeats keep the stream running long after the first message. The reader is closed
// without being drained and the context is not cancelled, so closing alone must make the model
// give up the connection.
TEST(Stream, ClosingTheReaderEarlyClosesTheResponse) {
  auto srv = Serve(R"({"turns":[{"chunks":[{"choices":[{"index":0,"delta":{"content":"x"}}]}],
                        "repeat_chunks":2000,"delay_ms":2}]})");
  auto cm = NewModel(*srv);
  auto s = cm->Stream(Bounded(), Hi());
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto first = s->Recv();
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.chunk->Content, "x");
  s->Close();
  // Waits because the server notices the broken connection only some time after Close has
  // returned.
  EXPECT_TRUE(srv->WaitForAbortedStreams(1, 10s));
}

TEST(Stream, FaultsEndTheStreamWithAnErrorElement) {
  struct Case {
    const char* name;
    // Holds the JSON members that follow the chunk list, and is spliced into the turn when the
    // server is started.
    std::string turn_tail;  // after one good chunk
    std::string want;
  };
  // The expected texts are prefixes. The message for the dropped connection goes on with the
  // server's port, which differs from run to run.
  const Case cases[] = {
      {"chunk that is not JSON", R"("events":["data: nope\n\n"])",
       "failed to receive stream chunk from OpenAI: invalid stream chunk: json: syntax error"},
      {"dropped connection", R"("end":"drop")",
       "failed to receive stream chunk from OpenAI: http POST http://127.0.0.1:"},
      {"no end marker", R"("end":"none")",
       "failed to receive stream chunk from OpenAI: stream ended before [DONE]"},
  };
  for (const Case& c : cases) {
    auto srv = Serve(R"({"turns":[{"chunks":[{"choices":[{"index":0,"delta":{"content":"a"}}]}],)" +
                     c.turn_tail + "}]}");
    auto cm = NewModel(*srv);
    auto s = cm->Stream(Bounded(), Hi());
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    Error err;
    std::vector<MessagePtr> got = Drain(std::move(*s), &err);
    // The good message ahead of the fault must still arrive; the error then comes as an element of
    // its own after it.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]->Content, "a");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
  }
}

// The first turn opens a stream and then says nothing, and the second refuses the request
// outright. This shows the two places where a stream can fail: in an element read later, or in the
// result of the Stream call itself.
TEST(Stream, StalledServerEndsAtTheDeadlineAndServiceErrorsFailTheCall) {
  auto srv = Serve(R"({"turns":[{"chunks":[],"end":"stall"},
                                 {"status":429,"error":{"message":"slow down","type":"rate_limit"}}]})");
  auto cm = NewModel(*srv);
  // NewModel is given no Timeout here, so the context's 300 ms are the only limit on the stalled
  // stream.
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto s = cm->Stream(ctx, Hi());
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto start = std::chrono::steady_clock::now();
  Error err;
  EXPECT_TRUE(Drain(std::move(*s), &err).empty());
  ASSERT_TRUE(err);
  // Tests the kind of error and not its text, since the deadline error may be wrapped in a
  // message.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();

  auto failed = cm->Stream(Bounded(), Hi());
  ASSERT_FALSE(failed.ok());
  // Stream returns the service's message as it is, whereas Generate puts "failed to create chat
  // completion: " before it.
  EXPECT_EQ(failed.error().message(), "http status 429 (rate_limit): slow down");
}

// ---- callbacks ----

struct Seen {
  // Add takes this lock for `events`, and the stream handler takes it for `outputs`.
  std::mutex mu;
  std::vector<std::string> events;
  std::shared_ptr<model::CallbackInput> input;
  std::vector<std::shared_ptr<model::CallbackOutput>> outputs;
  callbacks::RunInfo info;

  // The mutex is not recursive, so this must not be called while the caller already holds `mu`.
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
};

// Builds a context whose handler writes all it sees into `seen`. The handler functions share
// ownership of the record, so it lives as long as any of them. The context also carries the
// deadline of Bounded, so the same one serves for streamed calls.
Context WithRecorder(const std::shared_ptr<Seen>& seen) {
  auto h = callbacks::NewHandlerBuilder()
               .OnStartFn([seen](const Context& ctx, const callbacks::RunInfoPtr& info,
                                 const callbacks::CallbackInput& in) {
                 seen->input = model::ConvCallbackInput(in);
                 if (info) seen->info = *info;
                 seen->Add("start");
                 return ctx;
               })
               .OnEndFn([seen](const Context& ctx, const callbacks::RunInfoPtr&,
                               const callbacks::CallbackOutput& out) {
                 seen->outputs.push_back(model::ConvCallbackOutput(out));
                 seen->Add("end");
                 return ctx;
               })
               .OnErrorFn([seen](const Context& ctx, const callbacks::RunInfoPtr&, const Error& err) {
                 seen->Add("error: " + err.message());
                 return ctx;
               })
               .OnEndWithStreamOutputFn([seen](const Context& ctx, const callbacks::RunInfoPtr&,
                                               schema::StreamReader<callbacks::CallbackOutput> sr) {
                 // The event is noted before the stream is read, so it marks the start of the
                 // streamed output and not its end.
                 seen->Add("end-stream");
                 for (;;) {
                   auto [o, e] = sr.Recv();
                   // Leaves on any error, the regular end included; the handler records no
                   // difference between the two.
                   if (e) break;
                   // Taken only after Recv has returned, so the lock is not held while waiting for
                   // the next element.
                   std::lock_guard<std::mutex> lock(seen->mu);
                   seen->outputs.push_back(model::ConvCallbackOutput(o));
                 }
                 sr.Close();
                 return ctx;
               })
               .Build();
  // No run information is given here, so the model has to supply its own type and component.
  return callbacks::InitCallbacks(Bounded(), nullptr, {h});
}

TEST(Callbacks, TheModelReportsItsOwnRunWithItsRecords) {
  // Three turns serve the three calls of this test in order: a whole answer, a stream of two
  // pieces, and a failure. Changing the order of the calls below means changing the turns too.
  auto srv = Serve(R"({"turns":[
      {"response":{"choices":[{"message":{"role":"assistant","content":"ok"}}]},"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}},
      {"chunks":[{"choices":[{"index":0,"delta":{"content":"a"}}]},{"choices":[{"index":0,"delta":{"content":"b"}}]}]},
      {"status":500,"error":{"message":"down"}}]})");
  ChatModelConfig cfg;
  cfg.Temperature = 0.5f;
  cfg.MaxTokens = 10;
  auto cm = NewModel(*srv, cfg);
  EXPECT_EQ(cm->GetType(), "OpenAI");
  EXPECT_TRUE(components::IsCallbacksEnabled(cm));
  // Bound so that the start callback has a tool to report in its input record.
  ASSERT_FALSE(cm->BindTools({Tool("a")}));

  auto seen = std::make_shared<Seen>();
  Context ctx = WithRecorder(seen);
  ASSERT_TRUE(cm->Generate(ctx, Hi()).ok());
  EXPECT_EQ(seen->info.Type, "OpenAI");
  EXPECT_EQ(seen->info.Component, components::ComponentOfChatModel);
  // The model fills in type and component only; a name would have to come from the caller.
  EXPECT_EQ(seen->info.Name, "");
  ASSERT_NE(seen->input, nullptr);
  ASSERT_EQ(seen->input->Messages.size(), 1u);
  ASSERT_EQ(seen->input->Tools.size(), 1u);
  EXPECT_EQ(seen->input->Tools[0].Name, "a");
  ASSERT_NE(seen->input->Config, nullptr);
  EXPECT_EQ(seen->input->Config->Model, "test-model");
  EXPECT_EQ(seen->input->Config->MaxTokens, 10);
  EXPECT_EQ(seen->input->Config->Temperature, 0.5f);
  ASSERT_EQ(seen->outputs.size(), 1u);
  ASSERT_NE(seen->outputs[0], nullptr);
  EXPECT_EQ(seen->outputs[0]->Message->Content, "ok");
  ASSERT_NE(seen->outputs[0]->TokenUsage, nullptr);
  EXPECT_EQ(seen->outputs[0]->TokenUsage->TotalTokens, 2);

  // Drops the output of the first call so that the count below is that of the stream alone.
  seen->outputs.clear();
  auto s = cm->Stream(ctx, Hi());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Two pieces and the usage at the end; the handler sees the same.
  EXPECT_EQ(Drain(std::move(*s)).size(), 3u);
  EXPECT_EQ(seen->outputs.size(), 3u);

  EXPECT_FALSE(cm->Generate(ctx, Hi()).ok());
  // Each of the three calls gives one start and one closing event. A failed call closes with the
  // error event in place of the end, and its text is the same as the error returned to the caller.
  EXPECT_EQ(seen->events,
            (std::vector<std::string>{"start", "end", "start", "end-stream", "start",
                                      "error: failed to create chat completion: http status 500: down"}));
}

TEST(Callbacks, AStreamWithoutATaskFailsTheCallAndTheErrorCallbackSeesIt) {
  auto srv = Serve(R"({"turns":[{"chunks":[{"choices":[{"index":0,"delta":{"content":"a"}}]}]}],"loop":true})");
  auto cm = NewModel(*srv);
  auto seen = std::make_shared<Seen>();
  Context ctx = WithRecorder(seen);
  // Makes the next start of a task fail with EAGAIN, as when the system has no more threads to
  // give. A stream needs such a task to read the response, while the request itself is not at
  // fault.
  task_internal::FailStarts(0, 1, EAGAIN);
  auto s = cm->Stream(ctx, Hi());
  // Clears the injected failure right after the call and before any assertion can leave the test,
  // so that it cannot reach later tests.
  task_internal::FailStarts(0, 0, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot start a task: Resource temporarily unavailable");
  EXPECT_NE(As<TaskStartError>(s.error()), nullptr);
  // The run had already been reported as started, so it must be closed with an error event;
  // otherwise a handler would wait for an end that does not come.
  EXPECT_EQ(seen->events,
            (std::vector<std::string>{"start", "error: cannot start a task: Resource temporarily unavailable"}));
  // The next stream gets its task and its answer.
  auto again = cm->Stream(Bounded(), Hi());
  ASSERT_TRUE(again.ok()) << again.error().message();
  Error err;
  EXPECT_FALSE(Drain(std::move(*again), &err).empty());
  EXPECT_FALSE(err) << err.message();
}

// The stream task passes messages on in batches while it has more input at
// hand; before it waits for the network it must hand over what it has. The
// service sends two pieces, a keep-alive comment (an event that is received
// but delivers nothing) and then nothing more: both pieces must reach the
// reader while the connection stays silent.
TEST(Stream, MessagesAlreadyReceivedArriveWhileTheServiceIsSilent) {
  auto srv = Serve(R"({"turns":[{"chunks":[
      {"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]},
      {"choices":[{"index":0,"delta":{"content":"lo"}}]}],
    "events":[": keep-alive\n\n"],"end":"stall"}]})");
  auto cm = NewModel(*srv);
  // Keeps the cancel function at hand, which Bounded does not give out; it is needed at the end to
  // release the silent connection.
  CancelableContext call = WithTimeout(Context(), 30s);
  auto s = cm->Stream(call.ctx, Hi());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Shared between the test and the task, so the promise outlives the test body if an assertion
  // returns early.
  auto got = std::make_shared<std::promise<std::vector<std::string>>>();
  auto fut = got->get_future();
  ASSERT_FALSE(Go([sr = *s, got]() mutable {
    std::vector<std::string> contents;
    // Exactly two reads: a third would block, because the service sends nothing more and leaves
    // the connection open.
    for (int i = 0; i < 2; ++i) contents.push_back(sr.Recv().chunk->Content);
    got->set_value(contents);
  }));
  // The reading is done in a task so that a withheld message fails the test after 10 s instead of
  // blocking it. The wait is shorter than the call's 30 s, so the messages cannot be set free by
  // the deadline and pass for punctual ones.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "a received message was held back";
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"Hel", "lo"}));
  s->Close();
  call.cancel();  // the task waits on the silent connection
}

TEST(NewChatModel, NilConfigFails) {
  // The typed null pointer selects the overload that takes a pointer. The second check shows that
  // the client beneath gives the same text when it is called directly.
  EXPECT_EQ(NewChatModel(Context(), std::shared_ptr<const ChatModelConfig>()).error().message(),
            "OpenAI client config cannot be nil");
  EXPECT_EQ(NewClient(Context(), nullptr).error().message(), "OpenAI client config cannot be nil");
}

// With the Azure flavour the model name moves into the path as the deployment, and its dot is
// dropped: "gpt-4.1" becomes "gpt-41". The API version goes into the query.
TEST(NewChatModel, AzureFlavourReachesTheDeployment) {
  auto srv = Serve(R"({"base_path":"","turns":[{"response":{"choices":[{"message":{"content":"ok"}}]}}]})");
  ChatModelConfig cfg;
  cfg.ByAzure = true;
  cfg.APIKey = kKey;
  cfg.BaseURL = srv->BaseURL();
  cfg.Model = "gpt-4.1";
  cfg.APIVersion = "2024-10-21";
  auto cm = NewChatModel(Context(), cfg);
  ASSERT_TRUE(cm.ok()) << cm.error().message();
  ASSERT_TRUE((*cm)->Generate(Context(), Hi()).ok());
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/openai/deployments/gpt-41/chat/completions?api-version=2024-10-21");
  ASSERT_NE(reqs[0].header("api-key"), nullptr);
  EXPECT_EQ(*reqs[0].header("api-key"), kKey);
  // The key travels in the `api-key` header alone; no bearer header is sent beside it.
  EXPECT_EQ(reqs[0].header("Authorization"), nullptr);
}

TEST(NewChatModel, AMissingModelIsRefusedBeforeAnythingIsSent) {
  auto srv = Serve(kTextAnswer);
  ChatModelConfig cfg;
  cfg.APIKey = kKey;
  cfg.BaseURL = srv->BaseURL();
  auto cm = NewChatModel(Context(), cfg);
  // Construction accepts an empty model, because each call may still name one. The refusal comes
  // only when a request is built.
  ASSERT_TRUE(cm.ok()) << cm.error().message();
  Result<MessagePtr> r = (*cm)->Generate(Context(), Hi());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoModel)) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "failed to create chat completion request: no model is set: set ChatModelConfig.Model, the "
            "OPENAI_MODEL variable or the call option model::WithModel");
  Result<schema::StreamReader<MessagePtr>> s = (*cm)->Stream(Bounded(), Hi());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrNoModel));
  EXPECT_TRUE(srv->Requests().empty());

  // A model given with the call is enough.
  ASSERT_TRUE((*cm)->Generate(Context(), Hi(), {model::WithModel("per-call")}).ok());
  // This is body 0, the first request the server has seen, as both refused calls stopped before
  // sending.
  EXPECT_EQ(Body(*srv, 0)["model"], "per-call");
}

TEST(NewChatModel, BaseURLsThatCannotBeAServiceFailInOneSentence) {
  // In order: no scheme, a scheme other than the two allowed, no host after the scheme, an empty
  // host before a path, and a blank inside the host. All give the same sentence with the URL
  // quoted in it.
  for (const char* url : {"127.0.0.1:8080/v1", "ftp://host/v1", "http://", "https:///v1", "http://a b/v1"}) {
    ChatModelConfig cfg;
    cfg.Model = "m";
    cfg.BaseURL = url;
    auto cm = NewChatModel(Context(), cfg);
    ASSERT_FALSE(cm.ok()) << url;
    EXPECT_EQ(cm.error().message(), std::string("invalid base URL \"") + url +
                                        "\": it must start with http:// or https:// and name a host");
  }
  // A port, a missing path and a query are all acceptable. Only construction is tested, and no
  // request is made to these hosts.
  for (const char* url : {"http://127.0.0.1:9/v1", "https://api.example.test", "http://h?x=1"}) {
    ChatModelConfig cfg;
    cfg.Model = "m";
    cfg.BaseURL = url;
    EXPECT_TRUE(NewChatModel(Context(), cfg).ok()) << url;
  }
}

TEST(ChatModelConfigFromEnv, ReadsTheUsualVariablesWithADefaultModel) {
  std::map<std::string, std::string> vars;
  // Stands in for the process environment, so the test neither reads nor changes real variables.
  // It captures `vars` by reference, so a later assignment to the map changes what the same
  // function returns. A name that is not in the map gives an empty text.
  EnvLookup env = [&vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  ChatModelConfig cfg = ChatModelConfigFromEnv(env);
  EXPECT_EQ(cfg.Model, kDefaultModel);
  EXPECT_TRUE(cfg.APIKey.empty());
  EXPECT_TRUE(cfg.BaseURL.empty());
  EXPECT_FALSE(cfg.ByAzure);

  vars = {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://h/v1"}, {"OPENAI_MODEL", "m"},
          {"OPENAI_BY_AZURE", "true"}};
  cfg = ChatModelConfigFromEnv(env);
  EXPECT_EQ(cfg.APIKey, "k");
  EXPECT_EQ(cfg.BaseURL, "http://h/v1");
  EXPECT_EQ(cfg.Model, "m");
  EXPECT_TRUE(cfg.ByAzure);
  // The flag is compared with regard to letter case: "true" switches Azure on, "TRUE" does not.
  vars["OPENAI_BY_AZURE"] = "TRUE";
  // A variable that is set but empty is treated like a missing one, so the default model comes
  // back.
  vars["OPENAI_MODEL"] = "";
  cfg = ChatModelConfigFromEnv(env);
  EXPECT_FALSE(cfg.ByAzure);
  EXPECT_EQ(cfg.Model, kDefaultModel);
}

}  // namespace
}  // namespace ravo::openai
