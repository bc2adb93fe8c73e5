/*
 * Passes requests on to an upstream service, relays the answers and keeps each exchange as a turn
 * in a cassette file. Forward reserves a slot on arrival, so turns keep that order however late
 * they finish. Whole answers are completed inside Forward, streamed ones later through a shared
 * Exchange. Complete scrubs the turn before storing it, and Write then replaces the file with all
 * finished turns. mu_ guards the slots and write_mu_ the writing; where both are held, write_mu_
 * is taken first.
 */
#include "ravo/tools/recorder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/http.h"
#include "ravo/platform/sse.h"
#include "ravo/tools/cassette.h"

namespace ravo::tools {

using nlohmann::json;

namespace {

// The parameter is unsigned because std::tolower is undefined for the negative values that a plain
// char can have.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Headers that belong to one connection, and the ones the server library
// adds to describe the connection; neither is forwarded.
bool HopByHop(const std::string& lower) {
  // Names are compared in lower case, so callers pass Lower(name). Passing on accept-encoding
  // could bring back a compressed body, which could be neither parsed nor scrubbed here.
  static const char* const kNames[] = {"host",        "content-length",    "connection",
                                       "keep-alive",  "transfer-encoding", "te",
                                       "trailer",     "upgrade",           "proxy-connection",
                                       "expect",      "accept-encoding",   "content-encoding",
                                       "remote_addr", "remote_port",       "local_addr",
                                       "local_port"};
  return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

// Whether a header carries credentials: they are forwarded, never written,
// and their values are scrubbed from what is written.
bool Credential(const std::string& lower) {
  // The find tests match anywhere in the name, so x-api-key counts because of its "key". cookie
  // contains none of these words and needs a test of its own.
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower.find("key") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos || lower.find("auth") != std::string::npos;
}

std::vector<std::string> Secrets(const httplib::Request& req) {
  std::vector<std::string> out;
  for (const auto& [name, value] : req.headers) {
    if (!Credential(Lower(name))) continue;
    out.push_back(value);
    // "Bearer <key>", "Basic <token>": the key alone may come back.
    size_t space = value.find(' ');
    // The full value is in the list already, so "Bearer abc" yields both "Bearer abc" and "abc".
    if (space != std::string::npos) out.push_back(value.substr(space + 1));
  }
  // Longest first, so that a key inside a longer value is not cut apart.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

json Failure(const std::string& message) {
  return {{"message", "record: " + message}, {"type", "scripted_server"}};
}

// Fractions are cut off, so 1.9 ms counts as 1.
int Millis(std::chrono::steady_clock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The body of a whole answer as a turn's answer.
void PutWholeAnswer(json& turn, int status, const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (status != 200) turn["status"] = status;
  // An object with error as its one member is stored as an error under any status. With a second
  // member beside it, a 500 answer is kept as raw text in body, so nothing is lost.
  if (!doc.is_discarded() && doc.is_object() && doc.size() == 1 && doc.contains("error")) {
    turn["status"] = status;
    turn["error"] = std::move(doc["error"]);
  } else if (!doc.is_discarded() && status >= 200 && status < 300) {
    turn["response"] = std::move(doc);
  } else {
    turn["body"] = body;
  }
}

// The upstream stream as a chunk source that hands every piece to the
// client as soon as it has arrived, before the events in it are parsed.
class Relay : public sse::ChunkSource {
 public:
  // Neither pointer is owned. The Exchange keeps the upstream response alive, and the sink belongs
  // to the running provider call.
  Relay(http::StreamingResponse* up, httplib::DataSink* sink) : up_(up), sink_(sink) {}
  Result<std::string> Read() override {
    Result<std::string> piece = up_->Read();
    if (!piece.ok()) return piece;
    if (!sink_->write(piece->data(), piece->size())) {
      // The provider gets an error from the reader whether the client or the upstream is gone.
      // This flag tells the two apart, so that only an upstream failure is logged.
      client_left = true;
      return Error::New("the client left");
    }
    return piece;
  }
  void Close() override { up_->Close(); }
  bool client_left = false;

 private:
  http::StreamingResponse* up_;
  httplib::DataSink* sink_;
};

}  // namespace

// One streamed exchange, shared by the content provider and its releaser.
struct Recorder::Exchange {
  // Not owned, so the recorder has to outlive each stream that may still finish.
  Recorder* rec = nullptr;
  size_t slot = 0;
  json turn;
  std::vector<std::string> secrets;
  std::unique_ptr<http::StreamingResponse> up;
  // Starts as the time the request was sent and then moves to the latest recorded event.
  std::chrono::steady_clock::time_point last;
  bool finished = false;

  // Called by the provider with what was collected and by the releaser with empty lists. The first
  // call wins, so the releaser cannot overwrite a recorded stream, and the turn, which is moved
  // away here, is not used twice.
  void Finish(const char* end, json elements, json delays) {
    if (finished) return;
    finished = true;
    const char* key = turn.value("kind", "chat") == "responses" ? "stream_events" : "chunks";
    turn[key] = std::move(elements);
    turn["chunk_delays_ms"] = std::move(delays);
    turn["end"] = end;
    rec->Complete(slot, std::move(turn), secrets);
  }
};

Result<std::unique_ptr<Recorder>> Recorder::New(const std::string& upstream, const std::string& cassette_path,
                                                std::chrono::milliseconds timeout) {
  std::unique_ptr<Recorder> r(new Recorder());
  size_t scheme = upstream.find("://");
  const std::string lower = Lower(upstream.substr(0, scheme == std::string::npos ? 0 : scheme));
  // The last test catches a URL that ends right after "://" and so names no host.
  if (scheme == std::string::npos || (lower != "http" && lower != "https") || upstream.size() == scheme + 3)
    return Errorf("record: the upstream URL must start with http:// or https:// and name a host: %s",
                  upstream);
  size_t path = upstream.find_first_of("/?#", scheme + 3);
  r->origin_ = upstream.substr(0, path);
  r->base_path_ = path == std::string::npos ? "" : upstream.substr(path);
  if (r->base_path_.find_first_of("?#") != std::string::npos)
    return Errorf("record: the upstream URL must not carry a query: %s", r->origin_);
  while (!r->base_path_.empty() && r->base_path_.back() == '/') r->base_path_.pop_back();
  if (cassette_path.empty()) return Error::New("record: no cassette file given");
  if (Error e = cassette::CheckWritable(cassette_path)) return Errorf("record: %w", e);
  r->path_ = cassette_path;
  r->timeout_ = timeout;
  // Upstream requests are opened with this context, so cancelling it reaches all that are still
  // running.
  r->cancel_ = WithCancel(Context::Background());
  return r;
}

// Slots are appended and addressed by number, so the result stays valid while later requests add
// more.
size_t Recorder::Reserve() {
  std::lock_guard<std::mutex> lock(mu_);
  slots_.emplace_back();
  return slots_.size() - 1;
}

void Recorder::Complete(size_t slot, json turn, const std::vector<std::string>& secrets) {
  // Scrubbed before the turn is stored, because another exchange's Write may copy it to the file
  // as soon as done is set.
  cassette::Scrub(turn, secrets);
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[slot].turn = std::move(turn);
    slots_[slot].done = true;
  }
  // mu_ is released by now, as Write locks it again and std::mutex is not recursive. A failure is
  // logged and the turn stays in its slot, so the next Write includes it again.
  if (Error e = Write()) std::fprintf(stderr, "scripted-model-server: %s\n", e.message().c_str());
}

Error Recorder::Write() {
  // The snapshot is taken under the write lock, so a later write never
  // carries fewer turns than an earlier one.
  std::lock_guard<std::mutex> wlock(write_mu_);
  json turns = json::array();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Slot& s : slots_) {
      if (s.done) turns.push_back(s.turn);
    }
  }
  // mu_ is free during the file work, so new requests can reserve slots meanwhile.
  write_error_ = cassette::WriteFileAtomically(path_, cassette::Serialize(base_path_, turns));
  if (write_error_) write_error_ = Errorf("record: %w", write_error_);
  return write_error_;
}

Error Recorder::Finish() {
  {
    // With nothing recorded an earlier cassette stays as it is.
    std::lock_guard<std::mutex> lock(mu_);
    // Slots count here even when their turns are unfinished, so the file is also written while an
    // exchange is still open.
    if (slots_.empty()) return nullptr;
  }
  return Write();
}

void Recorder::Forward(const std::string& shape, const httplib::Request& req, httplib::Response& res) {
  // Each path below has to complete this slot, since Write skips an unfinished one.
  const size_t slot = Reserve();
  const std::vector<std::string> secrets = Secrets(req);
  json turn = {{"kind", shape}, {"request", cassette::ParseBody(req.body)}};

  http::Request up;
  up.method = req.method;
  // target includes the query, which path alone would lose. origin_ has no path, so the client's
  // own path must already contain the base path.
  up.url = origin_ + (req.target.empty() ? req.path : req.target);
  for (const auto& [name, value] : req.headers) {
    if (!HopByHop(Lower(name))) up.headers.push_back({name, value});
  }
  up.body = req.body;
  up.timeout = timeout_;
  const auto sent = std::chrono::steady_clock::now();

  // Answers with 502 and records the same error. The answer is scrubbed like the turn, so a replay
  // gives back the text the client saw. The turn is moved away, so callers return at once.
  auto fail = [&](const Error& e) {
    json err = Failure("the upstream service failed: " + e.message());
    turn["status"] = 502;
    turn["error"] = err;
    res.status = 502;
    json body = {{"error", err}};
    cassette::Scrub(body, secrets);
    res.set_content(body.dump(), "application/json");
    Complete(slot, std::move(turn), secrets);
  };

  auto opened = http::Open(cancel_.ctx, up);
  if (!opened.ok()) return fail(opened.error());
  std::unique_ptr<http::StreamingResponse> stream = std::move(*opened);
  const int status = stream->status();
  const std::string* ct = stream->header("Content-Type");
  const std::string content_type = ct != nullptr ? *ct : "application/json";
  for (const auto& h : stream->headers()) {
    const std::string lower = Lower(h.name);
    if (!HopByHop(lower) && lower != "content-type") res.set_header(h.name, h.value);
  }

  // rfind from position 0 is a prefix test, so a charset after the type does no harm.
  if (Lower(content_type).rfind("text/event-stream", 0) != 0) {
    std::string body;
    for (;;) {
      Result<std::string> piece = stream->Read();
      if (!piece.ok()) {
        if (piece.error() == ErrEOF) break;
        // Nothing has been sent to the client yet, so a body that breaks off can still become a
        // 502. The part already read is dropped.
        return fail(piece.error());
      }
      body += *piece;
    }
    res.status = status;
    res.set_content(body, content_type);
    PutWholeAnswer(turn, status, body);
    // PutWholeAnswer stores a status with an error object even when it is 200, which is the
    // default and is left out of the file.
    if (status == 200) turn.erase("status");
    return Complete(slot, std::move(turn), secrets);
  }

  // Shared, because both callbacks run after Forward has returned and its locals are gone.
  auto ex = std::make_shared<Exchange>();
  ex->rec = this;
  ex->slot = slot;
  if (status != 200) turn["status"] = status;
  ex->turn = std::move(turn);
  ex->secrets = secrets;
  ex->up = std::move(stream);
  ex->last = sent;
  res.status = status;
  // One call of the provider carries the whole stream. It returns true after sink.done(), and
  // false to break the connection, so the client sees a cut stream as cut.
  res.set_chunked_content_provider(
      content_type,
      [ex](size_t, httplib::DataSink& sink) {
        auto relay = std::make_unique<Relay>(ex->up.get(), &sink);
        // The reader takes ownership next. This pointer stays valid as long as events lives.
        Relay* r = relay.get();
        sse::Reader events(std::move(relay));
        json elements = json::array(), delays = json::array();
        bool done = false;
        for (;;) {
          Result<sse::Event> ev = events.Next();
          if (!ev.ok()) {
            if (ev.error() == ErrEOF) {
              sink.done();
              ex->Finish(done ? "done" : "none", std::move(elements), std::move(delays));
              return true;
            }
            if (!r->client_left) {
              std::fprintf(stderr, "scripted-model-server: record: the upstream stream broke off: %s\n",
                           ev.error().message().c_str());
            }
            ex->up->Close();
            ex->Finish("drop", std::move(elements), std::move(delays));
            return false;
          }
          const auto now = std::chrono::steady_clock::now();
          // Reading goes on, so that later bytes still reach the client and the stream comes to
          // its proper end.
          if (done) continue;  // nothing is expected after the end marker
          if (ev->data == "[DONE]") {
            done = true;
            continue;
          }
          json data = json::parse(ev->data, nullptr, false);
          // A chunk is stored as an object or as a text, so lists, numbers and broken JSON keep
          // their original text.
          elements.push_back(data.is_discarded() || !data.is_object() ? json(ev->data) : std::move(data));
          // Events at 120 and 150 ms after sending are stored as 120 and 30.
          delays.push_back(Millis(now - ex->last));
          ex->last = now;
        }
      },
      [ex](bool) {
        // The provider never ran (the client left first) or ran to the end.
        ex->Finish("drop", json::array(), json::array());
      });
}

}  // namespace ravo::tools
