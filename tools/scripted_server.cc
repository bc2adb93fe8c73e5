// The scripted chat-completions server.
//
// Scenario format (one JSON object):
//
//   {
//     "base_path": "/v1",     // optional; the path BaseURL() ends in
//     "loop": false,          // optional; true: start again after the last turn
//     "turns": [ <turn>, ... ]
//   }
//
// Every request to a path ending in "/chat/completions" takes the next turn
// (in arrival order). Once the turns are used up (and "loop" is false) the
// server answers 500 with the error message "scripted server: no turn left".
// Other paths get 404.
//
// A turn:
//
//   {
//     "kind": "chat",          // optional; the only kind so far. Other kinds
//                              // (other API shapes) are answered 500 with
//                              // "scripted server: unsupported turn kind"
//     "status": 200,           // optional HTTP status of the answer
//     "error": {...},          // optional; answered as {"error": {...}} with
//                              // "status" (default 500), stream or not
//     "body": "...",           // optional raw body answered as it is with
//                              // "status", in place of everything below
//
//     "response": {...},       // the whole answer, for "stream": false
//     "chunks": [{...}, ...],  // the streamed answer, for "stream": true
//     "usage": {...},          // usage: the whole answer's "usage" when it
//                              // has none; when the request asks for it
//                              // (stream_options.include_usage) the stream
//                              // ends with a chunk {"choices": [], "usage": ...}
//     "repeat_chunks": 1,      // the chunk list is sent this many times
//     "events": ["...", ...],  // raw texts written into the event stream
//                              // after the chunks, as they are (use them for
//                              // broken lines and chunks that are not JSON)
//     "delay_ms": 0,           // pause before each chunk, or before a
//                              // whole answer
//     "end": "done"            // after the chunks: "done" writes
//                              // "data: [DONE]"; "none" ends the stream
//                              // without it; "drop" cuts the connection;
//                              // "stall" keeps it open sending nothing until
//                              // the client leaves or the server stops
//   }
//
// A streamed turn without "chunks" is derived from "response" (a role chunk,
// a content chunk, one chunk per tool call, a finish chunk); a whole turn
// without "response" is derived from "chunks" (contents and tool-call pieces
// joined). Answers get "id", "object", "created" and "model" (the request's)
// when the script leaves them out, and every choice its "index".
//
// Further API shapes are meant to become further turn kinds (and paths), so
// that one scenario can script a conversation across them.
#include "tools/scripted_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/format.h"

namespace ravo::tools {

using nlohmann::json;

struct ScriptedServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string base_path = "/v1";
  json turns = json::array();
  bool loop = false;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  size_t next_turn = 0;                   // guarded by mu
  std::vector<RecordedRequest> requests;  // guarded by mu
  size_t aborted = 0;                     // guarded by mu
  uint64_t ids = 0;                       // guarded by mu

  // The next turn, or null when none is left.
  json TakeTurn(uint64_t* id) {
    std::lock_guard<std::mutex> lock(mu);
    *id = ++ids;
    if (turns.empty()) return nullptr;
    if (next_turn >= turns.size()) {
      if (!loop) return nullptr;
      next_turn = 0;
    }
    return turns[next_turn++];
  }

  void Record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.target.empty() ? req.path : req.target;
    for (const auto& [name, value] : req.headers) r.headers.push_back({name, value});
    r.body = req.body;
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
  }

  void Aborted() {
    std::lock_guard<std::mutex> lock(mu);
    ++aborted;
    cv.notify_all();
  }

  // Sleeps up to `ms`, waking early when the server stops; false when it did.
  bool Pause(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (stopping.load()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
    }
    return !stopping.load();
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

void AnswerJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void AnswerError(httplib::Response& res, int status, const std::string& message) {
  AnswerJSON(res, status, json{{"error", {{"message", message}, {"type", "scripted_server"}}}});
}

void Fill(json& answer, const char* object, uint64_t id, const std::string& model) {
  if (!answer.is_object()) return;
  if (!answer.contains("id")) answer["id"] = "chatcmpl-scripted-" + std::to_string(id);
  if (!answer.contains("object")) answer["object"] = object;
  if (!answer.contains("created")) answer["created"] = static_cast<int64_t>(std::time(nullptr));
  if (!answer.contains("model")) answer["model"] = model;
  if (answer.contains("choices") && answer["choices"].is_array()) {
    for (size_t i = 0; i < answer["choices"].size(); ++i) {
      json& c = answer["choices"][i];
      if (c.is_object() && !c.contains("index")) c["index"] = i;
    }
  }
}

// Chunks that stream the whole answer `r`.
json ChunksFromResponse(const json& r) {
  json chunks = json::array();
  if (!r.is_object() || !r.contains("choices") || !r["choices"].is_array() || r["choices"].empty())
    return chunks;
  const json& choice = r["choices"][0];
  json msg = choice.value("message", json::object());
  int index = choice.value("index", 0);
  auto chunk = [&](json delta, json finish = nullptr) {
    json c = {{"choices", json::array({{{"index", index}, {"delta", std::move(delta)}}})}};
    if (!finish.is_null()) c["choices"][0]["finish_reason"] = std::move(finish);
    return c;
  };
  chunks.push_back(chunk({{"role", msg.value("role", "assistant")}}));
  if (msg.contains("content") && msg["content"].is_string() && !msg["content"].get<std::string>().empty()) {
    chunks.push_back(chunk({{"content", msg["content"]}}));
  }
  if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
    for (size_t i = 0; i < msg["tool_calls"].size(); ++i) {
      json call = msg["tool_calls"][i];
      if (call.is_object() && !call.contains("index")) call["index"] = i;
      chunks.push_back(chunk({{"tool_calls", json::array({call})}}));
    }
  }
  chunks.push_back(chunk(json::object(), choice.value("finish_reason", json("stop"))));
  return chunks;
}

// The whole answer the chunks stream.
json ResponseFromChunks(const json& chunks) {
  std::string role = "assistant", content, finish = "stop";
  json calls = json::array();
  std::map<int, size_t> by_index;
  for (const json& c : chunks) {
    if (!c.is_object() || !c.contains("choices") || !c["choices"].is_array() || c["choices"].empty())
      continue;
    const json& choice = c["choices"][0];
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string())
      finish = choice["finish_reason"];
    json delta = choice.value("delta", json::object());
    if (delta.contains("role") && delta["role"].is_string()) role = delta["role"];
    if (delta.contains("content") && delta["content"].is_string())
      content += delta["content"].get<std::string>();
    if (!delta.contains("tool_calls") || !delta["tool_calls"].is_array()) continue;
    for (const json& piece : delta["tool_calls"]) {
      int idx = piece.value("index", static_cast<int>(calls.size()));
      auto it = by_index.find(idx);
      if (it == by_index.end()) {
        json call = piece;
        call.erase("index");
        by_index[idx] = calls.size();
        calls.push_back(std::move(call));
        continue;
      }
      json& call = calls[it->second];
      std::string args = call["function"].value("arguments", "");
      if (piece.contains("function")) args += piece["function"].value("arguments", "");
      call["function"]["arguments"] = args;
    }
  }
  json msg = {{"role", role}, {"content", content}};
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);
  return json{
      {"choices", json::array({{{"index", 0}, {"message", std::move(msg)}, {"finish_reason", finish}}})}};
}

// Buffers event-stream output and writes it in pieces of a few KiB.
class EventWriter {
 public:
  explicit EventWriter(httplib::DataSink& sink) : sink_(sink) {}
  void Event(const std::string& data) {
    buf_ += "data: ";
    buf_ += data;
    buf_ += "\n\n";
  }
  void Raw(const std::string& text) { buf_ += text; }
  bool Flush() {
    if (buf_.empty()) return true;
    bool ok = sink_.write(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }
  bool MaybeFlush() { return buf_.size() < 8192 || Flush(); }

 private:
  httplib::DataSink& sink_;
  std::string buf_;
};

}  // namespace

void ScriptedServer::State::Handle(const httplib::Request& req, httplib::Response& res) {
  Record(req);
  uint64_t id = 0;
  json turn = TakeTurn(&id);
  if (turn.is_null()) return AnswerError(res, 500, "scripted server: no turn left");
  if (!turn.is_object()) return AnswerError(res, 500, "scripted server: a turn must be an object");
  if (turn.value("kind", "chat") != "chat")
    return AnswerError(res, 500, "scripted server: unsupported turn kind");

  int status = turn.value("status", 200);
  if (turn.contains("body")) {
    res.status = status;
    res.set_content(turn["body"].is_string() ? turn["body"].get<std::string>() : turn["body"].dump(),
                    "application/json");
    return;
  }
  if (turn.contains("error")) {
    return AnswerJSON(res, turn.contains("status") ? status : 500, json{{"error", turn["error"]}});
  }

  json request = json::parse(req.body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    return AnswerError(res, 400, "scripted server: the request body is not a JSON object");
  }
  std::string model = request.value("model", "");
  bool stream = request.value("stream", false);
  if (!stream) {
    int delay = turn.value("delay_ms", 0);
    if (delay > 0 && !Pause(delay)) return AnswerError(res, 503, "scripted server: stopping");
    json answer = turn.contains("response") ? turn["response"]
                                            : ResponseFromChunks(turn.value("chunks", json::array()));
    Fill(answer, "chat.completion", id, model);
    if (answer.is_object() && !answer.contains("usage") && turn.contains("usage"))
      answer["usage"] = turn["usage"];
    return AnswerJSON(res, status, answer);
  }

  json chunks =
      turn.contains("chunks") ? turn["chunks"] : ChunksFromResponse(turn.value("response", json::object()));
  for (json& c : chunks) Fill(c, "chat.completion.chunk", id, model);
  bool include_usage = request.contains("stream_options") && request["stream_options"].is_object() &&
                       request["stream_options"].value("include_usage", false);
  if (include_usage) {
    json u = {
        {"choices", json::array()},
        {"usage",
         turn.value("usage", json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}})}};
    Fill(u, "chat.completion.chunk", id, model);
    u["usage"] = turn.value("usage", u["usage"]);
    turn["usage_chunk"] = std::move(u);
  }
  // Chunks are dumped once; the provider only copies texts.
  auto texts = std::make_shared<std::vector<std::string>>();
  for (const json& c : chunks) texts->push_back(c.dump());
  auto script = std::make_shared<json>(std::move(turn));
  res.status = status;
  res.set_chunked_content_provider("text/event-stream",
                                   [this, texts, script](size_t, httplib::DataSink& sink) {
                                     const json& t = *script;
                                     int repeat = t.value("repeat_chunks", 1);
                                     int delay = t.value("delay_ms", 0);
                                     EventWriter w(sink);
                                     auto cut = [&] {
                                       Aborted();
                                       return false;
                                     };
                                     for (int r = 0; r < repeat; ++r) {
                                       for (const std::string& text : *texts) {
                                         if (delay > 0) {
                                           if (!w.Flush()) return cut();
                                           if (!Pause(delay)) return false;
                                         }
                                         w.Event(text);
                                         if (!w.MaybeFlush()) return cut();
                                       }
                                     }
                                     if (t.contains("usage_chunk")) w.Event(t["usage_chunk"].dump());
                                     if (t.contains("events") && t["events"].is_array()) {
                                       for (const json& e : t["events"])
                                         w.Raw(e.is_string() ? e.get<std::string>() : e.dump());
                                     }
                                     std::string end = t.value("end", "done");
                                     if (end == "done") w.Event("[DONE]");
                                     if (!w.Flush()) return cut();
                                     if (end == "drop") return false;
                                     if (end == "stall") {
                                       // Nothing more is sent; the client's time-out (or the server's stop)
                                       // ends the exchange.
                                       while (!stopping.load() && sink.is_writable())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                       return false;
                                     }
                                     sink.done();
                                     return true;
                                   });
}

// ---- the server object ----

ScriptedServer::ScriptedServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

ScriptedServer::~ScriptedServer() { Stop(); }

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Start(const std::string& scenario,
                                                              const ScriptedServerOptions& opts) {
  json doc = json::parse(scenario, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Error::New("scripted server: the scenario is not a JSON object");
  auto st = std::make_shared<State>();
  if (doc.contains("turns")) {
    if (!doc["turns"].is_array()) return Error::New("scripted server: \"turns\" must be a list");
    st->turns = doc["turns"];
  }
  if (doc.contains("base_path")) {
    if (!doc["base_path"].is_string()) return Error::New("scripted server: \"base_path\" must be a text");
    st->base_path = doc["base_path"].get<std::string>();
    while (!st->base_path.empty() && st->base_path.back() == '/') st->base_path.pop_back();
  }
  st->loop = doc.value("loop", false);

  // A client that leaves mid-stream must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  int threads = opts.threads > 0 ? opts.threads : 8;
  st->server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  State* raw = st.get();
  st->server.Post(R"(.*/chat/completions)",
                  [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); });
  auto not_found = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->Record(req);
    AnswerError(res, 404, "scripted server: no such path");
  };
  st->server.Get(".*", not_found);
  st->server.Post(".*", not_found);

  if (opts.port == 0) {
    st->port = st->server.bind_to_any_port("127.0.0.1");
  } else {
    st->port = st->server.bind_to_port("127.0.0.1", opts.port) ? opts.port : -1;
  }
  if (st->port <= 0) return Errorf("scripted server: cannot listen on 127.0.0.1:%d", opts.port);
  st->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // A stop() before the accept loop runs would be lost.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !st->server.is_running() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!st->server.is_running()) {
    st->server.stop();
    st->thread.join();
    return Error::New("scripted server: the accept loop did not start");
  }
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(st)));
}

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::StartFromFile(const std::string& path,
                                                                      const ScriptedServerOptions& opts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("scripted server: cannot read %s", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Start(ss.str(), opts);
}

int ScriptedServer::port() const { return state_->port; }

std::string ScriptedServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + state_->base_path;
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

size_t ScriptedServer::AbortedStreams() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->aborted;
}

bool ScriptedServer::WaitForAbortedStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->aborted >= n; });
}

bool ScriptedServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

void ScriptedServer::Stop() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->stopping.store(true);
  state_->server.stop();
  state_->thread.join();
}

}  // namespace ravo::tools
