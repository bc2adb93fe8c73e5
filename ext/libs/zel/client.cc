/*
 * Turns a Config into transport settings and turns each chat or context operation into one JSON
 * POST. The public methods pick a path and hand over to one of two shared helpers: Call decodes a
 * whole answer, while OpenStream wraps the event source in a ChatCompletionStream that the caller
 * drains with Recv. Failures to send and error answers come back from the transport and are passed
 * on as they are. Only the stream keeps state that changes between calls, namely whether the
 * answer has already finished.
 */
#include "ravo/ext/libs/zel/client.h"

#include <algorithm>
#include <utility>

#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"

namespace ravo::zel::api {

std::string DefaultBaseURL(const std::string& region) {
  return "https://zel." + (region.empty() ? std::string(kDefaultRegion) : region) + ".api.invalid/api/v3";
}

TransportConfig TransportConfigOf(const Config& config) {
  TransportConfig t;
  // Endpoint paths begin with a slash, so trailing ones are stripped here: ".../api/v3/" and
  // ".../api/v3" both lead to ".../api/v3/chat/completions".
  t.base_url = config.BaseURL.empty() ? DefaultBaseURL(config.Region) : config.BaseURL;
  while (!t.base_url.empty() && t.base_url.back() == '/') t.base_url.pop_back();
  t.api_key = config.APIKey;
  t.timeout = config.Timeout.value_or(std::chrono::milliseconds(kDefaultTimeout));
  // An explicit 0 is kept and turns retries off; an absent value gives 2, and a negative one such
  // as -1 is raised to 0 below.
  t.retries = config.RetryTimes.value_or(kDefaultRetryTimes);
  if (t.retries < 0) t.retries = 0;
  t.backoff = config.RetryBackoff;
  return t;
}

Result<std::shared_ptr<Client>> NewClient(const Config& config) {
  // An access key next to an API key is accepted and ignored. A Config with no credentials at all
  // also passes this check.
  if (config.APIKey.empty() && (!config.AccessKey.empty() || !config.SecretKey.empty())) {
    return Error::New("zel: access key and secret key authentication is not supported, set an API key");
  }
  return std::make_shared<Client>(TransportConfigOf(config));
}

template <typename Resp, typename Req>
Result<Resp> Client::Call(const Context& ctx, const char* path, const Req& req, const Headers& headers) const {
  Result<std::string> body = MarshalJSON(req);
  if (!body.ok()) return Errorf("zel: failed to encode request: %w", body.error());
  Result<http::Response> resp = transport_.Post(ctx, path, *body, headers);
  if (!resp.ok()) return resp.error();
  Resp out;
  if (Error err = UnmarshalJSON(resp->body, &out)) {
    // The decoder's text goes through Redact before it reaches the caller, so a key it might quote
    // is masked. Redact works on a string, hence %s here and not %w.
    return Errorf("zel: failed to decode response: %s", transport_.Redact(err.message()));
  }
  return out;
}

// Success means only that the stream was opened. Errors inside it surface later, from Recv.
template <typename Req>
Result<std::unique_ptr<ChatCompletionStream>> Client::OpenStream(const Context& ctx, const char* path,
                                                                 const Req& req, const Headers& headers) const {
  Result<std::string> body = MarshalJSON(req);
  if (!body.ok()) return Errorf("zel: failed to encode request: %w", body.error());
  Result<std::unique_ptr<EventStream>> events = transport_.PostStream(ctx, path, *body, headers);
  if (!events.ok()) return events.error();
  return std::make_unique<ChatCompletionStream>(std::move(events).value());
}

Result<ChatCompletionResponse> Client::CreateChatCompletion(const Context& ctx, const ChatCompletionRequest& req,
                                                            const Headers& headers) const {
  return Call<ChatCompletionResponse>(ctx, "/chat/completions", req, headers);
}

Result<std::unique_ptr<ChatCompletionStream>> Client::CreateChatCompletionStream(const Context& ctx,
                                                                                 ChatCompletionRequest req,
                                                                                 const Headers& headers) const {
  // The request was taken by value, so setting the flag here leaves the caller's own request
  // unchanged.
  req.Stream = true;
  return OpenStream(ctx, "/chat/completions", req, headers);
}

Result<ChatCompletionResponse> Client::CreateContextChatCompletion(const Context& ctx,
                                                                   const ContextChatCompletionRequest& req,
                                                                   const Headers& headers) const {
  return Call<ChatCompletionResponse>(ctx, "/context/chat/completions", req, headers);
}

Result<std::unique_ptr<ChatCompletionStream>> Client::CreateContextChatCompletionStream(
    const Context& ctx, ContextChatCompletionRequest req, const Headers& headers) const {
  req.Stream = true;
  return OpenStream(ctx, "/context/chat/completions", req, headers);
}

Result<CreateContextResponse> Client::CreateContext(const Context& ctx, const CreateContextRequest& req,
                                                    const Headers& headers) const {
  return Call<CreateContextResponse>(ctx, "/context/create", req, headers);
}

Result<ChatCompletionStreamResponse> ChatCompletionStream::Recv() {
  Result<sse::Event> ev = events_->Next();
  if (!ev.ok()) {
    // The service ends a chat stream with "[DONE]": an end without it is a
    // cut connection that happened to look like a regular end, unless the
    // last chunk with choices already finished the answer.
    if (ev.error() == ErrEOF && !events_->saw_done() && !finished_) {
      return Error::New("zel: stream ended before [DONE]");
    }
    return ev.error();
  }
  // Some gateways report a failure inside the stream as an error object.
  if (ev->data.find("\"error\"") != std::string::npos) {
    // The substring search is a cheap filter that spares most chunks a second parse.
    // {"content":"error"} passes it too, so the parsed object must have a top-level "error" key.
    // Text that does not parse falls through to the decoder below, which reports it.
    Result<Any> doc = ParseJSON(ev->data);
    if (doc.ok()) {
      if (const auto* obj = doc->As<std::map<std::string, Any>>(); obj && obj->count("error")) {
        return events_->ErrorOf(ev->data);
      }
    }
  }
  ChatCompletionStreamResponse chunk;
  if (Error err = UnmarshalJSON(ev->data, &chunk)) {
    return Errorf("zel: failed to decode stream chunk: %s", err.message());
  }
  // A usage-only chunk (no choices) may follow the finishing one.
  if (!chunk.Choices.empty()) {
    // One finished choice is enough. Chunks without choices skip this, so a trailing usage chunk
    // cannot clear the flag that the end-of-stream check relies on.
    finished_ = std::any_of(chunk.Choices.begin(), chunk.Choices.end(),
                            [](const ChatCompletionStreamChoice& c) { return !c.FinishReason.empty(); });
  }
  return chunk;
}

}  // namespace ravo::zel::api
