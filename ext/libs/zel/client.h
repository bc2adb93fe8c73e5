// The least client of the Zel service that the Zel chat model needs: chat
// completions (whole and streamed), chat completions over a server-side
// context (whole and streamed), and context creation.
//
//   api::Config cfg;
//   cfg.APIKey = key;
//   auto client = api::NewClient(cfg);          // Result<shared_ptr<Client>>
//   auto resp = (*client)->CreateChatCompletion(ctx, req, headers);
//
// Authentication is by API key only, sent as a bearer token. A configuration
// with an access key and secret key but no API key is refused by NewClient:
// this client does not sign requests.
//
// Endpoints, below the base URL: "/chat/completions",
// "/context/chat/completions" and "/context/create". The base URL defaults
// to the regional endpoint of `Region` (default "cn-beijing"), see
// DefaultBaseURL.
//
// Transport (see transport.h): every request has the time-out `Timeout`
// (default 10 minutes) covering the whole exchange, streamed bodies
// included, and is retried `RetryTimes` times (default 2) after connection
// failures and answers with status 429 or 5xx, after the wait the answer's
// "Retry-After" asks for when it does (up to 30 s; a longer one ends the
// retries); other statuses fail at once. The API key never appears in an
// error.
//
// Thread-safe: a Client is immutable; calls may run concurrently. A
// ChatCompletionStream has one reader; Close may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ravo/ext/libs/zel/chat.h"
#include "ravo/ext/libs/zel/transport.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::zel::api {

inline const char kDefaultRegion[] = "cn-beijing";
inline constexpr std::chrono::minutes kDefaultTimeout{10};
inline constexpr int kDefaultRetryTimes = 2;

// The default endpoint of a region: "https://zel.<region>.api.invalid/api/v3"
// is not a reachable host on purpose; deployments set BaseURL (the console
// program reads it from its environment).
std::string DefaultBaseURL(const std::string& region);

struct Config {
  std::string BaseURL;  // empty: DefaultBaseURL(Region)
  std::string Region;   // empty: "cn-beijing"
  std::string APIKey;
  std::string AccessKey;
  std::string SecretKey;
  std::optional<std::chrono::milliseconds> Timeout;  // absent: 10 minutes
  std::optional<int> RetryTimes;                     // absent: 2
  // The first wait before a retry (doubling afterwards).
  std::chrono::milliseconds RetryBackoff{500};
};

// Headers added to one request.
using Headers = std::map<std::string, std::string>;

// A streamed chat completion: `Recv` returns the next chunk, ErrEOF at the
// end. A chunk that is not valid JSON, an error object inside the stream,
// or an end without the "[DONE]" marker ends it with an error; an end
// without the marker is a regular end when the last chunk with choices
// carried a finish reason.
class ChatCompletionStream {
 public:
  explicit ChatCompletionStream(std::unique_ptr<EventStream> events) : events_(std::move(events)) {}
  Result<ChatCompletionStreamResponse> Recv();
  // Closes the HTTP body.
  void Close() { events_->Close(); }

 private:
  std::unique_ptr<EventStream> events_;
  bool finished_ = false;  // the last chunk with choices carried a finish reason
};

class Client {
 public:
  explicit Client(TransportConfig transport) : transport_(std::move(transport)) {}

  Result<ChatCompletionResponse> CreateChatCompletion(const Context& ctx, const ChatCompletionRequest& req,
                                                      const Headers& headers = {}) const;
  // Sends the request with "stream" set.
  Result<std::unique_ptr<ChatCompletionStream>> CreateChatCompletionStream(const Context& ctx,
                                                                           ChatCompletionRequest req,
                                                                           const Headers& headers = {}) const;
  Result<ChatCompletionResponse> CreateContextChatCompletion(const Context& ctx,
                                                             const ContextChatCompletionRequest& req,
                                                             const Headers& headers = {}) const;
  Result<std::unique_ptr<ChatCompletionStream>> CreateContextChatCompletionStream(
      const Context& ctx, ContextChatCompletionRequest req, const Headers& headers = {}) const;
  Result<CreateContextResponse> CreateContext(const Context& ctx, const CreateContextRequest& req,
                                              const Headers& headers = {}) const;

  const TransportConfig& transport_config() const { return transport_.config(); }

 private:
  template <typename Resp, typename Req>
  Result<Resp> Call(const Context& ctx, const char* path, const Req& req, const Headers& headers) const;
  template <typename Req>
  Result<std::unique_ptr<ChatCompletionStream>> OpenStream(const Context& ctx, const char* path, const Req& req,
                                                           const Headers& headers) const;

  Transport transport_;
};

// A client for `config`. Fails with "zel: access key and secret key
// authentication is not supported, set an API key" when only an access key
// or secret key is given.
Result<std::shared_ptr<Client>> NewClient(const Config& config);

// The transport settings `config` stands for (defaults filled in).
TransportConfig TransportConfigOf(const Config& config);

}  // namespace ravo::zel::api
