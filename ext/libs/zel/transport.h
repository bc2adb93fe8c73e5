// The HTTP layer shared by the Zel service client and the responses client:
// JSON POSTs with bearer authentication, custom headers, a time-out and
// retries, whole or with a streamed (server-sent events) body.
//
// Retries: a request is tried again, up to `retries` more times, after a
// transport failure (no connection, a connection reset before the answer) or
// an answer with status 429 or 5xx. Any other status is final. A streamed
// request is only retried before its body starts: once the first byte of the
// event stream has been handed out, a failure ends the stream. The wait
// before a retry doubles from `backoff` (capped at 8 s) and ends early when
// the call context is cancelled. An answer that says when to come back
// ("Retry-After": seconds, or an HTTP date) is followed instead: the wait is
// what it asks for, however short; one that asks for more than
// `kMaxRetryAfter` ends the retries with its error at once, since trying
// sooner than the service allows would only be refused again.
//
// Errors: a status of 400 or above becomes an `APIError` built from the
// answer's error body ({"error": {"code", "message", "type", "param"}}, or
// the top-level "code"/"message" some gateways send). The API key never
// appears in an error text: texts taken from the server are cleaned of it,
// and transport errors never carry header values (platform/http.h).
//
// Thread-safe: a Transport is immutable after construction; calls may run
// concurrently.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/http.h"
#include "ravo/platform/sse.h"

namespace ravo::zel::api {

// A failed answer of the service.
class APIError : public ErrorRecord {
 public:
  APIError(int status, std::string code, std::string message, std::string type, std::string request_id)
      : status_(status),
        code_(std::move(code)),
        message_(std::move(message)),
        type_(std::move(type)),
        request_id_(std::move(request_id)) {}

  // "zel api error: status <n>, code <code>, type <type>: <message>, request id
  // <id>", leaving out the parts that are empty (status 0: an error sent
  // inside a stream).
  std::string Message() const override;

  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& type() const { return type_; }
  const std::string& request_id() const { return request_id_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
  std::string type_;
  std::string request_id_;
};

// The longest "Retry-After" wait that is followed.
inline constexpr std::chrono::seconds kMaxRetryAfter{30};

struct TransportConfig {
  std::string base_url;  // without a trailing slash
  std::string api_key;   // sent as "Authorization: Bearer <key>" when not empty
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none
  int retries = 0;
  std::chrono::milliseconds backoff{500};
  // Headers sent with every request, before the per-request ones.
  std::map<std::string, std::string> headers;
};

// A streamed answer as server-sent events. `Next` returns the data of the
// next event, ErrEOF at the end (the "[DONE]" marker or the end of the body).
class EventStream {
 public:
  EventStream(std::unique_ptr<sse::Reader> reader, std::string api_key, std::string request_id)
      : reader_(std::move(reader)), api_key_(std::move(api_key)), request_id_(std::move(request_id)) {}

  Result<sse::Event> Next();
  // Stops the transfer; a Next blocked on another thread returns at once.
  void Close();
  // The request id the service put in the answer's headers, if any.
  const std::string& request_id() const { return request_id_; }
  // The APIError of an error object the service sent inside the stream.
  Error ErrorOf(const std::string& data) const;
  // Whether the stream ended with the "[DONE]" marker.
  bool saw_done() const { return saw_done_; }

 private:
  std::unique_ptr<sse::Reader> reader_;
  std::string api_key_;
  std::string request_id_;
  bool done_ = false;
  bool saw_done_ = false;
};

class Transport {
 public:
  explicit Transport(TransportConfig config) : config_(std::move(config)) {}

  // POSTs `body` (JSON) to base_url + path and returns the answer of a
  // status below 400.
  Result<http::Response> Post(const Context& ctx, const std::string& path, const std::string& body,
                              const std::map<std::string, std::string>& headers) const;

  // POSTs `body` and opens the answer as an event stream.
  Result<std::unique_ptr<EventStream>> PostStream(const Context& ctx, const std::string& path,
                                                  const std::string& body,
                                                  const std::map<std::string, std::string>& headers) const;

  const TransportConfig& config() const { return config_; }

  // `text` with every occurrence of the API key replaced by "***".
  std::string Redact(std::string text) const;

 private:
  http::Request MakeRequest(const std::string& path, const std::string& body,
                            const std::map<std::string, std::string>& headers, bool stream) const;
  // Waits before retry number `attempt` (1-based), as long as the answer's
  // headers ask when they say (nullptr: no answer); false when ctx ended or
  // the answer asks for too long a wait.
  bool Backoff(const Context& ctx, int attempt, const std::vector<http::Header>* answer) const;

  TransportConfig config_;
};

// The error of an answer with status >= 400 (see the file comment).
Error ErrorFromResponse(int status, const std::string& body, const std::string* request_id,
                        const std::string& api_key);

// Whether a status is worth another try.
bool RetryableStatus(int status);

// The wait a "Retry-After" value asks for at `now`: delta seconds ("120") or
// an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"; one in the past asks for no
// wait). Nothing for any other text.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now);

// `text` with every occurrence of `secret` replaced by "***" (nothing when
// the secret is empty).
std::string RedactSecret(std::string text, const std::string& secret);

}  // namespace ravo::zel::api
