// The records of the Zel service's chat-completions and context operations.
//
// Field names follow the published chat-completions shape ("messages",
// "max_tokens", "tool_calls", "finish_reason", ...); the context operations
// add "context_id", "mode", "ttl" and "truncation_strategy". Optional numbers
// are `std::optional` so that an explicit 0 is sent while an absent value is
// left out. Records are written and read with platform/json.h.
//
// A message's content is either a text or a list of parts
// (`MessageContent`); answers are read the same way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::zel::api {

// Values for ChatCompletionMessage::Role, which is a plain string, so the compiler does not catch
// a wrong one. Being inline, they can stand in a header included from many sources.
inline const char kRoleSystem[] = "system";
inline const char kRoleUser[] = "user";
inline const char kRoleAssistant[] = "assistant";
inline const char kRoleTool[] = "tool";

// The service's thinking switch: {"type": "enabled" | "disabled" | "auto"}.
struct Thinking {
  // Has no default and no omitempty, so a Thinking object with no type set is still written with
  // an empty "type". To leave the switch out, keep the pointer in the request null.
  std::string Type;
};
// Ties a member to its JSON key, with tags in the style of Go. A member added to a struct needs
// its own entry here to take part in the JSON. "omitempty" drops the key when the value is empty.
RAVO_DESCRIBE(Thinking, RAVO_FIELD(Type, R"(json:"type")"))

struct ImageURL {
  std::string URL;
  // An empty string means no preference and is left out.
  std::string Detail;
};
RAVO_DESCRIBE(ImageURL, RAVO_FIELD(URL, R"(json:"url")"), RAVO_FIELD(Detail, R"(json:"detail,omitempty")"))

struct VideoURL {
  std::string URL;
  std::optional<double> FPS;  // frames per second sampled from the video
};
RAVO_DESCRIBE(VideoURL, RAVO_FIELD(URL, R"(json:"url")"), RAVO_FIELD(FPS, R"(json:"fps,omitempty")"))

// One part of a multi-modal content: "text", "image_url" or "video_url".
struct ContentPart {
  std::string Type;
  // Left out when empty, so an image or video part does not carry an empty "text" key.
  std::string Text;
  // The api:: prefix is needed because the member has the same name as its type: inside the struct
  // the bare name refers to the member. The same pattern returns in the records below. Copies of a
  // part share the object behind the pointer.
  std::shared_ptr<api::ImageURL> ImageURL;
  std::shared_ptr<api::VideoURL> VideoURL;
};
RAVO_DESCRIBE(ContentPart, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Text, R"(json:"text,omitempty")"),
              RAVO_FIELD(ImageURL, R"(json:"image_url,omitempty")"),
              RAVO_FIELD(VideoURL, R"(json:"video_url,omitempty")"))

// A text (`StringValue`) or a list of parts (`ListValue`); written as the
// one that is set, the text winning. Both unset writes null.
struct MessageContent {
  // Optional, so that an empty text differs from no text. Code that switches a content over to
  // parts has to reset this, or the parts are not written.
  std::optional<std::string> StringValue;
  // Looked at when StringValue is not set.
  std::vector<ContentPart> ListValue;
};

}  // namespace ravo::zel::api

namespace ravo {
// The specialization has to sit in namespace ravo, where the template lives, and ahead of any code
// that would instantiate it; that is why zel::api is closed here and opened again below.
// MessageContent has no RAVO_DESCRIBE because its JSON is a string or an array, not an object with
// keys.
template <>
struct JSONSelf<zel::api::MessageContent> {
  // Appends to *out, and leaves it untouched when marshalling fails.
  static Error Marshal(const zel::api::MessageContent& c, std::string* out);
  // Replaces the old content: "hi" sets StringValue and clears the list, an array clears the text
  // and fills ListValue, and null clears both. A number, a boolean or an object gives an error and
  // leaves the content as it was.
  static Error Unmarshal(std::string_view text, zel::api::MessageContent* c);
};
}  // namespace ravo

namespace ravo::zel::api {

struct FunctionCall {
  // Left out when empty, which suits a streamed piece that brings nothing but more arguments.
  std::string Name;
  // The arguments as JSON text, not as a parsed value. In a stream it may be a fragment that does
  // not parse until the pieces are joined. The key is written even when the text is empty.
  std::string Arguments;
};
RAVO_DESCRIBE(FunctionCall, RAVO_FIELD(Name, R"(json:"name,omitempty")"),
              RAVO_FIELD(Arguments, R"(json:"arguments")"))

struct ToolCall {
  // Optional because 0 is a real index, the one of the first call.
  std::optional<int> Index;  // set on streamed pieces
  std::string ID;
  std::string Type;
  // Held by value, so "function" is part of the JSON even for a call with no name or arguments.
  api::FunctionCall Function;
};
RAVO_DESCRIBE(ToolCall, RAVO_FIELD(Index, R"(json:"index,omitempty")"), RAVO_FIELD(ID, R"(json:"id,omitempty")"),
              RAVO_FIELD(Type, R"(json:"type,omitempty")"), RAVO_FIELD(Function, R"(json:"function")"))

struct ChatCompletionMessage {
  // This record serves both as a whole message and as the delta of a stream chunk. A delta may
  // lack the role, hence the omitempty.
  std::string Role;
  // Null leaves "content" out, as for an assistant message that consists of tool calls. Check the
  // pointer before reading an answer.
  std::shared_ptr<MessageContent> Content;
  // Optional, so a missing reasoning text can be told from an empty one.
  std::optional<std::string> ReasoningContent;
  std::string Name;
  std::vector<ToolCall> ToolCalls;
  // In a "tool" message, the ToolCall::ID of the call that this message answers.
  std::string ToolCallID;
};
RAVO_DESCRIBE(ChatCompletionMessage, RAVO_FIELD(Role, R"(json:"role,omitempty")"),
              RAVO_FIELD(Content, R"(json:"content,omitempty")"),
              RAVO_FIELD(ReasoningContent, R"(json:"reasoning_content,omitempty")"),
              RAVO_FIELD(Name, R"(json:"name,omitempty")"), RAVO_FIELD(ToolCalls, R"(json:"tool_calls,omitempty")"),
              RAVO_FIELD(ToolCallID, R"(json:"tool_call_id,omitempty")"))

struct FunctionDefinition {
  std::string Name;
  std::string Description;
  Any Parameters;  // a JSON Schema document (any value that writes as one)
};
RAVO_DESCRIBE(FunctionDefinition, RAVO_FIELD(Name, R"(json:"name")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Parameters, R"(json:"parameters,omitempty")"))

struct Tool {
  // Preset, so a caller normally fills in just Function.
  std::string Type = "function";
  std::shared_ptr<FunctionDefinition> Function;
};
// "function" has no omitempty, so the key is there even if the pointer is null.
RAVO_DESCRIBE(Tool, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Function, R"(json:"function")"))

struct ResponseFormatJSONSchema {
  std::string Name;
  std::string Description;
  // Takes the same kind of value as FunctionDefinition::Parameters.
  Any Schema;
  // Written even when false, unlike the plain flags of the request, which vanish when false.
  bool Strict = false;
};
RAVO_DESCRIBE(ResponseFormatJSONSchema, RAVO_FIELD(Name, R"(json:"name")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Schema, R"(json:"schema,omitempty")"), RAVO_FIELD(Strict, R"(json:"strict")"))

struct ResponseFormat {
  std::string Type;  // "text", "json_object" or "json_schema"
  // Goes with the type "json_schema"; leave it null for the other types so that the key is
  // dropped.
  std::shared_ptr<ResponseFormatJSONSchema> JSONSchema;
};
RAVO_DESCRIBE(ResponseFormat, RAVO_FIELD(Type, R"(json:"type")"),
              RAVO_FIELD(JSONSchema, R"(json:"json_schema,omitempty")"))

struct StreamOptions {
  // Once a StreamOptions object is attached, the flag is written in either state. A null pointer
  // in the request leaves the whole object out.
  bool IncludeUsage = false;
};
RAVO_DESCRIBE(StreamOptions, RAVO_FIELD(IncludeUsage, R"(json:"include_usage")"))

struct ChatCompletionRequest {
  std::string Model;
  // Holds pointers, so a copy of the request shares its messages with the first one, and a change
  // made through one shows in both.
  std::vector<std::shared_ptr<ChatCompletionMessage>> Messages;
  std::optional<int> MaxTokens;
  std::optional<float> Temperature;
  std::optional<float> TopP;
  // An empty list counts as unset and is left out.
  std::vector<std::string> Stop;
  std::optional<float> FrequencyPenalty;
  // The keys are token ids written as text, since JSON object keys are strings. std::map keeps
  // them sorted, so equal maps are written in the same order.
  std::map<std::string, int> LogitBias;
  std::optional<float> PresencePenalty;
  std::shared_ptr<api::Thinking> Thinking;
  std::optional<std::string> ServiceTier;
  std::optional<std::string> ReasoningEffort;
  std::shared_ptr<api::ResponseFormat> ResponseFormat;
  // Plain values here and in TopLogProbs, not optionals: false and 0 mean unset, and the keys are
  // left out.
  bool LogProbs = false;
  int TopLogProbs = 0;
  std::vector<Tool> Tools;
  bool Stream = false;
  std::shared_ptr<api::StreamOptions> StreamOptions;
};
// "model" and "messages" are the two keys without omitempty, so a request with nothing else set is
// written with just these two.
RAVO_DESCRIBE(ChatCompletionRequest, RAVO_FIELD(Model, R"(json:"model")"), RAVO_FIELD(Messages, R"(json:"messages")"),
              RAVO_FIELD(MaxTokens, R"(json:"max_tokens,omitempty")"),
              RAVO_FIELD(Temperature, R"(json:"temperature,omitempty")"),
              RAVO_FIELD(TopP, R"(json:"top_p,omitempty")"), RAVO_FIELD(Stop, R"(json:"stop,omitempty")"),
              RAVO_FIELD(FrequencyPenalty, R"(json:"frequency_penalty,omitempty")"),
              RAVO_FIELD(LogitBias, R"(json:"logit_bias,omitempty")"),
              RAVO_FIELD(PresencePenalty, R"(json:"presence_penalty,omitempty")"),
              RAVO_FIELD(Thinking, R"(json:"thinking,omitempty")"),
              RAVO_FIELD(ServiceTier, R"(json:"service_tier,omitempty")"),
              RAVO_FIELD(ReasoningEffort, R"(json:"reasoning_effort,omitempty")"),
              RAVO_FIELD(ResponseFormat, R"(json:"response_format,omitempty")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"),
              RAVO_FIELD(TopLogProbs, R"(json:"top_logprobs,omitempty")"),
              RAVO_FIELD(Tools, R"(json:"tools,omitempty")"), RAVO_FIELD(Stream, R"(json:"stream,omitempty")"),
              RAVO_FIELD(StreamOptions, R"(json:"stream_options,omitempty")"))

// A chat completion over a context made by CreateContext.
struct ContextChatCompletionRequest {
  // The CreateContextResponse::ID of the context to continue. Compared with ChatCompletionRequest,
  // this record has no thinking, service tier, reasoning effort or response format.
  std::string ContextID;
  std::string Model;
  std::vector<std::shared_ptr<ChatCompletionMessage>> Messages;
  std::optional<int> MaxTokens;
  std::optional<float> Temperature;
  std::optional<float> TopP;
  std::vector<std::string> Stop;
  std::optional<float> FrequencyPenalty;
  std::map<std::string, int> LogitBias;
  std::optional<float> PresencePenalty;
  bool LogProbs = false;
  int TopLogProbs = 0;
  std::vector<Tool> Tools;
  bool Stream = false;
  std::shared_ptr<api::StreamOptions> StreamOptions;
};
// Separate from the list of ChatCompletionRequest, so a field meant for both operations has to be
// added in both places. Here "context_id" joins the keys that are written even when empty.
RAVO_DESCRIBE(ContextChatCompletionRequest, RAVO_FIELD(ContextID, R"(json:"context_id")"),
              RAVO_FIELD(Model, R"(json:"model")"), RAVO_FIELD(Messages, R"(json:"messages")"),
              RAVO_FIELD(MaxTokens, R"(json:"max_tokens,omitempty")"),
              RAVO_FIELD(Temperature, R"(json:"temperature,omitempty")"),
              RAVO_FIELD(TopP, R"(json:"top_p,omitempty")"), RAVO_FIELD(Stop, R"(json:"stop,omitempty")"),
              RAVO_FIELD(FrequencyPenalty, R"(json:"frequency_penalty,omitempty")"),
              RAVO_FIELD(LogitBias, R"(json:"logit_bias,omitempty")"),
              RAVO_FIELD(PresencePenalty, R"(json:"presence_penalty,omitempty")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"),
              RAVO_FIELD(TopLogProbs, R"(json:"top_logprobs,omitempty")"),
              RAVO_FIELD(Tools, R"(json:"tools,omitempty")"), RAVO_FIELD(Stream, R"(json:"stream,omitempty")"),
              RAVO_FIELD(StreamOptions, R"(json:"stream_options,omitempty")"))

struct PromptTokensDetails {
  // Starts at 0, so an answer that does not report it looks the same as one that reports no cached
  // tokens.
  int CachedTokens = 0;
};
RAVO_DESCRIBE(PromptTokensDetails, RAVO_FIELD(CachedTokens, R"(json:"cached_tokens")"))

struct CompletionTokensDetails {
  int ReasoningTokens = 0;
};
RAVO_DESCRIBE(CompletionTokensDetails, RAVO_FIELD(ReasoningTokens, R"(json:"reasoning_tokens")"))

struct Usage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;
  // Both details are held by value, so they can be read without a null check, and details that are
  // missing from the answer read as zeros.
  api::PromptTokensDetails PromptTokensDetails;
  api::CompletionTokensDetails CompletionTokensDetails;
};
RAVO_DESCRIBE(Usage, RAVO_FIELD(PromptTokens, R"(json:"prompt_tokens")"),
              RAVO_FIELD(CompletionTokens, R"(json:"completion_tokens")"),
              RAVO_FIELD(TotalTokens, R"(json:"total_tokens")"),
              RAVO_FIELD(PromptTokensDetails, R"(json:"prompt_tokens_details")"),
              RAVO_FIELD(CompletionTokensDetails, R"(json:"completion_tokens_details")"))

struct TopLogProb {
  std::string Token;
  double LogProb = 0;
  // Numbers rather than characters, so the JSON form is an array such as [104,105] for "hi". An
  // empty list is left out.
  std::vector<int64_t> Bytes;
};
RAVO_DESCRIBE(TopLogProb, RAVO_FIELD(Token, R"(json:"token")"), RAVO_FIELD(LogProb, R"(json:"logprob")"),
              RAVO_FIELD(Bytes, R"(json:"bytes,omitempty")"))

struct LogProb {
  std::string Token;
  // C++ lets a data member share the name of its struct as long as the struct declares no
  // constructor. Adding one to LogProb would stop this from compiling.
  double LogProb = 0;
  std::vector<int64_t> Bytes;
  // The alternatives have a type of their own without this list, so the nesting ends after one
  // level.
  std::vector<api::TopLogProb> TopLogProbs;
};
RAVO_DESCRIBE(LogProb, RAVO_FIELD(Token, R"(json:"token")"), RAVO_FIELD(LogProb, R"(json:"logprob")"),
              RAVO_FIELD(Bytes, R"(json:"bytes,omitempty")"), RAVO_FIELD(TopLogProbs, R"(json:"top_logprobs")"))

struct LogProbs {
  std::vector<LogProb> Content;
};
RAVO_DESCRIBE(LogProbs, RAVO_FIELD(Content, R"(json:"content")"))

struct ChatCompletionChoice {
  int Index = 0;
  ChatCompletionMessage Message;
  std::string FinishReason;
  // Null when the answer has no log probabilities, so check it before use.
  std::shared_ptr<api::LogProbs> LogProbs;
};
RAVO_DESCRIBE(ChatCompletionChoice, RAVO_FIELD(Index, R"(json:"index")"), RAVO_FIELD(Message, R"(json:"message")"),
              RAVO_FIELD(FinishReason, R"(json:"finish_reason")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"))

struct ChatCompletionResponse {
  std::string ID;  // the request id
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::string ServiceTier;
  std::vector<ChatCompletionChoice> Choices;
  // By value, unlike the pointer in the stream chunk: a whole answer has one usage record, and a
  // missing one reads as zeros.
  api::Usage Usage;
};
RAVO_DESCRIBE(ChatCompletionResponse, RAVO_FIELD(ID, R"(json:"id")"), RAVO_FIELD(Object, R"(json:"object")"),
              RAVO_FIELD(Created, R"(json:"created")"), RAVO_FIELD(Model, R"(json:"model")"),
              RAVO_FIELD(ServiceTier, R"(json:"service_tier,omitempty")"),
              RAVO_FIELD(Choices, R"(json:"choices")"), RAVO_FIELD(Usage, R"(json:"usage")"))

struct ChatCompletionStreamChoice {
  int Index = 0;
  // The same type as a whole message, but holding just what is new in this chunk. A reader appends
  // the texts and matches tool call pieces by ToolCall::Index: the arguments {"a" and :1} at index
  // 0 join to {"a":1}.
  ChatCompletionMessage Delta;
  // Empty as long as the chunk names no reason for the end of the choice.
  std::string FinishReason;
  std::shared_ptr<api::LogProbs> LogProbs;
};
RAVO_DESCRIBE(ChatCompletionStreamChoice, RAVO_FIELD(Index, R"(json:"index")"),
              RAVO_FIELD(Delta, R"(json:"delta")"), RAVO_FIELD(FinishReason, R"(json:"finish_reason")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"))

struct ChatCompletionStreamResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::string ServiceTier;
  std::vector<ChatCompletionStreamChoice> Choices;
  std::shared_ptr<api::Usage> Usage;  // only on the last chunk, when asked for
};
RAVO_DESCRIBE(ChatCompletionStreamResponse, RAVO_FIELD(ID, R"(json:"id")"), RAVO_FIELD(Object, R"(json:"object")"),
              RAVO_FIELD(Created, R"(json:"created")"), RAVO_FIELD(Model, R"(json:"model")"),
              RAVO_FIELD(ServiceTier, R"(json:"service_tier,omitempty")"),
              RAVO_FIELD(Choices, R"(json:"choices")"), RAVO_FIELD(Usage, R"(json:"usage,omitempty")"))

// How a session context drops old history: {"type": "last_history_tokens" |
// "rolling_tokens", ...}.
struct TruncationStrategy {
  // Names the strategy; the two fields below are its settings. Being optional, an unset one is
  // left out rather than sent as 0 or false.
  std::string Type;
  std::optional<int> LastHistoryTokens;
  std::optional<bool> RollingTokens;
};
RAVO_DESCRIBE(TruncationStrategy, RAVO_FIELD(Type, R"(json:"type")"),
              RAVO_FIELD(LastHistoryTokens, R"(json:"last_history_tokens,omitempty")"),
              RAVO_FIELD(RollingTokens, R"(json:"rolling_tokens,omitempty")"))

inline const char kContextModeCommonPrefix[] = "common_prefix";
inline const char kContextModeSession[] = "session";

// The answer to this request carries the id under which later ContextChatCompletionRequest calls
// refer to the stored messages.
struct CreateContextRequest {
  std::string Model;
  // Has no default, and the key is written even when empty, so set it to one of the two mode
  // constants above.
  std::string Mode;  // "common_prefix" or "session"
  std::vector<std::shared_ptr<ChatCompletionMessage>> Messages;
  // Unset leaves "ttl" out of the request; the response has a plain number instead, where 0 also
  // stands for a missing value.
  std::optional<int> TTL;  // seconds
  // Left out when null. It describes how a session context sheds history, so it goes with the
  // session mode.
  std::shared_ptr<api::TruncationStrategy> TruncationStrategy;
};
RAVO_DESCRIBE(CreateContextRequest, RAVO_FIELD(Model, R"(json:"model")"), RAVO_FIELD(Mode, R"(json:"mode")"),
              RAVO_FIELD(Messages, R"(json:"messages")"), RAVO_FIELD(TTL, R"(json:"ttl,omitempty")"),
              RAVO_FIELD(TruncationStrategy, R"(json:"truncation_strategy,omitempty")"))

struct CreateContextResponse {
  std::string ID;  // the context id
  std::string Mode;
  std::string Model;
  int TTL = 0;
  std::shared_ptr<api::TruncationStrategy> TruncationStrategy;
  api::Usage Usage;
};
RAVO_DESCRIBE(CreateContextResponse, RAVO_FIELD(ID, R"(json:"id")"), RAVO_FIELD(Mode, R"(json:"mode")"),
              RAVO_FIELD(Model, R"(json:"model")"), RAVO_FIELD(TTL, R"(json:"ttl")"),
              RAVO_FIELD(TruncationStrategy, R"(json:"truncation_strategy,omitempty")"),
              RAVO_FIELD(Usage, R"(json:"usage")"))

}  // namespace ravo::zel::api
