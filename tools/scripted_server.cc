// The scripted model server.
//
// Scenario format (one JSON object):
//
//   {
//     "base_path": "/v1",     // optional; the path BaseURL() ends in
//     "loop": false,          // optional; true: start again after the last turn
//     "turns": [ <turn>, ... ]
//   }
//
// Requests take the turns in arrival order, whatever their path. The path
// says which API shape the request has, and the next turn's "kind" must be
// that shape:
//
//   kind              answers POST to a path ending in
//   "chat"            "/chat/completions" (the plain "<base>/chat/completions",
//                     the Azure deployment form, and the Zel service's
//                     chat completions, which are the same on the wire)
//   "context_chat"    "/context/chat/completions" (the Zel service's chat
//                     completion over a context; answered like "chat")
//   "context_create"  "/context/create" (the Zel service's context creation)
//   "responses"       "/responses" (the Responses API)
//
// A request whose shape is not the next turn's kind answers 400 with
// "scripted server: the next turn is of kind "<kind>", but the request to
// <path> is of kind "<shape>"" and leaves the turn in place, so that a
// mis-scripted test fails loudly instead of reading a wrong answer. Once the
// turns are used up (and "loop" is false) the server answers 500 with the
// error message "scripted server: no turn left"; a turn of any other kind
// is used up and answered 500 with "scripted server: unsupported turn kind".
// Other paths get 404 and take no turn.
//
// Fields every turn may have:
//
//   {
//     "kind": "chat",          // optional; "chat" when absent
//     "status": 200,           // optional HTTP status of the answer
//     "error": {...},          // optional; answered as {"error": {...}} with
//                              // "status" (default 500), stream or not
//     "body": "...",           // optional raw body answered as it is with
//                              // "status", in place of everything below
//     "delay_ms": 0,           // pause before each chunk or event, or
//                              // before a whole answer
//     "usage": {...}           // see each kind
//   }
//
// A "chat" or "context_chat" turn:
//
//   {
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
//     "end": "done"            // after the chunks: "done" writes
//                              // "data: [DONE]"; "none" ends the stream
//                              // without it; "drop" cuts the connection;
//                              // "stall" keeps it open sending nothing until
//                              // the client leaves or the server stops
//   }
//
// A streamed turn without "chunks" is derived from "response" (a role chunk,
// a "reasoning_content" chunk when the message has one, a content chunk, one
// chunk per tool call, a finish chunk); a whole turn without "response" is
// derived from "chunks" (reasoning contents, contents and tool-call pieces
// joined); either way the derived side carries the other top-level fields of
// the scripted one ("id", "model", "service_tier", ...; the first chunk's).
// Answers get "id", "object", "created" and "model" (the request's) when the
// script leaves them out, and every choice its "index".
//
// A "context_create" turn answers the context record:
//
//   {
//     "context": {...},        // optional; the record. "id" defaults to
//                              // "ctx-scripted-<n>"; "mode", "model", "ttl"
//                              // (0 when absent) and "truncation_strategy"
//                              // to the request's
//     "usage": {...}           // the record's "usage" when it has none
//                              // (zeros when neither gives one)
//   }
//
// A "responses" turn:
//
//   {
//     "response": {...},              // the whole response object
//     "stream_events": [{...}, ...],  // the streamed answer: typed events,
//                                     // each written as "event: <type>" and
//                                     // "data: <event>" lines
//     "usage": {...},                 // the response's "usage" when it has none
//     "repeat_chunks": 1,             // the event list is sent this many times
//     "events": ["...", ...],         // raw texts after the typed events
//     "end": "none"                   // as for "chat", but "none" by default:
//                                     // the stream simply ends after its
//                                     // last event
//   }
//
// The response gets "id" ("resp_scripted_<n>"), "object", "created_at",
// "status" ("completed"), "model" (the request's), "output", "error",
// "incomplete_details" and "previous_response_id" (the request's) when the
// script leaves them out; each output item its "id" and "status", a
// "message" its "role", a "function_call" its "call_id" and "arguments".
// Output items are "message" (content parts "output_text" or "refusal"),
// "reasoning" ("summary" parts "summary_text") and "function_call".
//
// A streamed turn without "stream_events" is derived from "response" as the
// published stream carries it: response.created and response.in_progress
// (the response in progress, without output), then per output item
// response.output_item.added, the item's parts (content_part.added,
// output_text.delta / refusal.delta, output_text.done / refusal.done,
// content_part.done; reasoning_summary_part.added,
// reasoning_summary_text.delta, reasoning_summary_text.done,
// reasoning_summary_part.done; function_call_arguments.delta,
// function_call_arguments.done), response.output_item.done, and last
// response.completed, response.incomplete or response.failed after the
// response's status. Events get "sequence_number" when they have none, and
// a "response" inside an event the defaults above (status "in_progress" for
// response.created and response.in_progress, "incomplete" and "failed" for
// those ends). A whole turn without "response" answers the response of the
// last response.completed, response.incomplete or response.failed event of
// "stream_events".
#include "ravo/tools/scripted_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ravo/platform/format.h"
#include "ravo/platform/http.h"
#include "ravo/tools/cassette.h"
#include "ravo/tools/recorder.h"

namespace ravo::tools {

using nlohmann::json;

namespace {

// The API shapes a request can have, named as the turn kinds that answer them.
const char kChat[] = "chat";
const char kContextChat[] = "context_chat";
const char kContextCreate[] = "context_create";
const char kResponses[] = "responses";

bool KnownKind(const std::string& kind) {
  return kind == kChat || kind == kContextChat || kind == kContextCreate || kind == kResponses;
}

// The kind a turn asks for; "" when "kind" is there but not a text.
std::string KindOf(const json& turn) {
  auto it = turn.find("kind");
  if (it == turn.end()) return kChat;
  return it->is_string() ? it->get<std::string>() : std::string();
}

// The text under `key`, or `def` when it is absent or not a text.
std::string TextOf(const json& obj, const char* key, const std::string& def = "") {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : def;
}

}  // namespace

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

  // Recording: every request goes to the recorder instead of the script.
  std::unique_ptr<Recorder> recorder;
  // Replaying: requests are matched to the cassette's turns.
  struct Replay {
    cassette::Cassette cassette;
    bool timing = false;
    std::vector<bool> used;  // guarded by mu
    size_t next = 0;         // guarded by mu; the next turn in recorded order
  };
  std::unique_ptr<Replay> replay;

  // What a request got from the script.
  struct Taken {
    json turn;         // null when no turn is left
    std::string kind;  // the turn's kind
    bool fits = true;  // false: the turn is of another known kind and stays in place
  };

  // The next turn for a request of kind `shape`. A turn of another known
  // kind is not used up, so the mismatch is all that goes wrong.
  Taken TakeTurn(const std::string& shape, uint64_t* id) {
    std::lock_guard<std::mutex> lock(mu);
    *id = ++ids;
    Taken t;
    if (turns.empty()) return t;
    if (next_turn >= turns.size()) {
      if (!loop) return t;
      next_turn = 0;
    }
    t.turn = turns[next_turn];
    if (t.turn.is_object()) {
      t.kind = KindOf(t.turn);
      if (KnownKind(t.kind) && t.kind != shape) {
        t.fits = false;
        return t;
      }
    }
    ++next_turn;
    return t;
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

  // An event stream: `texts` (framed events) `repeat` times, a pause of
  // `delay` ms before each, then `tail` as it is, then the end.
  struct StreamPlan {
    std::vector<std::string> texts;
    std::vector<std::string> tail;
    int repeat = 1;
    int delay = 0;
    std::vector<int> delays;  // when not empty: the pause before each text, in place of `delay`
    std::string end;
  };

  void Handle(const std::string& shape, const httplib::Request& req, httplib::Response& res);
  void AnswerChat(const json& turn, const json& request, uint64_t id, int status, httplib::Response& res);
  void AnswerContext(const json& turn, const json& request, uint64_t id, int status, httplib::Response& res);
  void AnswerResponses(const json& turn, const json& request, uint64_t id, int status,
                       httplib::Response& res);
  void ServeStream(httplib::Response& res, int status, std::shared_ptr<const StreamPlan> plan);
  void AnswerReplay(const std::string& shape, const httplib::Request& req, httplib::Response& res);
  std::string Refusal(const std::string& shape, const std::string& path, const json& request) const;
};

namespace {

void AnswerJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void AnswerError(httplib::Response& res, int status, const std::string& message) {
  AnswerJSON(res, status, json{{"error", {{"message", message}, {"type", "scripted_server"}}}});
}

std::string DataEvent(const std::string& data) { return "data: " + data + "\n\n"; }

std::string TypedEvent(const json& event) {
  std::string type = TextOf(event, "type");
  std::string out = type.empty() ? std::string() : "event: " + type + "\n";
  return out + DataEvent(event.dump());
}

// The stream texts of a turn's raw "events".
std::vector<std::string> RawEvents(const json& turn) {
  std::vector<std::string> out;
  auto it = turn.find("events");
  if (it == turn.end() || !it->is_array()) return out;
  for (const json& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

// ---- chat completions ----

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

// Whether `msg[key]` is a text that is not empty.
bool HasText(const json& msg, const char* key) { return !TextOf(msg, key).empty(); }

// Copies the top-level fields of `from` that a whole answer and its chunks
// share (all but "choices", "usage" and "object") into `to`.
void CopySharedFields(const json& from, json& to) {
  if (!from.is_object() || !to.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it.key() != "choices" && it.key() != "usage" && it.key() != "object") to[it.key()] = it.value();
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
    CopySharedFields(r, c);
    return c;
  };
  chunks.push_back(chunk({{"role", msg.value("role", "assistant")}}));
  if (HasText(msg, "reasoning_content"))
    chunks.push_back(chunk({{"reasoning_content", msg["reasoning_content"]}}));
  if (HasText(msg, "content")) chunks.push_back(chunk({{"content", msg["content"]}}));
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
  std::string role = "assistant", content, reasoning, finish = "stop";
  json calls = json::array();
  std::map<int, size_t> by_index;
  for (const json& c : chunks) {
    if (!c.is_object() || !c.contains("choices") || !c["choices"].is_array() || c["choices"].empty())
      continue;
    const json& choice = c["choices"][0];
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string())
      finish = choice["finish_reason"];
    json delta = choice.value("delta", json::object());
    role = TextOf(delta, "role", role);
    content += TextOf(delta, "content");
    reasoning += TextOf(delta, "reasoning_content");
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
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);
  json answer = {
      {"choices", json::array({{{"index", 0}, {"message", std::move(msg)}, {"finish_reason", finish}}})}};
  if (!chunks.empty()) CopySharedFields(chunks[0], answer);
  return answer;
}

// ---- responses ----

const char kCreated[] = "response.created";
const char kInProgress[] = "response.in_progress";
const char kCompleted[] = "response.completed";
const char kIncomplete[] = "response.incomplete";
const char kFailed[] = "response.failed";

bool EndsResponse(const std::string& type) {
  return type == kCompleted || type == kIncomplete || type == kFailed;
}

// The id prefix of an output item of `type`.
std::string ItemPrefix(const std::string& type) {
  if (type == "message") return "msg_";
  if (type == "reasoning") return "rs_";
  if (type == "function_call") return "fc_";
  return "item_";
}

// Fills what the script left out of a response object. `status` is the
// default status; `usage`, when not null, the default usage.
void FillResponse(json& r, uint64_t id, const json& request, const std::string& status, const json& usage) {
  if (!r.is_object()) return;
  const std::string sid = std::to_string(id);
  if (!r.contains("id")) r["id"] = "resp_scripted_" + sid;
  if (!r.contains("object")) r["object"] = "response";
  if (!r.contains("created_at")) r["created_at"] = static_cast<int64_t>(std::time(nullptr));
  if (!r.contains("status")) r["status"] = status;
  if (!r.contains("model")) r["model"] = TextOf(request, "model");
  if (!r.contains("error")) r["error"] = nullptr;
  if (!r.contains("incomplete_details")) r["incomplete_details"] = nullptr;
  if (!r.contains("previous_response_id"))
    r["previous_response_id"] = request.value("previous_response_id", json());
  if (!r.contains("usage") && !usage.is_null()) r["usage"] = usage;
  if (!r.contains("output") || !r["output"].is_array()) r["output"] = json::array();
  json& output = r["output"];
  for (size_t i = 0; i < output.size(); ++i) {
    json& item = output[i];
    if (!item.is_object()) continue;
    const std::string type = TextOf(item, "type");
    const std::string n = sid + "_" + std::to_string(i);
    if (!item.contains("id")) item["id"] = ItemPrefix(type) + "scripted_" + n;
    if (!item.contains("status")) item["status"] = "completed";
    if (type == "message") {
      if (!item.contains("role")) item["role"] = "assistant";
      if (!item.contains("content")) item["content"] = json::array();
      for (json& part : item["content"]) {
        if (part.is_object() && TextOf(part, "type") == "output_text" && !part.contains("annotations"))
          part["annotations"] = json::array();
      }
    } else if (type == "reasoning") {
      if (!item.contains("summary")) item["summary"] = json::array();
    } else if (type == "function_call") {
      if (!item.contains("call_id")) item["call_id"] = "call_scripted_" + n;
      if (!item.contains("arguments")) item["arguments"] = "";
    }
  }
}

// The status a response of an event of `type` has when the script gives none.
std::string StatusOfEvent(const std::string& type) {
  if (type == kIncomplete) return "incomplete";
  if (type == kFailed) return "failed";
  if (type == kCompleted) return "completed";
  return "in_progress";
}

// The event that ends a stream of the response `r`.
const char* EndEventOf(const json& r) {
  const std::string status = TextOf(r, "status");
  if (status == "incomplete") return kIncomplete;
  if (status == "failed") return kFailed;
  return kCompleted;
}

// The events that stream the whole response `r` (filled already).
json EventsFromResponse(const json& r) {
  json events = json::array();
  json start = r;
  start["status"] = "in_progress";
  start["output"] = json::array();
  start["usage"] = nullptr;
  start["error"] = nullptr;
  start["incomplete_details"] = nullptr;
  events.push_back({{"type", kCreated}, {"response", start}});
  events.push_back({{"type", kInProgress}, {"response", start}});

  const json& output = r["output"];
  for (size_t i = 0; i < output.size(); ++i) {
    const json& item = output[i];
    if (!item.is_object()) continue;
    const std::string type = TextOf(item, "type");
    const json item_id = item.value("id", json(""));
    auto event = [&](const std::string& name) {
      return json{{"type", name}, {"item_id", item_id}, {"output_index", i}};
    };

    json added = item;
    added["status"] = "in_progress";
    if (type == "message") added["content"] = json::array();
    if (type == "reasoning") added["summary"] = json::array();
    if (type == "function_call") added["arguments"] = "";
    events.push_back({{"type", "response.output_item.added"}, {"output_index", i}, {"item", added}});

    const json content = item.value("content", json());
    const json summary = item.value("summary", json());
    if (type == "message" && content.is_array()) {
      for (size_t j = 0; j < content.size(); ++j) {
        const json& part = content[j];
        const std::string ptype = TextOf(part, "type");
        // The text field and the delta/done events of the part's kind.
        const char* field = ptype == "refusal" ? "refusal" : "text";
        const bool known = ptype == "output_text" || ptype == "refusal";
        const std::string text = TextOf(part, field);
        json empty = part;
        if (known) empty[field] = "";
        json e = event("response.content_part.added");
        e["content_index"] = j;
        e["part"] = empty;
        events.push_back(e);
        if (known) {
          const std::string base = ptype == "refusal" ? "response.refusal" : "response.output_text";
          if (!text.empty()) {
            e = event(base + ".delta");
            e["content_index"] = j;
            e["delta"] = text;
            if (ptype == "output_text") e["logprobs"] = json::array();
            events.push_back(e);
          }
          e = event(base + ".done");
          e["content_index"] = j;
          e[field] = text;
          if (ptype == "output_text") e["logprobs"] = json::array();
          events.push_back(e);
        }
        e = event("response.content_part.done");
        e["content_index"] = j;
        e["part"] = part;
        events.push_back(e);
      }
    } else if (type == "reasoning" && summary.is_array()) {
      for (size_t j = 0; j < summary.size(); ++j) {
        const json& part = summary[j];
        const std::string text = TextOf(part, "text");
        json e = event("response.reasoning_summary_part.added");
        e["summary_index"] = j;
        e["part"] = {{"type", TextOf(part, "type", "summary_text")}, {"text", ""}};
        events.push_back(e);
        if (!text.empty()) {
          e = event("response.reasoning_summary_text.delta");
          e["summary_index"] = j;
          e["delta"] = text;
          events.push_back(e);
        }
        e = event("response.reasoning_summary_text.done");
        e["summary_index"] = j;
        e["text"] = text;
        events.push_back(e);
        e = event("response.reasoning_summary_part.done");
        e["summary_index"] = j;
        e["part"] = part;
        events.push_back(e);
      }
    } else if (type == "function_call") {
      const std::string args = TextOf(item, "arguments");
      if (!args.empty()) {
        json e = event("response.function_call_arguments.delta");
        e["delta"] = args;
        events.push_back(e);
      }
      json e = event("response.function_call_arguments.done");
      e["arguments"] = args;
      events.push_back(e);
    }
    events.push_back({{"type", "response.output_item.done"}, {"output_index", i}, {"item", item}});
  }
  events.push_back({{"type", EndEventOf(r)}, {"response", r}});
  return events;
}

// The whole response of scripted events: that of the last event ending it.
json ResponseFromEvents(const json& events) {
  json found = json::object();
  for (const json& e : events) {
    if (e.is_object() && EndsResponse(TextOf(e, "type")) && e.contains("response")) found = e["response"];
  }
  return found;
}

}  // namespace

void ScriptedServer::State::Handle(const std::string& shape, const httplib::Request& req,
                                   httplib::Response& res) {
  if (recorder || replay) Record(req);
  if (recorder) return recorder->Forward(shape, req, res);
  if (replay) return AnswerReplay(shape, req, res);
  uint64_t id = 0;
  Taken taken = TakeTurn(shape, &id);
  // Recorded once its turn is taken: whoever waits for the n-th request may
  // rely on the n-th turn being its.
  Record(req);
  const json& turn = taken.turn;
  if (turn.is_null()) return AnswerError(res, 500, "scripted server: no turn left");
  if (!turn.is_object()) return AnswerError(res, 500, "scripted server: a turn must be an object");
  if (!KnownKind(taken.kind)) return AnswerError(res, 500, "scripted server: unsupported turn kind");
  if (!taken.fits) {
    return AnswerError(
        res, 400,
        Sprintf("scripted server: the next turn is of kind \"%s\", but the request to %s is of kind "
                "\"%s\"",
                taken.kind, req.path, shape));
  }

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
  if (!request.value("stream", false)) {
    int delay = turn.value("delay_ms", 0);
    if (delay > 0 && !Pause(delay)) return AnswerError(res, 503, "scripted server: stopping");
  }
  if (shape == kResponses) return AnswerResponses(turn, request, id, status, res);
  if (shape == kContextCreate) return AnswerContext(turn, request, id, status, res);
  return AnswerChat(turn, request, id, status, res);
}

void ScriptedServer::State::AnswerChat(const json& turn, const json& request, uint64_t id, int status,
                                       httplib::Response& res) {
  const std::string model = TextOf(request, "model");
  if (!request.value("stream", false)) {
    json answer = turn.contains("response") ? turn["response"]
                                            : ResponseFromChunks(turn.value("chunks", json::array()));
    Fill(answer, "chat.completion", id, model);
    if (answer.is_object() && !answer.contains("usage") && turn.contains("usage"))
      answer["usage"] = turn["usage"];
    return AnswerJSON(res, status, answer);
  }

  json chunks =
      turn.contains("chunks") ? turn["chunks"] : ChunksFromResponse(turn.value("response", json::object()));
  // Chunks are dumped once; the stream only copies texts.
  auto plan = std::make_shared<StreamPlan>();
  for (json& c : chunks) {
    Fill(c, "chat.completion.chunk", id, model);
    plan->texts.push_back(DataEvent(c.dump()));
  }
  bool include_usage = request.contains("stream_options") && request["stream_options"].is_object() &&
                       request["stream_options"].value("include_usage", false);
  if (include_usage) {
    json u = {{"choices", json::array()}};
    Fill(u, "chat.completion.chunk", id, model);
    u["usage"] =
        turn.value("usage", json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}});
    plan->tail.push_back(DataEvent(u.dump()));
  }
  for (std::string& e : RawEvents(turn)) plan->tail.push_back(std::move(e));
  plan->repeat = turn.value("repeat_chunks", 1);
  plan->delay = turn.value("delay_ms", 0);
  plan->end = TextOf(turn, "end", "done");
  ServeStream(res, status, std::move(plan));
}

void ScriptedServer::State::AnswerContext(const json& turn, const json& request, uint64_t id, int status,
                                          httplib::Response& res) {
  json record = turn.value("context", json::object());
  if (!record.is_object()) return AnswerJSON(res, status, record);
  if (!record.contains("id")) record["id"] = "ctx-scripted-" + std::to_string(id);
  if (!record.contains("mode")) record["mode"] = TextOf(request, "mode");
  if (!record.contains("model")) record["model"] = TextOf(request, "model");
  if (!record.contains("ttl")) record["ttl"] = request.value("ttl", json(0));
  if (!record.contains("truncation_strategy") && request.contains("truncation_strategy"))
    record["truncation_strategy"] = request["truncation_strategy"];
  if (!record.contains("usage")) {
    record["usage"] = turn.value("usage", json{{"prompt_tokens", 0},
                                               {"completion_tokens", 0},
                                               {"total_tokens", 0},
                                               {"prompt_tokens_details", {{"cached_tokens", 0}}}});
  }
  AnswerJSON(res, status, record);
}

void ScriptedServer::State::AnswerResponses(const json& turn, const json& request, uint64_t id, int status,
                                            httplib::Response& res) {
  const json usage = turn.value("usage", json());
  if (!request.value("stream", false)) {
    json answer = turn.contains("response") ? turn["response"]
                                            : ResponseFromEvents(turn.value("stream_events", json::array()));
    FillResponse(answer, id, request, "completed", usage);
    return AnswerJSON(res, status, answer);
  }

  json events;
  if (turn.contains("stream_events") && turn["stream_events"].is_array()) {
    events = turn["stream_events"];
    for (json& e : events) {
      if (!e.is_object() || !e.contains("response")) continue;
      const std::string type = TextOf(e, "type");
      FillResponse(e["response"], id, request, StatusOfEvent(type), EndsResponse(type) ? usage : json());
    }
  } else {
    json r = turn.value("response", json::object());
    FillResponse(r, id, request, "completed", usage);
    events = r.is_object() ? EventsFromResponse(r) : json::array();
  }
  auto plan = std::make_shared<StreamPlan>();
  for (size_t i = 0; i < events.size(); ++i) {
    json& e = events[i];
    if (e.is_object() && !e.contains("sequence_number")) e["sequence_number"] = i;
    plan->texts.push_back(TypedEvent(e));
  }
  plan->tail = RawEvents(turn);
  plan->repeat = turn.value("repeat_chunks", 1);
  plan->delay = turn.value("delay_ms", 0);
  plan->end = TextOf(turn, "end", "none");
  ServeStream(res, status, std::move(plan));
}

void ScriptedServer::State::ServeStream(httplib::Response& res, int status,
                                        std::shared_ptr<const StreamPlan> plan) {
  res.status = status;
  res.set_chunked_content_provider("text/event-stream", [this, plan](size_t, httplib::DataSink& sink) {
    // Output is buffered and written in pieces of a few KiB.
    std::string buf;
    auto flush = [&] {
      if (buf.empty()) return true;
      bool ok = sink.write(buf.data(), buf.size());
      buf.clear();
      return ok;
    };
    auto cut = [&] {
      Aborted();
      return false;
    };
    for (int r = 0; r < plan->repeat; ++r) {
      for (size_t i = 0; i < plan->texts.size(); ++i) {
        const int delay = plan->delays.empty() ? plan->delay : plan->delays[i];
        if (delay > 0) {
          if (!flush()) return cut();
          if (!Pause(delay)) return false;
        }
        buf += plan->texts[i];
        if (buf.size() >= 8192 && !flush()) return cut();
      }
    }
    for (const std::string& text : plan->tail) buf += text;
    if (plan->end == "done") buf += DataEvent("[DONE]");
    if (!flush()) return cut();
    if (plan->end == "drop") return false;
    if (plan->end == "stall") {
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

// ---- replaying a cassette ----

void ScriptedServer::State::AnswerReplay(const std::string& shape, const httplib::Request& req,
                                         httplib::Response& res) {
  Replay& rp = *replay;
  json request = cassette::ParseBody(req.body);
  cassette::RemoveIgnored(request, rp.cassette.ignore);
  const json& turns = rp.cassette.turns;
  auto fits = [&](size_t i) {
    return !rp.used[i] && KindOf(turns[i]) == shape &&
           cassette::Compare(rp.cassette.requests[i], request).count == 0;
  };
  size_t found = turns.size();
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (rp.cassette.any_order) {
      for (size_t i = 0; i < turns.size() && found == turns.size(); ++i) {
        if (fits(i)) found = i;
      }
    } else if (rp.next < turns.size() && fits(rp.next)) {
      found = rp.next++;
    }
    if (found < turns.size()) {
      rp.used[found] = true;
    } else {
      refusal = Refusal(shape, req.path, request);
    }
  }
  if (found == turns.size()) {
    std::fprintf(stderr, "scripted-model-server: %s\n", refusal.c_str());
    return AnswerError(res, 400, refusal);
  }

  // Turns are not changed after loading: no lock is needed to read one.
  const json& turn = turns[found];
  const int status = turn.value("status", turn.contains("error") ? 500 : 200);
  if (turn.contains("error")) return AnswerJSON(res, status, json{{"error", turn["error"]}});
  if (turn.contains("body")) {
    res.status = status;
    res.set_content(turn["body"].is_string() ? turn["body"].get<std::string>() : turn["body"].dump(),
                    "application/json");
    return;
  }
  if (turn.contains("response")) return AnswerJSON(res, status, turn["response"]);
  const bool chat = turn.contains("chunks");
  const json& elements = chat ? turn["chunks"] : turn["stream_events"];
  auto plan = std::make_shared<StreamPlan>();
  for (size_t i = 0; i < elements.size(); ++i) {
    const json& e = elements[i];
    plan->texts.push_back(e.is_string() ? DataEvent(e.get<std::string>())
                          : chat        ? DataEvent(e.dump())
                                        : TypedEvent(e));
    if (rp.timing && turn.contains("chunk_delays_ms"))
      plan->delays.push_back(turn["chunk_delays_ms"][i].get<int>());
  }
  plan->end = TextOf(turn, "end", chat ? "done" : "none");
  ServeStream(res, status, std::move(plan));
}

// Why no turn answers `request`, naming the turn it comes nearest to.
// Called with mu held.
std::string ScriptedServer::State::Refusal(const std::string& shape, const std::string& path,
                                           const json& request) const {
  const Replay& rp = *replay;
  const json& turns = rp.cassette.turns;
  const std::string head = Sprintf("replay: the request to %s matches no recorded turn", path);
  if (turns.empty()) return head + ": the cassette has no turns";
  // The turn the request should have taken; of equally near turns the one
  // closest to it wins.
  size_t expected = turns.size();
  for (size_t i = rp.cassette.any_order ? 0 : rp.next; i < turns.size(); ++i) {
    if (!rp.used[i]) {
      expected = i;
      break;
    }
  }
  auto away = [&](size_t i) { return i > expected ? i - expected : expected - i; };
  size_t best = turns.size();
  cassette::Difference best_diff;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (KindOf(turns[i]) != shape) continue;
    cassette::Difference d = cassette::Compare(rp.cassette.requests[i], request);
    if (best == turns.size() || d.count < best_diff.count ||
        (d.count == best_diff.count && away(i) < away(best))) {
      best = i;
      best_diff = std::move(d);
    }
  }
  if (best == turns.size()) {
    return Sprintf("%s: no turn is of kind \"%s\"; turn %d is of kind \"%s\"", head, shape,
                   std::min(expected, turns.size() - 1) + 1,
                   KindOf(turns[std::min(expected, turns.size() - 1)]));
  }
  if (best_diff.count == 0) {
    if (rp.used[best]) return Sprintf("%s: it equals turn %d, which was already answered", head, best + 1);
    return Sprintf("%s: it equals turn %d, but turn %d comes first", head, best + 1, expected + 1);
  }
  std::string out = Sprintf("%s; nearest is turn %d: first difference at %s (recorded %s, received %s)", head,
                            best + 1, best_diff.path, best_diff.recorded, best_diff.received);
  if (expected == turns.size()) out += Sprintf("; all %d turns were answered", turns.size());
  return out;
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
  return Listen(std::move(st), opts);
}

Result<std::unique_ptr<ScriptedServer>> StartReplayServer(const std::string& path,
                                                          const ReplayOptions& opts) {
  Result<cassette::Cassette> c = cassette::Load(path);
  if (!c.ok()) return c.error();
  auto st = std::make_shared<ScriptedServer::State>();
  st->base_path = c->base_path;
  st->replay = std::make_unique<ScriptedServer::State::Replay>();
  st->replay->cassette = std::move(*c);
  st->replay->used.assign(st->replay->cassette.turns.size(), false);
  st->replay->timing = opts.timing;
  return ScriptedServer::Listen(std::move(st), opts.server);
}

Result<std::unique_ptr<ScriptedServer>> StartRecordingServer(const RecordOptions& opts) {
  auto rec = Recorder::New(opts.upstream, opts.cassette, opts.timeout);
  if (!rec.ok()) return rec.error();
  auto st = std::make_shared<ScriptedServer::State>();
  st->base_path = (*rec)->base_path();
  st->recorder = std::move(*rec);
  return ScriptedServer::Listen(std::move(st), opts.server);
}

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Listen(std::shared_ptr<State> st,
                                                               const ScriptedServerOptions& opts) {
  // A client that leaves mid-stream must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  int threads = opts.threads > 0 ? opts.threads : 8;
  st->server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Replies go out at once, as from a real server: a kept-alive connection
  // would otherwise wait for delayed acknowledgements.
  st->server.set_tcp_nodelay(true);
  State* raw = st.get();
  // The first route that matches takes the request: the context paths
  // before the plain chat path they end in.
  for (auto [pattern, shape] : {std::pair{R"(.*/context/chat/completions)", kContextChat},
                                {R"(.*/context/create)", kContextCreate},
                                {R"(.*/chat/completions)", kChat},
                                {R"(.*/responses)", kResponses}}) {
    std::string kind = shape;
    st->server.Post(pattern, [raw, kind](const httplib::Request& req, httplib::Response& res) {
      raw->Handle(kind, req, res);
    });
  }
  auto not_found = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->Record(req);
    AnswerError(res, 404, "scripted server: no such path");
  };
  st->server.Get(".*", not_found);
  st->server.Post(".*", not_found);
  // The library answers a body over the limit with a bare 413; it gets an
  // error body like every other refusal.
  const size_t limit = opts.max_request_bytes;
  st->server.set_payload_max_length(limit);
  st->server.set_error_handler(
      httplib::Server::HandlerWithResponse([limit](const httplib::Request&, httplib::Response& res) {
        if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        AnswerError(res, 413, Sprintf("scripted server: the request body is larger than %d bytes", limit));
        return httplib::Server::HandlerResponse::Handled;
      }));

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
  if (state_->recorder) state_->recorder->Stop();
  // Idle kept-alive connections of this process would hold the server's
  // workers until their keep-alive time ran out.
  http::CloseIdleConnections();
  state_->server.stop();
  state_->thread.join();
  if (state_->recorder) {
    if (Error e = state_->recorder->Finish())
      std::fprintf(stderr, "scripted-model-server: %s\n", e.message().c_str());
  }
}

}  // namespace ravo::tools
