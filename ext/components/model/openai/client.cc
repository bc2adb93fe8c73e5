/*
 * Sends chat messages to an OpenAI-style service and turns its answers back into messages, whole
 * or streamed. Generate and Stream both begin with GenRequest, which lays the call's options over
 * the client's config and bound tools, and both then report to callback handlers around the
 * service call. A streamed answer is read by a separate task that owns the service stream and
 * writes into a pipe, while the caller gets the reading end at once. Clients share the service
 * client and config, whereas the bound tools belong to one client and are changed only through
 * Bind.
 */
#include "ravo/ext/components/model/openai/client.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "ravo/ext/components/model/openai/option.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::openai {

namespace aoai = ::ravo::acl::openai;
using schema::MessagePtr;

// The key under which a message's reasoning text is also kept in Extra.
inline constexpr const char* kReasoningContentKey = "reasoning-content";

// ---- response format JSON ----

namespace {
// The written and read form of ChatCompletionResponseFormatJSONSchema.
struct WireResponseSchema {
  std::string Name;
  std::string Description;
  // Untyped, so this one field can carry either kind of schema that ResponseSchemaValue picks.
  Any Schema;
  bool Strict = false;
};
RAVO_DESCRIBE(WireResponseSchema, RAVO_FIELD(Name, R"(json:"name")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Schema, R"(json:"schema,omitempty")"), RAVO_FIELD(Strict, R"(json:"strict")"))

struct WireResponseSchemaIn {
  std::string Name;
  std::string Description;
  // Typed, unlike the written form: whatever is read becomes a JSON Schema document, even if the
  // text was written from an OpenAPI 3 schema.
  jsonschema::SchemaPtr Schema;
  bool Strict = false;
};
RAVO_DESCRIBE(WireResponseSchemaIn, RAVO_FIELD(Name, R"(json:"name")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Schema, R"(json:"schema,omitempty")"), RAVO_FIELD(Strict, R"(json:"strict")"))

// The schema a response format sends: the JSON Schema document when
// present, else the OpenAPI 3 schema.
Any ResponseSchemaValue(const ChatCompletionResponseFormatJSONSchema& s) {
  if (s.JSONSchema) return Any(s.JSONSchema);
  if (s.Schema) return Any(s.Schema);
  return Any();
}

}  // namespace
}  // namespace ravo::openai

namespace ravo {

// Appends to out rather than replacing it. The text is built in full first, so a failure leaves
// out as it was.
Error JSONSelf<openai::ChatCompletionResponseFormatJSONSchema>::Marshal(
    const openai::ChatCompletionResponseFormatJSONSchema& s, std::string* out) {
  openai::WireResponseSchema w{s.Name, s.Description, openai::ResponseSchemaValue(s), s.Strict};
  Result<std::string> text = MarshalJSON(w);
  if (!text.ok()) return text.error();
  *out += *text;
  return nullptr;
}

// Parses into a local value first, so on a parse error the target keeps its old content. On
// success the target is reset before it is filled, which clears a Schema left from earlier use;
// only JSONSchema is set from the text.
Error JSONSelf<openai::ChatCompletionResponseFormatJSONSchema>::Unmarshal(
    std::string_view text, openai::ChatCompletionResponseFormatJSONSchema* s) {
  openai::WireResponseSchemaIn w;
  if (Error err = UnmarshalJSON(text, &w)) return err;
  *s = openai::ChatCompletionResponseFormatJSONSchema{};
  s->Name = std::move(w.Name);
  s->Description = std::move(w.Description);
  s->JSONSchema = std::move(w.Schema);
  s->Strict = w.Strict;
  return nullptr;
}

}  // namespace ravo

namespace ravo::openai {
namespace {

// ---- tools ----

Result<aoai::Tool> ToTool(const schema::ToolInfo& info) {
  Result<jsonschema::SchemaPtr> params = info.ToJSONSchema();
  if (!params.ok()) return Errorf("failed to convert tool parameters to JSONSchema: %w", params.error());
  auto fn = std::make_shared<aoai::FunctionDefinition>();
  fn->Name = info.Name;
  fn->Description = info.Desc;
  // A tool whose normalised schema is null is sent with Parameters unset.
  if (jsonschema::SchemaPtr s = NormalizeToolSchema(*params)) fn->Parameters = Any(std::move(s));
  return aoai::Tool{std::string(aoai::ToolTypeFunction), std::move(fn)};
}

// Keeps the order of the tools. The first one that cannot be converted ends the whole conversion,
// so a request never goes out with part of its tools.
Result<std::vector<aoai::Tool>> ToTools(const std::vector<schema::ToolInfo>& infos) {
  std::vector<aoai::Tool> out;
  out.reserve(infos.size());
  for (const schema::ToolInfo& info : infos) {
    Result<aoai::Tool> t = ToTool(info);
    if (!t.ok()) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

// ---- messages to the service ----

// The service names the format of input audio by a short word ("wav" or
// "mp3"), not by its MIME type; any other format is refused before sending.
Result<std::string> InputAudioFormat(std::string_view mime) {
  // Drops MIME parameters before the lookup. For example, "Audio/WAV ; rate=16000" is cut to
  // "Audio/WAV ", trimmed to "Audio/WAV", lowered to "audio/wav" and found as "wav". Without a
  // semicolon, find returns npos and substr keeps the whole text.
  std::string type(mime.substr(0, mime.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
      {"audio/wav", "wav"},  {"audio/x-wav", "wav"}, {"audio/wave", "wav"}, {"audio/vnd.wave", "wav"},
      {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"},   {"audio/mpeg3", "mp3"}, {"audio/x-mpeg-3", "mp3"},
  };
  for (const auto& [name, format] : kFormats) {
    if (type == name) return std::string(format);
  }
  return Errorf("unsupported audio MIME type %q: input audio must be wav (audio/wav) or mp3 (audio/mpeg)",
                std::string(mime));
}

// Type alone decides which field is read; other fields that happen to be set are ignored. The
// pointer for that type must be set, otherwise the part is refused here instead of being sent
// empty. URLs are passed on as they stand.
Result<aoai::ChatMessagePart> ToPart(const schema::ChatMessagePart& p) {
  aoai::ChatMessagePart out;
  if (p.Type == schema::ChatMessagePartTypeText) {
    out.Type = aoai::ChatMessagePartTypeText;
    out.Text = p.Text;
  } else if (p.Type == schema::ChatMessagePartTypeImageURL) {
    if (!p.ImageURL)
      return Error::New("ImageURL field must not be nil when Type is ChatMessagePartTypeImageURL");
    out.Type = aoai::ChatMessagePartTypeImageURL;
    out.ImageURL = std::make_shared<aoai::ChatMessageImageURL>(
        aoai::ChatMessageImageURL{p.ImageURL->URL, p.ImageURL->Detail.value});
  } else if (p.Type == schema::ChatMessagePartTypeAudioURL) {
    if (!p.AudioURL)
      return Error::New("AudioURL field must not be nil when Type is ChatMessagePartTypeAudioURL");
    Result<std::string> format = InputAudioFormat(p.AudioURL->MIMEType);
    if (!format.ok()) return format.error();
    out.Type = aoai::ChatMessagePartTypeInputAudio;
    out.InputAudio = std::make_shared<aoai::ChatMessageInputAudio>(
        aoai::ChatMessageInputAudio{p.AudioURL->URL, std::move(*format)});
  } else if (p.Type == schema::ChatMessagePartTypeVideoURL) {
    if (!p.VideoURL)
      return Error::New("VideoURL field must not be nil when Type is ChatMessagePartTypeVideoURL");
    out.Type = aoai::ChatMessagePartTypeVideoURL;
    out.VideoURL = std::make_shared<aoai::ChatMessageVideoURL>(aoai::ChatMessageVideoURL{p.VideoURL->URL});
  } else {
    // An unknown type is an error, not a skipped part, so content is not lost silently.
    return Errorf("unsupported chat message part type: %s", p.Type.value);
  }
  return out;
}

// Converts one message and stops at its first bad part. ReasoningContent and Extra are not copied,
// so reasoning text from an earlier answer is not sent back to the service.
Result<aoai::ChatCompletionMessage> ToServiceMessage(const schema::Message& m) {
  aoai::ChatCompletionMessage out;
  out.Role = m.Role.value;
  out.Content = m.Content;
  for (const schema::ChatMessagePart& p : m.MultiContent) {
    Result<aoai::ChatMessagePart> part = ToPart(p);
    if (!part.ok()) return part.error();
    out.MultiContent.push_back(std::move(*part));
  }
  out.Name = m.Name;
  for (const schema::ToolCall& tc : m.ToolCalls) {
    aoai::ToolCall call;
    call.Index = tc.Index;
    call.ID = tc.ID;
    // Set to the function type whatever the stored call says, so a stored call with an empty Type
    // still goes out with one.
    call.Type = aoai::ToolTypeFunction;
    call.Function = aoai::FunctionCall{tc.Function.Name, tc.Function.Arguments};
    out.ToolCalls.push_back(std::move(call));
  }
  out.ToolCallID = m.ToolCallID;
  return out;
}

// ---- answers to messages ----

schema::RoleType ToRole(const std::string& role) {
  // Streamed chunks after the first commonly leave the role out, so an empty role counts as the
  // assistant.
  if (role.empty() || role == schema::Assistant.value) return schema::Assistant;
  return schema::RoleType{role};
}

std::shared_ptr<schema::TokenUsage> ToUsage(const aoai::Usage& u) {
  auto out = std::make_shared<schema::TokenUsage>();
  out->PromptTokens = u.PromptTokens;
  // The details are optional in an answer; without them the cached count is reported as 0.
  out->PromptTokenDetails.CachedTokens = u.PromptTokensDetails ? u.PromptTokensDetails->CachedTokens : 0;
  out->CompletionTokens = u.CompletionTokens;
  out->TotalTokens = u.TotalTokens;
  return out;
}

std::shared_ptr<schema::LogProbs> ToLogProbs(const std::shared_ptr<aoai::LogProbs>& lp) {
  // Null stays null, so a reader can tell an answer without log probabilities from one with an
  // empty list.
  if (!lp) return nullptr;
  auto out = std::make_shared<schema::LogProbs>();
  out->Content.reserve(lp->Content.size());
  for (const aoai::LogProb& p : lp->Content) {
    schema::LogProb e;
    e.Token = p.Token;
    e.LogProb = p.LogProb;
    e.Bytes = p.Bytes;
    for (const aoai::TopLogProbs& t : p.TopLogProbs) e.TopLogProbs.push_back({t.Token, t.LogProb, t.Bytes});
    out->Content.push_back(std::move(e));
  }
  return out;
}

// Takes the calls by value: a streamed chunk hands its own over, and their
// texts move instead of being copied.
std::vector<schema::ToolCall> ToToolCalls(std::vector<aoai::ToolCall> calls) {
  std::vector<schema::ToolCall> out;
  out.reserve(calls.size());
  for (aoai::ToolCall& c : calls) {
    schema::ToolCall tc;
    // The index must survive the conversion: a streamed call arrives in fragments, and the index
    // tells which call a fragment belongs to.
    tc.Index = c.Index;
    tc.ID = std::move(c.ID);
    tc.Type = std::move(c.Type);
    tc.Function = schema::FunctionCall{std::move(c.Function.Name), std::move(c.Function.Arguments)};
    out.push_back(std::move(tc));
  }
  return out;
}

void SetReasoning(schema::Message* m, const std::string& reasoning) {
  // Returning early keeps the key out of Extra, so its presence means there was reasoning text.
  if (reasoning.empty()) return;
  m->ReasoningContent = reasoning;
  m->Extra[kReasoningContentKey] = Any(reasoning);
}

// The message of a streamed chunk, or nullptr for a chunk that carries
// nothing (no choice with index 0 and no usage). The chunk is used up: its
// texts move into the message.
MessagePtr ChunkMessage(aoai::ChatCompletionStreamResponse& chunk) {
  aoai::ChatCompletionStreamChoice* choice = nullptr;
  for (aoai::ChatCompletionStreamChoice& c : chunk.Choices) {
    // Picks by Index and not by position, so the order of the choices does not matter. Choices
    // with other indexes are dropped.
    if (c.Index == 0) {
      choice = &c;
      break;
    }
  }
  // A chunk may report usage with no choices at all. It still yields a message, without role or
  // content, so that the token counts reach the reader.
  if (choice == nullptr && !chunk.Usage) return nullptr;
  auto m = std::make_shared<schema::Message>();
  if (choice != nullptr) {
    aoai::ChatCompletionStreamChoiceDelta& d = choice->Delta;
    m->Role = ToRole(d.Role);
    m->Content = std::move(d.Content);
    if (!d.ToolCalls.empty()) m->ToolCalls = ToToolCalls(std::move(d.ToolCalls));
    SetReasoning(m.get(), d.ReasoningContent);
    // Plain content pieces carry no metadata, so they stay small.
    if (!choice->FinishReason.empty() || chunk.Usage || choice->LogProbs) {
      m->ResponseMeta = std::make_shared<schema::ResponseMeta>();
      m->ResponseMeta->FinishReason = std::move(choice->FinishReason);
      m->ResponseMeta->LogProbs = ToLogProbs(choice->LogProbs);
    }
  } else {
    m->ResponseMeta = std::make_shared<schema::ResponseMeta>();
  }
  // ResponseMeta is set whenever this runs: with a choice, usage is one of the conditions that
  // create it above, and without a choice it is created unconditionally. Keep that condition if
  // the block above changes, or this line dereferences null.
  if (chunk.Usage) m->ResponseMeta->Usage = ToUsage(*chunk.Usage);
  return m;
}

std::shared_ptr<model::TokenUsage> CallbackUsage(const MessagePtr& m) {
  // Metadata and usage are both optional, as on plain streamed pieces; handlers then get a null
  // usage instead of zero counts.
  if (!m || !m->ResponseMeta || !m->ResponseMeta->Usage) return nullptr;
  const schema::TokenUsage& u = *m->ResponseMeta->Usage;
  auto out = std::make_shared<model::TokenUsage>();
  out->PromptTokens = u.PromptTokens;
  out->PromptTokenDetails = u.PromptTokenDetails;
  out->CompletionTokens = u.CompletionTokens;
  out->TotalTokens = u.TotalTokens;
  return out;
}

std::shared_ptr<model::CallbackOutput> Output(MessagePtr m, const std::shared_ptr<model::Config>& config) {
  auto out = std::make_shared<model::CallbackOutput>();
  // Must come before the next line, which moves the message away and leaves m null.
  out->TokenUsage = CallbackUsage(m);
  out->Message = std::move(m);
  out->Config = config;
  return out;
}

// Role, finish reason, usage and log probabilities do not count as payload. A message with only
// those is held back by StreamTask and joined to the next one.
bool HasPayload(const schema::Message& m) {
  return !m.Content.empty() || !m.ToolCalls.empty() || !m.ReasoningContent.empty();
}

using OutputWriter = schema::StreamWriter<std::shared_ptr<model::CallbackOutput>>;

// Where the stream task's messages go. With handlers in the context, as
// callback outputs into the pipe the end-with-stream handlers read; without
// any, straight into the pipe of messages the caller reads, so a chunk costs
// no callback output and no conversion on the way.
//
// A message is sent with the reader's wake-up held back; the task releases
// it before it may wait for the network, so a reader that keeps up sleeps
// once per network read instead of once per chunk, and no message waits
// for more than the conversion of chunks already received.
struct OutputSink {
  OutputWriter sw;
  std::shared_ptr<model::Config> config;
  bool Send(MessagePtr m) { return schema::stream_internal::SendHeld(sw, Output(std::move(m), config)); }
  // The error travels as an item with a null message. StreamTask sends nothing after it and then
  // closes the pipe.
  bool Fail(Error err) { return sw.Send(nullptr, std::move(err)); }
  void Release() { schema::stream_internal::ReleaseHeld(sw); }
  void Close() { sw.Close(); }
};

// Offers the same methods as OutputSink, so StreamTask can be built with either. A method added to
// one for the task's use is needed in the other too.
struct MessageSink {
  schema::StreamWriter<MessagePtr> sw;
  bool Send(MessagePtr m) { return schema::stream_internal::SendHeld(sw, std::move(m)); }
  bool Fail(Error err) { return sw.Send(nullptr, std::move(err)); }
  void Release() { schema::stream_internal::ReleaseHeld(sw); }
  void Close() { sw.Close(); }
};

// The task that owns one service stream: it turns chunks into messages and
// sends them on, holding back messages that carry nothing to show.
template <typename Sink>
struct StreamTask {
  // Sole owner of the service stream, which makes the task movable but not copyable.
  std::unique_ptr<aoai::ChatCompletionStream> stream;
  Sink out;

  void operator()() {
    bool closed = false;
    // A panic must not leave this task uncaught: the steps below still have to close the service
    // stream and the pipe, or the reader could wait for an end that never comes.
    Error panic = CallCatchingPanic([&] { closed = Pump(); });
    stream->Close();
    // If Pump panics, the assignment to closed never happens and it stays false, so the panic is
    // passed to the reader as an error.
    if (panic && !closed) out.Fail(panic);
    out.Close();
  }

  // Returns whether the reader closed.
  bool Pump() {
    // At most one message is held. Each further message is joined to it before the payload check,
    // so order is kept and nothing piles up.
    MessagePtr held;
    for (;;) {
      // Must stand before Recv. With no chunk buffered, Recv may wait for the network, and
      // messages sent with the wake-up held back could otherwise sit unnoticed by a sleeping
      // reader.
      if (!stream->Buffered()) out.Release();
      Result<aoai::ChatCompletionStreamResponse> chunk = stream->Recv();
      if (!chunk.ok()) {
        // The normal end. A message still held, often the finish reason and usage, has no
        // successor to join, so it is sent on its own. After any other error the held message is
        // dropped and only the error is sent.
        if (chunk.error() == ErrEOF) return held ? out.Send(std::move(held)) : false;
        return out.Fail(Errorf("failed to receive stream chunk from OpenAI: %w", chunk.error()));
      }
      MessagePtr msg = ChunkMessage(*chunk);
      if (!msg) continue;
      if (held) {
        // The held message goes first because joining follows arrival order.
        Result<MessagePtr> joined = schema::ConcatMessages({held, msg});
        if (!joined.ok()) return out.Fail(Errorf("failed to concatenate stream messages: %w", joined.error()));
        msg = std::move(*joined);
        // Without this, the message already joined would be joined again with the next chunk, or
        // sent again at the end.
        held = nullptr;
      }
      // For example, take four chunks: role only, "Hi", finish reason only, usage only. The first
      // is held and joined with "Hi", which is sent. The third is held and joined with the fourth,
      // which still has no payload, and the result is sent at the end. The reader gets two
      // messages instead of four.
      if (!HasPayload(*msg)) {
        held = std::move(msg);
        continue;
      }
      if (out.Send(std::move(msg))) return true;
    }
  }
};

// Checks only the form of the URL and makes no connection. The scheme must be in lower case, and
// white space anywhere after it is refused.
Error CheckBaseURL(const std::string& url) {
  std::string_view rest = url;
  bool scheme = false;
  for (std::string_view prefix : {"http://", "https://"}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      scheme = true;
      break;
    }
  }
  const size_t host = rest.find_first_of("/?#");
  if (!scheme || host == 0 || rest.empty() || rest.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Errorf("invalid base URL %q: it must start with http:// or https:// and name a host", url);
  }
  return nullptr;
}

}  // namespace

// One shared value, so callers have something to compare with. Stream returns it as it is, while
// Generate wraps it in a longer message.
const Error ErrNoModel = Error::New(
    "no model is set: set ChatModelConfig.Model, the OPENAI_MODEL variable or the call option model::WithModel");

// ---- schema normalisation ----

jsonschema::SchemaPtr NormalizeToolSchema(const jsonschema::SchemaPtr& s) {
  if (!s) return s;
  if (s->Type == schema::Array.value) {
    if (!s->Items) return s;
    jsonschema::SchemaPtr items = NormalizeToolSchema(s->Items);
    // Getting the same pointer back means the items needed no change, so the array schema is
    // returned as it is and no copy is made.
    if (items == s->Items) return s;
    auto copy = std::make_shared<jsonschema::Schema>(*s);
    copy->Items = std::move(items);
    return copy;
  }
  if (s->Type == schema::Object.value && !s->Required.empty()) {
    auto copy = std::make_shared<jsonschema::Schema>(*s);
    // Gives the names an order that does not depend on how the schema was built: "unit", "city"
    // becomes "city", "unit". For required names order has no meaning in JSON Schema.
    std::sort(copy->Required.begin(), copy->Required.end());
    if (copy->Properties) {
      for (auto& [name, prop] : *copy->Properties) prop = NormalizeToolSchema(prop);
    }
    return copy;
  }
  return s;
}

// ---- the client ----

struct Client::Request {
  // GenRequest fills all three fields from the same merged options: what is sent, how it is sent,
  // and what the callback handlers are shown.
  aoai::ChatCompletionRequest req;
  std::vector<aoai::RequestOption> opts;
  std::shared_ptr<model::CallbackInput> input;
};

Result<ClientPtr> NewClient(const Context& ctx, std::shared_ptr<const Config> config) {
  (void)ctx;
  if (!config) return Error::New("OpenAI client config cannot be nil");
  // Checked before the general URL test, because an empty base URL is accepted otherwise but not
  // for Azure.
  if (config->ByAzure && config->BaseURL.empty()) return Error::New("the base URL is required for Azure");
  if (!config->BaseURL.empty()) {
    if (Error err = CheckBaseURL(config->BaseURL)) return err;
  }
  aoai::ClientConfig cc;
  cc.APIKey = config->APIKey;
  cc.HTTPClient = config->HTTPClient;
  cc.ByAzure = config->ByAzure;
  cc.AzureModelMapperFunc = config->AzureModelMapperFunc;
  // Assigned only when set, so that an empty setting does not overwrite what ClientConfig starts
  // with. The same holds for the API version.
  if (!config->BaseURL.empty()) cc.BaseURL = config->BaseURL;
  if (!config->APIVersion.empty()) cc.APIVersion = config->APIVersion;
  auto cli = std::make_shared<const aoai::Client>(std::move(cc));
  // config is moved only here, after its last use above. The service client is held as shared and
  // const, so WithToolsForClient can hand it to further clients.
  return ClientPtr(new Client(std::move(cli), std::move(config)));
}

// Builds everything a call needs without contacting the service. Config values and the bound tool
// choice form the base, and the call's options are applied over them. Any failure returns before
// something is sent.
Result<Client::Request> Client::GenRequest(const std::vector<MessagePtr>& in,
                                           const std::vector<model::Option>& opts) const {
  const Config& cfg = *config_;
  model::Options base;
  base.Temperature = cfg.Temperature;
  base.MaxTokens = cfg.MaxTokens;
  base.Model = cfg.Model;
  base.TopP = cfg.TopP;
  base.Stop = cfg.Stop;
  base.ToolChoice = tool_choice_;
  model::Options o = model::GetCommonOptions(std::move(base), opts);

  RequestOptions io;
  io.ExtraFields = cfg.ExtraFields;
  io.ReasoningEffort = cfg.ReasoningEffort;
  io.MaxCompletionTokens = cfg.MaxCompletionTokens;
  // The same option list is read a second time, now for the settings specific to this client.
  io = model::GetImplSpecificOptions(std::move(io), opts);

  Request r;
  aoai::ChatCompletionRequest& req = r.req;
  req.Model = o.Model.value_or("");
  // Checked after merging, so a model given only as a call option is enough.
  if (req.Model.empty()) return ErrNoModel;
  req.MaxTokens = o.MaxTokens.value_or(0);
  req.MaxCompletionTokens = io.MaxCompletionTokens.value_or(0);
  // Passed on as an optional value, so a temperature of 0 that was set stays distinct from one
  // that was not. TopP and the token limits use 0 for unset instead.
  req.Temperature = o.Temperature;
  req.TopP = o.TopP.value_or(0);
  if (o.Stop) req.Stop = *o.Stop;
  req.PresencePenalty = cfg.PresencePenalty.value_or(0);
  req.Seed = cfg.Seed;
  req.FrequencyPenalty = cfg.FrequencyPenalty.value_or(0);
  req.LogitBias = cfg.LogitBias;
  req.User = cfg.User;
  req.LogProbs = cfg.LogProbs;
  req.TopLogProbs = cfg.TopLogProbs;
  req.ReasoningEffort = io.ReasoningEffort;
  req.ExtraFields = io.ExtraFields;

  r.input = std::make_shared<model::CallbackInput>();
  // Tools given with the call replace the bound ones entirely; the two lists are not merged. An
  // empty list that is present also counts, and gives a request without tools.
  if (o.Tools) {
    Result<std::vector<aoai::Tool>> tools = ToTools(*o.Tools);
    if (!tools.ok()) return tools.error();
    req.Tools = std::move(*tools);
    r.input->Tools = *o.Tools;
  } else {
    // Bind has already converted these, so no conversion is repeated per call. The handlers are
    // shown the unconverted list kept beside them.
    req.Tools = tools_;
    r.input->Tools = raw_tools_;
  }

  if (o.ToolChoice) {
    const schema::ToolChoice& choice = *o.ToolChoice;
    if (choice == schema::ToolChoiceForced) {
      // A forced choice needs a tool, so this is an error, whereas the other choices are simply
      // dropped when there are none. A client bound with forced tools therefore fails here if a
      // call passes an empty tool list and leaves the choice alone.
      if (req.Tools.empty()) return Error::New("tool choice is forced but tool is not provided");
      // With one tool, say "search", the choice names that function. With two or more, "required"
      // makes the model call a tool but leaves it to decide which.
      if (req.Tools.size() == 1) {
        const std::string name = req.Tools[0].Function ? req.Tools[0].Function->Name : std::string();
        req.ToolChoice = Any(aoai::ToolChoice{std::string(aoai::ToolTypeFunction), aoai::ToolFunction{name}});
      } else {
        req.ToolChoice = Any(std::string("required"));
      }
    } else if (choice == schema::ToolChoiceAllowed) {
      req.ToolChoice = Any(std::string("auto"));
    } else if (choice == schema::ToolChoiceForbidden) {
      req.ToolChoice = Any(std::string("none"));
    } else {
      return Errorf("tool choice=%s not support", choice.value);
    }
    // The service refuses a tool choice in a request without tools.
    if (req.Tools.empty()) req.ToolChoice = Any();
  }

  req.Messages.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Refused here because ToServiceMessage takes a reference and cannot be given a null message.
    // The number in the error counts from 0.
    if (!in[i]) return Errorf("message %d is nil", i);
    Result<aoai::ChatCompletionMessage> m = ToServiceMessage(*in[i]);
    if (!m.ok()) return m.error();
    req.Messages.push_back(std::move(*m));
  }

  if (cfg.ResponseFormat) {
    auto rf = std::make_shared<aoai::ChatCompletionResponseFormat>();
    rf->Type = cfg.ResponseFormat->Type.value;
    if (const auto& js = cfg.ResponseFormat->JSONSchema) {
      // Uses ResponseSchemaValue as Marshal does, so both prefer the JSON Schema document when
      // both kinds are set.
      rf->JSONSchema = std::make_shared<aoai::ChatCompletionResponseFormatJSONSchema>(
          aoai::ChatCompletionResponseFormatJSONSchema{js->Name, js->Description, ResponseSchemaValue(*js),
                                                       js->Strict});
    }
    req.ResponseFormat = std::move(rf);
  }

  // Copies the list of pointers, not the messages, so handlers see the caller's own message
  // objects.
  r.input->Messages = in;
  r.input->ToolChoice = o.ToolChoice;
  // Taken from the merged values, so handlers see what this call really uses and not the client's
  // defaults. An unset temperature appears here as 0.
  r.input->Config = std::make_shared<model::Config>(
      model::Config{req.Model, req.MaxTokens, o.Temperature.value_or(0), req.TopP, req.Stop});

  if (io.RequestBodyModifier) r.opts.push_back(aoai::WithRequestBodyModifier(io.RequestBodyModifier));
  if (!io.ExtraHeader.empty()) r.opts.push_back(aoai::WithExtraHeaders(io.ExtraHeader));
  return r;
}

// Makes one blocking call and returns the choice with index 0. If the request cannot be built, the
// call ends before OnStart and the error is only returned.
Result<MessagePtr> Client::Generate(const Context& ctx0, const std::vector<MessagePtr>& in,
                                    const std::vector<model::Option>& opts) const {
  Result<Request> r = GenRequest(in, opts);
  if (!r.ok()) return Errorf("failed to create chat completion request: %w", r.error());
  // The service call and the later callbacks use the context returned here, not ctx0, so they
  // carry what the handlers added at the start.
  Context ctx = callbacks::OnStart(ctx0, r->input);
  // Failures after OnStart go through here, so a started call is reported as either failed or
  // ended.
  auto fail = [&](Error err) -> Result<MessagePtr> {
    callbacks::OnError(ctx, err);
    return err;
  };

  Result<aoai::ChatCompletionResponse> resp = cli_->CreateChatCompletion(ctx, r->req, r->opts);
  if (!resp.ok()) return fail(Errorf("failed to create chat completion: %w", resp.error()));
  if (resp->Choices.empty()) return fail(Error::New("received empty choices from OpenAI API response"));
  const aoai::ChatCompletionChoice* choice = nullptr;
  for (const aoai::ChatCompletionChoice& c : resp->Choices) {
    if (c.Index == 0) {
      choice = &c;
      break;
    }
  }
  if (choice == nullptr) return fail(Error::New("invalid response format: choice with index 0 not found"));

  const aoai::ChatCompletionMessage& am = choice->Message;
  auto m = std::make_shared<schema::Message>();
  m->Role = ToRole(am.Role);
  m->Content = am.Content;
  m->Name = am.Name;
  m->ToolCallID = am.ToolCallID;
  // The answer is const here, so the calls are copied into the by-value parameter, unlike in a
  // streamed chunk.
  m->ToolCalls = ToToolCalls(am.ToolCalls);
  // A whole answer gets metadata in every case, while a streamed piece gets it only when there is
  // something to put in it.
  m->ResponseMeta = std::make_shared<schema::ResponseMeta>();
  m->ResponseMeta->FinishReason = choice->FinishReason;
  m->ResponseMeta->Usage = ToUsage(resp->Usage);
  m->ResponseMeta->LogProbs = ToLogProbs(choice->LogProbs);
  SetReasoning(m.get(), am.ReasoningContent);

  // Handlers receive the same message object that is returned to the caller, so a change made to
  // it by a handler would show in the result.
  callbacks::OnEnd(ctx, Output(m, r->input->Config));
  return MessagePtr(m);
}

// Returns as soon as the service stream is open and the reading task has started. Errors before
// that point are the return value; later ones reach the caller as items of the stream.
Result<schema::StreamReader<MessagePtr>> Client::Stream(const Context& ctx0,
                                                        const std::vector<MessagePtr>& in,
                                                        const std::vector<model::Option>& opts) const {
  Result<Request> r = GenRequest(in, opts);
  if (!r.ok()) {
    callbacks::OnError(ctx0, r.error());
    return r.error();
  }
  // Set after GenRequest, which builds the same request for both kinds of call.
  r->req.Stream = true;
  r->req.StreamOptions = std::make_shared<aoai::StreamOptions>(aoai::StreamOptions{true});
  Context ctx = callbacks::OnStart(ctx0, r->input);

  Result<std::unique_ptr<aoai::ChatCompletionStream>> s =
      cli_->CreateChatCompletionStream(ctx, r->req, r->opts);
  if (!s.ok()) {
    callbacks::OnError(ctx, s.error());
    return s.error();
  }

  // A task the pool refuses is dropped, and with it the service stream.
  if (!callbacks::HasHandlers(ctx)) {
    auto [sr, sw] = schema::Pipe<MessagePtr>(model::kStreamPipeCapacity);
    if (Error err = Go(StreamTask<MessageSink>{std::move(*s), MessageSink{sw}})) {
      // No task will write to this pipe, so the reading end is closed here before the error is
      // reported.
      sr.Close();
      callbacks::OnError(ctx, err);
      return err;
    }
    // The explicit move is needed: sr is a structured binding, and a return statement does not
    // move those implicitly.
    return std::move(sr);
  }
  auto [sr, sw] = schema::Pipe<std::shared_ptr<model::CallbackOutput>>(model::kStreamPipeCapacity);
  if (Error err = Go(StreamTask<OutputSink>{std::move(*s), OutputSink{sw, r->input->Config}})) {
    sr.Close();
    callbacks::OnError(ctx, err);
    return err;
  }

  // The handlers get the stream itself, not a finished message, so OnEnd happens before the answer
  // is complete. The caller must read from the returned second element, since sr has been moved
  // away.
  auto ended = callbacks::OnEndWithStreamOutput(ctx, std::move(sr));
  // Unwraps each output to its message, so the caller gets the same kind of reader as on the path
  // without handlers.
  return schema::StreamReaderWithConvert(
      std::move(ended.second), [](const std::shared_ptr<model::CallbackOutput>& o) -> Result<MessagePtr> {
        if (!o || !o->Message) return schema::ErrNoValue;
        return o->Message;
      });
}

// ---- binding tools ----

Error Client::Bind(const std::vector<schema::ToolInfo>& tools, const schema::ToolChoice& choice) {
  if (tools.empty()) return Error::New("no tools to bind");
  // Converted before any field is assigned, so a bad tool leaves the old binding whole. The three
  // fields below belong together, as GenRequest reads them as one set. They are written without a
  // lock here, so bind before other threads use this client.
  Result<std::vector<aoai::Tool>> converted = ToTools(tools);
  if (!converted.ok()) return converted.error();
  tools_ = std::move(*converted);
  raw_tools_ = tools;
  tool_choice_ = choice;
  return nullptr;
}

Result<ClientPtr> Client::WithToolsForClient(const std::vector<schema::ToolInfo>& tools) const {
  if (tools.empty()) return Error::New("no tools to bind");
  // The new client shares the connection settings but starts without tools, so tools bound to this
  // one are not carried over. This client is left unchanged, which makes the method usable while
  // it is serving calls.
  ClientPtr next(new Client(cli_, config_));
  if (Error err = next->Bind(tools, schema::ToolChoiceAllowed))
    return Errorf("convert to tools fail: %w", err);
  return next;
}

Error Client::BindTools(const std::vector<schema::ToolInfo>& tools) {
  // The model may use these tools or answer in plain text. A call can still override the choice
  // through its options.
  return Bind(tools, schema::ToolChoiceAllowed);
}

Error Client::BindForcedTools(const std::vector<schema::ToolInfo>& tools) {
  // Each later request must then lead to a tool call unless the call's options choose otherwise,
  // including requests that send a tool's result back.
  return Bind(tools, schema::ToolChoiceForced);
}

}  // namespace ravo::openai
