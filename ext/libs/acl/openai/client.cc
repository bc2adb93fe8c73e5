/*
 * Sends chat-completion requests over HTTP and turns the replies into records, whole or chunk by
 * chunk. Both calls build their request in NewRequest, which runs the options, encodes the body
 * and sets the headers; the configured HTTP layer sends it, and a status outside 200 to 299
 * becomes an APIError through ServiceError. A successful streamed reply goes to an event reader
 * owned by the ChatCompletionStream, whose Recv decodes one chunk at a time. Recv's state is err_,
 * which once set ends the stream for good, and finished_, which decides whether an end without the
 * closing marker is regular.
 */
#include "ravo/ext/libs/acl/openai/client.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/ordered_map.h"
#include "ravo/platform/redact.h"
#include "ravo/platform/sse.h"

namespace ravo::acl::openai {

// The body of an error answer: {"error": {...}}.
struct ErrorEnvelope {
  // Null when the body has no "error" member, so callers test the pointer before reading the
  // message.
  std::shared_ptr<ErrorBody> Error;
};
RAVO_DESCRIBE(ErrorEnvelope, RAVO_FIELD(Error, R"(json:"error")"))

namespace {

// The most of an error body read from a failed streamed request.
constexpr size_t kStreamErrorBodyBytes = size_t{1} << 20;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts for bytes
    // above 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// `text` as it may stand in an error: without the key (a service may echo it
// back) and bounded in length.
std::string Scrub(std::string_view text, const std::string& key) { return QuoteServiceText(text, {key}); }

// The code as text, whichever JSON type the service chose. Null or any other type gives an empty
// string, which APIError::Message then leaves out.
std::string CodeText(const Any& code) {
  if (const std::string* s = code.As<std::string>()) return *s;
  if (const double* d = code.As<double>()) return Sprintf("%v", *d);
  return {};
}

// The error of a non-2xx answer (or of an error record inside a stream).
Error ServiceError(int status, std::string_view body, const std::string& key) {
  ErrorEnvelope env;
  // An error record counts only with a non-empty message; otherwise the raw body, scrubbed,
  // becomes the message, so a plain-text or HTML page from a proxy is still reported.
  if (UnmarshalJSON(body, &env).ok() && env.Error && !env.Error->Message.empty()) {
    return MakeError<APIError>(status, Scrub(env.Error->Message, key), Scrub(env.Error->Type, key),
                               Scrub(CodeText(env.Error->Code), key));
  }
  if (body.empty()) return MakeError<APIError>(status, "empty body");
  return MakeError<APIError>(status, Scrub(body, key));
}

bool Success(int status) { return status >= 200 && status < 300; }

// Removes every trailing slash, so that appending "/chat/completions" does not produce a double
// slash.
std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// `text` percent-encoded so that it stays one path segment or one query
// value: every byte but the unreserved ones (letters, digits, "-._~").
std::string EscapeComponent(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: with a signed char, a UTF-8 byte would shift to a negative index
  // into kHex. For example ':' is 0x3A, so the high half gives '3', the low half 'A', and the
  // output is "%3A".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// ---- HTTP layer ----

Result<http::Response> HTTPClient::Do(const Context& ctx, http::Request req) const {
  // A time-out already set on the request wins; NewRequest sets none, so requests built there get
  // the client's.
  if (timeout_.count() > 0 && req.timeout.count() == 0) req.timeout = timeout_;
  return http::Do(ctx, req);
}

Result<std::unique_ptr<http::StreamingResponse>> HTTPClient::Open(const Context& ctx,
                                                                  http::Request req) const {
  // Bounds the silence between pieces, not the total length, so a long answer that keeps arriving
  // is not cut off.
  if (timeout_.count() > 0 && req.idle_timeout.count() == 0) req.idle_timeout = timeout_;
  return http::Open(ctx, req);
}

// ---- configuration ----

ClientConfig DefaultConfig(std::string apiKey) {
  ClientConfig c;
  c.APIKey = std::move(apiKey);
  return c;
}

ClientConfig DefaultAzureConfig(std::string apiKey, std::string baseURL) {
  ClientConfig c;
  c.APIKey = std::move(apiKey);
  c.BaseURL = std::move(baseURL);
  c.ByAzure = true;
  return c;
}

// For example "gpt-3.5-turbo" becomes "gpt-35-turbo".
std::string DefaultAzureModelMapper(const std::string& model) {
  std::string out;
  out.reserve(model.size());
  for (char ch : model) {
    if (ch != '.' && ch != ':') out.push_back(ch);
  }
  return out;
}

std::string APIError::Message() const {
  std::string out = Sprintf("http status %d", status_);
  if (!type_.empty() || !code_.empty()) {
    out += " (";
    // With type "t" and code "c" the bracket reads "(t, code c)"; with the type alone "(t)"; with
    // the code alone "(code c)".
    out += type_.empty() ? "code " + code_ : code_.empty() ? type_ : type_ + ", code " + code_;
    out += ")";
  }
  out += ": ";
  out += message_;
  return out;
}

RequestOption WithRequestBodyModifier(std::function<Result<std::string>(std::string body)> modifier) {
  // Assigns rather than chains: when several modifiers are given for one call, the last one wins.
  // The function is copied into the settings, so the same option can serve many requests.
  return [modifier = std::move(modifier)](RequestSettings* s) { s->BodyModifier = modifier; };
}

RequestOption WithExtraHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](RequestSettings* s) {
    // Appends, so the headers of several such options add up.
    for (const auto& [name, value] : headers) s->ExtraHeaders.push_back({name, value});
  };
}

// ---- request bodies ----

Result<std::string> MarshalRequestBody(const ChatCompletionRequest& req) {
  Result<std::string> body = MarshalJSON(req);
  // Without extra fields the encoded bytes go out untouched and the merge is skipped.
  if (!body.ok() || req.ExtraFields.empty()) return body;
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [key, value] : req.ExtraFields) {
    // Each value is encoded on its own, so a failure can name the key that caused it.
    Result<std::string> text = MarshalJSON(value);
    if (!text.ok()) return Errorf("extra field %q: %w", key, text.error());
    extra.emplace_back(key, std::move(text).value());
  }
  Result<std::string> merged = SetJSONMembers(*body, "request", extra);
  if (!merged.ok()) return Errorf("merging extra fields: %w", merged.error());
  return merged;
}

// ---- the client ----

Client::Client(ClientConfig config) : config_(std::move(config)) {
  if (!config_.HTTPClient) config_.HTTPClient = std::make_shared<const openai::HTTPClient>();
  // An Azure configuration without a base URL keeps it empty rather than being pointed at the
  // public service.
  if (config_.BaseURL.empty() && !config_.ByAzure) config_.BaseURL = kDefaultBaseURL;
  if (config_.APIVersion.empty()) config_.APIVersion = kDefaultAzureAPIVersion;
  config_.BaseURL = TrimSlash(config_.BaseURL);
}

std::string Client::ChatCompletionsURL(const std::string& model) const {
  if (!config_.ByAzure) return config_.BaseURL + "/chat/completions";
  std::string deployment =
      config_.AzureModelMapperFunc ? config_.AzureModelMapperFunc(model) : DefaultAzureModelMapper(model);
  // The deployment name comes from the model name and may hold anything; as
  // one escaped segment it cannot add segments or cut off the query. A
  // segment of dots alone would still be taken as a step up or a no-op, so
  // its dots are escaped too.
  std::string segment = EscapeComponent(deployment);
  // For example ".." from a custom mapper becomes "%2E%2E", while "a.b" holds other characters and
  // stays as it is.
  if (segment.find_first_not_of('.') == std::string::npos) {
    std::string dots;
    for (size_t i = 0; i < segment.size(); ++i) dots += "%2E";
    segment = std::move(dots);
  }
  return config_.BaseURL + "/openai/deployments/" + segment +
         "/chat/completions?api-version=" + EscapeComponent(config_.APIVersion);
}

// `stream` only selects the Accept header; whether the service streams is decided by the request's
// own Stream field in the body.
Result<http::Request> Client::NewRequest(const ChatCompletionRequest& req,
                                         const std::vector<RequestOption>& opts, bool stream) const {
  RequestSettings settings;
  for (const RequestOption& o : opts) {
    // Empty options are skipped, since calling an empty std::function throws.
    if (o) o(&settings);
  }
  Result<std::string> body = MarshalRequestBody(req);
  if (!body.ok()) return Errorf("encoding the chat completion request: %w", body.error());
  if (settings.BodyModifier) {
    // The modifier sees the body after the extra fields are merged, and its result is sent without
    // being checked as JSON.
    Result<std::string> changed = settings.BodyModifier(std::move(*body));
    if (!changed.ok()) return Errorf("request body modifier: %w", changed.error());
    body = std::move(changed);
  }

  http::Request hr;
  hr.method = "POST";
  hr.url = ChatCompletionsURL(req.Model);
  hr.body = std::move(*body);
  hr.max_body_size = config_.MaxResponseBytes;
  hr.headers.push_back({"Content-Type", "application/json"});
  hr.headers.push_back({"Accept", stream ? "text/event-stream" : "application/json"});
  if (config_.ByAzure) {
    hr.headers.push_back({"api-key", config_.APIKey});
  } else if (!config_.APIKey.empty()) {
    hr.headers.push_back({"Authorization", "Bearer " + config_.APIKey});
  }
  // All defaults are removed before any extra header is added. Doing both in one loop would let a
  // second extra header of the same name erase the first, and the names must be read before the
  // next loop moves them away.
  for (http::Header& h : settings.ExtraHeaders) {
    hr.headers.erase(std::remove_if(hr.headers.begin(), hr.headers.end(),
                                    [&](const http::Header& d) { return EqualFoldASCII(d.name, h.name); }),
                     hr.headers.end());
  }
  for (http::Header& h : settings.ExtraHeaders) hr.headers.push_back(std::move(h));
  return hr;
}

Result<ChatCompletionResponse> Client::CreateChatCompletion(const Context& ctx,
                                                            const ChatCompletionRequest& req,
                                                            const std::vector<RequestOption>& opts) const {
  Result<http::Request> hr = NewRequest(req, opts, false);
  if (!hr.ok()) return hr.error();
  Result<http::Response> res = config_.HTTPClient->Do(ctx, std::move(*hr));
  if (!res.ok()) return res.error();
  // The status is tested before decoding, so an error body is not mistaken for a malformed answer.
  if (!Success(res->status)) return ServiceError(res->status, res->body, config_.APIKey);
  ChatCompletionResponse out;
  if (Error err = UnmarshalJSON(res->body, &out)) {
    // The decoder's message may quote the answer, so only its scrubbed text is passed on.
    return Errorf("invalid chat completion response: %s", Scrub(err.message(), config_.APIKey));
  }
  return out;
}

Result<std::unique_ptr<ChatCompletionStream>> Client::CreateChatCompletionStream(
    const Context& ctx, const ChatCompletionRequest& req, const std::vector<RequestOption>& opts) const {
  Result<http::Request> hr = NewRequest(req, opts, true);
  if (!hr.ok()) return hr.error();
  Result<std::unique_ptr<http::StreamingResponse>> res = config_.HTTPClient->Open(ctx, std::move(*hr));
  if (!res.ok()) return res.error();
  std::unique_ptr<http::StreamingResponse> body = std::move(*res);
  // Read now because `body` is moved into the event reader below.
  int status = body->status();
  if (!Success(status)) {
    std::string text;
    // The size is tested before each read, so the last piece may carry the text past the limit. A
    // failed read just ends the loop: the status is the error worth reporting, with whatever text
    // arrived.
    while (text.size() < kStreamErrorBodyBytes) {
      Result<std::string> piece = body->Read();
      if (!piece.ok()) break;
      text += *piece;
    }
    body->Close();
    return ServiceError(status, text, config_.APIKey);
  }
  auto events = std::make_unique<sse::Reader>(std::move(body), config_.MaxEventBytes);
  // The constructor is private and open to Client as a friend, which std::make_unique could not
  // use.
  return std::unique_ptr<ChatCompletionStream>(
      new ChatCompletionStream(std::move(events), status, config_.APIKey));
}

// ---- streams ----

ChatCompletionStream::ChatCompletionStream(std::unique_ptr<sse::Reader> events, int status,
                                           std::string apiKey)
    : events_(std::move(events)), status_(status), api_key_(std::move(apiKey)) {}

ChatCompletionStream::~ChatCompletionStream() { Close(); }

void ChatCompletionStream::Close() {
  // Leaves err_ alone, so the outcome of a later Recv comes from the closed reader unless an error
  // was already stored.
  if (events_) events_->Close();
}

// A stored error counts as buffered because Recv returns it at once.
bool ChatCompletionStream::Buffered() const { return err_ || events_->Buffered(); }

Result<ChatCompletionStreamResponse> ChatCompletionStream::Recv() {
  // Every failure and the regular end are stored in err_ before being returned, so later calls
  // repeat the same result without touching the reader.
  if (err_) return err_;
  for (;;) {
    Result<sse::Event> ev = events_->Next();
    if (!ev.ok()) {
      // A service that leaves out "[DONE]" after the finishing chunk has still
      // said everything; without a finish reason the end is a cut connection.
      if (ev.error() == ErrEOF) {
        // For example, a finishing chunk, then a usage-only chunk, then the end of the connection
        // gives ErrEOF; an end after a mere content chunk gives the error.
        err_ = finished_ ? ErrEOF : Error::New("stream ended before [DONE]");
      } else {
        err_ = ev.error();
      }
      return err_;
    }
    if (ev->event == "error") {
      // The status is the one the stream opened with, so such an APIError carries a 2xx code.
      err_ = ServiceError(status_, ev->data, api_key_);
      return err_;
    }
    std::string_view data = ev->data;
    // Events without data carry no chunk and would fail to decode as JSON.
    if (data.empty()) continue;
    if (data == "[DONE]") {
      err_ = ErrEOF;
      return err_;
    }
    ChatCompletionStreamResponse chunk;
    if (Error err = UnmarshalJSON(data, &chunk)) {
      err_ = Errorf("invalid stream chunk: %s", Scrub(err.message(), api_key_));
      return err_;
    }
    // An error record can decode as a chunk with no choices, because unknown members are ignored.
    // The text search is a cheap filter that spares ordinary chunks a second decoding; the
    // envelope check then decides.
    if (chunk.Choices.empty() && !chunk.Usage && data.find("\"error\"") != std::string_view::npos) {
      // Some services report a failure inside the stream as an error record.
      ErrorEnvelope env;
      if (UnmarshalJSON(data, &env).ok() && env.Error && !env.Error->Message.empty()) {
        err_ = ServiceError(status_, data, api_key_);
        return err_;
      }
    }
    // A usage-only chunk (no choices) may follow the finishing one.
    if (!chunk.Choices.empty()) {
      // Assigned afresh for each chunk with choices, not accumulated: a later chunk without a
      // finish reason sets it back to false.
      finished_ = std::any_of(chunk.Choices.begin(), chunk.Choices.end(),
                              [](const ChatCompletionStreamChoice& c) { return !c.FinishReason.empty(); });
    }
    return chunk;
  }
}

}  // namespace ravo::acl::openai
