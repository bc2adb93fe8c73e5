// An HTTP(S) client over libcurl: whole requests and streamed bodies.
//
//   http::Request req;
//   req.method = "POST";
//   req.url = "https://example.test/v1/chat/completions";
//   req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer ..."}};
//   req.body = json;
//   Result<http::Response> r = http::Do(ctx, req);        // whole body
//   auto s = http::Open(ctx, req);                          // streamed body
//   while (auto chunk = (*s)->Read()) ...                   // ErrEOF at the end
//
// Every status the server answers with (401, 429, 500, ...) is a Response,
// not an error: the caller decides what a status means. Errors are transport
// failures (no connection, time-out, a body cut short, a body over the size
// cap), a cancelled Context, or a closed stream.
//
// Error texts are lower-case and name the method and the URL's scheme, host,
// port and path, never its query or user info and never a header value, so
// keys sent in headers cannot leak into logs.
//
// Transport: TLS peer and host verification stay on, redirects are not
// followed, only http and https are allowed, and signals are never used
// (safe in threaded programs). Connections are kept alive: once a response
// has been read to its end, its connection (and TLS session) serves a later
// request to the same scheme, host and port, from any thread, one request at
// a time; a response closed early, or ended by an error, closes its
// connection. At most 16 idle connections per server and 256 in all are kept.
//
// Time limits: `connect_timeout` (30 s unless set) bounds establishing the
// connection, `timeout` the whole exchange, `idle_timeout` the silence of the
// server: the status and headers must be complete within it ("<where>: no
// response from the server within N ms"), and then no byte of the body for
// that long ends the request ("<where>: no data from the server for N ms").
// Time a slow reader keeps a stream paused does not count as silence.
//
// Streaming: `Open` returns once the status line and headers have arrived.
// The body is pulled by `Read` on the reader's thread: nothing is received
// while nobody reads (the transfer is paused once a small buffer is full), so
// a slow reader slows the server instead of filling memory. `Close` (from any
// thread, also while another thread is blocked in `Read`) and cancelling the
// Context stop the transfer promptly and close the connection.
//
// Thread-safe: `Do` and `Open` may run concurrently. A StreamingResponse has
// one reader; `Close` and the destructor may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::http {

struct Header {
  std::string name;
  std::string value;
};

// The default cap on a whole body read by Do: 64 MiB.
inline constexpr size_t kDefaultMaxBodySize = size_t{64} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A header with an empty value is sent empty.
  std::vector<Header> headers;
  std::string body;
  // The whole exchange, body included (also for streamed bodies); zero means
  // no limit beyond the Context's deadline.
  std::chrono::milliseconds timeout{0};
  // Establishing the connection (and TLS); zero means the library default.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The longest the server may send nothing while an answer is awaited or
  // streamed; zero means no limit.
  std::chrono::milliseconds idle_timeout{0};
  // Do fails when the body grows beyond this many bytes.
  size_t max_body_size = kDefaultMaxBodySize;
};

// Closes every kept-alive connection that no request is using (those in use
// close when their response ends). A server shutting down in the same
// process calls it so that it need not wait for idle clients to leave.
void CloseIdleConnections();

// The first value of a header by case-insensitive name, or nullptr.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name);

struct Response {
  int status = 0;
  // In the order received; names as the server wrote them.
  std::vector<Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const { return FindHeader(headers, name); }
};

// Sends the request and reads the whole body.
Result<Response> Do(const Context& ctx, const Request& req);

namespace http_internal {
struct Transfer;
}

class StreamingResponse {
 public:
  ~StreamingResponse();  // closes
  StreamingResponse(const StreamingResponse&) = delete;
  StreamingResponse& operator=(const StreamingResponse&) = delete;

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::string* header(std::string_view name) const { return FindHeader(headers_, name); }

  // The next piece of the body as it arrived (never empty); ErrEOF after the
  // last one. After an error every later call returns the same error.
  Result<std::string> Read();

  // Stops the transfer and closes the connection. A Read blocked on another
  // thread returns an error at once. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<StreamingResponse>> Open(const Context&, const Request&);
  friend Result<Response> Do(const Context&, const Request&);
  explicit StreamingResponse(std::unique_ptr<http_internal::Transfer> t);

  std::unique_ptr<http_internal::Transfer> t_;
  int status_ = 0;
  std::vector<Header> headers_;
};

// Sends the request and waits for the status and headers; the body is read
// from the returned object.
Result<std::unique_ptr<StreamingResponse>> Open(const Context& ctx, const Request& req);

}  // namespace ravo::http
