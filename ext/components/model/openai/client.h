// The worker under the OpenAI-compatible chat model: it turns messages,
// tools and options into a chat-completions request, sends it through the
// client library (ext/libs/acl/openai), turns the answer back into messages
// and runs the chat-model callbacks itself.
//
// Request building: the common options start from the configuration (model,
// temperature, max tokens, top-p, stop) and the bound tool choice, then the
// call's options apply; the implementation-specific ones (option.h) start
// from the configured extra fields, reasoning effort and max completion
// tokens. A `Tools` call option (even an empty one) replaces the bound tools
// for the call. Tool choice: "forced" names the only tool, or is "required"
// for several, and fails without tools; "allowed" is "auto"; "forbidden" is
// "none".
//
// Tool parameters are sent as JSON Schema, normalised so that requests are
// stable: every non-empty "required" list of an object (and of the objects
// below it, through properties and array items) is sorted. The tool's own
// schema is never changed; the sorted parts are copies.
//
// Streaming: `Stream` starts one task that owns the service stream. It reads
// chunks and hands the messages on through a pipe of
// model::kStreamPipeCapacity. A message without content, tool calls or
// reasoning (a role-only chunk, a finish chunk, the usage chunk) is held
// back and joined into the next message that has some, or sent alone at the
// end. The task stops when the reader closes (noticed at its next send), and
// closes the HTTP response on every way out.
// Errors arrive as the stream's last element.
//
// Thread-safety: `Generate`, `Stream` and `WithTools` do not change the
// client; `BindTools` and `BindForcedTools` do, and must not run while the
// client is in use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/ext/libs/acl/openai/client.h"
#include "ravo/framework/components/model/callback_extra.h"
#include "ravo/framework/components/model/option.h"
#include "ravo/framework/schema/jsonschema.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/openapi.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::openai {

// The JSON schema of a structured answer, given as an OpenAPI 3 schema or as
// a JSON Schema document. Written as JSON, "schema" holds `JSONSchema` when
// set, else `Schema`; read back, "schema" always fills `JSONSchema`.
struct ChatCompletionResponseFormatJSONSchema {
  std::string Name;
  std::string Description;
  openapi::SchemaPtr Schema;
  jsonschema::SchemaPtr JSONSchema;
  bool Strict = false;
};

RAVO_NAMED_SCALAR(ChatCompletionResponseFormatType, std::string);

inline const ChatCompletionResponseFormatType ChatCompletionResponseFormatTypeJSONObject{"json_object"};
inline const ChatCompletionResponseFormatType ChatCompletionResponseFormatTypeJSONSchema{"json_schema"};
inline const ChatCompletionResponseFormatType ChatCompletionResponseFormatTypeText{"text"};

struct ChatCompletionResponseFormat {
  ChatCompletionResponseFormatType Type;
  std::shared_ptr<openai::ChatCompletionResponseFormatJSONSchema> JSONSchema;
};

}  // namespace ravo::openai

namespace ravo {
template <>
struct JSONSelf<openai::ChatCompletionResponseFormatJSONSchema> {
  static Error Marshal(const openai::ChatCompletionResponseFormatJSONSchema& s, std::string* out);
  static Error Unmarshal(std::string_view text, openai::ChatCompletionResponseFormatJSONSchema* s);
};
}  // namespace ravo

namespace ravo::openai {

RAVO_DESCRIBE(ChatCompletionResponseFormatJSONSchema, RAVO_FIELD(Name), RAVO_FIELD(Description),
              RAVO_FIELD(Schema), RAVO_FIELD(JSONSchema), RAVO_FIELD(Strict))
RAVO_DESCRIBE(ChatCompletionResponseFormat, RAVO_FIELD(Type, R"(json:"type,omitempty")"),
              RAVO_FIELD(JSONSchema, R"(json:"json_schema,omitempty")"))

// The configuration of a Client. Absent optional values are not sent.
struct Config {
  std::string APIKey;
  // nullptr: a default HTTP client without a time-out.
  std::shared_ptr<const acl::openai::HTTPClient> HTTPClient;

  bool ByAzure = false;
  acl::openai::AzureModelMapper AzureModelMapperFunc;
  // Required for Azure; empty otherwise means the public endpoint.
  std::string BaseURL;
  std::string APIVersion;  // Azure only; empty: the library's default

  std::string Model;
  std::optional<int> MaxTokens;
  std::optional<int> MaxCompletionTokens;
  std::optional<float> Temperature;
  std::optional<float> TopP;
  std::vector<std::string> Stop;
  std::optional<float> PresencePenalty;
  std::shared_ptr<ChatCompletionResponseFormat> ResponseFormat;
  std::optional<int> Seed;
  std::optional<float> FrequencyPenalty;
  std::map<std::string, int> LogitBias;
  std::optional<std::string> User;
  bool LogProbs = false;
  int TopLogProbs = 0;
  std::map<std::string, Any> ExtraFields;
  std::string ReasoningEffort;
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

// A request without a model (none configured, none given as a call option)
// is refused before anything is sent: "no model is set: set
// ChatModelConfig.Model, the OPENAI_MODEL variable or the call option
// model::WithModel".
extern const Error ErrNoModel;

// Fails with "OpenAI client config cannot be nil" for a null config, and with
// "invalid base URL %q: it must start with http:// or https:// and name a
// host" for a base URL that cannot be a service's address.
Result<ClientPtr> NewClient(const Context& ctx, std::shared_ptr<const Config> config);

class Client {
 public:
  Result<schema::MessagePtr> Generate(const Context& ctx, const std::vector<schema::MessagePtr>& in,
                                      const std::vector<model::Option>& opts = {}) const;
  Result<schema::StreamReader<schema::MessagePtr>> Stream(const Context& ctx,
                                                          const std::vector<schema::MessagePtr>& in,
                                                          const std::vector<model::Option>& opts = {}) const;

  // A new client sharing this one's library client and configuration, bound
  // to `tools` with tool choice "allowed".
  Result<ClientPtr> WithToolsForClient(const std::vector<schema::ToolInfo>& tools) const;
  // Bind in place with tool choice "allowed" / "forced"; on failure the bound
  // tools stay as they were.
  Error BindTools(const std::vector<schema::ToolInfo>& tools);
  Error BindForcedTools(const std::vector<schema::ToolInfo>& tools);

  const Config& config() const { return *config_; }

 private:
  friend Result<ClientPtr> NewClient(const Context&, std::shared_ptr<const Config>);
  struct Request;

  Client(std::shared_ptr<const acl::openai::Client> cli, std::shared_ptr<const Config> config)
      : cli_(std::move(cli)), config_(std::move(config)) {}

  Result<Request> GenRequest(const std::vector<schema::MessagePtr>& in,
                             const std::vector<model::Option>& opts) const;
  Error Bind(const std::vector<schema::ToolInfo>& tools, const schema::ToolChoice& choice);

  std::shared_ptr<const acl::openai::Client> cli_;
  std::shared_ptr<const Config> config_;
  std::vector<acl::openai::Tool> tools_;
  std::vector<schema::ToolInfo> raw_tools_;
  std::optional<schema::ToolChoice> tool_choice_;
};

// The JSON Schema tools are sent with: `schema` with every non-empty
// "required" list of an object sorted, walking array items and the
// properties of such objects; parts that change are copies.
jsonschema::SchemaPtr NormalizeToolSchema(const jsonschema::SchemaPtr& schema);

}  // namespace ravo::openai
