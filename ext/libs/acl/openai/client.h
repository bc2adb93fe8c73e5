// A client of the chat-completions API over HTTP(S).
//
//   acl::openai::ClientConfig cfg = acl::openai::DefaultConfig(apiKey);
//   acl::openai::Client client(cfg);
//   Result<ChatCompletionResponse> r = client.CreateChatCompletion(ctx, req);
//   auto s = client.CreateChatCompletionStream(ctx, req);   // req.Stream set by the caller
//   for (;;) { auto chunk = (*s)->Recv(); if (!chunk.ok()) break; ... }  // ErrEOF at the end
//
// Endpoints: the public service by default (`kDefaultBaseURL`), any
// compatible endpoint through `BaseURL`, or an Azure deployment
// (`ByAzure`): then the URL is
// "<BaseURL>/openai/deployments/<deployment>/chat/completions?api-version=<v>",
// the deployment is the model name passed through `AzureModelMapperFunc`
// (by default the model name without "." and ":"), percent-encoded as one
// path segment (every byte but letters, digits and "-._~"; a name of dots
// alone has its dots encoded too), the version is encoded the same way as a
// query value, and the key travels in the "api-key" header instead of
// "Authorization: Bearer <key>".
//
// The body: the request record's JSON form with `ExtraFields` merged into
// its top level (an extra field replaces a field of the same name), then the
// body modifier of the call, if any. Extra headers of the call come last and
// replace default headers of the same name.
//
// Errors:
//   - a status other than 2xx gives an `APIError` holding the HTTP status and
//     the service's message ("http status 401 (<type>, code <code>): <message>",
//     type and code only when the service gave them);
//     a body that is not an error record gives its first bytes as the message;
//   - transport failures and time-outs are the HTTP layer's errors;
//   - an answer or chunk that is not the expected JSON gives
//     "invalid chat completion response: %w" or "invalid stream chunk: %w";
//   - an event stream that ends before its "[DONE]" marker (a dropped
//     connection that looked like a regular end) gives
//     "stream ended before [DONE]"; an "error" event or an error record
//     inside the stream gives an `APIError`.
// The API key never appears in an error: any text taken from the service is
// scrubbed of it, and the HTTP layer never prints header values.
//
// Time-outs: the HTTP client's `Timeout` (10 minutes unless set) bounds
// whole requests; a stream may legitimately run for longer, so it fails only
// when the service sends nothing for that long (and when the Context ends).
//
// Thread-safety: a Client is immutable; calls may run concurrently. A
// ChatCompletionStream has one reader; `Close` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/ext/libs/acl/openai/chat.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/http.h"

namespace ravo::sse {
class Reader;
}

namespace ravo::acl::openai {

inline constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kDefaultAzureAPIVersion = "2024-06-01";

// The time-out of a client made without one.
inline constexpr std::chrono::minutes kDefaultTimeout{10};

// The HTTP layer the client sends through. The default one applies `Timeout`
// (zero: kDefaultTimeout) to whole requests, and to streams as the longest
// silence of the service; derive from it to add behaviour (logging, proxies)
// around the platform client.
class HTTPClient {
 public:
  explicit HTTPClient(std::chrono::milliseconds timeout = std::chrono::milliseconds{0})
      : timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout)) {}
  virtual ~HTTPClient() = default;

  virtual Result<http::Response> Do(const Context& ctx, http::Request req) const;
  virtual Result<std::unique_ptr<http::StreamingResponse>> Open(const Context& ctx, http::Request req) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// A function from a model name to an Azure deployment name.
using AzureModelMapper = std::function<std::string(const std::string& model)>;

struct ClientConfig {
  std::string APIKey;
  std::string BaseURL = kDefaultBaseURL;
  bool ByAzure = false;
  std::string APIVersion = kDefaultAzureAPIVersion;      // Azure only
  AzureModelMapper AzureModelMapperFunc;                 // Azure only; nullptr: the default mapping
  std::shared_ptr<const openai::HTTPClient> HTTPClient;  // nullptr: a default one (kDefaultTimeout)
  // The largest whole answer read, and the largest single event of a stream.
  size_t MaxResponseBytes = size_t{64} << 20;
  size_t MaxEventBytes = size_t{16} << 20;
};

// The configuration of the public service.
ClientConfig DefaultConfig(std::string apiKey);
// The configuration of an Azure deployment at `baseURL`.
ClientConfig DefaultAzureConfig(std::string apiKey, std::string baseURL);

// The default Azure mapping: the model name without "." and ":".
std::string DefaultAzureModelMapper(const std::string& model);

// A service error: the HTTP status and what the service said.
class APIError : public ErrorRecord {
 public:
  APIError(int status, std::string message, std::string type = {}, std::string code = {})
      : status_(status), message_(std::move(message)), type_(std::move(type)), code_(std::move(code)) {}
  // "http status <status>[ (<type>[, code <code>])]: <message>"
  std::string Message() const override;

  int HTTPStatusCode() const { return status_; }
  const std::string& ServiceMessage() const { return message_; }
  const std::string& Type() const { return type_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string message_;
  std::string type_;
  std::string code_;
};

// Per-request settings, changed by RequestOptions.
struct RequestSettings {
  // Replaces the body bytes just before sending; an error fails the call.
  std::function<Result<std::string>(std::string body)> BodyModifier;
  std::vector<http::Header> ExtraHeaders;
};
using RequestOption = std::function<void(RequestSettings*)>;

RequestOption WithRequestBodyModifier(std::function<Result<std::string>(std::string body)> modifier);
// Adds (or replaces) these headers on one request.
RequestOption WithExtraHeaders(std::map<std::string, std::string> headers);

// An open stream of chunks.
class ChatCompletionStream {
 public:
  ~ChatCompletionStream();  // closes
  ChatCompletionStream(const ChatCompletionStream&) = delete;
  ChatCompletionStream& operator=(const ChatCompletionStream&) = delete;

  // The next chunk; ErrEOF after "[DONE]", and also at an end without it when
  // the last chunk with choices carried a finish reason (the answer is
  // complete); any other end without "[DONE]" is an error. After an error
  // every call returns an error again.
  Result<ChatCompletionStreamResponse> Recv();
  // Whether the next Recv answers from what has already been received,
  // without waiting for the network. False when that is not certain.
  bool Buffered() const;
  // Closes the response and its connection. Idempotent; any thread.
  void Close();

  int status() const { return status_; }

 private:
  friend class Client;
  ChatCompletionStream(std::unique_ptr<sse::Reader> events, int status, std::string apiKey);

  std::unique_ptr<sse::Reader> events_;
  int status_ = 0;
  std::string api_key_;
  Error err_;
  bool finished_ = false;  // the last chunk with choices carried a finish reason
};

class Client {
 public:
  explicit Client(ClientConfig config);

  Result<ChatCompletionResponse> CreateChatCompletion(const Context& ctx, const ChatCompletionRequest& req,
                                                      const std::vector<RequestOption>& opts = {}) const;
  // Sends the request as it is (the caller sets `Stream` and `StreamOptions`)
  // and returns once the status and headers have arrived.
  Result<std::unique_ptr<ChatCompletionStream>> CreateChatCompletionStream(
      const Context& ctx, const ChatCompletionRequest& req,
      const std::vector<RequestOption>& opts = {}) const;

  // The URL a request for `model` goes to.
  std::string ChatCompletionsURL(const std::string& model) const;
  const ClientConfig& config() const { return config_; }

 private:
  Result<http::Request> NewRequest(const ChatCompletionRequest& req, const std::vector<RequestOption>& opts,
                                   bool stream) const;

  ClientConfig config_;
};

// The body a request is sent with: its JSON form with the extra fields
// merged (exposed for tests and tools).
Result<std::string> MarshalRequestBody(const ChatCompletionRequest& req);

}  // namespace ravo::acl::openai
