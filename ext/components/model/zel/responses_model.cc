// The responses interface of the Zel chat model.

#include <chrono>
#include <utility>

#include "ravo/ext/components/model/zel/chat_model_internal.h"
#include "ravo/ext/components/model/zel/extras.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::zel::zel_internal {

namespace {

using schema::MessagePtr;

// The time a response stays cached when the session cache names no TTL.
constexpr int64_t kDefaultCacheSeconds = 259200;  // 3 days

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A JSON Schema document as a generic map, through its JSON text.
Result<std::map<std::string, Any>> SchemaMap(const jsonschema::SchemaPtr& schema, const char* marshal_text,
                                             const char* unmarshal_text) {
  // A null schema is no error and gives an empty map. The two text arguments are format strings,
  // so each caller words its own failures.
  std::map<std::string, Any> out;
  if (!schema) return out;
  Result<std::string> text = MarshalJSON(schema);
  if (!text.ok()) return Errorf(marshal_text, text.error());
  if (Error err = UnmarshalJSON(*text, &out)) return Errorf(unmarshal_text, err);
  return out;
}

// Converts the whole list or nothing: the first tool that fails ends the call with its error.
// BindTools and BuildRequest both rely on this and never see a partial list.
Result<std::vector<responses::Tool>> ToResponsesTools(const std::vector<schema::ToolInfo>& tools) {
  std::vector<responses::Tool> out;
  out.reserve(tools.size());
  for (const schema::ToolInfo& info : tools) {
    Result<jsonschema::SchemaPtr> params = info.ToJSONSchema();
    if (!params.ok()) return Errorf("marshal paramsJSONSchema fail: %w", params.error());
    Result<std::map<std::string, Any>> m =
        SchemaMap(*params, "marshal paramsJSONSchema fail: %w", "unmarshal paramsJSONSchema fail: %w");
    if (!m.ok()) return m.error();
    responses::Tool t;
    t.Name = info.Name;
    t.Description = info.Desc;
    t.Parameters = std::move(m).value();
    out.push_back(std::move(t));
  }
  return out;
}

// Builds an image item from a URL or from inline data. The URL wins when both are set, and having
// neither is an error. The null check matters because callers pass part.Image.get() without
// testing it.
Result<responses::InputContent> ImageInput(const schema::MessagePartCommon* image, const std::string& detail) {
  if (!image) return Error::New("image field must not be nil when Type is ChatMessagePartTypeImageURL");
  responses::InputContent c;
  c.Type = "input_image";
  c.Detail = detail;
  if (image->URL) {
    c.ImageURL = *image->URL;
  } else if (image->Base64Data) {
    // The MIME type becomes part of the data URL, so inline data cannot be sent without it.
    if (image->MIMEType.empty()) return Error::New("image part must have MIMEType when use Base64Data");
    Result<std::string> url = DataURL(*image->Base64Data, image->MIMEType);
    if (!url.ok()) return url.error();
    c.ImageURL = *url;
  } else {
    return Errorf("image part must contain either a URL or Base64Data, but got: %v", *image);
  }
  return c;
}

responses::InputContent TextInput(const std::string& text) {
  responses::InputContent c;
  c.Type = "input_text";
  c.Text = text;
  return c;
}

// Turns one message into zero or more input items, appended in order. Each error returns before
// the first push_back, so a rejected message leaves the list as it was.
Error AppendInputItems(const schema::Message& m, std::vector<responses::InputItem>* items) {
  const std::string& role = m.Role.value;
  // A tool result is an item of its own kind, not a message with a role. CallID ties it to the
  // function_call item with the same id, which the assistant branch below writes.
  if (role == schema::Tool.value) {
    responses::InputItem it;
    it.Type = "function_call_output";
    it.CallID = m.ToolCallID;
    it.Output = m.Content;
    items->push_back(std::move(it));
    return nullptr;
  }
  if (role != schema::User.value && role != schema::System.value && role != schema::Assistant.value) {
    return Errorf("unknown role: %s", role);
  }
  // Checked ahead of the role checks below, so a message with both lists gets this error whatever
  // its role.
  if (!m.UserInputMultiContent.empty() && !m.AssistantGenMultiContent.empty()) {
    return Error::New("a message cannot contain both UserInputMultiContent and AssistantGenMultiContent");
  }
  std::vector<responses::InputContent> content;
  // Plain text comes first and is added to the parts, not replaced by them: Content "a" with one
  // user text part "b" gives two content entries, "a" then "b".
  if (!m.Content.empty()) content.push_back(TextInput(m.Content));
  if (!m.UserInputMultiContent.empty()) {
    if (role != schema::User.value) return Errorf("user input multi content only support user role, got %s", role);
    for (const schema::MessageInputPart& part : m.UserInputMultiContent) {
      if (part.Type == schema::ChatMessagePartTypeText) {
        content.push_back(TextInput(part.Text));
      } else if (part.Type == schema::ChatMessagePartTypeImageURL) {
        Result<responses::InputContent> c =
            ImageInput(part.Image.get(), part.Image ? part.Image->Detail.value : std::string());
        if (!c.ok()) return c.error();
        content.push_back(std::move(c).value());
      } else {
        return Errorf("unsupported content type in UserInputMultiContent: %s", part.Type.value);
      }
    }
  }
  if (!m.AssistantGenMultiContent.empty()) {
    if (role != schema::Assistant.value) {
      return Errorf("assistant gen multi content only support assistant role, got %s", role);
    }
    for (const schema::MessageOutputPart& part : m.AssistantGenMultiContent) {
      if (part.Type == schema::ChatMessagePartTypeText) {
        content.push_back(TextInput(part.Text));
      } else if (part.Type == schema::ChatMessagePartTypeImageURL) {
        // Output images have no detail setting passed on, so the detail stays empty here, unlike
        // for user images.
        Result<responses::InputContent> c =
            ImageInput(part.Image.get(), std::string());
        if (!c.ok()) return c.error();
        content.push_back(std::move(c).value());
      } else {
        return Errorf("unsupported content type in AssistantGenMultiContent: %s", part.Type.value);
      }
    }
  }
  // The older part list is still accepted, for all three roles, and follows whatever the fields
  // above added. An image part whose ImageURL is null falls through to the unsupported type error.
  if (!m.MultiContent.empty()) {
    LogWarning("warning: MultiContent is deprecated, use UserInputMultiContent or AssistantGenMultiContent instead");
    for (const schema::ChatMessagePart& part : m.MultiContent) {
      if (part.Type == schema::ChatMessagePartTypeText) {
        content.push_back(TextInput(part.Text));
      } else if (part.Type == schema::ChatMessagePartTypeImageURL && part.ImageURL) {
        responses::InputContent c;
        c.Type = "input_image";
        c.ImageURL = part.ImageURL->URL;
        c.Detail = part.ImageURL->Detail.value;
        content.push_back(std::move(c));
      } else {
        return Errorf("unsupported content type: %s", part.Type.value);
      }
    }
  }
  // A message item without content (an assistant turn made only of tool
  // calls) is not sent; its calls follow as items of their own.
  if (!content.empty() || m.ToolCalls.empty()) {
    // An assistant turn with text and two calls gives three items, and the same turn without text
    // gives two. A message with neither content nor calls still gives one message item, with an
    // empty content list.
    responses::InputItem it;
    it.Type = "message";
    it.Role = role;
    it.Content = std::move(content);
    items->push_back(std::move(it));
  }
  if (role == schema::Assistant.value) {
    // The calls come after the message item, in their original order, each with the id that a
    // later tool result refers to.
    for (const schema::ToolCall& tc : m.ToolCalls) {
      responses::InputItem it;
      it.Type = "function_call";
      it.CallID = tc.ID;
      it.Name = tc.Function.Name;
      it.Arguments = tc.Function.Arguments;
      items->push_back(std::move(it));
    }
  }
  return nullptr;
}

// What BuildRequest hands to Generate and Stream: the request itself, the cache facts to stamp on
// the answer, and the callback data. The callback config and extra are kept apart from cb_input
// because every output reported later needs them again.
struct Prepared {
  responses::ResponseNewParams params;
  std::vector<responses::RequestOption> options;
  bool cache_enabled = false;
  int64_t expire_at = 0;  // what the answer remembers
  std::shared_ptr<model::CallbackInput> cb_input;
  std::shared_ptr<model::Config> cb_config;
  std::map<std::string, Any> extra;
};

// The option check that comes before anything else (returned unchanged).
Result<model::Options> CommonOptions(const ChatModelConfig& cfg, const std::vector<model::Option>& opts) {
  model::Options base = ConfiguredCommonOptions(cfg);
  // Set before the options of the call are applied, so it serves as a starting value.
  base.ToolChoice = schema::ToolChoiceAllowed;
  model::Options common = model::GetCommonOptions(std::move(base), opts);
  // Tested after the options are merged. An empty stop list passes.
  if (common.Stop && !common.Stop->empty()) return Error::New("'Stop' is not supported by responses API");
  return common;
}

// Builds the request in dependent steps: the cache settings pick the previous response, that
// choice decides which messages are sent, and the presence of a previous id decides whether tools
// are sent. Options without a field in the params travel as extra JSON values or headers.
Result<Prepared> BuildRequest(const ResponsesModel& m, const std::vector<MessagePtr>& input,
                              const model::Options& common, const std::vector<model::Option>& opts,
                              const CacheOption& cache) {
  const ChatModelConfig& cfg = *m.config;
  Options impl = model::GetImplSpecificOptions(ConfiguredOptions(cfg), opts);
  Prepared p;
  responses::ResponseNewParams& r = p.params;

  // Without a configured format r.Text stays null. Only the three type names tested here are
  // accepted, and the schema fields are filled for "json_schema" alone.
  if (const auto& rf = cfg.ResponseFormat) {
    auto format = std::make_shared<responses::TextFormat>();
    format->Type = rf->Type;
    if (rf->Type == "json_schema") {
      if (rf->JSONSchema) {
        format->Name = rf->JSONSchema->Name;
        format->Description = rf->JSONSchema->Description;
        format->Strict = rf->JSONSchema->Strict;
        Result<std::map<std::string, Any>> schema =
            SchemaMap(rf->JSONSchema->Schema, "marshal JSONSchema fail: %w", "unmarshal JSONSchema fail: %w");
        if (!schema.ok()) return schema.error();
        format->Schema = std::move(schema).value();
      }
    } else if (rf->Type != "text" && rf->Type != "json_object") {
      return Errorf("unsupported response format type: %s", rf->Type);
    }
    r.Text = std::make_shared<responses::TextConfig>();
    r.Text->Format = std::move(format);
  }

  // A missing model name is sent as an empty string, not reported here.
  r.Model = common.Model.value_or("");
  r.MaxOutputTokens = common.MaxTokens;
  r.Temperature = common.Temperature;
  r.TopP = common.TopP;
  r.ServiceTier = cfg.ServiceTier;

  // The session cache decides where the conversation continues.
  const int64_t now = NowUnix();
  // This one flag drives the search below, the Store field, the "caching" option and whether the
  // answer gets an expiry stamp.
  p.cache_enabled = cache.SessionCache && cache.SessionCache->EnableCache;
  const int64_t ttl = cache.SessionCache ? cache.SessionCache->TTL : 0;
  std::vector<MessagePtr> to_send = input;
  std::optional<std::string> previous;
  bool continued = false;
  // An explicit ContextID turns the search off, because the caller has then chosen where to
  // continue.
  if (p.cache_enabled && !cache.ContextID) {
    // Walks from the newest message back to find the latest answer that is still cached. The test
    // comes before the decrement, so the unsigned index never wraps and an empty input skips the
    // loop.
    for (size_t i = input.size(); i-- > 0;) {
      auto [expire, has_expire] = GetCacheExpireAt(input[i]);
      auto [id, has_id] = GetResponseID(input[i]);
      // Both stamps are needed, and an expiry equal to now still counts as valid. A message that
      // fails the test is passed over, so an older answer can still be used.
      if (!has_expire || !has_id || id.empty() || expire < now) continue;
      // The cached answer is the last message, so there would be nothing new to send after it.
      if (i + 1 == input.size()) return Error::New("not found incremental input after ResponseID");
      // Only what follows the cached answer is sent, as the service holds the rest. With five
      // messages and the answer at index 2, messages 3 and 4 go out and previous becomes the id of
      // message 2.
      to_send.assign(input.begin() + static_cast<std::ptrdiff_t>(i) + 1, input.end());
      previous = id;
      continued = true;
      break;
    }
  }
  // With no cached answer found the full input is sent. ContextID is preferred to
  // HeadPreviousResponseID when both are set.
  if (!continued) {
    if (cache.ContextID) {
      previous = cache.ContextID;
    } else if (cache.HeadPreviousResponseID) {
      previous = cache.HeadPreviousResponseID;
    }
  }
  // An empty id counts as none. Leaving the field unset also matters below, where its presence
  // keeps the tools out of the request.
  if (previous && !previous->empty()) r.PreviousResponseID = previous;
  r.Store = p.cache_enabled;
  p.options.push_back(responses::WithJSONSet(
      "caching", Any(std::map<std::string, Any>{{"type", Any(std::string(p.cache_enabled ? "enabled" : "disabled"))}})));
  // The service gets an absolute time, not a duration. At now = 1000 a TTL of 600 sends 1600.
  if (ttl > 0) p.options.push_back(responses::WithJSONSet("expire_at", Any(int64_t(now + ttl))));
  // The answer is stamped even when no TTL is sent: at now = 1000 without a TTL the remembered
  // expiry is 1000 + 259200 = 260200.
  p.expire_at = now + (ttl > 0 ? ttl : kDefaultCacheSeconds);

  for (const MessagePtr& msg : to_send) {
    // The search above tolerates null messages, since the getters do, but one among the messages
    // to send fails the request.
    if (!msg) return Error::New("message is nil");
    if (Error err = AppendInputItems(*msg, &r.Input)) return err;
  }

  // Two lists are kept: tools in the form of the request, and tools_in_effect in the original form
  // for the callbacks.
  std::vector<schema::ToolInfo> tools_in_effect;
  std::vector<responses::Tool> tools;
  // Tools given with the call replace the bound ones entirely, they are not merged. The bound
  // lists are copied because the model is shared and const here.
  if (common.Tools) {
    Result<std::vector<responses::Tool>> converted = ToResponsesTools(*common.Tools);
    if (!converted.ok()) return converted.error();
    tools = std::move(converted).value();
    tools_in_effect = *common.Tools;
  } else {
    tools = m.tools;
    tools_in_effect = m.raw_tools;
  }
  // A continued session already has its tools.
  if (!r.PreviousResponseID) r.Tools = std::move(tools);

  for (const auto& [name, value] : impl.CustomHeaders) p.options.push_back(responses::WithHeader(name, value));
  if (impl.Thinking) p.options.push_back(responses::WithJSONSet("thinking", Any(impl.Thinking)));
  if (impl.ReasoningEffort) p.options.push_back(responses::WithJSONSet("reasoning_effort", Any(*impl.ReasoningEffort)));

  p.cb_config = CallbackConfig(common);
  p.extra = ThinkingExtra(impl.Thinking);
  p.cb_input = std::make_shared<model::CallbackInput>();
  // Callbacks see the whole conversation, even when only its tail is sent.
  p.cb_input->Messages = input;
  p.cb_input->Tools = std::move(tools_in_effect);
  p.cb_input->Config = p.cb_config;
  p.cb_input->Extra = p.extra;
  return p;
}

// Prefers the specific cause to the bare status: an incomplete response gives the reason in its
// details, and a failed one its error message. When those records are absent the status itself is
// returned.
std::string FinishReason(const responses::Response& r) {
  if (r.Status == "failed" && r.Error) return r.Error->Message;
  if (r.Status == "incomplete" && r.IncompleteDetails) return r.IncompleteDetails->Reason;
  return r.Status;
}

// Writes the stamps that a later BuildRequest looks for. The expiry is added only with caching on,
// and the search needs it, so an answer from an uncached call is never taken as the point to
// continue from. The same response id is stored under both id keys.
void AddDefaultExtras(const responses::Response& r, bool cache_enabled, int64_t expire_at, schema::Message* msg) {
  if (cache_enabled) msg->Extra[kExtraResponseCacheExpireAt] = Any(ResponseCacheExpireAt(expire_at));
  msg->Extra[kExtraContextID] = Any(ContextID(r.ID));
  msg->Extra[kExtraResponseID] = Any(ResponseID(r.ID));
  if (!r.ServiceTier.empty()) msg->Extra[kExtraServiceTier] = Any(ServiceTier(r.ServiceTier));
}

void SetUsageAndFinish(const responses::Response& r, schema::Message* msg) {
  // Replaces any metadata already on the message. Usage stays null when the response reports none,
  // so readers can tell that from zero tokens.
  msg->ResponseMeta = std::make_shared<schema::ResponseMeta>();
  msg->ResponseMeta->FinishReason = FinishReason(r);
  if (r.Usage) {
    auto u = std::make_shared<schema::TokenUsage>();
    u->PromptTokens = r.Usage->InputTokens;
    u->PromptTokenDetails.CachedTokens = r.Usage->InputTokensDetails.CachedTokens;
    u->CompletionTokens = r.Usage->OutputTokens;
    u->TotalTokens = r.Usage->TotalTokens;
    msg->ResponseMeta->Usage = std::move(u);
  }
}

// Folds all output items into a single assistant message. Item types not handled below are passed
// over, while an unknown content type inside a message item fails the conversion.
Result<MessagePtr> ConvertResponse(const responses::Response& r, bool cache_enabled, int64_t expire_at) {
  auto msg = std::make_shared<schema::Message>();
  msg->Role = schema::Assistant;
  SetUsageAndFinish(r, msg.get());
  AddDefaultExtras(r, cache_enabled, expire_at, msg.get());
  if (r.Output.empty()) return Error::New("received empty output from ZEL");
  for (const responses::OutputItem& item : r.Output) {
    if (item.Type == "reasoning") {
      // Summaries of all reasoning items run together with a blank line between them, so "a" and
      // "b" become "a", an empty line, then "b".
      for (const responses::SummaryPart& s : item.Summary) {
        msg->ReasoningContent =
            msg->ReasoningContent.empty() ? s.Text : Sprintf("%s\n\n%s", msg->ReasoningContent, s.Text);
      }
    } else if (item.Type == "function_call") {
      schema::ToolCall tc;
      tc.ID = item.CallID;
      tc.Type = "function";
      tc.Function.Name = item.Name;
      tc.Function.Arguments = item.Arguments;
      msg->ToolCalls.push_back(std::move(tc));
    } else if (item.Type == "message") {
      std::vector<std::string> texts;
      for (const responses::OutputContent& c : item.Content) {
        if (c.Type == "output_text") {
          texts.push_back(c.Text);
        } else if (c.Type == "refusal") {
          // A refusal is delivered as ordinary text, so the reader sees why there is no other
          // answer.
          texts.push_back(c.Refusal);
        } else {
          return Errorf("failed to convert output to schema.Message: %w",
                        Errorf("unsupported content type: %s", c.Type));
        }
      }
      // A lone text goes to Content, and several become separate parts so their borders survive.
      // The texts are counted per item: two message items with one text each are appended to
      // Content without a separator.
      if (texts.size() == 1) {
        msg->Content += texts.front();
      } else {
        for (std::string& t : texts) {
          schema::MessageOutputPart part;
          part.Type = schema::ChatMessagePartTypeText;
          part.Text = std::move(t);
          msg->AssistantGenMultiContent.push_back(std::move(part));
        }
      }
    }
  }
  return msg;
}

// The state of one streamed response.
struct StreamState {
  bool cache_enabled = false;
  int64_t expire_at = 0;
  std::shared_ptr<schema::ToolCall> held;  // a function call announced, waiting for its first delta

  MessagePtr NewMessage() const {
    auto m = std::make_shared<schema::Message>();
    m->Role = schema::Assistant;
    return m;
  }

  // Hands the held call out once: it is copied into the message and then cleared, so a second call
  // returns null.
  MessagePtr HeldCall() {
    if (!held) return nullptr;
    MessagePtr m = NewMessage();
    m->ToolCalls.push_back(*held);
    held.reset();
    return m;
  }

  // The message of one event, null for events that carry nothing; a failure
  // of the event itself as an error.
  Result<MessagePtr> Convert(const responses::StreamEvent& ev) {
    const std::string& t = ev.Type;
    if (t == responses::kEventCreated) {
      MessagePtr m = NewMessage();
      // The ids are known from the first event, so a reader can have them before any text arrives.
      if (ev.Response) AddDefaultExtras(*ev.Response, cache_enabled, expire_at, m.get());
      return m;
    }
    if (t == responses::kEventOutputTextDelta) {
      MessagePtr m = NewMessage();
      m->Content = ev.Delta;
      return m;
    }
    if (t == responses::kEventReasoningSummaryTextDelta) {
      MessagePtr m = NewMessage();
      m->ReasoningContent = ev.Delta;
      // The same delta goes out twice, as the message field and as a plain string under the extra
      // key.
      m->Extra[kExtraReasoningContent] = Any(ev.Delta);
      return m;
    }
    if (t == responses::kEventOutputItemAdded) {
      if (ev.Item && ev.Item->Type == "function_call") {
        // Nothing is sent yet. The id and name wait here so that they can travel in one chunk with
        // the first piece of arguments.
        held = std::make_shared<schema::ToolCall>();
        held->Index = ev.OutputIndex;
        held->ID = ev.Item->CallID;
        held->Type = "function";
        held->Function.Name = ev.Item->Name;
      }
      return MessagePtr();
    }
    if (t == responses::kEventFunctionCallArgumentsDelta) {
      schema::ToolCall tc;
      tc.Index = ev.OutputIndex;
      tc.Function.Arguments = ev.Delta;
      // Only the first delta after an announcement carries the id, type and name. For call "c1" to
      // "f" with two deltas, the first chunk has the index, "c1", "function", "f" and its piece,
      // and the second just the index and its piece. The index is therefore what links the pieces.
      if (held) {
        if (tc.ID.empty()) tc.ID = held->ID;
        if (tc.Type.empty()) tc.Type = held->Type;
        if (tc.Function.Name.empty()) tc.Function.Name = held->Function.Name;
        for (const auto& [k, v] : held->Extra) tc.Extra.emplace(k, v);
        held.reset();
      }
      MessagePtr m = NewMessage();
      m->ToolCalls.push_back(std::move(tc));
      return m;
    }
    // All three endings give a normal message, so a failed response shows its cause as the finish
    // reason, while the error event below becomes an error of the stream.
    if (t == responses::kEventCompleted || t == responses::kEventIncomplete || t == responses::kEventFailed) {
      MessagePtr m = NewMessage();
      if (ev.Response) {
        SetUsageAndFinish(*ev.Response, m.get());
        // The stamps repeat those of the created event. That is harmless when chunks are joined:
        // ids keep the first non-empty value, while the tier and expiry take the last.
        AddDefaultExtras(*ev.Response, cache_enabled, expire_at, m.get());
      }
      return m;
    }
    if (t == responses::kEventError) return Errorf("received error: %s", ev.Message);
    return MessagePtr();
  }
};

}  // namespace

// Converts before assigning, so a failure leaves the earlier binding in place. Both lists change
// together because BuildRequest sends one and reports the other.
Error ResponsesModel::BindTools(const std::vector<schema::ToolInfo>& in) {
  Result<std::vector<responses::Tool>> converted = ToResponsesTools(in);
  if (!converted.ok()) return converted.error();
  tools = std::move(converted).value();
  raw_tools = in;
  return nullptr;
}

// Runs one request to its full answer. Errors in the options or in building the request return
// before OnStart, so callbacks do not hear of them. Once OnStart has run, each path ends in
// exactly one OnError or OnEnd.
Result<MessagePtr> ResponsesModel::Generate(const Context& ctx, const std::vector<MessagePtr>& input,
                                            const std::vector<model::Option>& opts, const CacheOption& cache) const {
  Result<model::Options> common = CommonOptions(*config, opts);
  if (!common.ok()) return common.error();
  Result<Prepared> p = BuildRequest(*this, input, *common, opts, cache);
  if (!p.ok()) return Errorf("failed to create generate request: %w", p.error());
  // The returned context must be used from here on, since the later callbacks belong to the run it
  // started.
  Context c = callbacks::OnStart(ctx, p->cb_input);

  Result<responses::Response> resp = client->New(c, p->params, p->options);
  if (!resp.ok()) {
    Error err = Errorf("failed to create generate request: %w", resp.error());
    callbacks::OnError(c, err);
    return err;
  }
  Result<MessagePtr> msg = ConvertResponse(*resp, p->cache_enabled, p->expire_at);
  if (!msg.ok()) {
    callbacks::OnError(c, msg.error());
    return msg.error();
  }
  callbacks::OnEnd(c, MakeCallbackOutput(*msg, p->cb_config, p->extra));
  return msg;
}

// Prepares the request as Generate does, then leaves a background task to turn events into chunks
// while the caller gets a reader. Callback outputs, not bare messages, go through the pipe, so
// that the config and extra accompany each chunk.
Result<schema::StreamReader<MessagePtr>> ResponsesModel::Stream(const Context& ctx,
                                                                const std::vector<MessagePtr>& input,
                                                                const std::vector<model::Option>& opts,
                                                                const CacheOption& cache) const {
  Result<model::Options> common = CommonOptions(*config, opts);
  if (!common.ok()) return common.error();
  Result<Prepared> p = BuildRequest(*this, input, *common, opts, cache);
  if (!p.ok()) return Errorf("failed to create stream request: %w", p.error());
  Context c = callbacks::OnStart(ctx, p->cb_input);

  Result<std::unique_ptr<responses::EventStream>> opened = client->NewStreaming(c, p->params, p->options);
  if (!opened.ok()) {
    Error err = Errorf("failed to create stream request: %w", opened.error());
    callbacks::OnError(c, err);
    return err;
  }
  // Shared ownership lets the task keep the stream alive after this method returns, and lets the
  // branch for a failed start close it too.
  std::shared_ptr<responses::EventStream> events = std::move(opened).value();
  auto state = std::make_shared<StreamState>();
  state->cache_enabled = p->cache_enabled;
  state->expire_at = p->expire_at;
  auto [sr, sw] = schema::Pipe<Any>(model::kStreamPipeCapacity);
  // The captures are copies because the task outlives this call, so a reference to p or another
  // local would dangle.
  Error started = Go([events, state, sw = sw, config = p->cb_config, extra = p->extra]() mutable {
    Error panic = CallCatchingPanic([&] {
      for (;;) {
        Result<responses::StreamEvent> ev = events->Next();
        if (!ev.ok()) {
          // ErrEOF is the normal end and sends nothing. Another read error reaches the reader as
          // the last item.
          if (ev.error() != ErrEOF) sw.Send(Any(), Errorf("failed to read stream: %w", ev.error()));
          return;
        }
        const bool ends = ev->Type == responses::kEventCompleted || ev->Type == responses::kEventIncomplete ||
                          ev->Type == responses::kEventFailed;
        // Must come before Convert, so that the held call reaches the reader ahead of the message
        // with the finish reason.
        if (ends) {
          // A call announced without any argument piece still reaches the reader.
          if (MessagePtr held = state->HeldCall()) {
            // A true result from Send means that no more items are wanted, so reading stops.
            if (sw.Send(MakeCallbackOutput(held, config, extra))) return;
          }
        }
        Result<MessagePtr> msg = state->Convert(*ev);
        if (!msg.ok()) {
          sw.Send(Any(), msg.error());
          return;
        }
        // Events that carry nothing give a null message, which is skipped so that readers never
        // get an empty chunk.
        if (!*msg) continue;
        if (sw.Send(MakeCallbackOutput(*msg, config, extra))) return;
      }
    });
    // The returns above leave only the inner lambda, so each way out of the loop, a panic
    // included, passes through here. The panic has to be sent before the writer closes, and
    // without the close a reader would wait forever.
    if (panic) sw.Send(Any(), panic);
    events->Close();
    sw.Close();
  });
  // No task exists to do the cleanup, so the event stream and the reader are closed here before
  // the error is reported.
  if (started) {
    events->Close();
    sr.Close();
    callbacks::OnError(c, started);
    return started;
  }
  return FinishStream(c, std::move(sr));
}

}  // namespace ravo::zel::zel_internal
