// The records of the chat-completions API: requests, whole answers and
// streamed chunks, under the API's published field names.
//
// The records are plain values described for the tag-driven JSON codec of
// platform/json.h, so writing a request and reading an answer is
// `MarshalJSON` / `UnmarshalJSON`. Fields that the API treats as optional are
// left out when empty; where zero is a meaningful value (temperature, seed)
// the field is a `std::optional` and is written whenever it is set.
//
// Two places do not follow the tag rules:
//   - a message's "content" is a text, or a list of parts when
//     `MultiContent` is not empty (the message has its own JSON form);
//   - `ChatCompletionRequest::ExtraFields` is not written by the codec: the
//     client merges it into the top level of the body (see client.h).
//
// Values the service may send but this library does not read are ignored.
//
// Thread-safety: plain data.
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

namespace ravo::acl::openai {

// Roles as the API names them.
inline constexpr std::string_view ChatMessageRoleSystem = "system";
inline constexpr std::string_view ChatMessageRoleUser = "user";
inline constexpr std::string_view ChatMessageRoleAssistant = "assistant";
inline constexpr std::string_view ChatMessageRoleTool = "tool";

// ---- message parts ----

struct ChatMessageImageURL {
  std::string URL;
  std::string Detail;  // "auto", "low", "high", or empty
};
RAVO_DESCRIBE(ChatMessageImageURL, RAVO_FIELD(URL, R"(json:"url")"),
              RAVO_FIELD(Detail, R"(json:"detail,omitempty")"))

struct ChatMessageInputAudio {
  std::string Data;    // the audio (or a locator of it, for services that accept one)
  std::string Format;  // e.g. "wav", "mp3"
};
RAVO_DESCRIBE(ChatMessageInputAudio, RAVO_FIELD(Data, R"(json:"data")"),
              RAVO_FIELD(Format, R"(json:"format")"))

struct ChatMessageVideoURL {
  std::string URL;
};
RAVO_DESCRIBE(ChatMessageVideoURL, RAVO_FIELD(URL, R"(json:"url")"))

// Part kinds.
inline constexpr std::string_view ChatMessagePartTypeText = "text";
inline constexpr std::string_view ChatMessagePartTypeImageURL = "image_url";
inline constexpr std::string_view ChatMessagePartTypeInputAudio = "input_audio";
inline constexpr std::string_view ChatMessagePartTypeVideoURL = "video_url";

struct ChatMessagePart {
  std::string Type;
  std::string Text;
  std::shared_ptr<ChatMessageImageURL> ImageURL;
  std::shared_ptr<ChatMessageInputAudio> InputAudio;
  std::shared_ptr<ChatMessageVideoURL> VideoURL;
};
RAVO_DESCRIBE(ChatMessagePart, RAVO_FIELD(Type, R"(json:"type")"),
              RAVO_FIELD(Text, R"(json:"text,omitempty")"),
              RAVO_FIELD(ImageURL, R"(json:"image_url,omitempty")"),
              RAVO_FIELD(InputAudio, R"(json:"input_audio,omitempty")"),
              RAVO_FIELD(VideoURL, R"(json:"video_url,omitempty")"))

// ---- tool calls ----

struct FunctionCall {
  std::string Name;
  std::string Arguments;  // JSON text as the model wrote it
};
RAVO_DESCRIBE(FunctionCall, RAVO_FIELD(Name, R"(json:"name,omitempty")"),
              RAVO_FIELD(Arguments, R"(json:"arguments")"))

struct ToolCall {
  // Set on every piece of a streamed call; whole answers usually leave it out.
  std::optional<int> Index;
  std::string ID;
  std::string Type;  // "function"
  FunctionCall Function;
};
RAVO_DESCRIBE(ToolCall, RAVO_FIELD(Index, R"(json:"index,omitempty")"),
              RAVO_FIELD(ID, R"(json:"id,omitempty")"), RAVO_FIELD(Type, R"(json:"type,omitempty")"),
              RAVO_FIELD(Function, R"(json:"function")"))

// ---- messages ----

// A message of a request, or the message of an answer's choice.
struct ChatCompletionMessage {
  std::string Role;
  std::string Content;
  // When not empty, written as "content" in place of `Content`.
  std::vector<ChatMessagePart> MultiContent;
  std::string Name;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  // Sent by services that expose the model's reasoning; never written.
  std::string ReasoningContent;
  std::string Refusal;
};
RAVO_DESCRIBE(ChatCompletionMessage, RAVO_FIELD(Role), RAVO_FIELD(Content), RAVO_FIELD(MultiContent),
              RAVO_FIELD(Name), RAVO_FIELD(ToolCalls), RAVO_FIELD(ToolCallID), RAVO_FIELD(ReasoningContent),
              RAVO_FIELD(Refusal))

}  // namespace ravo::acl::openai

// Declared before any record that holds a message, so that every use sees it.
namespace ravo {
template <>
struct JSONSelf<acl::openai::ChatCompletionMessage> {
  static Error Marshal(const acl::openai::ChatCompletionMessage& m, std::string* out);
  static Error Unmarshal(std::string_view text, acl::openai::ChatCompletionMessage* m);
};
}  // namespace ravo

namespace ravo::acl::openai {

// ---- tools ----

struct FunctionDefinition {
  std::string Name;
  std::string Description;
  bool Strict = false;
  // The JSON Schema of the arguments: any value with a JSON form (a schema
  // record, a map); absent means the function takes no parameters.
  Any Parameters;
};
RAVO_DESCRIBE(FunctionDefinition, RAVO_FIELD(Name, R"(json:"name")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Strict, R"(json:"strict,omitempty")"),
              RAVO_FIELD(Parameters, R"(json:"parameters,omitempty")"))

inline constexpr std::string_view ToolTypeFunction = "function";

struct Tool {
  std::string Type;  // "function"
  std::shared_ptr<FunctionDefinition> Function;
};
RAVO_DESCRIBE(Tool, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Function, R"(json:"function,omitempty")"))

struct ToolFunction {
  std::string Name;
};
RAVO_DESCRIBE(ToolFunction, RAVO_FIELD(Name, R"(json:"name")"))

// A tool choice naming one function. The other choices are the texts
// "auto", "none" and "required".
struct ToolChoice {
  std::string Type;  // "function"
  ToolFunction Function;
};
RAVO_DESCRIBE(ToolChoice, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Function, R"(json:"function")"))

// ---- response format ----

struct ChatCompletionResponseFormatJSONSchema {
  std::string Name;
  std::string Description;
  Any Schema;  // any value with a JSON form
  bool Strict = false;
};
RAVO_DESCRIBE(ChatCompletionResponseFormatJSONSchema, RAVO_FIELD(Name, R"(json:"name")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Schema, R"(json:"schema,omitempty")"), RAVO_FIELD(Strict, R"(json:"strict")"))

struct ChatCompletionResponseFormat {
  std::string Type;  // "text", "json_object", "json_schema"
  std::shared_ptr<ChatCompletionResponseFormatJSONSchema> JSONSchema;
};
RAVO_DESCRIBE(ChatCompletionResponseFormat, RAVO_FIELD(Type, R"(json:"type,omitempty")"),
              RAVO_FIELD(JSONSchema, R"(json:"json_schema,omitempty")"))

struct StreamOptions {
  bool IncludeUsage = false;
};
RAVO_DESCRIBE(StreamOptions, RAVO_FIELD(IncludeUsage, R"(json:"include_usage,omitempty")"))

// ---- the request ----

struct ChatCompletionRequest {
  std::string Model;
  std::vector<ChatCompletionMessage> Messages;
  int MaxTokens = 0;
  int MaxCompletionTokens = 0;
  std::optional<float> Temperature;
  float TopP = 0;
  int N = 0;
  bool Stream = false;
  std::vector<std::string> Stop;
  float PresencePenalty = 0;
  std::shared_ptr<ChatCompletionResponseFormat> ResponseFormat;
  std::optional<int> Seed;
  float FrequencyPenalty = 0;
  std::map<std::string, int> LogitBias;
  bool LogProbs = false;
  int TopLogProbs = 0;
  std::optional<std::string> User;
  std::vector<Tool> Tools;
  // A text ("auto", "none", "required") or a `ToolChoice`; absent: not sent.
  Any ToolChoice;
  std::shared_ptr<openai::StreamOptions> StreamOptions;
  std::string ReasoningEffort;
  // Merged into the top level of the body; a key here replaces a field of
  // the same name.
  std::map<std::string, Any> ExtraFields;
};
RAVO_DESCRIBE(ChatCompletionRequest, RAVO_FIELD(Model, R"(json:"model")"),
              RAVO_FIELD(Messages, R"(json:"messages")"),
              RAVO_FIELD(MaxTokens, R"(json:"max_tokens,omitempty")"),
              RAVO_FIELD(MaxCompletionTokens, R"(json:"max_completion_tokens,omitempty")"),
              RAVO_FIELD(Temperature, R"(json:"temperature,omitempty")"),
              RAVO_FIELD(TopP, R"(json:"top_p,omitempty")"), RAVO_FIELD(N, R"(json:"n,omitempty")"),
              RAVO_FIELD(Stream, R"(json:"stream,omitempty")"), RAVO_FIELD(Stop, R"(json:"stop,omitempty")"),
              RAVO_FIELD(PresencePenalty, R"(json:"presence_penalty,omitempty")"),
              RAVO_FIELD(ResponseFormat, R"(json:"response_format,omitempty")"),
              RAVO_FIELD(Seed, R"(json:"seed,omitempty")"),
              RAVO_FIELD(FrequencyPenalty, R"(json:"frequency_penalty,omitempty")"),
              RAVO_FIELD(LogitBias, R"(json:"logit_bias,omitempty")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"),
              RAVO_FIELD(TopLogProbs, R"(json:"top_logprobs,omitempty")"),
              RAVO_FIELD(User, R"(json:"user,omitempty")"), RAVO_FIELD(Tools, R"(json:"tools,omitempty")"),
              RAVO_FIELD(ToolChoice, R"(json:"tool_choice,omitempty")"),
              RAVO_FIELD(StreamOptions, R"(json:"stream_options,omitempty")"),
              RAVO_FIELD(ReasoningEffort, R"(json:"reasoning_effort,omitempty")"), RAVO_HIDDEN(ExtraFields))

// ---- answers ----

struct PromptTokensDetails {
  int CachedTokens = 0;
};
RAVO_DESCRIBE(PromptTokensDetails, RAVO_FIELD(CachedTokens, R"(json:"cached_tokens")"))

struct Usage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;
  std::shared_ptr<openai::PromptTokensDetails> PromptTokensDetails;
};
RAVO_DESCRIBE(Usage, RAVO_FIELD(PromptTokens, R"(json:"prompt_tokens")"),
              RAVO_FIELD(CompletionTokens, R"(json:"completion_tokens")"),
              RAVO_FIELD(TotalTokens, R"(json:"total_tokens")"),
              RAVO_FIELD(PromptTokensDetails, R"(json:"prompt_tokens_details,omitempty")"))

struct TopLogProbs {
  std::string Token;
  double LogProb = 0;
  std::vector<int64_t> Bytes;
};
RAVO_DESCRIBE(TopLogProbs, RAVO_FIELD(Token, R"(json:"token")"), RAVO_FIELD(LogProb, R"(json:"logprob")"),
              RAVO_FIELD(Bytes, R"(json:"bytes,omitempty")"))

struct LogProb {
  std::string Token;
  double LogProb = 0;
  std::vector<int64_t> Bytes;
  std::vector<openai::TopLogProbs> TopLogProbs;
};
RAVO_DESCRIBE(LogProb, RAVO_FIELD(Token, R"(json:"token")"), RAVO_FIELD(LogProb, R"(json:"logprob")"),
              RAVO_FIELD(Bytes, R"(json:"bytes,omitempty")"),
              RAVO_FIELD(TopLogProbs, R"(json:"top_logprobs")"))

struct LogProbs {
  std::vector<LogProb> Content;
};
RAVO_DESCRIBE(LogProbs, RAVO_FIELD(Content, R"(json:"content")"))

struct ChatCompletionChoice {
  int Index = 0;
  ChatCompletionMessage Message;
  std::string FinishReason;
  std::shared_ptr<openai::LogProbs> LogProbs;
};
RAVO_DESCRIBE(ChatCompletionChoice, RAVO_FIELD(Index, R"(json:"index")"),
              RAVO_FIELD(Message, R"(json:"message")"), RAVO_FIELD(FinishReason, R"(json:"finish_reason")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"))

struct ChatCompletionResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<ChatCompletionChoice> Choices;
  openai::Usage Usage;
  std::string SystemFingerprint;
};
RAVO_DESCRIBE(ChatCompletionResponse, RAVO_FIELD(ID, R"(json:"id")"), RAVO_FIELD(Object, R"(json:"object")"),
              RAVO_FIELD(Created, R"(json:"created")"), RAVO_FIELD(Model, R"(json:"model")"),
              RAVO_FIELD(Choices, R"(json:"choices")"), RAVO_FIELD(Usage, R"(json:"usage")"),
              RAVO_FIELD(SystemFingerprint, R"(json:"system_fingerprint,omitempty")"))

// ---- streamed chunks ----

struct ChatCompletionStreamChoiceDelta {
  std::string Role;
  std::string Content;
  std::string ReasoningContent;
  std::vector<ToolCall> ToolCalls;
  std::string Refusal;
};
RAVO_DESCRIBE(ChatCompletionStreamChoiceDelta, RAVO_FIELD(Role, R"(json:"role,omitempty")"),
              RAVO_FIELD(Content, R"(json:"content,omitempty")"),
              RAVO_FIELD(ReasoningContent, R"(json:"reasoning_content,omitempty")"),
              RAVO_FIELD(ToolCalls, R"(json:"tool_calls,omitempty")"),
              RAVO_FIELD(Refusal, R"(json:"refusal,omitempty")"))

struct ChatCompletionStreamChoice {
  int Index = 0;
  ChatCompletionStreamChoiceDelta Delta;
  std::string FinishReason;
  std::shared_ptr<openai::LogProbs> LogProbs;
};
RAVO_DESCRIBE(ChatCompletionStreamChoice, RAVO_FIELD(Index, R"(json:"index")"),
              RAVO_FIELD(Delta, R"(json:"delta")"),
              RAVO_FIELD(FinishReason, R"(json:"finish_reason,omitempty")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"))

struct ChatCompletionStreamResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<ChatCompletionStreamChoice> Choices;
  // Present only on the last chunk when usage was asked for.
  std::shared_ptr<openai::Usage> Usage;
  std::string SystemFingerprint;
};
RAVO_DESCRIBE(ChatCompletionStreamResponse, RAVO_FIELD(ID, R"(json:"id")"),
              RAVO_FIELD(Object, R"(json:"object")"), RAVO_FIELD(Created, R"(json:"created")"),
              RAVO_FIELD(Model, R"(json:"model")"), RAVO_FIELD(Choices, R"(json:"choices")"),
              RAVO_FIELD(Usage, R"(json:"usage,omitempty")"),
              RAVO_FIELD(SystemFingerprint, R"(json:"system_fingerprint,omitempty")"))

// ---- service errors ----

// The "error" member of an error body.
struct ErrorBody {
  std::string Message;
  std::string Type;
  Any Param;  // text or null
  Any Code;   // text, number or null
};
RAVO_DESCRIBE(ErrorBody, RAVO_FIELD(Message, R"(json:"message")"), RAVO_FIELD(Type, R"(json:"type")"),
              RAVO_FIELD(Param, R"(json:"param")"), RAVO_FIELD(Code, R"(json:"code")"))

}  // namespace ravo::acl::openai
