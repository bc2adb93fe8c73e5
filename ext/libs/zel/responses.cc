/*
 * Turns a ResponseNewParams into one POST to "/responses" and decodes the answer, either whole or
 * as streamed events. New and NewStreaming both go through Prepare, which folds the client's and
 * then the call's options into a fresh RequestConfig, writes the JSON body and builds a transport
 * for that call. Retries, waits and the mapping of HTTP errors are left to the transport. Nothing
 * here changes the Client, so concurrent calls share only its options.
 */
#include "ravo/ext/libs/zel/responses.h"

#include <utility>

#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/ordered_map.h"

namespace ravo::zel::responses {

RequestOption WithTimeout(std::chrono::milliseconds timeout) {
  return {[timeout](RequestConfig* c) { c->Timeout = timeout; }};
}
RequestOption WithBaseURL(std::string url) {
  return {[url = std::move(url)](RequestConfig* c) { c->BaseURL = url; }};
}
RequestOption WithMaxRetries(int retries) {
  return {[retries](RequestConfig* c) { c->MaxRetries = retries; }};
}
RequestOption WithRetryBackoff(std::chrono::milliseconds backoff) {
  return {[backoff](RequestConfig* c) { c->RetryBackoff = backoff; }};
}
RequestOption WithAPIKey(std::string key) {
  return {[key = std::move(key)](RequestConfig* c) { c->APIKey = key; }};
}
RequestOption WithHeader(std::string name, std::string value) {
  return {[name = std::move(name), value = std::move(value)](RequestConfig* c) { c->Headers[name] = value; }};
}
// A key set twice keeps its first position and takes the last value: setting a, b and then a again
// leaves the order a, b with the second value of a.
RequestOption WithJSONSet(std::string key, Any value) {
  return {[key = std::move(key), value = std::move(value)](RequestConfig* c) {
    for (auto& kv : c->JSONSet) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    c->JSONSet.emplace_back(key, value);
  }};
}

Result<Client::Prepared> Client::Prepare(const ResponseNewParams& params,
                                         const std::vector<RequestOption>& options) const {
  RequestConfig cfg;
  for (const auto& o : options_) {
    // An option without a function is skipped, because calling an empty std::function throws.
    if (o.apply) o.apply(&cfg);
  }
  for (const auto& o : options) {
    if (o.apply) o.apply(&cfg);
  }
  Result<std::string> body = MarshalJSON(params);
  if (!body.ok()) return Errorf("responses: failed to encode request: %w", body.error());
  if (!cfg.JSONSet.empty()) {
    // Keep the record's key order and append (or replace) the extra keys.
    if (JSONKindOf(*body) != "object") return Error::New("responses: failed to encode request: not an object");
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& [key, value] : cfg.JSONSet) {
      Result<std::string> v = MarshalJSON(value);
      if (!v.ok()) return Errorf("responses: failed to encode body key %s: %w", key, v.error());
      extra.emplace_back(key, std::move(v).value());
    }
    Result<std::string> merged = SetJSONMembers(*body, "request", extra);
    if (!merged.ok()) return Errorf("responses: failed to encode request: %w", merged.error());
    *body = std::move(merged).value();
  }
  api::TransportConfig t;
  // Trailing slashes are dropped because the path brings its own: "host/v1//" and "host/v1" both
  // lead to "host/v1/responses".
  t.base_url = cfg.BaseURL;
  while (!t.base_url.empty() && t.base_url.back() == '/') t.base_url.pop_back();
  t.api_key = cfg.APIKey;
  t.timeout = cfg.Timeout;
  // A negative count means no retries, which still leaves the first attempt.
  t.retries = cfg.MaxRetries < 0 ? 0 : cfg.MaxRetries;
  t.backoff = cfg.RetryBackoff;
  Prepared p;
  p.transport = std::make_unique<api::Transport>(std::move(t));
  p.body = std::move(body).value();
  p.headers = std::move(cfg.Headers);
  return p;
}

Result<Response> Client::New(const Context& ctx, const ResponseNewParams& params,
                             const std::vector<RequestOption>& options) const {
  Result<Prepared> p = Prepare(params, options);
  if (!p.ok()) return p.error();
  Result<http::Response> resp = p->transport->Post(ctx, "/responses", p->body, p->headers);
  if (!resp.ok()) return resp.error();
  Response out;
  if (Error err = UnmarshalJSON(resp->body, &out)) {
    // The decoder's text is redacted in case it quotes a body that echoes the API key. Only the
    // text is passed on, not the decoder's error itself.
    return Errorf("responses: failed to decode response: %s", p->transport->Redact(err.message()));
  }
  return out;
}

Result<std::unique_ptr<EventStream>> Client::NewStreaming(const Context& ctx, ResponseNewParams params,
                                                          const std::vector<RequestOption>& options) const {
  // Set on the by-value copy, so the caller's params stay as they were. Prepare merges the
  // WithJSONSet keys after this, so a "stream" key given there replaces it.
  params.Stream = true;
  Result<Prepared> p = Prepare(params, options);
  if (!p.ok()) return p.error();
  Result<std::unique_ptr<api::EventStream>> events = p->transport->PostStream(ctx, "/responses", p->body, p->headers);
  if (!events.ok()) return events.error();
  return std::make_unique<EventStream>(std::move(events).value());
}

Result<StreamEvent> EventStream::Next() {
  Result<sse::Event> ev = events_->Next();
  // ErrEOF passes through unchanged, so a caller can tell the end of the stream from a failure.
  if (!ev.ok()) return ev.error();
  StreamEvent out;
  if (Error err = UnmarshalJSON(ev->data, &out)) {
    return Errorf("responses: failed to decode event: %s", err.message());
  }
  // The event name of the stream stands in for a missing "type".
  if (out.Type.empty()) out.Type = ev->event;
  return out;
}

}  // namespace ravo::zel::responses
