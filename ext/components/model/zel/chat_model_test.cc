/*
 * Drives the Zel chat model over HTTP against a loopback server and checks both ends of a call:
 * the path, headers and body that arrive, and the message, stream or error that comes back. The
 * fixture owns the server, builds models that point at it and puts a `Recorder` into the context,
 * through which tests see the callbacks. A test scripts replies for a path before it makes a call;
 * they are played in order and the last one repeats. Requests and callback counts add up during a
 * test, so loops compare with a count taken just before the call.
 */
#include "ravo/ext/components/model/zel/chat_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ravo/ext/libs/zel/loopback_server_testing.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/model/callback_extra.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/task.h"

namespace ravo::zel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using schema::MessagePtr;
using testing::LoopbackServer;
using testing::Reply;

// An easily recognised key: a stream test searches error texts for its middle part to show that
// the key does not leak into them.
constexpr char kKey[] = "sk-TOPSECRET-7";

// Whole seconds, rounded down. Expiry checks compare with it within 5 seconds, because time passes
// between the call and the check.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wraps a message in a complete chat answer. `message_json` is spliced in as it is and must be a
// JSON object. Tests rely on the fixed parts: tier "scale", finish reason "stop", and a usage of 3
// + 1 = 4 tokens, 2 of them cached.
std::string ChatAnswer(const std::string& message_json, const std::string& id = "req-1") {
  return R"({"id":")" + id + R"(","object":"chat.completion","created":1,"model":"zel-pro","service_tier":"scale",)"
         R"("choices":[{"index":0,"message":)" + message_json + R"(,"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"prompt_tokens_details":{"cached_tokens":2}}})";
}

std::string ResponsesAnswer(const std::string& output_json, const std::string& status = "completed",
                            const std::string& more = "") {
  // `more` lands between two fields, so it must be empty or end in a comma, as in "error":{...},
  // for the failed answer. `output_json` is an array of output items. The usage is 5 + 2 = 7
  // tokens, 4 of the input being cached.
  return R"({"id":"resp-1","object":"response","created_at":1,"status":")" + status + R"(",)" + more +
         R"("model":"m","service_tier":"default","output":)" + output_json +
         R"(,"usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":4},"output_tokens":2,)"
         R"("output_tokens_details":{"reasoning_tokens":1},"total_tokens":7}})";
}

// The simplest good answer of each interface: a message object for `ChatAnswer` and, below, an
// array with one message item for `ResponsesAnswer`.
const char kTextMessage[] = R"({"role":"assistant","content":"hello"})";
const char kTextOutput[] =
    R"([{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"ok"}]}])";

// Counts the callbacks a model runs and keeps what they saw.
struct Recorder {
  // Taken by each handler before it touches the fields below.
  std::mutex mu;
  // Nothing resets these, so a test that makes several calls checks differences.
  int starts = 0, ends = 0, errors = 0, stream_ends = 0;
  std::string type, component;
  // From the latest start and the latest end; an earlier call's record is replaced.
  std::shared_ptr<model::CallbackInput> input;
  std::shared_ptr<model::CallbackOutput> output;
  Error error;

  // `self` is the shared pointer to this same object. The lambdas keep it, so the recorder lives
  // as long as a context that holds the handler. The recorder does not hold the handler, so no
  // ownership cycle arises.
  callbacks::HandlerPtr Handler(const std::shared_ptr<Recorder>& self) {
    return callbacks::NewHandlerBuilder()
        .OnStartFn([self](const Context& ctx, const callbacks::RunInfoPtr& info, const callbacks::CallbackInput& in) {
          std::lock_guard<std::mutex> l(self->mu);
          ++self->starts;
          // Without run information the type and component of the call before stay in place.
          if (info) {
            self->type = info->Type;
            self->component = info->Component.value;
          }
          self->input = model::ConvCallbackInput(in);
          return ctx;
        })
        .OnEndFn([self](const Context& ctx, const callbacks::RunInfoPtr&, const callbacks::CallbackOutput& out) {
          std::lock_guard<std::mutex> l(self->mu);
          ++self->ends;
          self->output = model::ConvCallbackOutput(out);
          return ctx;
        })
        .OnErrorFn([self](const Context& ctx, const callbacks::RunInfoPtr&, const Error& err) {
          std::lock_guard<std::mutex> l(self->mu);
          ++self->errors;
          self->error = err;
          return ctx;
        })
        .OnEndWithStreamOutputFn([self](const Context& ctx, const callbacks::RunInfoPtr&,
                                        schema::StreamReader<callbacks::CallbackOutput> s) {
          {
            // The inner block ends the lock before the stream is closed, so no foreign code runs
            // while it is held.
            std::lock_guard<std::mutex> l(self->mu);
            ++self->stream_ends;
          }
          // A handler that does not want the stream still has to close its reader. The caller's
          // chunks arrive in full all the same, as the joining test shows.
          s.Close();
          return ctx;
        })
        .Build();
  }
};

// GoogleTest makes a new fixture for each test, so scripts, recorded requests and counts start
// empty.
class ZelChatModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against a server that is not
    // listening.
    ASSERT_TRUE(srv_.running());
    recorder_ = std::make_shared<Recorder>();
    // The run information is null here, since the model names its own type and component. A call
    // made with a plain `Context()` instead of this one goes unrecorded.
    ctx_ = callbacks::InitCallbacks(Context(), nullptr, {recorder_->Handler(recorder_)});
  }

  // A new object for each caller, free to be changed before the model is built. It has no cache
  // settings, which selects the chat-completions interface.
  std::shared_ptr<ChatModelConfig> Config() const {
    auto cfg = std::make_shared<ChatModelConfig>();
    cfg->APIKey = kKey;
    cfg->Model = "zel-pro";
    // The model appends the operation's path, so a test can add a prefix such as "/a0" to give one
    // case a script of its own.
    cfg->BaseURL = srv_.URL();
    // Keeps tests that go through a retry quick.
    cfg->RetryBackoff = 1ms;
    // Bounds a call or stream that would otherwise hang the test.
    cfg->Timeout = 5s;
    return cfg;
  }

  std::shared_ptr<ChatModel> Model(std::shared_ptr<ChatModelConfig> cfg) const {
    Result<std::shared_ptr<ChatModel>> m = NewChatModel(Context(), cfg);
    EXPECT_TRUE(m.ok()) << m.error().message();
    // Null after a reported failure. Tests that expect a configuration to be refused call
    // `NewChatModel` themselves.
    return m.ok() ? *m : nullptr;
  }

  // Changes `cfg` in place and returns the same pointer, so it can wrap `Config()` in one
  // expression. Without `session` no session cache is configured.
  static std::shared_ptr<ChatModelConfig> WithResponses(std::shared_ptr<ChatModelConfig> cfg,
                                                        std::shared_ptr<SessionCacheConfig> session = nullptr) {
    cfg->Cache = std::make_shared<CacheConfig>();
    cfg->Cache->APIType = ResponsesAPI;
    cfg->Cache->SessionCache = std::move(session);
    return cfg;
  }

  json LastBody(const std::string& path) const {
    auto seen = srv_.Requests(path);
    // `contains` is false on a null json, so a check that a field is absent means something only
    // after a call that is known to have succeeded.
    if (seen.empty()) return json();
    return json::parse(seen.back().body);
  }

  // The parameter is required, which shows up as the "required" list in the schema that is sent.
  static schema::ToolInfo WeatherTool() {
    schema::ToolInfo t;
    t.Name = "weather";
    t.Desc = "the weather of a city";
    auto city = std::make_shared<schema::ParameterInfo>();
    city->Type = schema::String;
    city->Required = true;
    t.ParamsOneOf = schema::NewParamsOneOfByParamInfos({{"city", city}});
    return t;
  }

  LoopbackServer srv_;
  std::shared_ptr<Recorder> recorder_;
  Context ctx_;
};

// Reads a stream to its end (bounded by the model's time-out) and joins it.
Result<MessagePtr> ReadAll(Result<schema::StreamReader<MessagePtr>> s, std::vector<MessagePtr>* chunks = nullptr) {
  // The result is taken by value so that a `Stream` call can be passed straight in. An error at
  // the start and one inside the stream look the same to the caller; tests that must tell them
  // apart call `Stream` themselves.
  if (!s.ok()) return s.error();
  std::vector<MessagePtr> got;
  for (;;) {
    schema::StreamItem<MessagePtr> item = s->Recv();
    // Must come before the general error test, since the normal end is an error value too.
    if (item.err == ErrEOF) break;
    if (item.err) {
      s->Close();
      return item.err;
    }
    got.push_back(item.chunk);
  }
  s->Close();
  // Reached after a normal end, so *chunks stays untouched when the stream fails.
  if (chunks) *chunks = got;
  return schema::ConcatMessages(got);
}

// Shows that the call's cache option decides over the configuration, and that a context id moves a
// chat call to the context path.
TEST_F(ZelChatModelTest, InterfaceIsChosenPerCall) {
  srv_.Script("/chat/completions", {Reply::JSON(200, ChatAnswer(kTextMessage))});
  srv_.Script("/context/chat/completions", {Reply::JSON(200, ChatAnswer(kTextMessage))});
  srv_.Script("/responses", {Reply::JSON(200, ResponsesAnswer(kTextOutput))});
  struct Case {
    const char* name;
    bool responses_config;
    bool config_stop;
    std::vector<model::Option> opts;
    const char* path;     // where the request goes; null when none is sent
    const char* error;    // the whole error text, or null
  };
  // Each option sets a single field, so a case shows what that field does on its own.
  CacheOption responses_call;
  responses_call.APIType = ResponsesAPI;
  CacheOption context_call;
  context_call.ContextID = "ctx-9";
  CacheOption unknown_call;
  unknown_call.APIType = APIType("batch_api");
  const std::vector<Case> cases = {
      {"api key and model only", false, false, {}, "/chat/completions", nullptr},
      {"responses by call option", false, false, {WithCache(responses_call)}, "/responses", nullptr},
      {"responses by configuration", true, false, {}, "/responses", nullptr},
      {"context id", false, false, {WithCache(context_call)}, "/context/chat/completions", nullptr},
      {"unknown api type", false, false, {WithCache(unknown_call)}, nullptr, "invalid api type: batch_api"},
      {"configured stop words in responses mode", false, true, {WithCache(responses_call)}, nullptr,
       "'Stop' is not supported by responses API"},
      {"stop words of the call in responses mode", true, false, {model::WithStop({"x"})}, nullptr,
       "'Stop' is not supported by responses API"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    // Stop words together with a configured responses interface are refused when the model is
    // built. The stop case therefore keeps the default interface and switches by the call, to
    // reach the check that runs while the request is made; its text says "responses API", not
    // "ResponsesAPI".
    if (c.config_stop) cfg->Stop = {"END"};
    if (c.responses_config) cfg = WithResponses(cfg);
    auto m = Model(cfg);
    ASSERT_NE(m, nullptr);
    // Taken inside the loop because server and recorder are shared by the cases.
    const size_t before = srv_.Requests().size();
    const int starts_before = recorder_->starts;
    Result<MessagePtr> r = m->Generate(ctx_, {schema::UserMessage("hi")}, c.opts);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The refusal comes before anything goes out, so the service is not charged with a call it
      // cannot serve.
      EXPECT_EQ(srv_.Requests().size(), before);
      EXPECT_EQ(recorder_->starts, starts_before) << "no callback before the request is built";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto seen = srv_.Requests();
    // Exactly one more request, so the last one seen is the one this case made.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, c.path);
    EXPECT_EQ(recorder_->type, "Zel");
    EXPECT_EQ(recorder_->component, "ChatModel");
  }
  // One case alone used this path, so its body is still the last there.
  EXPECT_EQ(LastBody("/context/chat/completions")["context_id"], "ctx-9");
}

TEST_F(ZelChatModelTest, ResponsesConfigurationIsChecked) {
  struct Case {
    const char* want;
    std::function<void(ChatModelConfig*)> set;
  };
  // Each case alters one setting of a configuration that is otherwise accepted, so the error can
  // have no other cause.
  const std::vector<Case> cases = {
      {"'Region' is not supported by ResponsesAPI", [](ChatModelConfig* c) { c->Region = "cn-beijing"; }},
      {"'AccessKey' is not supported by ResponsesAPI",
       [](ChatModelConfig* c) {
         // With the API key gone the access key is the sole credential, which is also why the
         // plain model further down is refused in this case.
         c->APIKey.clear();
         c->AccessKey = "AK";
       }},
      {"'SecretKey' is not supported by ResponsesAPI",
       [](ChatModelConfig* c) {
         // As with the access key, the API key is removed first, and half of a key pair is not
         // enough for the plain model either.
         c->APIKey.clear();
         c->SecretKey = "SK";
       }},
      {"'Stop' is not supported by ResponsesAPI", [](ChatModelConfig* c) { c->Stop = {"x"}; }},
      {"'FrequencyPenalty' is not supported by ResponsesAPI", [](ChatModelConfig* c) { c->FrequencyPenalty = 0.5f; }},
      {"'LogitBias' is not supported by ResponsesAPI", [](ChatModelConfig* c) { c->LogitBias = {{"1", 2}}; }},
      {"'PresencePenalty' is not supported by ResponsesAPI", [](ChatModelConfig* c) { c->PresencePenalty = 0.1f; }},
      {"'LogProbs' is not supported by ResponsesAPI", [](ChatModelConfig* c) { c->LogProbs = true; }},
      {"'TopLogProbs' is not supported by ResponsesAPI", [](ChatModelConfig* c) { c->TopLogProbs = 3; }},
      {"'ResponseFormat.JSONSchema' is not supported by ResponsesAPI",
       [](ChatModelConfig* c) {
         c->ResponseFormat = std::make_shared<ResponseFormat>();
         c->ResponseFormat->Type = "json_schema";
         // An empty parameter object is enough: its presence is refused, whatever it holds.
         c->ResponseFormat->JSONSchema = std::make_shared<ResponseFormatJSONSchemaParam>();
       }},
  };
  for (const Case& c : cases) {
    // Built anew, since the case changes it and the cache is removed from it later in the pass.
    auto cfg = WithResponses(Config());
    c.set(cfg.get());
    Result<std::shared_ptr<ChatModel>> m = NewChatModel(Context(), cfg);
    ASSERT_FALSE(m.ok()) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
    // The same settings are fine for the chat-completions interface
    // (an access key alone is refused by the client library instead).
    cfg->Cache = nullptr;
    Result<std::shared_ptr<ChatModel>> plain = NewChatModel(Context(), cfg);
    // Expects success exactly when the API key is still there, that is, false for the access key
    // and secret key cases and true for the others.
    EXPECT_EQ(plain.ok(), !cfg->APIKey.empty()) << c.want;
  }
  // A null configuration counts as an empty one and builds a model, although it names no key.
  EXPECT_TRUE(NewChatModel(Context(), nullptr).ok());
}

TEST_F(ZelChatModelTest, ImagePartsAndDataURLs) {
  srv_.Script("/chat/completions", {Reply::JSON(200, ChatAnswer(kTextMessage))});
  srv_.Script("/responses", {Reply::JSON(200, ResponsesAnswer(kTextOutput))});
  // The address and the data are optional, so nullopt means the field is absent. The role can be
  // changed to build a user part on an assistant message.
  auto user_image = [](std::optional<std::string> url, std::optional<std::string> data, std::string mime,
                       std::string role = "user") {
    auto m = std::make_shared<schema::Message>();
    m->Role = schema::RoleType(role);
    schema::MessageInputPart part;
    part.Type = schema::ChatMessagePartTypeImageURL;
    part.Image = std::make_shared<schema::MessageInputImage>();
    part.Image->URL = std::move(url);
    part.Image->Base64Data = std::move(data);
    part.Image->MIMEType = std::move(mime);
    // A value that is not left to a default, so the checks can see it arrive in the request.
    part.Image->Detail = schema::ImageURLDetail("high");
    m->UserInputMultiContent.push_back(part);
    return m;
  };
  struct Case {
    const char* name;
    bool responses;
    MessagePtr msg;
    const char* url;    // the image URL sent, or null
    const char* error;  // the error, or null; a prefix when it ends in ':'
  };
  // Starts as a good user message and becomes contradictory through the assistant part added
  // below; that part needs no text for the check to apply.
  auto both = user_image("http://x/a.png", std::nullopt, "");
  schema::MessageOutputPart out_part;
  out_part.Type = schema::ChatMessagePartTypeText;
  both->AssistantGenMultiContent.push_back(out_part);
  const std::vector<Case> cases = {
      {"base64 png", false, user_image(std::nullopt, "iVBORw0", "image/png"), "data:image/png;base64,iVBORw0", nullptr},
      {"web address", false, user_image("http://x/a.png", std::nullopt, ""), "http://x/a.png", nullptr},
      {"data prefix", false, user_image(std::nullopt, "data:image/png;base64,iVBORw0", "image/png"), nullptr,
       "base64Data field must be a raw base64 string, but got a string with prefix 'data:'"},
      {"no MIME type", false, user_image(std::nullopt, "iVBORw0", ""), nullptr,
       "image part must have MIMEType when using Base64Data"},
      {"neither URL nor data", false, user_image(std::nullopt, std::nullopt, "image/png"), nullptr,
       "image part for user input must contain either a URL or Base64Data, but got:"},
      {"user parts on an assistant", false, user_image("http://x/a.png", std::nullopt, "", "assistant"), nullptr,
       "user input multi content only support user role, got assistant"},
      {"both kinds of parts", false, both, nullptr,
       "a message cannot contain both UserInputMultiContent and AssistantGenMultiContent"},
      {"responses base64 png", true, user_image(std::nullopt, "iVBORw0", "image/png"),
       "data:image/png;base64,iVBORw0", nullptr},
      {"responses no MIME type", true, user_image(std::nullopt, "iVBORw0", ""), nullptr,
       "failed to create generate request: image part must have MIMEType when use Base64Data"},
      {"responses data prefix", true, user_image(std::nullopt, "data:x", "image/png"), nullptr,
       "failed to create generate request: base64Data field must be a raw base64 string, but got a string with "
       "prefix 'data:'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same messages go to either interface; both build the same data URL but word a missing
    // MIME type differently.
    auto m = Model(c.responses ? WithResponses(Config()) : Config());
    const size_t before = srv_.Requests().size();
    Result<MessagePtr> r = m->Generate(ctx_, {c.msg});
    if (c.error) {
      ASSERT_FALSE(r.ok());
      const std::string want = c.error;
      // An expected text ending in a colon is compared as a prefix: `rfind(want, 0)` looks at
      // position 0 alone, so a result of 0 means "starts with". The rest of the message is left
      // open.
      if (want.back() == ':') {
        EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), want);
      }
      // Conversion happens before the request, so a bad part costs no call.
      EXPECT_EQ(srv_.Requests().size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.responses) {
      // First message, first part. Here the part's "image_url" is the address itself, with the
      // detail beside it.
      json content = LastBody("/responses")["input"][0]["content"];
      ASSERT_EQ(content.size(), 1u);
      EXPECT_EQ(content[0]["type"], "input_image");
      EXPECT_EQ(content[0]["image_url"], c.url);
      EXPECT_EQ(content[0]["detail"], "high");
    } else {
      // In the chat interface "image_url" is an object that holds both the address and the detail.
      json part = LastBody("/chat/completions")["messages"][0]["content"][0];
      EXPECT_EQ(part["type"], "image_url");
      EXPECT_EQ(part["image_url"]["url"], c.url);
      EXPECT_EQ(part["image_url"]["detail"], "high");
    }
  }
}

TEST_F(ZelChatModelTest, DeprecatedMultiContentStillSentWithAWarning) {
  srv_.Script("/chat/completions", {Reply::JSON(200, ChatAnswer(kTextMessage))});
  auto msg = std::make_shared<schema::Message>();
  msg->Role = schema::User;
  schema::ChatMessagePart text;
  text.Type = schema::ChatMessagePartTypeText;
  text.Text = "look";
  schema::ChatMessagePart video;
  video.Type = schema::ChatMessagePartTypeVideoURL;
  video.VideoURL = std::make_shared<schema::ChatMessageVideoURL>();
  video.VideoURL->URL = "http://x/v.mp4";
  // The frame rate has no field of its own. It travels as a double in the extra map and must come
  // out as "fps" inside the "video_url" object.
  video.VideoURL->Extra[kExtraVideoURLFPS] = Any(2.5);
  msg->MultiContent = {text, video};
  ::testing::internal::CaptureStderr();
  Result<MessagePtr> r = Model(Config())->Generate(ctx_, {msg});
  // Fetched before the assertions: a fatal one returns at once and would leave standard error
  // captured.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(log.find("warning: MultiContent is deprecated, use UserInputMultiContent or AssistantGenMultiContent "
                     "instead"),
            std::string::npos);
  json content = LastBody("/chat/completions")["messages"][0]["content"];
  // Order counts in this comparison, so the parts must be sent as they stood in the message.
  EXPECT_EQ(content, json::parse(R"([{"type":"text","text":"look"},
                                     {"type":"video_url","video_url":{"url":"http://x/v.mp4","fps":2.5}}])"));

  // The part says it is an image but its image pointer is null, which must give an error and not a
  // crash. The message object from above is reused with its parts replaced.
  msg->MultiContent = {schema::ChatMessagePart{}};
  msg->MultiContent[0].Type = schema::ChatMessagePartTypeImageURL;
  ::testing::internal::CaptureStderr();
  // The warning is written again; it is captured here and thrown away.
  Result<MessagePtr> bad = Model(Config())->Generate(ctx_, {msg});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "ImageURL field must not be nil when Type is ChatMessagePartTypeImageURL");
}

TEST_F(ZelChatModelTest, ChatAnswersAreCheckedAndConverted) {
  struct Case {
    const char* name;
    std::string answer;
    const char* error;
  };
  // An empty list of choices and a list without index 0 are told apart. Reasoning alone does not
  // count as an answer. An empty `answer` stands for a reply with status 500.
  const std::vector<Case> cases = {
      {"reasoning only", ChatAnswer(R"({"role":"assistant","content":"","reasoning_content":"hmm"})"),
       "invalid response format: message has neither content nor tool calls"},
      {"no choices", R"({"id":"r","choices":[]})", "empty response received from model"},
      {"only index 1", R"({"id":"r","choices":[{"index":1,"message":{"role":"assistant","content":"x"}}]})",
       "invalid response format: choice with index 0 not found"},
      {"server error", "", "failed to create chat completion: zel api error: status 500: boom"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A path per case ("/a0", "/a1" and so on), because the last reply of a script repeats and
    // would otherwise answer the next case.
    const std::string base = "/a" + std::to_string(i);
    srv_.Script(base + "/chat/completions",
                {c.answer.empty() ? Reply::JSON(500, R"({"error":{"message":"boom"}})") : Reply::JSON(200, c.answer)});
    auto cfg = Config();
    cfg->BaseURL = srv_.URL() + base;
    // One attempt is enough, as the error of the first reply is the one expected.
    cfg->RetryTimes = 0;
    const int errors_before = recorder_->errors;
    Result<MessagePtr> r = Model(cfg)->Generate(ctx_, {schema::UserMessage("hi")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // By now the request was built and the start callback had run, so it has to be closed by an
    // error callback; errors found earlier run neither.
    EXPECT_EQ(recorder_->errors, errors_before + 1) << "the error callbacks ran";
  }
}

TEST_F(ZelChatModelTest, GenerateCarriesToolCallsUsageAndServiceMetadata) {
  srv_.Script("/chat/completions",
              {Reply::JSON(200, ChatAnswer(R"({"role":"assistant","content":"","reasoning_content":"think",)"
                                           R"("tool_calls":[{"id":"call-1","type":"function","function":)"
                                           R"({"name":"weather","arguments":"{\"city\":\"Paris\"}"}}]})",
                                           "req-42"))});
  auto cfg = Config();
  cfg->Thinking = std::make_shared<Thinking>(Thinking{"enabled"});
  cfg->CustomHeader = {{"X-Team", "a"}};
  cfg->Temperature = 0.5f;
  auto m = Model(cfg);
  // One list holds common options and options of this model. The token limit, the effort and the
  // header come from the call, temperature and thinking from the configuration, and the request
  // must show both sources merged.
  Result<MessagePtr> r =
      m->Generate(ctx_, {schema::UserMessage("weather?")},
                  {model::WithMaxTokens(64), WithCustomHeader({{"X-Call", "b"}}), WithReasoningEffort("low")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const schema::Message& msg = **r;
  EXPECT_EQ(msg.Role.value, "assistant");
  ASSERT_EQ(msg.ToolCalls.size(), 1u);
  EXPECT_EQ(msg.ToolCalls[0].ID, "call-1");
  EXPECT_EQ(msg.ToolCalls[0].Function.Name, "weather");
  EXPECT_EQ(msg.ToolCalls[0].Function.Arguments, R"({"city":"Paris"})");
  EXPECT_EQ(msg.ReasoningContent, "think");
  // The reasoning is kept twice, as a field of the message and under an extra key.
  EXPECT_EQ(msg.Extra.at(kExtraReasoningContent).Get<std::string>(), "think");
  ASSERT_TRUE(msg.ResponseMeta && msg.ResponseMeta->Usage);
  EXPECT_EQ(msg.ResponseMeta->FinishReason, "stop");
  EXPECT_EQ(msg.ResponseMeta->Usage->PromptTokenDetails.CachedTokens, 2);
  // The metadata values are stored as types of their own, not as plain strings, so they are read
  // with exactly these types.
  EXPECT_EQ(msg.Extra.at(kExtraRequestID).Get<RequestID>().value, "req-42");
  EXPECT_EQ(msg.Extra.at(kExtraModelName).Get<ModelName>().value, "zel-pro");
  EXPECT_EQ(msg.Extra.at(kExtraServiceTier).Get<ServiceTier>().value, "scale");

  auto seen = srv_.Requests("/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("X-Call"), "b");
  // An absent header reads as "". The call's headers are not merged with the configured ones, so a
  // caller who still wants "X-Team" has to pass it again.
  EXPECT_EQ(seen[0].Header("X-Team"), "") << "call headers replace the configured set";
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body["max_tokens"], 64);
  // 0.5 has an exact binary form, so turning the float into a JSON number keeps it equal.
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["thinking"], json::parse(R"({"type":"enabled"})"));
  EXPECT_EQ(body["reasoning_effort"], "low");
  // With no tools and no choice asked for, the field is left out instead of being sent empty.
  EXPECT_FALSE(body.contains("tool_choice"));

  ASSERT_NE(recorder_->input, nullptr);
  ASSERT_NE(recorder_->input->Config, nullptr);
  // The callback sees the merged settings: 64 from the call and 0.5 from the configuration.
  EXPECT_EQ(recorder_->input->Config->MaxTokens, 64);
  EXPECT_FLOAT_EQ(recorder_->input->Config->Temperature, 0.5f);
  ASSERT_TRUE(recorder_->input->Extra.count("thinking"));
  ASSERT_NE(recorder_->output, nullptr);
  // Compares pointers: the callback gets the same message object as the caller, so a handler that
  // changed it would change the answer.
  EXPECT_EQ(recorder_->output->Message, *r);
  ASSERT_NE(recorder_->output->TokenUsage, nullptr);
  EXPECT_EQ(recorder_->output->TokenUsage->TotalTokens, 4);
}

TEST_F(ZelChatModelTest, ToolsAreBoundPerInstance) {
  srv_.Script("/chat/completions", {Reply::JSON(200, ChatAnswer(kTextMessage))});
  srv_.Script("/responses", {Reply::JSON(200, ResponsesAnswer(kTextOutput))});
  auto m = Model(Config());
  // An empty list is an error here, although an empty list given as a call option is accepted
  // further down.
  Result<std::shared_ptr<model::ToolCallingChatModel>> empty = m->WithTools({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "no tools to bind");
  Result<std::shared_ptr<model::ToolCallingChatModel>> bound = m->WithTools({WeatherTool()});
  ASSERT_TRUE(bound.ok()) << bound.error().message();

  ASSERT_TRUE(m->Generate(ctx_, {schema::UserMessage("a")}).ok());
  // Would fail if `WithTools` shared its tool list with the model it was called on.
  EXPECT_FALSE(LastBody("/chat/completions").contains("tools")) << "the receiver stays unbound";
  ASSERT_TRUE((*bound)->Generate(ctx_, {schema::UserMessage("b")}).ok());
  EXPECT_EQ(LastBody("/chat/completions")["tools"],
            json::parse(R"([{"type":"function","function":{"name":"weather","description":"the weather of a city",
                            "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}])"));
  // The callback record lists the tools as the caller gave them, next to the converted ones in the
  // request.
  EXPECT_EQ(recorder_->input->Tools.size(), 1u);

  CacheOption responses_call;
  responses_call.APIType = ResponsesAPI;
  // The bound model is asked through the other interface. Since the interface is chosen per call,
  // binding has to convert the tools for both.
  ASSERT_TRUE((*bound)->Generate(ctx_, {schema::UserMessage("c")}, {WithCache(responses_call)}).ok());
  // Name and parameters sit directly in the tool here, while the chat interface nests them under
  // "function".
  EXPECT_EQ(LastBody("/responses")["tools"],
            json::parse(R"([{"type":"function","name":"weather","description":"the weather of a city",
                            "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}])"));

  // Tools of the call replace the bound ones, even when empty.
  ASSERT_TRUE((*bound)->Generate(ctx_, {schema::UserMessage("d")}, {model::WithTools({})}).ok());
  // An option with an empty list differs from no option: it switches the bound tools off for this
  // call.
  EXPECT_FALSE(LastBody("/chat/completions").contains("tools"));

  // A refused binding leaves the model as it was; the next line binds for real.
  EXPECT_EQ(m->BindTools({}).message(), "no tools to bind");
  // An `Error` converts to true when it holds one, so false means success.
  ASSERT_FALSE(m->BindTools({WeatherTool()}));
  ASSERT_TRUE(m->Generate(ctx_, {schema::UserMessage("e")}).ok());
  // The same object that sent no tools at the start of the test sends them now.
  EXPECT_TRUE(LastBody("/chat/completions").contains("tools"));
  EXPECT_EQ(m->GetType(), "Zel");
  // Asked through the general helper, which shows that the model is recognised as one that runs
  // its own callbacks.
  EXPECT_TRUE(components::IsCallbacksEnabled(m));
}

TEST_F(ZelChatModelTest, ChatStreamJoinsChunksAndRequestIDs) {
  // The arguments of the call are cut in the middle of a key, and their second piece has neither
  // id nor name; index 0 is what ties the two together. The usage comes last, in an event without
  // choices.
  srv_.Script("/chat/completions",
              {Reply::Events({R"({"id":"r1","model":"zel-pro","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
                              R"({"id":"r2","model":"zel-pro","choices":[{"index":0,"delta":{"content":"lo","reasoning_content":"r"}}]})",
                              R"({"id":"r2","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"weather","arguments":"{\"ci"}}]}}]})",
                              R"({"id":"r2","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ty\":1}"}}]},"finish_reason":"tool_calls"}]})",
                              R"({"id":"r3","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
                              "[DONE]"})});
  std::vector<MessagePtr> chunks;
  Result<MessagePtr> joined = ReadAll(Model(Config())->Stream(ctx_, {schema::UserMessage("hi")}), &chunks);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  // One chunk for each event but the done marker, including the one that carries usage alone.
  EXPECT_EQ(chunks.size(), 5u);
  const schema::Message& m = **joined;
  EXPECT_EQ(m.Content, "Hello");
  EXPECT_EQ(m.ReasoningContent, "r");
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  // Joined from {"ci and ty":1}, neither of which is valid JSON by itself.
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"city":1})");
  // The finish reason is in the fourth event and the usage in the fifth, so the join has to merge
  // the metadata and not take it from one chunk.
  EXPECT_EQ(m.ResponseMeta->FinishReason, "tool_calls");
  EXPECT_EQ(m.ResponseMeta->Usage->TotalTokens, 3);
  EXPECT_EQ(GetRequestID(*joined).first, "r3") << "request ids join to the last one";
  // Two events name the model, yet the name must not be doubled by the join as ordinary text would
  // be.
  EXPECT_EQ(m.Extra.at(kExtraModelName).Get<ModelName>().value, "zel-pro");
  EXPECT_EQ(m.Extra.at(kExtraReasoningContent).Get<std::string>(), "r");

  json body = LastBody("/chat/completions");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
  // Once for the stream, not once per chunk.
  EXPECT_EQ(recorder_->stream_ends, 1);
}

TEST_F(ZelChatModelTest, ChatStreamFailuresArriveInTheStream) {
  // The event is good, but the connection is dropped after it and no done marker follows.
  Reply dropped = Reply::Events({R"({"id":"r","choices":[{"index":0,"delta":{"content":"a"}}]})"});
  dropped.drop = true;
  srv_.Script("/drop/chat/completions", {dropped});
  srv_.Script("/bad/chat/completions", {Reply::Events({"{not json"})});
  srv_.Script("/down/chat/completions", {Reply::JSON(429, R"({"error":{"code":"RateLimit","message":"slow down"}})")});
  for (const char* base : {"/drop", "/bad"}) {
    SCOPED_TRACE(base);
    auto cfg = Config();
    cfg->BaseURL = srv_.URL() + base;
    Result<MessagePtr> r = ReadAll(Model(cfg)->Stream(ctx_, {schema::UserMessage("hi")}));
    // If a cut or malformed stream ended with ErrEOF, `ReadAll` would join what it had, and half
    // an answer would pass for a whole one.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error(), ErrEOF);
    EXPECT_EQ(r.error().message().find("TOPSECRET"), std::string::npos);
  }
  auto cfg = Config();
  cfg->BaseURL = srv_.URL() + "/down";
  // One retry, so the 429 is asked for twice: the first attempt and the repeat. Both get the one
  // scripted reply.
  cfg->RetryTimes = 1;
  const int errors_before = recorder_->errors;
  Result<schema::StreamReader<MessagePtr>> s = Model(cfg)->Stream(ctx_, {schema::UserMessage("hi")});
  // A refusal before the first event is returned by `Stream` itself, so there is no reader to
  // close.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "zel api error: status 429, code RateLimit: slow down");
  EXPECT_EQ(srv_.Requests("/down/chat/completions").size(), 2u);
  // One error callback for the call, although two requests failed.
  EXPECT_EQ(recorder_->errors, errors_before + 1);
}

TEST_F(ZelChatModelTest, AStreamWithoutATaskFailsTheCallAndTheCallbacksSeeIt) {
  // Both scripts hold a complete good stream, so the failure below can come only from starting the
  // task.
  srv_.Script("/chat/completions", {Reply::Events({R"({"id":"r","choices":[{"index":0,"delta":{"content":"a"}}]})", "[DONE]"})});
  srv_.Script("/responses", {Reply::Events({R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[]}})"})});
  for (bool responses : {false, true}) {
    SCOPED_TRACE(responses ? "responses" : "chat completions");
    auto cfg = responses ? WithResponses(Config()) : Config();
    auto model = Model(cfg);
    const int errors_before = recorder_->errors, stream_ends_before = recorder_->stream_ends;
    // Makes the start of the task fail with EAGAIN, the error whose system text appears in the
    // expected message.
    task_internal::FailStarts(0, 1, EAGAIN);
    Result<schema::StreamReader<MessagePtr>> s = model->Stream(ctx_, {schema::UserMessage("hi")});
    // Switched off before the first assertion; a fatal failure returns at once and would leave
    // task starts failing for later tests.
    task_internal::FailStarts(0, 0, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "cannot start a task: Resource temporarily unavailable");
    // The typed error can still be found, so a caller need not compare the text.
    EXPECT_NE(As<TaskStartError>(s.error()), nullptr);
    std::lock_guard<std::mutex> l(recorder_->mu);
    EXPECT_EQ(recorder_->errors, errors_before + 1);
    // The callbacks get the same error as the caller.
    EXPECT_EQ(recorder_->error, s.error());
    // A call ends in one way: having reported an error, it must not report a stream as well.
    EXPECT_EQ(recorder_->stream_ends, stream_ends_before);
  }
  // The service was asked once per interface, and nothing was left open:
  // the next stream of each works.
  for (bool responses : {false, true}) {
    auto cfg = responses ? WithResponses(Config()) : Config();
    EXPECT_TRUE(ReadAll(Model(cfg)->Stream(ctx_, {schema::UserMessage("hi")})).ok());
  }
}

// Many events are ready and no done marker follows, so the reader gives up while the producer
// still has work. The test passes if closing does not hang.
TEST_F(ZelChatModelTest, ClosingTheReaderStopsTheStream) {
  std::vector<std::string> events(200, R"({"id":"r","choices":[{"index":0,"delta":{"content":"x"}}]})");
  Reply stalled = Reply::Events(events);
  stalled.stall = true;
  srv_.Script("/chat/completions", {stalled});
  // A plain context keeps the recorder out, so the reader closed here is the sole consumer.
  Result<schema::StreamReader<MessagePtr>> s = Model(Config())->Stream(Context(), {schema::UserMessage("hi")});
  ASSERT_TRUE(s.ok()) << s.error().message();
  // One chunk is read first, so the stream is known to be running when it is closed.
  schema::StreamItem<MessagePtr> first = s->Recv();
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.chunk->Content, "x");
  s->Close();  // the producer stops at its next send and closes the body
}

TEST_F(ZelChatModelTest, SessionCacheSendsOnlyWhatFollowsTheLastCachedAnswer) {
  srv_.Script("/responses", {Reply::JSON(200, ResponsesAnswer(kTextOutput))});
  // An assistant message as the model would have left it in the history: the id says what to
  // continue from, and the expiry, in Unix seconds, says until when.
  auto cached = [](const std::string& id, int64_t expire) {
    auto m = std::make_shared<schema::Message>();
    m->Role = schema::Assistant;
    m->Content = "earlier answer";
    m->Extra[kExtraResponseID] = Any(ResponseID(id));
    m->Extra[kExtraResponseCacheExpireAt] = Any(ResponseCacheExpireAt(expire));
    return m;
  };
  auto session = std::make_shared<SessionCacheConfig>();
  session->EnableCache = true;
  session->TTL = 3600;
  // The model made from `Model` is a temporary; the bound one keeps what it needs and outlives it.
  auto bound = Model(WithResponses(Config(), session))->WithTools({WeatherTool()});
  ASSERT_TRUE(bound.ok());
  const int64_t now = NowUnix();

  // An unexpired cached answer with a later user turn: only that turn is sent.
  std::vector<MessagePtr> history = {schema::SystemMessage("be brief"), schema::UserMessage("first"),
                                     cached("resp-0", now + 100), schema::UserMessage("second")};
  // The expiry is 100 seconds ahead, far more than the test takes, so the answer at index 2 counts
  // and sending starts at index 3.
  Result<MessagePtr> r = (*bound)->Generate(ctx_, history);
  ASSERT_TRUE(r.ok()) << r.error().message();
  json body = LastBody("/responses");
  EXPECT_EQ(body["input"],
            json::parse(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"second"}]}])"));
  EXPECT_EQ(body["previous_response_id"], "resp-0");
  EXPECT_FALSE(body.contains("tools")) << "a continued session does not send tools again";
  // The new response is stored and cached too, so that the session can go on from it.
  EXPECT_EQ(body["store"], true);
  EXPECT_EQ(body["caching"], json::parse(R"({"type":"enabled"})"));
  ASSERT_TRUE(body.contains("expire_at"));
  // The TTL of 3600 seconds is sent as a point in time, not as a duration: now + 3600, with 5
  // seconds of leeway for the time since `now` was read.
  EXPECT_NEAR(body["expire_at"].get<double>(), double(now + 3600), 5);
  // The answer carries the same expiry, by which a later call decides whether it may continue from
  // it.
  EXPECT_NEAR(double(GetCacheExpireAt(*r).first), double(now + 3600), 5);
  EXPECT_EQ(GetResponseID(*r).first, "resp-1");
  // The response id is also stored as the context id.
  EXPECT_EQ((*r)->Extra.at(kExtraContextID).Get<ContextID>().value, "resp-1");

  // An expired one does not count: everything is sent, tools included.
  history[2] = cached("resp-0", now - 10);
  ASSERT_TRUE((*bound)->Generate(ctx_, history).ok());
  body = LastBody("/responses");
  // The expired answer itself is sent again as ordinary history: all 4 messages, not 3.
  EXPECT_EQ(body["input"].size(), 4u);
  EXPECT_FALSE(body.contains("previous_response_id"));
  EXPECT_TRUE(body.contains("tools"));

  // The cached answer is the last message: there is nothing to send.
  const size_t sent = srv_.Requests("/responses").size();
  // Continuing would leave an empty input, so the call fails before a request is made.
  Result<MessagePtr> nothing = (*bound)->Generate(ctx_, {schema::UserMessage("q"), cached("resp-0", now + 100)});
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message(), "failed to create generate request: not found incremental input after ResponseID");
  EXPECT_EQ(srv_.Requests("/responses").size(), sent);

  // Caching disabled by the call; a head response id still continues.
  CacheOption off;
  // A default session setting leaves caching off. Because it is set on the call, it replaces the
  // configured one that had it on.
  off.SessionCache = std::make_shared<SessionCacheConfig>();
  off.HeadPreviousResponseID = "resp-head";
  ASSERT_TRUE((*bound)->Generate(ctx_, history, {WithCache(off)}).ok());
  body = LastBody("/responses");
  EXPECT_EQ(body["caching"], json::parse(R"({"type":"disabled"})"));
  EXPECT_EQ(body["store"], false);
  EXPECT_FALSE(body.contains("expire_at"));
  // The history holds an expired answer, so the head id is what the request continues from.
  EXPECT_EQ(body["previous_response_id"], "resp-head");
  // The head id stands for what came before this history, so none of its messages may be dropped.
  EXPECT_EQ(body["input"].size(), 4u);
  // Tools are left out whenever an earlier response is named, whether its id came from the history
  // or from the option.
  EXPECT_FALSE(body.contains("tools"));
}

TEST_F(ZelChatModelTest, ResponsesInputItems) {
  srv_.Script("/responses", {Reply::JSON(200, ResponsesAnswer(kTextOutput))});
  auto m = Model(WithResponses(Config()));
  // An assistant message with a tool call and no text; it must give a call item and no empty
  // message item.
  auto call = std::make_shared<schema::Message>();
  call->Role = schema::Assistant;
  schema::ToolCall tc;
  tc.ID = "call-1";
  tc.Type = "function";
  tc.Function.Name = "weather";
  tc.Function.Arguments = R"({"city":"Oslo"})";
  call->ToolCalls.push_back(tc);
  // The tool's answer names "call-1", the id of the call before it, and both items carry it as
  // "call_id" so that the service can match them.
  Result<MessagePtr> r = m->Generate(ctx_, {schema::SystemMessage("sys"), schema::UserMessage("hi"), call,
                                            schema::ToolMessage("sunny", "call-1")},
                                     {model::WithTemperature(0.25f), WithThinking(Thinking{"disabled"})});
  ASSERT_TRUE(r.ok()) << r.error().message();
  json body = LastBody("/responses");
  EXPECT_EQ(body["input"], json::parse(R"([
      {"type":"message","role":"system","content":[{"type":"input_text","text":"sys"}]},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
      {"type":"function_call","call_id":"call-1","name":"weather","arguments":"{\"city\":\"Oslo\"}"},
      {"type":"function_call_output","call_id":"call-1","output":"sunny"}])"));
  // 0.25 is exact in binary, so the float compares equal after the trip through JSON.
  EXPECT_EQ(body["temperature"], 0.25);
  EXPECT_EQ(body["model"], "zel-pro");
  EXPECT_EQ(body["thinking"], json::parse(R"({"type":"disabled"})"));
  EXPECT_FALSE(body.contains("tool_choice"));

  // The message is otherwise empty; the role alone makes it fail.
  auto odd = std::make_shared<schema::Message>();
  odd->Role = schema::RoleType("developer");
  Result<MessagePtr> bad = m->Generate(ctx_, {odd});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to create generate request: unknown role: developer");
}

TEST_F(ZelChatModelTest, ResponseFormatInBothInterfaces) {
  srv_.Script("/chat/completions", {Reply::JSON(200, ChatAnswer(kTextMessage))});
  srv_.Script("/responses", {Reply::JSON(200, ResponsesAnswer(kTextOutput))});
  // A variable with the name of a namespace: `schema::UserMessage` below still works, because
  // lookup before `::` ignores variables. The object is shared by the cases and not changed.
  auto schema = std::make_shared<jsonschema::Schema>();
  schema->Type = "object";
  CacheOption responses_call;
  responses_call.APIType = ResponsesAPI;
  struct Case {
    const char* type;
    bool with_schema;
    const char* chat_format;       // the chat-completions "response_format"
    const char* responses_format;  // the responses "text.format", or the error
  };
  // The chat interface passes on a type it does not know and leaves the judgement to the service;
  // the responses interface refuses it while building the request.
  const std::vector<Case> cases = {
      {"json_object", false, R"({"type":"json_object"})", R"({"type":"json_object"})"},
      {"json_schema", true,
       R"({"type":"json_schema","json_schema":{"name":"out","schema":{"type":"object"},"strict":true}})",
       R"({"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true})"},
      {"xml", false, R"({"type":"xml"})", "failed to create generate request: unsupported response format type: xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto cfg = Config();
    cfg->ResponseFormat = std::make_shared<ResponseFormat>();
    cfg->ResponseFormat->Type = c.type;
    if (c.with_schema) {
      cfg->ResponseFormat->JSONSchema = std::make_shared<ResponseFormatJSONSchemaParam>();
      cfg->ResponseFormat->JSONSchema->Name = "out";
      // A model configured for the responses interface would refuse this schema when built. Here
      // the interface is chosen by the call, and the schema is accepted and sent.
      cfg->ResponseFormat->JSONSchema->Schema = schema;
      cfg->ResponseFormat->JSONSchema->Strict = true;
    }
    auto m = Model(cfg);
    ASSERT_TRUE(m->Generate(ctx_, {schema::UserMessage("hi")}).ok());
    EXPECT_EQ(LastBody("/chat/completions")["response_format"], json::parse(c.chat_format));
    Result<MessagePtr> r = m->Generate(ctx_, {schema::UserMessage("hi")}, {WithCache(responses_call)});
    // An expectation that does not begin with a brace is an error text and not a format.
    if (c.responses_format[0] != '{') {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.responses_format);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The format sits under "text" and is flat: name, schema and strict are beside the type, not
    // inside a "json_schema" object.
    EXPECT_EQ(LastBody("/responses")["text"]["format"], json::parse(c.responses_format));
  }
}

TEST_F(ZelChatModelTest, ResponsesAnswersAreConverted) {
  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // or null
    // Called after a good answer; error cases leave it empty, and the loop goes on before it would
    // be called.
    std::function<void(const schema::Message&)> check;
  };
  // A failed or incomplete response is still a good result with its cause as the finish reason,
  // even when it has output. Errors are an empty output, unknown content and a refused request.
  const std::vector<Case> cases = {
      {"two reasoning summaries", ResponsesAnswer(R"([{"type":"reasoning","id":"rs","summary":[
           {"type":"summary_text","text":"first"},{"type":"summary_text","text":"second"}]},
           {"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}])"),
       nullptr,
       [](const schema::Message& m) {
         // The summaries are separate parts and are joined by a blank line.
         EXPECT_EQ(m.ReasoningContent, "first\n\nsecond");
         EXPECT_EQ(m.Content, "done");
         EXPECT_EQ(m.ResponseMeta->FinishReason, "completed");
         EXPECT_EQ(m.ResponseMeta->Usage->PromptTokens, 5);
         EXPECT_EQ(m.ResponseMeta->Usage->PromptTokenDetails.CachedTokens, 4);
         EXPECT_EQ(m.ResponseMeta->Usage->TotalTokens, 7);
         EXPECT_EQ(m.Extra.at(kExtraServiceTier).Get<ServiceTier>().value, "default");
         EXPECT_EQ(m.Extra.count(kExtraResponseCacheExpireAt), 0u) << "caching is disabled";
       }},
      {"several texts and a tool call", ResponsesAnswer(R"([{"type":"message","role":"assistant","content":[
           {"type":"output_text","text":"a"},{"type":"refusal","refusal":"no"}]},
           {"type":"function_call","call_id":"c1","name":"weather","arguments":"{}"}])"),
       nullptr,
       [](const schema::Message& m) {
         // With more than one part the content stays empty and the parts go to the list instead. A
         // caller that reads `Content` alone would miss the answer.
         EXPECT_EQ(m.Content, "");
         // A fatal failure leaves this lambda, not the whole test, which is enough to protect the
         // indexing below.
         ASSERT_EQ(m.AssistantGenMultiContent.size(), 2u);
         // A refusal is kept as an ordinary text part.
         EXPECT_EQ(m.AssistantGenMultiContent[1].Text, "no");
         ASSERT_EQ(m.ToolCalls.size(), 1u);
         EXPECT_EQ(m.ToolCalls[0].ID, "c1");
         EXPECT_EQ(m.ToolCalls[0].Type, "function");
       }},
      {"failed", ResponsesAnswer(kTextOutput, "failed", R"("error":{"code":"server_error","message":"broke"},)"),
       nullptr, [](const schema::Message& m) { EXPECT_EQ(m.ResponseMeta->FinishReason, "broke"); }},
      {"incomplete", ResponsesAnswer(kTextOutput, "incomplete", R"("incomplete_details":{"reason":"max_output_tokens"},)"),
       nullptr, [](const schema::Message& m) { EXPECT_EQ(m.ResponseMeta->FinishReason, "max_output_tokens"); }},
      {"no output", ResponsesAnswer("[]"), "received empty output from ZEL", nullptr},
      {"unknown content", ResponsesAnswer(R"([{"type":"message","content":[{"type":"output_audio"}]}])"),
       "failed to convert output to schema.Message: unsupported content type: output_audio", nullptr},
      {"service error", "", "failed to create generate request: zel api error: status 400, code bad: no", nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = "/r" + std::to_string(i);
    // An empty `answer` asks for the reply with status 400; the path is the case's own, as in the
    // chat test.
    srv_.Script(base + "/responses", {c.answer.empty() ? Reply::JSON(400, R"({"error":{"code":"bad","message":"no"}})")
                                                       : Reply::JSON(200, c.answer)});
    auto cfg = WithResponses(Config());
    cfg->BaseURL = srv_.URL() + base;
    Result<MessagePtr> r = Model(cfg)->Generate(ctx_, {schema::UserMessage("hi")});
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->Role.value, "assistant");
    c.check(**r);
  }
}

TEST_F(ZelChatModelTest, ResponsesStreamTurnsEventsIntoChunks) {
  srv_.Script("/responses",
              {Reply::Events({
                  R"({"type":"response.created","sequence_number":0,"response":{"id":"resp-7","status":"in_progress","output":[]}})",
                  R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"delta":"plan"})",
                  R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"Hi "})",
                  R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"there"})",
                  R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":"fc","call_id":"call-3","name":"weather","arguments":""}})",
                  R"({"type":"response.function_call_arguments.delta","output_index":2,"item_id":"fc","delta":"{\"city\""})",
                  R"({"type":"response.function_call_arguments.delta","output_index":2,"item_id":"fc","delta":":\"Rome\"}"})",
                  R"({"type":"response.completed","response":{"id":"resp-7","status":"completed","output":[],"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}}})",
              })});
  // The TTL is left unset on purpose; the expiry check near the end depends on it.
  auto session = std::make_shared<SessionCacheConfig>();
  session->EnableCache = true;
  std::vector<MessagePtr> chunks;
  Result<MessagePtr> joined = ReadAll(Model(WithResponses(Config(), session))->Stream(ctx_, {schema::UserMessage("hi")}),
                                      &chunks);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  const schema::Message& m = **joined;
  EXPECT_EQ(m.Role.value, "assistant");
  EXPECT_EQ(m.Content, "Hi there");
  EXPECT_EQ(m.ReasoningContent, "plan");
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  // The id and name come only in the event that announces the call. The deltas after it know the
  // output index alone, so the model has to remember the announcement.
  EXPECT_EQ(m.ToolCalls[0].ID, "call-3");
  EXPECT_EQ(m.ToolCalls[0].Function.Name, "weather");
  // Joined from {"city" and :"Rome"}.
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"city":"Rome"})");
  // The position among the output items, after the reasoning at 0 and the text at 1; it is not
  // renumbered to 0 for the first tool call.
  EXPECT_EQ(m.ToolCalls[0].Index, 2);
  EXPECT_EQ(m.ResponseMeta->FinishReason, "completed");
  EXPECT_EQ(m.ResponseMeta->Usage->TotalTokens, 7);
  EXPECT_EQ(GetResponseID(*joined).first, "resp-7");
  // The default 3-day expiry without a TTL.
  EXPECT_NEAR(double(GetCacheExpireAt(*joined).first), double(NowUnix() + 259200), 5);
  // Eight events less one make seven: created, reasoning, two texts, two pieces of arguments and
  // the end.
  EXPECT_EQ(chunks.size(), 7u);  // every event but the announcement of the call
  EXPECT_EQ(LastBody("/responses")["stream"], true);
}

TEST_F(ZelChatModelTest, ResponsesStreamFailures) {
  // A good event, after which the connection is cut.
  Reply dropped = Reply::Events({R"({"type":"response.output_text.delta","delta":"a"})"});
  dropped.drop = true;
  struct Case {
    const char* name;
    Reply reply;
    const char* want;  // the error's text, or its start when it ends in ':'
  };
  // Each stream starts with one good delta, so the failure strikes after the caller has begun to
  // read. The error case has a further delta behind it that must not be delivered.
  const std::vector<Case> cases = {
      {"error event",
       Reply::Events({R"({"type":"response.output_text.delta","delta":"a"})",
                      R"({"type":"error","code":"server_error","message":"boom","param":null})",
                      R"({"type":"response.output_text.delta","delta":"never"})"}),
       "received error: boom"},
      {"malformed event", Reply::Events({R"({"type":"response.output_text.delta","delta":"a"})", "nope"}),
       "failed to read stream:"},
      {"dropped connection", dropped, "failed to read stream:"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = "/e" + std::to_string(i);
    srv_.Script(base + "/responses", {c.reply});
    auto cfg = WithResponses(Config());
    cfg->BaseURL = srv_.URL() + base;
    Result<schema::StreamReader<MessagePtr>> s = Model(cfg)->Stream(ctx_, {schema::UserMessage("hi")});
    // Opening succeeds in these cases, since the service accepted the request; the failure can
    // come only through the reader.
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema::StreamItem<MessagePtr> first = s->Recv();
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_EQ(first.chunk->Content, "a");
    // The second item is already the error, so the chunk before it was not held back or lost.
    schema::StreamItem<MessagePtr> failed = s->Recv();
    ASSERT_TRUE(failed.err);
    const std::string want = c.want;
    if (want.back() == ':') {
      EXPECT_EQ(failed.err.message().rfind(want, 0), 0u) << failed.err.message();
    } else {
      EXPECT_EQ(failed.err.message(), want);
    }
    EXPECT_EQ(s->Recv().err, ErrEOF) << "reading stops after the error";
    s->Close();
  }
  auto cfg = WithResponses(Config());
  // Nothing is scripted here, so the request is refused and the error comes from `Stream` itself,
  // with a text of its own.
  cfg->BaseURL = srv_.URL() + "/nowhere";  // 404 from the server
  Result<schema::StreamReader<MessagePtr>> s = Model(cfg)->Stream(ctx_, {schema::UserMessage("hi")});
  ASSERT_FALSE(s.ok());
  // Compared as a prefix, because the rest is the server's own wording.
  EXPECT_EQ(s.error().message().rfind("failed to create stream request: zel api error: status 404", 0), 0u)
      << s.error().message();
}

TEST_F(ZelChatModelTest, PrefixAndSessionCaches) {
  // Three replies for three creations in this order: a prefix context, a session context and a
  // failure.
  srv_.Script("/context/create",
              {Reply::JSON(200, R"({"id":"ctx-5","mode":"common_prefix","model":"zel-pro","ttl":0,
                                   "usage":{"prompt_tokens":9,"completion_tokens":0,"total_tokens":9,
                                   "prompt_tokens_details":{"cached_tokens":0}}})"),
               Reply::JSON(200, R"({"id":"ctx-6","mode":"session","usage":{"prompt_tokens":1,"total_tokens":1}})"),
               Reply::JSON(500, R"({"error":{"message":"full"}})")});
  auto m = Model(Config());
  // A TTL of 0 means the service's default, so the field is left out below and not sent as 0.
  Result<CacheInfo> prefix = m->CreatePrefixCache(ctx_, {schema::SystemMessage("rules")}, 0);
  ASSERT_TRUE(prefix.ok()) << prefix.error().message();
  EXPECT_EQ(prefix->ContextID, "ctx-5");
  EXPECT_EQ(prefix->Usage.PromptTokens, 9);
  json body = LastBody("/context/create");
  EXPECT_EQ(body["mode"], "common_prefix");
  EXPECT_FALSE(body.contains("ttl"));
  EXPECT_EQ(body["messages"][0]["content"], "rules");

  auto truncation = std::make_shared<api::TruncationStrategy>();
  truncation->Type = "rolling_tokens";
  truncation->RollingTokens = true;
  Result<CacheInfo> session = m->CreateSessionCache(ctx_, {schema::SystemMessage("rules")}, 300, truncation);
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(session->ContextID, "ctx-6");
  body = LastBody("/context/create");
  EXPECT_EQ(body["mode"], "session");
  EXPECT_EQ(body["ttl"], 300);
  // The strategy goes out with the session request; the prefix operation has no parameter for one.
  EXPECT_EQ(body["truncation_strategy"]["type"], "rolling_tokens");

  auto cfg = Config();
  // One attempt, so that the reply with status 500 ends the call.
  cfg->RetryTimes = 0;
  // Another model but the same server and path, so it gets the third reply.
  Result<CacheInfo> failed = Model(cfg)->CreatePrefixCache(ctx_, {schema::SystemMessage("x")}, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "CreateContext fail: zel api error: status 500: full");

  // The prefix is empty in both calls and yet the error names the interface.
  auto responses = Model(WithResponses(Config()));
  EXPECT_EQ(responses->CreatePrefixCache(ctx_, {}, 0).error().message(),
            "CreatePrefixCache is not supported by ResponsesAPI");
  EXPECT_EQ(responses->CreateSessionCache(ctx_, {}, 0, nullptr).error().message(),
            "CreateSessionCache is not supported by ResponsesAPI");
}

TEST(ZelExtrasTest, RegisteredNamesReadersAndJoinRules) {
  // No model is built in this test, so the types are registered here before they are looked up.
  RegisterTypes();
  // Spelled out instead of taken from constants, so that a changed name fails this test.
  for (const char* name : {"_ravo_ext_zel_request_id", "_ravo_ext_zel_model_name", "_ravo_ext_zel_service_tier",
                           "_ravo_ext_zel_context_id", "_ravo_ext_zel_response_id",
                           "_ravo_ext_zel_response_cache_expire_at"}) {
    EXPECT_NE(serialization::TypeByName(name), nullptr) << name;
  }
  EXPECT_EQ(serialization::TypeByName("_ravo_ext_zel_response_id"), TypeOf<ResponseID>());

  // A bare assistant chunk that differs from the others in its extra map alone, so the join rules
  // of the keys are what is tested.
  auto chunk = [](std::map<std::string, Any> extra) {
    auto m = std::make_shared<schema::Message>();
    m->Role = schema::Assistant;
    m->Extra = std::move(extra);
    return m;
  };
  // Each kind of value has its own rule: request ids a, b, c give the last; response and context
  // ids give the first that is not empty; the expiries 10 and 20 give 20; reasoning is appended, x
  // and y giving xy.
  Result<MessagePtr> joined = schema::ConcatMessages({
      chunk({{kExtraRequestID, Any(RequestID("a"))}, {kExtraResponseID, Any(ResponseID(""))},
             {kExtraResponseCacheExpireAt, Any(ResponseCacheExpireAt(int64_t{10}))}}),
      chunk({{kExtraRequestID, Any(RequestID("b"))}, {kExtraResponseID, Any(ResponseID("first"))},
             {kExtraContextID, Any(ContextID("ctx"))}}),
      chunk({{kExtraRequestID, Any(RequestID("c"))}, {kExtraResponseID, Any(ResponseID("second"))},
             {kExtraContextID, Any(ContextID("other"))},
             {kExtraResponseCacheExpireAt, Any(ResponseCacheExpireAt(int64_t{20}))},
             {kExtraReasoningContent, Any(std::string("x"))}}),
      chunk({{kExtraReasoningContent, Any(std::string("y"))}}),
  });
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(GetRequestID(*joined).first, "c");
  // The first chunk has an empty response id, which is passed over; "second" does not replace
  // "first".
  EXPECT_EQ(GetResponseID(*joined).first, "first");
  EXPECT_EQ((*joined)->Extra.at(kExtraContextID).Get<ContextID>().value, "ctx");
  EXPECT_EQ(GetCacheExpireAt(*joined).first, 20);
  EXPECT_EQ((*joined)->Extra.at(kExtraReasoningContent).Get<std::string>(), "xy");

  // Plain values are read too; other types are not.
  auto plain = chunk({{kExtraResponseID, Any(std::string("p"))}, {kExtraResponseCacheExpireAt, Any(int64_t{5})}});
  // The second part of the pair says whether a value was found, which tells an absent id from an
  // empty one.
  EXPECT_EQ(GetResponseID(plain), (std::pair<std::string, bool>{"p", true}));
  EXPECT_EQ(GetCacheExpireAt(plain), (std::pair<int64_t, bool>{5, true}));
  auto other = chunk({{kExtraResponseID, Any(7)}});
  // A number under the id's key is treated as no id and is not converted to text.
  EXPECT_FALSE(GetResponseID(other).second);
  // A null message is allowed and reads as having no id.
  EXPECT_FALSE(GetResponseID(nullptr).second);
}

}  // namespace
}  // namespace ravo::zel
