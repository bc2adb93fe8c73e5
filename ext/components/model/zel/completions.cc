// The chat-completions interface of the Zel chat model.

#include <utility>

#include "ravo/ext/components/model/zel/chat_model_internal.h"
#include "ravo/ext/components/model/zel/extras.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::zel::zel_internal {

namespace {

using schema::MessagePtr;

// Turns framework messages, tools and options into chat-completions requests and turns whole
// answers or streamed chunks back into framework messages. Both Generate and Stream start in
// BuildRequest, which merges configuration with call options and converts messages and tools; a
// context ID in the cache option then selects the context operation, which takes a reduced copy of
// the request. Whole answers pass through ConvertAnswer and streamed ones through ConvertChunk,
// and both share FillFromAPIMessage and AddServiceExtras. Tools stored by BindTools serve calls
// that bring none of their own. CreateContext obtains the context ID that later calls can pass in.
std::optional<double> VideoFPS(const std::map<std::string, Any>& extra) {
  auto it = extra.find(kExtraVideoURLFPS);
  if (it == extra.end()) return std::nullopt;
  // The rate is accepted as a double or as a float, tried in that order, so a stored 0.5f comes
  // out as 0.5. A value that is neither counts as no rate, just like a missing key, and raises no
  // error.
  if (const double* fps = it->second.As<double>()) return *fps;
  if (const float* fps = it->second.As<float>()) return double(*fps);
  return std::nullopt;
}

// The URL of a newer-form part: its URL, or a data URL of its base64 data.
// `what` is "image" or "video", `direction` "user input" or "assistant
// output"; `printed` is the part as the error shows it.
Result<std::string> PartURL(const schema::MessagePartCommon& part, const char* what, const char* direction,
                            const std::string& printed) {
  // A present URL wins over Base64Data, and MIMEType is then not looked at. The type matters only
  // for inline data, because the data URL has to name it.
  if (part.URL) return *part.URL;
  if (part.Base64Data) {
    if (part.MIMEType.empty()) return Errorf("%s part must have MIMEType when using Base64Data", what);
    return DataURL(*part.Base64Data, part.MIMEType);
  }
  return Errorf("%s part for %s must contain either a URL or Base64Data, but got: %s", what, direction, printed);
}

// The detail level comes in as its own argument because only user input supplies one;
// ConvertContent passes an empty string for assistant output. `where` and `direction` serve the
// error texts alone.
Result<api::ContentPart> ImagePart(const schema::MessagePartCommon* image, const std::string& detail,
                                   const char* where, const char* direction) {
  if (!image) {
    return Errorf("image field must not be nil when Type is ChatMessagePartTypeImageURL in %s", where);
  }
  Result<std::string> url = PartURL(*image, "image", direction, FormatValue(TypeOf<schema::MessagePartCommon>(), image));
  if (!url.ok()) return url.error();
  api::ContentPart p;
  p.Type = "image_url";
  p.ImageURL = std::make_shared<api::ImageURL>();
  p.ImageURL->URL = *url;
  p.ImageURL->Detail = detail;
  return p;
}

Result<api::ContentPart> VideoPart(const schema::MessagePartCommon* video, const char* where,
                                   const char* direction) {
  if (!video) {
    return Errorf("video field must not be nil when Type is ChatMessagePartTypeVideoURL in %s", where);
  }
  Result<std::string> url = PartURL(*video, "video", direction, FormatValue(TypeOf<schema::MessagePartCommon>(), video));
  if (!url.ok()) return url.error();
  api::ContentPart p;
  p.Type = "video_url";
  p.VideoURL = std::make_shared<api::VideoURL>();
  p.VideoURL->URL = *url;
  // The frame rate travels in the part's Extra map rather than in a field of its own. Without a
  // usable entry FPS stays absent, so no rate is requested.
  p.VideoURL->FPS = VideoFPS(video->Extra);
  return p;
}

api::ContentPart TextPart(const std::string& text) {
  api::ContentPart p;
  p.Type = "text";
  p.Text = text;
  return p;
}

// Picks one source for the content: plain Content if all three part lists are empty, then the user
// list or the assistant list, and the deprecated MultiContent last. As soon as a list is used,
// Content itself is not read, and MultiContent is ignored beside either newer list. The result
// fills StringValue or ListValue, not both. One bad part fails the whole message, so no shortened
// list gets out.
Result<std::shared_ptr<api::MessageContent>> ConvertContent(const schema::Message& m) {
  auto content = std::make_shared<api::MessageContent>();
  const bool has_user = !m.UserInputMultiContent.empty();
  const bool has_assistant = !m.AssistantGenMultiContent.empty();
  if (!has_user && !has_assistant && m.MultiContent.empty()) {
    // Set even for empty Content, so a message that holds only tool calls still gets a content
    // object with a present, empty string.
    content->StringValue = m.Content;
    return content;
  }
  if (has_user && has_assistant) {
    return Error::New("a message cannot contain both UserInputMultiContent and AssistantGenMultiContent");
  }
  if (has_user) {
    // Each newer list is tied to one role: user parts on an assistant, system or tool message are
    // an error, not converted on a best-effort basis. The assistant list below has the matching
    // check.
    if (m.Role.value != schema::User.value) {
      return Errorf("user input multi content only support user role, got %s", m.Role.value);
    }
    for (const schema::MessageInputPart& part : m.UserInputMultiContent) {
      // The error is only a starting value, as a Result must hold something. Each branch below
      // either overwrites it or returns, so it does not reach the check after the chain; a new
      // branch has to do the same.
      Result<api::ContentPart> p = Error::New("");
      if (part.Type == schema::ChatMessagePartTypeText) {
        p = TextPart(part.Text);
      } else if (part.Type == schema::ChatMessagePartTypeImageURL) {
        // The null test here protects the read of Detail, which happens before ImagePart is
        // entered. ImagePart then reports the null image as an error.
        p = ImagePart(part.Image.get(), part.Image ? part.Image->Detail.value : std::string(), "user message",
                      "user input");
      } else if (part.Type == schema::ChatMessagePartTypeVideoURL) {
        p = VideoPart(part.Video.get(), "user message", "user input");
      } else {
        return Errorf("unsupported chat message part type in user message: %s", part.Type.value);
      }
      if (!p.ok()) return p.error();
      content->ListValue.push_back(std::move(p).value());
    }
    return content;
  }
  if (has_assistant) {
    if (m.Role.value != schema::Assistant.value) {
      return Errorf("assistant gen multi content only support assistant role, got %s", m.Role.value);
    }
    for (const schema::MessageOutputPart& part : m.AssistantGenMultiContent) {
      Result<api::ContentPart> p = Error::New("");
      if (part.Type == schema::ChatMessagePartTypeText) {
        p = TextPart(part.Text);
      } else if (part.Type == schema::ChatMessagePartTypeImageURL) {
        p = ImagePart(part.Image.get(), std::string(), "assistant message", "assistant output");
      } else if (part.Type == schema::ChatMessagePartTypeVideoURL) {
        p = VideoPart(part.Video.get(), "assistant message", "assistant output");
      } else {
        return Errorf("unsupported chat message part type in assistant message: %s", part.Type.value);
      }
      if (!p.ok()) return p.error();
      content->ListValue.push_back(std::move(p).value());
    }
    return content;
  }
  // Logged once for each message that reaches this path, so a long history in the old form repeats
  // the warning on every request.
  LogWarning("warning: MultiContent is deprecated, use UserInputMultiContent or AssistantGenMultiContent instead");
  for (const schema::ChatMessagePart& part : m.MultiContent) {
    if (part.Type == schema::ChatMessagePartTypeText) {
      content->ListValue.push_back(TextPart(part.Text));
    } else if (part.Type == schema::ChatMessagePartTypeImageURL) {
      // Old-form parts have no Base64Data fallback: the URL is copied as it stands, and only a
      // null ImageURL or VideoURL is refused.
      if (!part.ImageURL) return Error::New("ImageURL field must not be nil when Type is ChatMessagePartTypeImageURL");
      api::ContentPart p;
      p.Type = "image_url";
      p.ImageURL = std::make_shared<api::ImageURL>();
      p.ImageURL->URL = part.ImageURL->URL;
      p.ImageURL->Detail = part.ImageURL->Detail.value;
      content->ListValue.push_back(std::move(p));
    } else if (part.Type == schema::ChatMessagePartTypeVideoURL) {
      if (!part.VideoURL) return Error::New("VideoURL field must not be nil when Type is ChatMessagePartTypeVideoURL");
      api::ContentPart p;
      p.Type = "video_url";
      p.VideoURL = std::make_shared<api::VideoURL>();
      p.VideoURL->URL = part.VideoURL->URL;
      p.VideoURL->FPS = VideoFPS(part.VideoURL->Extra);
      content->ListValue.push_back(std::move(p));
    } else {
      return Errorf("unsupported chat message part type: %s", part.Type.value);
    }
  }
  return content;
}

}  // namespace

// A message as the chat-completions interface takes it.
Result<std::shared_ptr<api::ChatCompletionMessage>> ToAPIMessage(const schema::Message& m) {
  auto out = std::make_shared<api::ChatCompletionMessage>();
  out->Role = m.Role.value;
  Result<std::shared_ptr<api::MessageContent>> content = ConvertContent(m);
  if (!content.ok()) return content.error();
  out->Content = std::move(content).value();
  out->ToolCallID = m.ToolCallID;
  out->Name = m.Name;
  for (const schema::ToolCall& tc : m.ToolCalls) {
    api::ToolCall c;
    c.Index = tc.Index;
    c.ID = tc.ID;
    // Written as "function" whatever type the framework's tool call holds. The way back differs:
    // FillFromAPIMessage keeps the type the service sent.
    c.Type = "function";
    c.Function.Name = tc.Function.Name;
    c.Function.Arguments = tc.Function.Arguments;
    out->ToolCalls.push_back(std::move(c));
  }
  return out;
}

// Keeps the order of the input and gives one output per message. The first null or unconvertible
// message ends the conversion with its error, so a request is not sent with part of the
// conversation missing.
Result<std::vector<std::shared_ptr<api::ChatCompletionMessage>>> ToAPIMessages(const std::vector<MessagePtr>& in) {
  std::vector<std::shared_ptr<api::ChatCompletionMessage>> out;
  out.reserve(in.size());
  for (const MessagePtr& m : in) {
    if (!m) return Error::New("message is nil");
    Result<std::shared_ptr<api::ChatCompletionMessage>> c = ToAPIMessage(*m);
    if (!c.ok()) return c.error();
    out.push_back(std::move(c).value());
  }
  return out;
}

Result<std::vector<api::Tool>> ToAPITools(const std::vector<schema::ToolInfo>& tools) {
  std::vector<api::Tool> out;
  out.reserve(tools.size());
  for (const schema::ToolInfo& info : tools) {
    Result<jsonschema::SchemaPtr> params = info.ToJSONSchema();
    if (!params.ok()) return Errorf("failed to convert tool parameters to JSONSchema: %w", params.error());
    api::Tool t;
    t.Function = std::make_shared<api::FunctionDefinition>();
    t.Function->Name = info.Name;
    t.Function->Description = info.Desc;
    // A tool without a parameter schema is valid; Parameters is then left unset instead of
    // wrapping a null schema pointer in an Any.
    if (*params) t.Function->Parameters = Any(*params);
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// What one call needs after its options are merged. The callback config and extra are kept next to
// the request because they are used twice: in the start event and again in each output reported,
// which keeps both ends of a call consistent.
struct Prepared {
  api::ChatCompletionRequest req;
  api::Headers headers;
  std::shared_ptr<model::CallbackInput> cb_input;
  std::shared_ptr<model::Config> cb_config;
  std::map<std::string, Any> extra;
};

Result<Prepared> BuildRequest(const CompletionsModel& m, const std::vector<MessagePtr>& input,
                              const std::vector<model::Option>& opts) {
  const ChatModelConfig& cfg = *m.config;
  // The configured values go in as the base and the call's options are applied on top, so both
  // sets must be read from `common` and `impl` from here on. Reading cfg directly would bypass a
  // per-call override.
  model::Options common = model::GetCommonOptions(ConfiguredCommonOptions(cfg), opts);
  Options impl = model::GetImplSpecificOptions(ConfiguredOptions(cfg), opts);

  Prepared p;
  api::ChatCompletionRequest& r = p.req;
  r.Model = common.Model.value_or("");
  r.MaxTokens = common.MaxTokens;
  r.Temperature = common.Temperature;
  r.TopP = common.TopP;
  r.Stop = common.Stop.value_or(std::vector<std::string>{});
  // The penalties, logit bias, service tier, response format and log-probability settings come
  // straight from cfg and are the same for each call, while Thinking and ReasoningEffort beside
  // them can change per call.
  r.FrequencyPenalty = cfg.FrequencyPenalty;
  r.LogitBias = cfg.LogitBias;
  r.PresencePenalty = cfg.PresencePenalty;
  r.Thinking = impl.Thinking;
  r.ServiceTier = cfg.ServiceTier;
  r.ReasoningEffort = impl.ReasoningEffort;
  if (cfg.ResponseFormat) {
    r.ResponseFormat = std::make_shared<api::ResponseFormat>();
    r.ResponseFormat->Type = cfg.ResponseFormat->Type;
    if (const auto& js = cfg.ResponseFormat->JSONSchema) {
      r.ResponseFormat->JSONSchema = std::make_shared<api::ResponseFormatJSONSchema>();
      r.ResponseFormat->JSONSchema->Name = js->Name;
      r.ResponseFormat->JSONSchema->Description = js->Description;
      if (js->Schema) r.ResponseFormat->JSONSchema->Schema = Any(js->Schema);
      r.ResponseFormat->JSONSchema->Strict = js->Strict;
    }
  }
  r.LogProbs = cfg.LogProbs;
  // Only a positive count is copied: 5 is sent as 5, while 0, the configured default, leaves the
  // request field untouched.
  if (cfg.TopLogProbs > 0) r.TopLogProbs = cfg.TopLogProbs;

  Result<std::vector<std::shared_ptr<api::ChatCompletionMessage>>> msgs = ToAPIMessages(input);
  if (!msgs.ok()) return msgs.error();
  r.Messages = std::move(msgs).value();

  std::vector<schema::ToolInfo> tools_in_effect;
  // Presence decides, not size: a call that passes an empty tool list gets no tools, and the bound
  // ones do not step in. The tools are tracked in two forms, the converted one for the request and
  // the framework one for the callbacks, and both must come from the same source.
  if (common.Tools) {
    Result<std::vector<api::Tool>> tools = ToAPITools(*common.Tools);
    if (!tools.ok()) return tools.error();
    r.Tools = std::move(tools).value();
    tools_in_effect = *common.Tools;
  } else {
    r.Tools = m.tools;
    tools_in_effect = m.raw_tools;
  }

  p.headers = impl.CustomHeaders;
  p.cb_config = CallbackConfig(common);
  p.extra = ThinkingExtra(impl.Thinking);
  p.cb_input = std::make_shared<model::CallbackInput>();
  p.cb_input->Messages = input;
  p.cb_input->Tools = std::move(tools_in_effect);
  p.cb_input->Config = p.cb_config;
  p.cb_input->Extra = p.extra;
  return p;
}

// The request reduced to what the context chat-completions operation takes.
api::ContextChatCompletionRequest ContextRequest(const api::ChatCompletionRequest& r, const std::string& context_id) {
  // ResponseFormat, Thinking, ServiceTier and ReasoningEffort are not carried over, so they have
  // no effect on the request of a call that names a context. A field newly added to the ordinary
  // request must be copied here as well if the context operation accepts it.
  api::ContextChatCompletionRequest c;
  c.ContextID = context_id;
  c.Model = r.Model;
  c.Messages = r.Messages;
  c.MaxTokens = r.MaxTokens;
  c.Temperature = r.Temperature;
  c.TopP = r.TopP;
  c.Stop = r.Stop;
  c.FrequencyPenalty = r.FrequencyPenalty;
  c.LogitBias = r.LogitBias;
  c.PresencePenalty = r.PresencePenalty;
  c.LogProbs = r.LogProbs;
  c.TopLogProbs = r.TopLogProbs;
  c.Tools = r.Tools;
  // Copied at the moment of the call, so Stream has to set both streaming fields on the full
  // request before it builds this one.
  c.Stream = r.Stream;
  c.StreamOptions = r.StreamOptions;
  return c;
}

std::shared_ptr<schema::TokenUsage> ToUsage(const api::Usage& u) {
  auto out = std::make_shared<schema::TokenUsage>();
  out->PromptTokens = u.PromptTokens;
  out->PromptTokenDetails.CachedTokens = u.PromptTokensDetails.CachedTokens;
  out->CompletionTokens = u.CompletionTokens;
  out->TotalTokens = u.TotalTokens;
  return out;
}

std::shared_ptr<schema::LogProbs> ToLogProbs(const std::shared_ptr<api::LogProbs>& in) {
  // Null stays null, which lets a reader of the message tell "no log probabilities sent" from an
  // empty list.
  if (!in) return nullptr;
  auto out = std::make_shared<schema::LogProbs>();
  for (const api::LogProb& lp : in->Content) {
    schema::LogProb p;
    p.Token = lp.Token;
    p.LogProb = lp.LogProb;
    p.Bytes = lp.Bytes;
    for (const api::TopLogProb& t : lp.TopLogProbs) p.TopLogProbs.push_back({t.Token, t.LogProb, t.Bytes});
    out->Content.push_back(std::move(p));
  }
  return out;
}

// Fills the message fields an answer and a chunk share.
void FillFromAPIMessage(const api::ChatCompletionMessage& in, schema::Message* out) {
  out->Role = schema::RoleType(in.Role);
  // An answer made only of tool calls may have no content object or no string in it; Content then
  // keeps its default.
  if (in.Content && in.Content->StringValue) out->Content = *in.Content->StringValue;
  out->ToolCallID = in.ToolCallID;
  for (const api::ToolCall& tc : in.ToolCalls) {
    schema::ToolCall c;
    c.Index = tc.Index;
    c.ID = tc.ID;
    c.Type = tc.Type;
    c.Function.Name = tc.Function.Name;
    c.Function.Arguments = tc.Function.Arguments;
    out->ToolCalls.push_back(std::move(c));
  }
  // Non-empty reasoning text is stored twice, in the field and under an Extra key, so code that
  // reads either place finds it. Absent and empty text are treated alike and leave no key behind.
  if (in.ReasoningContent && !in.ReasoningContent->empty()) {
    out->ReasoningContent = *in.ReasoningContent;
    out->Extra[kExtraReasoningContent] = Any(*in.ReasoningContent);
  }
}

void AddServiceExtras(const std::string& request_id, const std::string& model, const std::string& tier,
                      schema::Message* out) {
  // Each value is wrapped in a type of its own, not stored as a bare string, so it has to be read
  // back from Extra as that type. Empty values add no key, so a missing key means the service did
  // not report it.
  if (!request_id.empty()) out->Extra[kExtraRequestID] = Any(RequestID(request_id));
  if (!model.empty()) out->Extra[kExtraModelName] = Any(ModelName(model));
  if (!tier.empty()) out->Extra[kExtraServiceTier] = Any(ServiceTier(tier));
}

Result<MessagePtr> ConvertAnswer(const api::ChatCompletionResponse& resp) {
  if (resp.Choices.empty()) return Error::New("empty response received from model");
  const api::ChatCompletionChoice* choice = nullptr;
  for (const auto& c : resp.Choices) {
    // The choice is found by its Index, not its position: with indices 1 and 0 in that order, the
    // second entry is used. Other choices are dropped.
    if (c.Index == 0) {
      choice = &c;
      break;
    }
  }
  if (!choice) return Error::New("invalid response format: choice with index 0 not found");
  const api::MessageContent* content = choice->Message.Content.get();
  const bool has_content =
      content && ((content->StringValue && !content->StringValue->empty()) || !content->ListValue.empty());
  // An empty string counts as no content, so "" with one tool call passes while "" with none is an
  // error. Reasoning text alone does not count either.
  if (!has_content && choice->Message.ToolCalls.empty()) {
    return Error::New("invalid response format: message has neither content nor tool calls");
  }
  auto msg = std::make_shared<schema::Message>();
  FillFromAPIMessage(choice->Message, msg.get());
  msg->ResponseMeta = std::make_shared<schema::ResponseMeta>();
  msg->ResponseMeta->FinishReason = choice->FinishReason;
  msg->ResponseMeta->Usage = ToUsage(resp.Usage);
  msg->ResponseMeta->LogProbs = ToLogProbs(choice->LogProbs);
  AddServiceExtras(resp.ID, resp.Model, resp.ServiceTier, msg.get());
  return msg;
}

// One streamed chunk as a message, or null when it carries nothing.
MessagePtr ConvertChunk(const api::ChatCompletionStreamResponse& chunk) {
  const api::ChatCompletionStreamChoice* choice = nullptr;
  for (const auto& c : chunk.Choices) {
    if (c.Index == 0) {
      choice = &c;
      break;
    }
  }
  MessagePtr msg;
  if (choice) {
    // Unlike ConvertAnswer, this does not ask for content or tool calls: a delta may carry nothing
    // but a finish reason, and that must still reach the reader.
    msg = std::make_shared<schema::Message>();
    FillFromAPIMessage(choice->Delta, msg.get());
    auto meta = std::make_shared<schema::ResponseMeta>();
    meta->FinishReason = choice->FinishReason;
    if (chunk.Usage) meta->Usage = ToUsage(*chunk.Usage);
    meta->LogProbs = ToLogProbs(choice->LogProbs);
    msg->ResponseMeta = std::move(meta);
  } else if (chunk.Usage) {
    // With usage reporting switched on, token counts can arrive in a chunk that has no choice 0.
    // It becomes a message with metadata only, so the counts are not lost.
    msg = std::make_shared<schema::Message>();
    msg->ResponseMeta = std::make_shared<schema::ResponseMeta>();
    msg->ResponseMeta->Usage = ToUsage(*chunk.Usage);
  } else {
    return nullptr;
  }
  AddServiceExtras(chunk.ID, chunk.Model, chunk.ServiceTier, msg.get());
  return msg;
}

}  // namespace

Error CompletionsModel::BindTools(const std::vector<schema::ToolInfo>& in) {
  // Converted into a local first, so a failure leaves the earlier binding intact. On success both
  // members are replaced together, not extended; BuildRequest sends `tools` and reports
  // `raw_tools`, so they must describe the same list.
  Result<std::vector<api::Tool>> converted = ToAPITools(in);
  if (!converted.ok()) return converted.error();
  tools = std::move(converted).value();
  raw_tools = in;
  return nullptr;
}

Result<MessagePtr> CompletionsModel::Generate(const Context& ctx, const std::vector<MessagePtr>& input,
                                              const std::vector<model::Option>& opts, const CacheOption& cache) const {
  // A request that cannot be built returns before OnStart, so the callbacks see neither a start
  // nor an error for it. After OnStart, each path out of this method reports exactly one OnError
  // or OnEnd, using the context OnStart returned.
  Result<Prepared> p = BuildRequest(*this, input, opts);
  if (!p.ok()) return p.error();
  Context c = callbacks::OnStart(ctx, p->cb_input);

  Result<api::ChatCompletionResponse> resp =
      cache.ContextID ? client->CreateContextChatCompletion(c, ContextRequest(p->req, *cache.ContextID), p->headers)
                      : client->CreateChatCompletion(c, p->req, p->headers);
  if (!resp.ok()) {
    Error err = Errorf("failed to create chat completion: %w", resp.error());
    callbacks::OnError(c, err);
    return err;
  }
  Result<MessagePtr> msg = ConvertAnswer(*resp);
  if (!msg.ok()) {
    // The transport succeeded but the answer was unusable. The start event has already gone out,
    // so this failure has to be reported too.
    callbacks::OnError(c, msg.error());
    return msg.error();
  }
  callbacks::OnEnd(c, MakeCallbackOutput(*msg, p->cb_config, p->extra));
  return msg;
}

// Opens the service stream, then lets a background task pump chunks into a pipe whose reader goes
// to the caller. Failures up to starting the task are returned directly; later ones arrive as
// items in the stream.
Result<schema::StreamReader<MessagePtr>> CompletionsModel::Stream(const Context& ctx,
                                                                  const std::vector<MessagePtr>& input,
                                                                  const std::vector<model::Option>& opts,
                                                                  const CacheOption& cache) const {
  Result<Prepared> p = BuildRequest(*this, input, opts);
  if (!p.ok()) return p.error();
  // These fields must be set before the call below, since ContextRequest copies them. IncludeUsage
  // asks for the token counts, which ConvertChunk puts into the message metadata.
  p->req.Stream = true;
  p->req.StreamOptions = std::make_shared<api::StreamOptions>();
  p->req.StreamOptions->IncludeUsage = true;
  Context c = callbacks::OnStart(ctx, p->cb_input);

  Result<std::unique_ptr<api::ChatCompletionStream>> opened =
      cache.ContextID
          ? client->CreateContextChatCompletionStream(c, ContextRequest(p->req, *cache.ContextID), p->headers)
          : client->CreateChatCompletionStream(c, p->req, p->headers);
  if (!opened.ok()) {
    callbacks::OnError(c, opened.error());
    return opened.error();
  }
  // Shared between the task, which closes the stream when it is done, and this method, which must
  // close it itself if the task cannot be started.
  std::shared_ptr<api::ChatCompletionStream> stream = std::move(opened).value();
  auto [sr, sw] = schema::Pipe<Any>(model::kStreamPipeCapacity);
  // The config and extra are captured by value because the task can outlive this call and with it
  // `p`.
  Error started = Go([stream, sw = sw, config = p->cb_config, extra = p->extra]() mutable {
    // The loop runs inside the catch so that a panic in receiving or converting still leads to the
    // two Close calls below. Each return in the loop leaves only this inner function and reaches
    // them as well.
    Error panic = CallCatchingPanic([&] {
      for (;;) {
        Result<api::ChatCompletionStreamResponse> chunk = stream->Recv();
        if (!chunk.ok()) {
          // ErrEOF is the normal end and is shown to the reader by closing the pipe, not as an
          // error item. Any other error is sent on and also ends the loop.
          if (chunk.error() != ErrEOF) sw.Send(Any(), chunk.error());
          return;
        }
        MessagePtr msg = ConvertChunk(*chunk);
        if (!msg) continue;
        // A true result means there is no point in sending more, so the loop stops and the service
        // stream is closed without being read to its end.
        if (sw.Send(MakeCallbackOutput(msg, config, extra))) return;
      }
    });
    // Sent before the pipe is closed; in the other order the reader would see a normal end and
    // miss the failure.
    if (panic) sw.Send(Any(), panic);
    sw.Close();
    stream->Close();
  });
  if (started) {
    // No task is running to clean up, so the service stream and the reading end are both closed
    // here before the error is reported.
    stream->Close();
    sr.Close();
    callbacks::OnError(c, started);
    return started;
  }
  // The pipe holds callback outputs wrapped in Any, while the caller is promised messages;
  // FinishStream takes over the reader and bridges the two.
  return FinishStream(c, std::move(sr));
}

// Stores the prefix messages as a context on the service and returns its ID, which a later call
// passes as CacheOption.ContextID. It works from the configured model and headers alone, takes no
// call options and fires no callbacks.
Result<CacheInfo> CompletionsModel::CreateContext(const Context& ctx, const std::vector<MessagePtr>& prefix, int ttl,
                                                  const std::string& mode,
                                                  std::shared_ptr<api::TruncationStrategy> truncation) const {
  api::CreateContextRequest req;
  req.Model = config->Model;
  req.Mode = mode;
  Result<std::vector<std::shared_ptr<api::ChatCompletionMessage>>> msgs = ToAPIMessages(prefix);
  if (!msgs.ok()) return Errorf("convert message fail: %w", msgs.error());
  req.Messages = std::move(msgs).value();
  // Zero or a negative value leaves TTL unset, so the lifetime is left to the service; 3600 is
  // sent as 3600.
  if (ttl > 0) req.TTL = ttl;
  req.TruncationStrategy = std::move(truncation);
  Result<api::CreateContextResponse> resp = client->CreateContext(ctx, req, config->CustomHeader);
  if (!resp.ok()) return Errorf("CreateContext fail: %w", resp.error());
  CacheInfo info;
  info.ContextID = resp->ID;
  // Copied field by field because CacheInfo holds its usage by value, while ToUsage makes a shared
  // object.
  info.Usage.PromptTokens = resp->Usage.PromptTokens;
  info.Usage.PromptTokenDetails.CachedTokens = resp->Usage.PromptTokensDetails.CachedTokens;
  info.Usage.CompletionTokens = resp->Usage.CompletionTokens;
  info.Usage.TotalTokens = resp->Usage.TotalTokens;
  return info;
}

}  // namespace ravo::zel::zel_internal
