// Messages: one turn of a conversation, with its tool calls, response
// metadata and multi-modal parts.
//
// `Message` is the record every chat component exchanges: a system
// instruction, a user's input, a model's answer (possibly asking for tools),
// or a tool's result. Records here are plain values with public fields, in
// the order their JSON form lists them; the JSON form itself comes from the
// field tags (the tag-driven codec of platform/json.h), so the tags below are
// the contract: "role" and "content" are always written, almost everything
// else is left out when empty or absent.
//
// Ownership: messages travel as `MessagePtr` (a shared reference) and are not
// changed once handed on; operations that change content (`Format`, the
// joining of streamed chunks) build new messages. `Extra` maps belong to their
// message.
//
// `Message` is a `MessagesTemplate`: `Format` fills variables into its text
// and returns a one-element list holding a new message. Because it implements
// that interface it has a virtual function and is therefore not an aggregate;
// build one with the constructors below or by assigning fields.
//
// Thread-safety: messages carry no locks. Reading one message from several
// threads is fine; changing a message someone else holds is not.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::schema {

// ---- roles ----

// Who speaks in a message. A role returned by a service passes through
// unchanged, so the type holds any text; these are the ones the system sets.
RAVO_NAMED_SCALAR(RoleType, std::string);

inline const RoleType Assistant{"assistant"};  // a model's output
inline const RoleType User{"user"};
inline const RoleType System{"system"};
inline const RoleType Tool{"tool"};  // a tool's result

// ---- tool calls ----

// What a tool call invokes.
struct FunctionCall {
  std::string Name;       // the tool's name
  std::string Arguments;  // the arguments as JSON text, exactly as the model wrote it
};
RAVO_DESCRIBE(FunctionCall, RAVO_FIELD(Name, R"(json:"name,omitempty")"),
              RAVO_FIELD(Arguments, R"(json:"arguments,omitempty")"))

// A tool call requested by a model.
struct ToolCall {
  // Position among the calls of one answer; streaming services set it on
  // every chunk of a call, non-streamed answers leave it absent.
  std::optional<int> Index;
  std::string ID;    // chosen by the service; a tool message refers to it
  std::string Type;  // "function" for every call produced here
  FunctionCall Function;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(ToolCall, RAVO_FIELD(Index, R"(json:"index,omitempty")"), RAVO_FIELD(ID, R"(json:"id")"),
              RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Function, R"(json:"function")"),
              RAVO_FIELD(Extra, R"(json:"extra,omitempty")"))

// ---- response metadata ----

struct PromptTokenDetails {
  int CachedTokens = 0;  // the part of the prompt served from the service's cache
};
RAVO_DESCRIBE(PromptTokenDetails, RAVO_FIELD(CachedTokens, R"(json:"cached_tokens")"))

struct TokenUsage {
  int PromptTokens = 0;
  ::ravo::schema::PromptTokenDetails PromptTokenDetails;
  int CompletionTokens = 0;
  int TotalTokens = 0;
};
RAVO_DESCRIBE(TokenUsage, RAVO_FIELD(PromptTokens, R"(json:"prompt_tokens")"),
              RAVO_FIELD(PromptTokenDetails, R"(json:"prompt_token_details")"),
              RAVO_FIELD(CompletionTokens, R"(json:"completion_tokens")"),
              RAVO_FIELD(TotalTokens, R"(json:"total_tokens")"))

// One of the most likely tokens at a position.
struct TopLogProb {
  std::string Token;
  double LogProb = 0;
  std::vector<int64_t> Bytes;  // the token's UTF-8 bytes
};
RAVO_DESCRIBE(TopLogProb, RAVO_FIELD(Token, R"(json:"token")"), RAVO_FIELD(LogProb, R"(json:"logprob")"),
              RAVO_FIELD(Bytes, R"(json:"bytes,omitempty")"))

// The log probability of one output token.
struct LogProb {
  std::string Token;
  double LogProb = 0;
  std::vector<int64_t> Bytes;  // the token's UTF-8 bytes
  std::vector<TopLogProb> TopLogProbs;
};
RAVO_DESCRIBE(LogProb, RAVO_FIELD(Token, R"(json:"token")"), RAVO_FIELD(LogProb, R"(json:"logprob")"),
              RAVO_FIELD(Bytes, R"(json:"bytes,omitempty")"),
              RAVO_FIELD(TopLogProbs, R"(json:"top_logprobs")"))

struct LogProbs {
  std::vector<::ravo::schema::LogProb> Content;
};
RAVO_DESCRIBE(LogProbs, RAVO_FIELD(Content, R"(json:"content")"))

// Metadata of a model's answer.
struct ResponseMeta {
  std::string FinishReason;  // the service's reason, e.g. "stop" or "tool_calls"
  std::shared_ptr<TokenUsage> Usage;
  std::shared_ptr<::ravo::schema::LogProbs> LogProbs;
};
RAVO_DESCRIBE(ResponseMeta, RAVO_FIELD(FinishReason, R"(json:"finish_reason,omitempty")"),
              RAVO_FIELD(Usage, R"(json:"usage,omitempty")"),
              RAVO_FIELD(LogProbs, R"(json:"logprobs,omitempty")"))

// ---- multi-modal parts ----

// The kind of a multi-content part.
RAVO_NAMED_SCALAR(ChatMessagePartType, std::string);

inline const ChatMessagePartType ChatMessagePartTypeText{"text"};
inline const ChatMessagePartType ChatMessagePartTypeImageURL{"image_url"};
inline const ChatMessagePartType ChatMessagePartTypeAudioURL{"audio_url"};
inline const ChatMessagePartType ChatMessagePartTypeVideoURL{"video_url"};
inline const ChatMessagePartType ChatMessagePartTypeFileURL{"file_url"};

// The detail level of an image, passed through to the service as is.
RAVO_NAMED_SCALAR(ImageURLDetail, std::string);

// The records a `ChatMessagePart` refers to. `URL` holds a web address or a
// data URL; `URI` is an alternative locator.
struct ChatMessageImageURL {
  std::string URL;
  std::string URI;
  ImageURLDetail Detail;
  std::string MIMEType;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(ChatMessageImageURL, RAVO_FIELD(URL, R"(json:"url,omitempty")"),
              RAVO_FIELD(URI, R"(json:"uri,omitempty")"), RAVO_FIELD(Detail, R"(json:"detail,omitempty")"),
              RAVO_FIELD(MIMEType, R"(json:"mime_type,omitempty")"),
              RAVO_FIELD(Extra, R"(json:"extra,omitempty")"))

struct ChatMessageAudioURL {
  std::string URL;
  std::string URI;
  std::string MIMEType;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(ChatMessageAudioURL, RAVO_FIELD(URL, R"(json:"url,omitempty")"),
              RAVO_FIELD(URI, R"(json:"uri,omitempty")"),
              RAVO_FIELD(MIMEType, R"(json:"mime_type,omitempty")"),
              RAVO_FIELD(Extra, R"(json:"extra,omitempty")"))

struct ChatMessageVideoURL {
  std::string URL;
  std::string URI;
  std::string MIMEType;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(ChatMessageVideoURL, RAVO_FIELD(URL, R"(json:"url,omitempty")"),
              RAVO_FIELD(URI, R"(json:"uri,omitempty")"),
              RAVO_FIELD(MIMEType, R"(json:"mime_type,omitempty")"),
              RAVO_FIELD(Extra, R"(json:"extra,omitempty")"))

struct ChatMessageFileURL {
  std::string URL;
  std::string URI;
  std::string MIMEType;
  std::string Name;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(ChatMessageFileURL, RAVO_FIELD(URL, R"(json:"url,omitempty")"),
              RAVO_FIELD(URI, R"(json:"uri,omitempty")"),
              RAVO_FIELD(MIMEType, R"(json:"mime_type,omitempty")"),
              RAVO_FIELD(Name, R"(json:"name,omitempty")"), RAVO_FIELD(Extra, R"(json:"extra,omitempty")"))

// A multi-content part of the older form, used in either direction. `Type`
// says which of the other fields carries the content.
struct ChatMessagePart {
  ChatMessagePartType Type;
  std::string Text;
  std::shared_ptr<ChatMessageImageURL> ImageURL;
  std::shared_ptr<ChatMessageAudioURL> AudioURL;
  std::shared_ptr<ChatMessageVideoURL> VideoURL;
  std::shared_ptr<ChatMessageFileURL> FileURL;
};
RAVO_DESCRIBE(ChatMessagePart, RAVO_FIELD(Type, R"(json:"type,omitempty")"),
              RAVO_FIELD(Text, R"(json:"text,omitempty")"),
              RAVO_FIELD(ImageURL, R"(json:"image_url,omitempty")"),
              RAVO_FIELD(AudioURL, R"(json:"audio_url,omitempty")"),
              RAVO_FIELD(VideoURL, R"(json:"video_url,omitempty")"),
              RAVO_FIELD(FileURL, R"(json:"file_url,omitempty")"))

// The fields shared by the newer part records. It is embedded (a base
// described with RAVO_EMBED), so its fields appear directly in the JSON of
// the records that embed it. A part carries either `URL` or `Base64Data`;
// both are optional because absent differs from empty.
struct MessagePartCommon {
  std::optional<std::string> URL;
  std::optional<std::string> Base64Data;
  std::string MIMEType;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(MessagePartCommon, RAVO_FIELD(URL, R"(json:"url,omitempty")"),
              RAVO_FIELD(Base64Data, R"(json:"base64data,omitempty")"),
              RAVO_FIELD(MIMEType, R"(json:"mime_type,omitempty")"),
              RAVO_FIELD(Extra, R"(json:"extra,omitempty")"))

struct MessageInputImage : MessagePartCommon {
  ImageURLDetail Detail;
};
RAVO_DESCRIBE(MessageInputImage, RAVO_EMBED(MessagePartCommon),
              RAVO_FIELD(Detail, R"(json:"detail,omitempty")"))

struct MessageInputAudio : MessagePartCommon {};
RAVO_DESCRIBE(MessageInputAudio, RAVO_EMBED(MessagePartCommon))

struct MessageInputVideo : MessagePartCommon {};
RAVO_DESCRIBE(MessageInputVideo, RAVO_EMBED(MessagePartCommon))

struct MessageInputFile : MessagePartCommon {};
RAVO_DESCRIBE(MessageInputFile, RAVO_EMBED(MessagePartCommon))

// A part of a user's multi-modal input.
struct MessageInputPart {
  ChatMessagePartType Type;
  std::string Text;
  std::shared_ptr<MessageInputImage> Image;
  std::shared_ptr<MessageInputAudio> Audio;
  std::shared_ptr<MessageInputVideo> Video;
  std::shared_ptr<MessageInputFile> File;
};
RAVO_DESCRIBE(MessageInputPart, RAVO_FIELD(Type, R"(json:"type")"),
              RAVO_FIELD(Text, R"(json:"text,omitempty")"), RAVO_FIELD(Image, R"(json:"image,omitempty")"),
              RAVO_FIELD(Audio, R"(json:"audio,omitempty")"), RAVO_FIELD(Video, R"(json:"video,omitempty")"),
              RAVO_FIELD(File, R"(json:"file,omitempty")"))

struct MessageOutputImage : MessagePartCommon {};
RAVO_DESCRIBE(MessageOutputImage, RAVO_EMBED(MessagePartCommon))

struct MessageOutputAudio : MessagePartCommon {};
RAVO_DESCRIBE(MessageOutputAudio, RAVO_EMBED(MessagePartCommon))

struct MessageOutputVideo : MessagePartCommon {};
RAVO_DESCRIBE(MessageOutputVideo, RAVO_EMBED(MessagePartCommon))

// A part of a model's multi-modal output.
struct MessageOutputPart {
  ChatMessagePartType Type;
  std::string Text;
  std::shared_ptr<MessageOutputImage> Image;
  std::shared_ptr<MessageOutputAudio> Audio;
  std::shared_ptr<MessageOutputVideo> Video;
};
RAVO_DESCRIBE(MessageOutputPart, RAVO_FIELD(Type, R"(json:"type")"),
              RAVO_FIELD(Text, R"(json:"text,omitempty")"), RAVO_FIELD(Image, R"(json:"image,omitempty")"),
              RAVO_FIELD(Audio, R"(json:"audio,omitempty")"), RAVO_FIELD(Video, R"(json:"video,omitempty")"))

// ---- templates ----

// The syntax in which a template's text is written; any other number fails
// with "unknown format type: <n>".
RAVO_NAMED_SCALAR(FormatType, uint8_t);

// Python str.format style: "{name}" is replaced by the variable, "{{" and
// "}}" stand for literal braces.
inline const FormatType FString{uint8_t{0}};
// A logic-capable text template: "{{.name}}"; a variable the template uses
// but the map lacks is an error.
inline const FormatType GoTemplate{uint8_t{1}};
// A Jinja2 template whose include, extends, from and import statements are
// disabled.
inline const FormatType Jinja2{uint8_t{2}};

struct Message;
using MessagePtr = std::shared_ptr<Message>;

// Something that turns variables into messages: a message (its text filled
// in), or a placeholder that expands to a list of messages.
class MessagesTemplate {
 public:
  virtual ~MessagesTemplate() = default;
  virtual Result<std::vector<MessagePtr>> Format(const Context& ctx,
                                                 const std::map<std::string, Any>& variables,
                                                 FormatType formatType) const = 0;
};

// ---- the message ----

struct Message : MessagesTemplate {
  RoleType Role;
  std::string Content;
  // Older multi-modal content, for either direction.
  std::vector<ChatMessagePart> MultiContent;
  // Multi-modal input of a user message.
  std::vector<MessageInputPart> UserInputMultiContent;
  // Multi-modal output of an assistant message.
  std::vector<MessageOutputPart> AssistantGenMultiContent;
  std::string Name;  // optional speaker name
  // Tool calls requested by the model (assistant messages only).
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;  // on a tool message: the ID of the call it answers
  std::string ToolName;    // on a tool message: the tool that answered
  std::shared_ptr<::ravo::schema::ResponseMeta> ResponseMeta;
  std::string ReasoningContent;
  // Service-specific additions; a chat client may add keys to the map of a
  // message it produced.
  std::map<std::string, Any> Extra;

  // The printable form:
  //
  //   <role>: <content>
  //   [\nreasoning content:\n<reasoning>]
  //   [\ntool_calls:\n then per call: [index[<i>]:]<call>\n]
  //   [\ntool_call_id: <id>] [\ntool_call_name: <name>]
  //   [\nfinish_reason: <reason>[\nusage: <usage>]]
  //
  // A call prints field by field with names, e.g.
  //   {Index:0 ID:call_1 Type:function Function:{Name:BookTicket Arguments:{}} Extra:map[]}
  // (an absent index prints as <nil>), and usage prints as the default form
  // of the record, "{<prompt> {<cached>} <completion> <total>}", e.g.
  // "{1 {0} 2 3}". Multi-content parts and extras are not printed.
  std::string String() const;

  // Fills `variables` into a copy of this message: `Content`, and in
  // `MultiContent` the text of text parts and the URL of URL parts (the copy
  // gets its own URL records). Everything else is carried over unchanged, and
  // this message is never modified. Returns a one-element list, or the first
  // error of the template engine. `ctx` is unused.
  Result<std::vector<MessagePtr>> Format(const Context& ctx, const std::map<std::string, Any>& variables,
                                         FormatType formatType) const override;
};
RAVO_DESCRIBE(Message, RAVO_FIELD(Role, R"(json:"role")"), RAVO_FIELD(Content, R"(json:"content")"),
              RAVO_FIELD(MultiContent, R"(json:"multi_content,omitempty")"),
              RAVO_FIELD(UserInputMultiContent, R"(json:"user_input_multi_content,omitempty")"),
              RAVO_FIELD(AssistantGenMultiContent, R"(json:"assistant_output_multi_content,omitempty")"),
              RAVO_FIELD(Name, R"(json:"name,omitempty")"),
              RAVO_FIELD(ToolCalls, R"(json:"tool_calls,omitempty")"),
              RAVO_FIELD(ToolCallID, R"(json:"tool_call_id,omitempty")"),
              RAVO_FIELD(ToolName, R"(json:"tool_name,omitempty")"),
              RAVO_FIELD(ResponseMeta, R"(json:"response_meta,omitempty")"),
              RAVO_FIELD(ReasoningContent, R"(json:"reasoning_content,omitempty")"),
              RAVO_FIELD(Extra, R"(json:"extra,omitempty")"))

// ---- constructors ----

// A new message with role "system" and the content.
MessagePtr SystemMessage(std::string content);
// A new message with role "user" and the content.
MessagePtr UserMessage(std::string content);

// The settings `ToolMessage` options change.
struct ToolMessageOptions {
  std::string ToolName;
};

// An option of ToolMessage; options apply in order, the last one wins.
struct ToolMessageOption {
  std::function<void(ToolMessageOptions*)> apply;
};

// Sets the name of the tool that answered.
ToolMessageOption WithToolName(std::string name);

// A new message with role "tool", the content, the ID of the tool call it
// answers, and the tool name from WithToolName (empty without it).
MessagePtr ToolMessage(std::string content, std::string toolCallID,
                       const std::vector<ToolMessageOption>& opts);

template <typename... Opts>
  requires(std::is_convertible_v<Opts, ToolMessageOption>&&...)
MessagePtr ToolMessage(std::string content, std::string toolCallID, Opts&&... opts) {
  return ToolMessage(std::move(content), std::move(toolCallID),
                     std::vector<ToolMessageOption>{ToolMessageOption(std::forward<Opts>(opts))...});
}

// Registers the message-schema types (register.h).
void RegisterTypes();

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterTypes)

}  // namespace ravo::schema
