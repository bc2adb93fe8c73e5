// A client for the published Responses API: requests, answers and streamed
// events as our own records, sent to "<base URL>/responses".
//
//   responses::Client client({responses::WithAPIKey(key), responses::WithBaseURL(url)});
//   auto resp = client.New(ctx, params, {responses::WithHeader("X-Trace", "1")});
//   auto events = client.NewStreaming(ctx, params);     // Next() until ErrEOF
//
// Request options apply in order, the client's first and then the call's:
// time-out, base URL, maximum retries, API key (bearer), extra headers, and
// extra top-level keys of the JSON body (`WithJSONSet`, which replaces a key
// the record writes itself). Retries and error texts are those of
// transport.h.
//
// The records are flat: one record per family (input item, output item,
// event) carrying the fields of all its kinds, told apart by "type"; a field
// that a kind does not have stays empty and is not written.
//
// Thread-safe: a Client is immutable; calls may run concurrently. An
// EventStream has one reader; Close may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/ext/libs/zel/transport.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::zel::responses {

// ---- requests ----

// A part of an input message: "input_text" (Text) or "input_image"
// (ImageURL, a web address or a data URL, and Detail).
struct InputContent {
  std::string Type;
  std::optional<std::string> Text;
  std::optional<std::string> ImageURL;
  std::string Detail;
};
RAVO_DESCRIBE(InputContent, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Text, R"(json:"text,omitempty")"),
              RAVO_FIELD(ImageURL, R"(json:"image_url,omitempty")"),
              RAVO_FIELD(Detail, R"(json:"detail,omitempty")"))

// An input item: "message" (Role, Content), "function_call" (CallID, Name,
// Arguments) or "function_call_output" (CallID, Output).
struct InputItem {
  std::string Type;
  std::string Role;
  std::optional<std::vector<InputContent>> Content;
  std::string CallID;
  std::string Name;
  std::optional<std::string> Arguments;
  std::optional<std::string> Output;
};
RAVO_DESCRIBE(InputItem, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Role, R"(json:"role,omitempty")"),
              RAVO_FIELD(Content, R"(json:"content,omitempty")"), RAVO_FIELD(CallID, R"(json:"call_id,omitempty")"),
              RAVO_FIELD(Name, R"(json:"name,omitempty")"), RAVO_FIELD(Arguments, R"(json:"arguments,omitempty")"),
              RAVO_FIELD(Output, R"(json:"output,omitempty")"))

// A function tool.
struct Tool {
  std::string Type = "function";
  std::string Name;
  std::string Description;
  std::map<std::string, Any> Parameters;  // a JSON Schema document as a generic map
  std::optional<bool> Strict;
};
RAVO_DESCRIBE(Tool, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Name, R"(json:"name")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Parameters, R"(json:"parameters,omitempty")"),
              RAVO_FIELD(Strict, R"(json:"strict,omitempty")"))

// The output format: "text", "json_object", or "json_schema" with a name, a
// schema (generic map), a description and the strict flag.
struct TextFormat {
  std::string Type;
  std::string Name;
  std::string Description;
  std::map<std::string, Any> Schema;
  std::optional<bool> Strict;
};
RAVO_DESCRIBE(TextFormat, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Name, R"(json:"name,omitempty")"),
              RAVO_FIELD(Description, R"(json:"description,omitempty")"),
              RAVO_FIELD(Schema, R"(json:"schema,omitempty")"), RAVO_FIELD(Strict, R"(json:"strict,omitempty")"))

struct TextConfig {
  std::shared_ptr<TextFormat> Format;
};
RAVO_DESCRIBE(TextConfig, RAVO_FIELD(Format, R"(json:"format,omitempty")"))

struct ResponseNewParams {
  std::string Model;
  std::vector<InputItem> Input;
  std::optional<std::string> Instructions;
  std::optional<int> MaxOutputTokens;
  std::optional<float> Temperature;
  std::optional<float> TopP;
  std::optional<std::string> ServiceTier;
  std::optional<std::string> PreviousResponseID;
  std::optional<bool> Store;
  std::vector<Tool> Tools;
  std::shared_ptr<TextConfig> Text;
  bool Stream = false;
};
RAVO_DESCRIBE(ResponseNewParams, RAVO_FIELD(Model, R"(json:"model")"), RAVO_FIELD(Input, R"(json:"input")"),
              RAVO_FIELD(Instructions, R"(json:"instructions,omitempty")"),
              RAVO_FIELD(MaxOutputTokens, R"(json:"max_output_tokens,omitempty")"),
              RAVO_FIELD(Temperature, R"(json:"temperature,omitempty")"),
              RAVO_FIELD(TopP, R"(json:"top_p,omitempty")"),
              RAVO_FIELD(ServiceTier, R"(json:"service_tier,omitempty")"),
              RAVO_FIELD(PreviousResponseID, R"(json:"previous_response_id,omitempty")"),
              RAVO_FIELD(Store, R"(json:"store,omitempty")"), RAVO_FIELD(Tools, R"(json:"tools,omitempty")"),
              RAVO_FIELD(Text, R"(json:"text,omitempty")"), RAVO_FIELD(Stream, R"(json:"stream,omitempty")"))

// ---- answers ----

// A part of an output message: "output_text" (Text) or "refusal" (Refusal).
struct OutputContent {
  std::string Type;
  std::string Text;
  std::string Refusal;
};
RAVO_DESCRIBE(OutputContent, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Text, R"(json:"text,omitempty")"),
              RAVO_FIELD(Refusal, R"(json:"refusal,omitempty")"))

// A summary part of a reasoning item ("summary_text").
struct SummaryPart {
  std::string Type;
  std::string Text;
};
RAVO_DESCRIBE(SummaryPart, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(Text, R"(json:"text")"))

// An output item: "message" (Role, Content), "reasoning" (Summary) or
// "function_call" (CallID, Name, Arguments); other kinds keep their type.
struct OutputItem {
  std::string Type;
  std::string ID;
  std::string Status;
  std::string Role;
  std::vector<OutputContent> Content;
  std::vector<SummaryPart> Summary;
  std::string CallID;
  std::string Name;
  std::string Arguments;
};
RAVO_DESCRIBE(OutputItem, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(ID, R"(json:"id,omitempty")"),
              RAVO_FIELD(Status, R"(json:"status,omitempty")"), RAVO_FIELD(Role, R"(json:"role,omitempty")"),
              RAVO_FIELD(Content, R"(json:"content,omitempty")"), RAVO_FIELD(Summary, R"(json:"summary,omitempty")"),
              RAVO_FIELD(CallID, R"(json:"call_id,omitempty")"), RAVO_FIELD(Name, R"(json:"name,omitempty")"),
              RAVO_FIELD(Arguments, R"(json:"arguments,omitempty")"))

struct ResponseError {
  std::string Code;
  std::string Message;
};
RAVO_DESCRIBE(ResponseError, RAVO_FIELD(Code, R"(json:"code")"), RAVO_FIELD(Message, R"(json:"message")"))

struct IncompleteDetails {
  std::string Reason;
};
RAVO_DESCRIBE(IncompleteDetails, RAVO_FIELD(Reason, R"(json:"reason")"))

struct InputTokensDetails {
  int CachedTokens = 0;
};
RAVO_DESCRIBE(InputTokensDetails, RAVO_FIELD(CachedTokens, R"(json:"cached_tokens")"))

struct OutputTokensDetails {
  int ReasoningTokens = 0;
};
RAVO_DESCRIBE(OutputTokensDetails, RAVO_FIELD(ReasoningTokens, R"(json:"reasoning_tokens")"))

struct Usage {
  int InputTokens = 0;
  responses::InputTokensDetails InputTokensDetails;
  int OutputTokens = 0;
  responses::OutputTokensDetails OutputTokensDetails;
  int TotalTokens = 0;
};
RAVO_DESCRIBE(Usage, RAVO_FIELD(InputTokens, R"(json:"input_tokens")"),
              RAVO_FIELD(InputTokensDetails, R"(json:"input_tokens_details")"),
              RAVO_FIELD(OutputTokens, R"(json:"output_tokens")"),
              RAVO_FIELD(OutputTokensDetails, R"(json:"output_tokens_details")"),
              RAVO_FIELD(TotalTokens, R"(json:"total_tokens")"))

struct Response {
  std::string ID;
  std::string Object;
  double CreatedAt = 0;
  std::string Status;  // "completed", "failed", "in_progress", "cancelled", "queued", "incomplete"
  std::shared_ptr<ResponseError> Error;
  std::shared_ptr<responses::IncompleteDetails> IncompleteDetails;
  std::string Model;
  std::vector<OutputItem> Output;
  std::shared_ptr<responses::Usage> Usage;
  std::string ServiceTier;
  std::string PreviousResponseID;
};
RAVO_DESCRIBE(Response, RAVO_FIELD(ID, R"(json:"id")"), RAVO_FIELD(Object, R"(json:"object")"),
              RAVO_FIELD(CreatedAt, R"(json:"created_at")"), RAVO_FIELD(Status, R"(json:"status")"),
              RAVO_FIELD(Error, R"(json:"error")"), RAVO_FIELD(IncompleteDetails, R"(json:"incomplete_details")"),
              RAVO_FIELD(Model, R"(json:"model")"), RAVO_FIELD(Output, R"(json:"output")"),
              RAVO_FIELD(Usage, R"(json:"usage,omitempty")"),
              RAVO_FIELD(ServiceTier, R"(json:"service_tier,omitempty")"),
              RAVO_FIELD(PreviousResponseID, R"(json:"previous_response_id,omitempty")"))

// ---- streamed events ----

inline const char kEventCreated[] = "response.created";
inline const char kEventOutputItemAdded[] = "response.output_item.added";
inline const char kEventOutputTextDelta[] = "response.output_text.delta";
inline const char kEventReasoningSummaryTextDelta[] = "response.reasoning_summary_text.delta";
inline const char kEventFunctionCallArgumentsDelta[] = "response.function_call_arguments.delta";
inline const char kEventCompleted[] = "response.completed";
inline const char kEventIncomplete[] = "response.incomplete";
inline const char kEventFailed[] = "response.failed";
inline const char kEventError[] = "error";

// One event of a streamed response, told apart by Type.
struct StreamEvent {
  std::string Type;
  int64_t SequenceNumber = 0;
  std::shared_ptr<responses::Response> Response;  // created, completed, incomplete, failed, ...
  int OutputIndex = 0;
  std::string ItemID;
  int ContentIndex = 0;
  int SummaryIndex = 0;
  std::string Delta;
  std::shared_ptr<OutputItem> Item;  // output item added or done
  std::string Code;                  // error
  std::string Message;               // error
  std::string Param;                 // error
};
RAVO_DESCRIBE(StreamEvent, RAVO_FIELD(Type, R"(json:"type")"), RAVO_FIELD(SequenceNumber, R"(json:"sequence_number")"),
              RAVO_FIELD(Response, R"(json:"response,omitempty")"),
              RAVO_FIELD(OutputIndex, R"(json:"output_index")"), RAVO_FIELD(ItemID, R"(json:"item_id,omitempty")"),
              RAVO_FIELD(ContentIndex, R"(json:"content_index")"),
              RAVO_FIELD(SummaryIndex, R"(json:"summary_index")"), RAVO_FIELD(Delta, R"(json:"delta,omitempty")"),
              RAVO_FIELD(Item, R"(json:"item,omitempty")"), RAVO_FIELD(Code, R"(json:"code,omitempty")"),
              RAVO_FIELD(Message, R"(json:"message,omitempty")"), RAVO_FIELD(Param, R"(json:"param,omitempty")"))

// ---- the client ----

struct RequestConfig {
  std::chrono::milliseconds Timeout{std::chrono::minutes(10)};
  std::string BaseURL;
  int MaxRetries = 2;
  std::chrono::milliseconds RetryBackoff{500};
  std::string APIKey;
  std::map<std::string, std::string> Headers;
  // Extra top-level keys of the JSON body, in the order they were set.
  std::vector<std::pair<std::string, Any>> JSONSet;
};

// One change of the request settings.
struct RequestOption {
  std::function<void(RequestConfig*)> apply;
};

RequestOption WithTimeout(std::chrono::milliseconds timeout);
RequestOption WithBaseURL(std::string url);
RequestOption WithMaxRetries(int retries);
RequestOption WithRetryBackoff(std::chrono::milliseconds backoff);
RequestOption WithAPIKey(std::string key);
RequestOption WithHeader(std::string name, std::string value);
// Sets a top-level key of the JSON body to `value` (written as JSON).
RequestOption WithJSONSet(std::string key, Any value);

// A streamed response: `Next` returns the next event, ErrEOF at the end. An
// event that is not valid JSON ends the stream with an error.
class EventStream {
 public:
  explicit EventStream(std::unique_ptr<api::EventStream> events) : events_(std::move(events)) {}
  Result<StreamEvent> Next();
  // Closes the HTTP body.
  void Close() { events_->Close(); }

 private:
  std::unique_ptr<api::EventStream> events_;
};

class Client {
 public:
  explicit Client(std::vector<RequestOption> options = {}) : options_(std::move(options)) {}

  Result<Response> New(const Context& ctx, const ResponseNewParams& params,
                       const std::vector<RequestOption>& options = {}) const;
  // Sends the request with "stream" set.
  Result<std::unique_ptr<EventStream>> NewStreaming(const Context& ctx, ResponseNewParams params,
                                                    const std::vector<RequestOption>& options = {}) const;

 private:
  struct Prepared {
    std::unique_ptr<api::Transport> transport;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  Result<Prepared> Prepare(const ResponseNewParams& params, const std::vector<RequestOption>& options) const;

  std::vector<RequestOption> options_;
};

}  // namespace ravo::zel::responses
