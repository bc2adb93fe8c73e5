/*
 * Sends JSON POSTs with retries and turns failures into errors from which the API key has been
 * removed. Post and PostStream run the same loop: build the request once, send it, return on a
 * status below 400, and otherwise let Backoff decide whether to wait and try again. A final HTTP
 * failure goes through ErrorFromResponse, which reads the service's error JSON into an APIError.
 * After PostStream succeeds, EventStream::Next hands out the events and nothing is retried any
 * more, since the caller may already have used some of them.
 */
#include "ravo/ext/libs/zel/transport.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/ordered_map.h"
#include "ravo/platform/redact.h"

namespace ravo::zel::api {

namespace {

// Caps only our own doubling waits; a wait the server asks for is measured against kMaxRetryAfter
// instead.
constexpr std::chrono::milliseconds kMaxBackoff{8000};

using Members = std::map<std::string, std::string_view>;

// The members of a JSON object; false when the text is not one well-formed
// object.
bool ObjectMembers(std::string_view text, Members* out) {
  // The members are views, so the text must outlive the map filled here.
  return JSONKindOf(text) == "object" && !JSONObjectMembers(text, "object", out);
}

// A member as text: a string's content, another value's JSON text, nothing
// for an absent or null member.
std::string StringField(const Members& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || JSONKindOf(it->second) == "null") return {};
  // A number keeps its JSON spelling: {"code": 429} gives "429".
  if (JSONKindOf(it->second) != "string") return std::string(it->second);
  std::string text;
  if (UnmarshalJSON(it->second, &text)) return std::string(it->second);
  return text;
}

// Prefers X-Request-Id and falls back to X-Client-Request-Id; null when neither header is there.
const std::string* RequestIDHeader(const std::vector<http::Header>& headers) {
  if (const std::string* id = http::FindHeader(headers, "X-Request-Id")) return id;
  return http::FindHeader(headers, "X-Client-Request-Id");
}

}  // namespace

// Joins the parts that are present. Status 429, code "busy", message "slow down" and request id
// "r1" give "zel api error: status 429, code busy: slow down, request id r1". Status 0 stands for
// an error without an HTTP status and is left out, so the first part then follows ": " instead of
// ", ".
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
  return RedactSecrets(std::move(text), {secret});
}

// Other 4xx statuses end the call at once.
bool RetryableStatus(int status) { return status == 429 || status >= 500; }

namespace {

// Empty text is not a number; otherwise an empty Retry-After would read as zero seconds.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The caller must have checked the text with Digits and kept it short, as there is no overflow
// test; the date fields have two or four digits.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as a time; nothing for any
// other text.
std::optional<std::time_t> ParseHTTPDate(std::string_view v) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www, DD Mon YYYY HH:MM:SS GMT"
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The length was tested first, so these fixed offsets exist. The weekday name is not compared
  // with the date.
  const std::string_view day = v.substr(5, 2), year = v.substr(12, 4), hour = v.substr(17, 2),
                         minute = v.substr(20, 2), second = v.substr(23, 2);
  if (!Digits(day) || !Digits(year) || !Digits(hour) || !Digits(minute) || !Digits(second))
    return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (v.substr(8, 3) == kMonths[i]) month = i;
  }
  // Second 60 is let through for leap seconds. The day is checked against 31 whatever the month.
  if (month < 0 || Number(day) < 1 || Number(day) > 31 || Number(hour) > 23 || Number(minute) > 59 ||
      Number(second) > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so Nov 1994 is stored as 94 and 10.
  tm.tm_year = Number(year) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = Number(day);
  tm.tm_hour = Number(hour);
  tm.tm_min = Number(minute);
  tm.tm_sec = Number(second);
  // timegm reads the fields as UTC, where mktime would apply the local time zone. It also carries
  // an excess day over, so 31 Feb becomes a day in March.
  return timegm(&tm);
}

}  // namespace

// Accepts both forms of the header, a number of seconds or an HTTP date. An unreadable value gives
// nothing, which makes Backoff fall back to its own schedule.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (Digits(value)) {
    // Anything beyond a day is as good as "too long"; stop reading before the
    // number could overflow.
    constexpr int64_t kDay = 86400;
    int64_t n = 0;
    for (char c : value) {
      n = n * 10 + (c - '0');
      // Testing after every digit keeps n at 864009 or less, however long the text is.
      if (n > kDay) return std::chrono::seconds(kDay + 1);
    }
    return std::chrono::seconds(n);
  }
  std::optional<std::time_t> when = ParseHTTPDate(value);
  if (!when) return std::nullopt;
  // A date already past means no wait: 30 seconds ahead of now gives 30, 30 seconds behind gives
  // 0.
  return std::chrono::seconds(*when > now ? *when - now : 0);
}

// Understands {"error": {"code": ..., "message": ...}}, the same fields at the top level, and
// {"error": "text"}. An object without a message leaves it empty, and Message then says so.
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
    // Not the service's error shape: keep a piece of the body (bounded below).
    message = body;
  }
  // The service's texts: the key removed first, then each cut to a bounded length.
  return MakeError<APIError>(status, QuoteServiceText(code, {api_key}), QuoteServiceText(message, {api_key}),
                             QuoteServiceText(type, {api_key}),
                             request_id ? QuoteServiceText(*request_id, {api_key}) : "");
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

// Returns true when the caller should try again, false when it should give up and report the
// failure it has. The attempt number counts from 1.
bool Transport::Backoff(const Context& ctx, int attempt, const std::vector<http::Header>* answer) const {
  const std::string* asked = answer ? http::FindHeader(*answer, "Retry-After") : nullptr;
  if (asked != nullptr) {
    if (std::optional<std::chrono::seconds> wait = ParseRetryAfter(*asked, std::time(nullptr))) {
      // Giving up is preferred to retrying earlier than the server asked.
      if (*wait > kMaxRetryAfter) return false;
      return !ctx.Wait(*wait);
    }
  }
  // With a backoff of 500 ms, attempts 1 to 5 wait 500, 1000, 2000, 4000 and 8000 ms, and later
  // ones stay at 8000. Stopping at the cap also keeps a high attempt number from overflowing the
  // product.
  auto wait = config_.backoff;
  for (int i = 1; i < attempt && wait < kMaxBackoff; ++i) wait *= 2;
  // Doubling can step past the cap: 6000 becomes 12000 and is cut to 8000.
  wait = std::min(wait, kMaxBackoff);
  return !ctx.Wait(wait);
}

Result<http::Response> Transport::Post(const Context& ctx, const std::string& path, const std::string& body,
                                       const std::map<std::string, std::string>& headers) const {
  const http::Request req = MakeRequest(path, body, headers, false);
  for (int attempt = 0;; ++attempt) {
    // Retries come on top of the first attempt, so 2 retries allow attempts 0, 1 and 2.
    const bool last = attempt >= config_.retries;
    Result<http::Response> r = http::Do(ctx, req);
    if (!r.ok()) {
      // Backoff is tested last because it sleeps; a final attempt or a finished context must
      // return without waiting.
      if (last || ctx.Done() || !Backoff(ctx, attempt + 1, nullptr)) {
        return Error::Wrap(Redact(r.error().message()), r.error());
      }
      continue;
    }
    if (r->status < 400) return r;
    if (last || !RetryableStatus(r->status) || !Backoff(ctx, attempt + 1, &r->headers)) {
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
      if (last || ctx.Done() || !Backoff(ctx, attempt + 1, nullptr)) {
        return Error::Wrap(Redact(r.error().message()), r.error());
      }
      continue;
    }
    std::unique_ptr<http::StreamingResponse> resp = std::move(r).value();
    const std::string* id_header = RequestIDHeader(resp->headers());
    // Copied now, because the response is moved into the reader or closed further down.
    std::string request_id = id_header ? *id_header : std::string();
    if (resp->status() < 400) {
      auto reader = std::make_unique<sse::Reader>(std::move(resp));
      return std::make_unique<EventStream>(std::move(reader), config_.api_key, std::move(request_id));
    }
    const int status = resp->status();
    const std::vector<http::Header> answer_headers = resp->headers();
    // The error body is small; read it whole (bounded by the request's time-out).
    std::string err_body;
    // The size is tested before each append, so the text can pass 1 MiB by at most one piece. A
    // failed read just ends the loop, and whatever arrived still feeds the error.
    for (;;) {
      Result<std::string> piece = resp->Read();
      if (!piece.ok() || err_body.size() > (size_t{1} << 20)) break;
      err_body += *piece;
    }
    // Closed before Backoff, so the failed response is not kept open during the wait.
    resp->Close();
    if (last || !RetryableStatus(status) || !Backoff(ctx, attempt + 1, &answer_headers)) {
      return ErrorFromResponse(status, err_body, request_id.empty() ? nullptr : &request_id, config_.api_key);
    }
  }
}

// The loop passes over events without data. Once the end has been seen, later calls return ErrEOF
// without touching the reader.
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
      // Records that the end came from the "[DONE]" marker and not merely from the body running
      // out.
      saw_done_ = true;
      return ErrEOF;
    }
    if (ev->data.empty()) continue;
    return ev;
  }
}

void EventStream::Close() { reader_->Close(); }

// For an error that arrives as event data: status 0 keeps an HTTP status out of the message, while
// the request id of the stream's response is still reported.
Error EventStream::ErrorOf(const std::string& data) const {
  return ErrorFromResponse(0, data, request_id_.empty() ? nullptr : &request_id_, api_key_);
}

}  // namespace ravo::zel::api
