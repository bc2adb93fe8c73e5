#include "ext/libs/zel/transport.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "platform/eof.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/ordered_map.h"

namespace ravo::zel::api {

namespace {

constexpr std::chrono::milliseconds kMaxBackoff{8000};

using Members = std::map<std::string, std::string_view>;

// The members of a JSON object; false when the text is not one well-formed
// object.
bool ObjectMembers(std::string_view text, Members* out) {
  return JSONKindOf(text) == "object" && !JSONObjectMembers(text, "object", out);
}

// A member as text: a string's content, another value's JSON text, nothing
// for an absent or null member.
std::string StringField(const Members& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || JSONKindOf(it->second) == "null") return {};
  if (JSONKindOf(it->second) != "string") return std::string(it->second);
  std::string text;
  if (UnmarshalJSON(it->second, &text)) return std::string(it->second);
  return text;
}

const std::string* RequestIDHeader(const std::vector<http::Header>& headers) {
  if (const std::string* id = http::FindHeader(headers, "X-Request-Id")) return id;
  return http::FindHeader(headers, "X-Client-Request-Id");
}

}  // namespace

std::string APIError::Message() const {
  std::string out = "zel api error";
  if (status_ != 0) out += Sprintf(": status %d", status_);
  const char* sep = status_ != 0 ? ", " : ": ";
  if (!code_.empty()) {
    out += sep + std::string("code ") + code_;
    sep = ", ";
  }
  if (!type_.empty()) out += sep + std::string("type ") + type_;
  out += ": " + (message_.empty() ? std::string("no error message") : message_);
  if (!request_id_.empty()) out += ", request id " + request_id_;
  return out;
}

std::string RedactSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

bool RetryableStatus(int status) { return status == 429 || status >= 500; }

Error ErrorFromResponse(int status, const std::string& body, const std::string* request_id,
                        const std::string& api_key) {
  std::string code, message, type;
  Members doc;
  const bool object = ObjectMembers(body, &doc);
  if (object) {
    Members inner;
    const Members* err = &doc;
    auto it = doc.find("error");
    if (it != doc.end() && ObjectMembers(it->second, &inner)) err = &inner;
    code = StringField(*err, "code");
    message = StringField(*err, "message");
    type = StringField(*err, "type");
    if (message.empty() && it != doc.end() && JSONKindOf(it->second) == "string") message = StringField(doc, "error");
  }
  if (message.empty() && !object) {
    // Not the service's error shape: keep a bounded piece of the body.
    message = body.substr(0, 512);
  }
  return MakeError<APIError>(status, RedactSecret(code, api_key), RedactSecret(message, api_key),
                             RedactSecret(type, api_key), request_id ? RedactSecret(*request_id, api_key) : "");
}

std::string Transport::Redact(std::string text) const { return RedactSecret(std::move(text), config_.api_key); }

http::Request Transport::MakeRequest(const std::string& path, const std::string& body,
                                     const std::map<std::string, std::string>& headers, bool stream) const {
  http::Request req;
  req.method = "POST";
  req.url = config_.base_url + path;
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", stream ? "text/event-stream" : "application/json"});
  if (!config_.api_key.empty()) req.headers.push_back({"Authorization", "Bearer " + config_.api_key});
  for (const auto& [name, value] : config_.headers) req.headers.push_back({name, value});
  for (const auto& [name, value] : headers) req.headers.push_back({name, value});
  req.body = body;
  req.timeout = config_.timeout;
  return req;
}

bool Transport::Backoff(const Context& ctx, int attempt) const {
  auto wait = config_.backoff;
  for (int i = 1; i < attempt && wait < kMaxBackoff; ++i) wait *= 2;
  wait = std::min(wait, kMaxBackoff);
  return !ctx.Wait(wait);
}

Result<http::Response> Transport::Post(const Context& ctx, const std::string& path, const std::string& body,
                                       const std::map<std::string, std::string>& headers) const {
  const http::Request req = MakeRequest(path, body, headers, false);
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= config_.retries;
    Result<http::Response> r = http::Do(ctx, req);
    if (!r.ok()) {
      if (last || ctx.Done() || !Backoff(ctx, attempt + 1)) return Error::Wrap(Redact(r.error().message()), r.error());
      continue;
    }
    if (r->status < 400) return r;
    if (last || !RetryableStatus(r->status) || !Backoff(ctx, attempt + 1)) {
      return ErrorFromResponse(r->status, r->body, RequestIDHeader(r->headers), config_.api_key);
    }
  }
}

Result<std::unique_ptr<EventStream>> Transport::PostStream(const Context& ctx, const std::string& path,
                                                           const std::string& body,
                                                           const std::map<std::string, std::string>& headers) const {
  const http::Request req = MakeRequest(path, body, headers, true);
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= config_.retries;
    Result<std::unique_ptr<http::StreamingResponse>> r = http::Open(ctx, req);
    if (!r.ok()) {
      if (last || ctx.Done() || !Backoff(ctx, attempt + 1)) return Error::Wrap(Redact(r.error().message()), r.error());
      continue;
    }
    std::unique_ptr<http::StreamingResponse> resp = std::move(r).value();
    const std::string* id_header = RequestIDHeader(resp->headers());
    std::string request_id = id_header ? *id_header : std::string();
    if (resp->status() < 400) {
      auto reader = std::make_unique<sse::Reader>(std::move(resp));
      return std::make_unique<EventStream>(std::move(reader), config_.api_key, std::move(request_id));
    }
    const int status = resp->status();
    // The error body is small; read it whole (bounded by the request's time-out).
    std::string err_body;
    for (;;) {
      Result<std::string> piece = resp->Read();
      if (!piece.ok() || err_body.size() > (size_t{1} << 20)) break;
      err_body += *piece;
    }
    resp->Close();
    if (last || !RetryableStatus(status) || !Backoff(ctx, attempt + 1)) {
      return ErrorFromResponse(status, err_body, request_id.empty() ? nullptr : &request_id, config_.api_key);
    }
  }
}

Result<sse::Event> EventStream::Next() {
  if (done_) return ErrEOF;
  for (;;) {
    Result<sse::Event> ev = reader_->Next();
    if (!ev.ok()) {
      if (ev.error() == ErrEOF) {
        done_ = true;
        return ErrEOF;
      }
      return Error::Wrap(RedactSecret(ev.error().message(), api_key_), ev.error());
    }
    if (ev->data == "[DONE]") {
      done_ = true;
      saw_done_ = true;
      return ErrEOF;
    }
    if (ev->data.empty()) continue;
    return ev;
  }
}

void EventStream::Close() { reader_->Close(); }

Error EventStream::ErrorOf(const std::string& data) const {
  return ErrorFromResponse(0, data, request_id_.empty() ? nullptr : &request_id_, api_key_);
}

}  // namespace ravo::zel::api
