// A local, scripted server of model APIs, for tests, benchmarks and demos.
//
// It listens on 127.0.0.1 only and answers each request with the next turn
// of a scenario, in arrival order. It speaks the chat-completions shape
// (`POST .../chat/completions`: the plain "<base>/chat/completions" and the
// Azure deployment form alike), the Zel service's context operations
// (`.../context/chat/completions`, `.../context/create`) and the Responses
// API (`POST .../responses`); each turn names the shape it answers, and a
// request of another shape fails with an error naming both. Streamed
// requests ("stream": true) get an event stream, others a whole answer. It
// records every request it receives (method, path with query, headers,
// body), so tests can check what a client sent. The scenario format is
// described at the top of scripted_server.cc.
//
//   auto srv = tools::ScriptedServer::Start(R"({"turns":[{"response":{...}}]})");
//   client.BaseURL = (*srv)->BaseURL();     // "http://127.0.0.1:<port>/v1"
//   ...
//   (*srv)->Requests()[0].body
//
// The same server records and replays real exchanges (the cassette format
// is described in tools/cassette.h):
//
//   // Forwards every request to the service and writes each exchange.
//   auto rec = tools::StartRecordingServer({.upstream = "https://host/v1", .cassette = "booking.json"});
//   // Answers each request with its recorded turn; in a test fixture:
//   auto srv = tools::StartReplayServer("booking.json");
//   client.BaseURL = (*srv)->BaseURL();
//
// A replayed request must equal its turn's recorded request in canonical
// form (in recorded order unless the cassette says "any_order"); one that
// does not is answered 400 with an error naming the nearest recorded turn and
// the first field that differs, and the same line goes to standard error.
//
// Thread-safety: every member may be called from any thread. The server
// stops (and waits for its handlers) when destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ravo/platform/error.h"
#include "ravo/platform/http.h"

namespace ravo::tools {

struct ScriptedServerOptions {
  int port = 0;     // 0: any free port
  int threads = 8;  // concurrent requests served
  // A request body beyond this is refused with 413 and an error body.
  size_t max_request_bytes = size_t{64} << 20;
};

struct ReplayOptions {
  // Streamed turns keep their recorded pauses between chunks; otherwise
  // they are sent at full speed.
  bool timing = false;
  ScriptedServerOptions server = {};
};

struct RecordOptions {
  std::string upstream;  // the service's base URL, e.g. "https://host/v1"
  std::string cassette;  // the file written after every exchange
  // The whole of one forwarded exchange, streamed body included.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  ScriptedServerOptions server = {};
};

class ScriptedServer;

// Serves the cassette at `path` on a free loopback port until the returned
// server is destroyed. Fails, naming the file and the turn, on a cassette
// that is not valid.
Result<std::unique_ptr<ScriptedServer>> StartReplayServer(const std::string& path,
                                                          const ReplayOptions& opts = {});
// Forwards to `opts.upstream` and records into `opts.cassette`; the base URL
// of the server ends in the upstream URL's path.
Result<std::unique_ptr<ScriptedServer>> StartRecordingServer(const RecordOptions& opts);

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, if any
  std::vector<http::Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const { return http::FindHeader(headers, name); }
};

class ScriptedServer {
 public:
  // Parses the scenario and starts serving; fails on a scenario that is not
  // valid or a port that cannot be bound.
  static Result<std::unique_ptr<ScriptedServer>> Start(const std::string& scenario,
                                                       const ScriptedServerOptions& opts = {});
  // The same with the scenario read from a file.
  static Result<std::unique_ptr<ScriptedServer>> StartFromFile(const std::string& path,
                                                               const ScriptedServerOptions& opts = {});

  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by the scenario's base path.
  std::string BaseURL() const;

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // The number of streamed answers whose client went away before the end.
  size_t AbortedStreams() const;
  // Waits until at least `n` streams were aborted; false after `timeout`.
  bool WaitForAbortedStreams(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving; handlers that stall or pause return promptly. Idempotent.
  void Stop();

  struct State;

 private:
  friend Result<std::unique_ptr<ScriptedServer>> StartReplayServer(const std::string&, const ReplayOptions&);
  friend Result<std::unique_ptr<ScriptedServer>> StartRecordingServer(const RecordOptions&);
  static Result<std::unique_ptr<ScriptedServer>> Listen(std::shared_ptr<State> st,
                                                        const ScriptedServerOptions& opts);
  explicit ScriptedServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ravo::tools
