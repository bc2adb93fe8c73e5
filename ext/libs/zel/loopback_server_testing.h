// A scripted loopback HTTP server for the tests of the Zel clients and the
// Zel chat model. Include it from tests only (it pulls in cpp-httplib).
//
//   LoopbackServer srv;
//   srv.Script("/chat/completions", {Reply::JSON(500, R"({"error":...})"), Reply::JSON(200, body)});
//   ... point a client at srv.URL() ...
//   srv.Requests("/chat/completions")   // what arrived, in order
//
// Each POST to a scripted path takes the next reply of its script (the last
// one repeats). A reply is a whole body, or an event stream written as
// "data: <event>\n\n" lines that may end normally, be cut off (the
// connection dropped) or stall until the server shuts down. Every wait is
// bounded, so a broken client cannot hang a test.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ravo/platform/http.h"

namespace ravo::zel::testing {

struct Reply {
  int status = 200;
  std::string body;                 // a whole body (when events is empty and not streamed)
  std::vector<std::string> events;  // the data of each event of a stream
  bool stream = false;
  bool drop = false;   // cut the connection after the events
  bool stall = false;  // stop sending after the events until shutdown
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply JSON(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Events(std::vector<std::string> events) {
    Reply r;
    r.stream = true;
    r.events = std::move(events);
    return r;
  }
};

struct SeenRequest {
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
};

class LoopbackServer {
 public:
  LoopbackServer() {
    std::signal(SIGPIPE, SIG_IGN);
    srv_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // Replies go out at once, as from a real server: a kept-alive connection
    // would otherwise wait for delayed acknowledgements.
    srv_.set_tcp_nodelay(true);
    // One route for every path, in place before the server serves: its
    // routing table must not change while it runs, so Script only changes
    // the state the route reads.
    std::shared_ptr<State> state = state_;
    srv_.Post(".*", [state](const httplib::Request& req, httplib::Response& res) { Answer(state, req, res); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !srv_.is_running() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      state_->shutdown = true;
    }
    state_->cv.notify_all();
    ravo::http::CloseIdleConnections();  // no idle client holds a server worker
    srv_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool running() const { return port_ > 0 && srv_.is_running(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Answers POSTs to `path` with `replies`, one per request, the last
  // repeating. A path never scripted is answered 404 and not recorded.
  void Script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->scripts[path] = std::move(replies);
  }

  // The requests that arrived at `path` (all paths when empty), in order.
  std::vector<SeenRequest> Requests(const std::string& path = "") const {
    std::lock_guard<std::mutex> l(state_->mu);
    std::vector<SeenRequest> out;
    for (const auto& s : state_->seen) {
      if (path.empty() || s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool shutdown = false;
    std::map<std::string, std::vector<Reply>> scripts;
    std::map<std::string, size_t> next;
    std::vector<SeenRequest> seen;
  };

  static void Answer(const std::shared_ptr<State>& state, const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard<std::mutex> l(state->mu);
      auto script = state->scripts.find(req.path);
      if (script == state->scripts.end()) {
        res.status = 404;
        return;
      }
      SeenRequest seen{req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
      state->seen.push_back(std::move(seen));
      size_t& next = state->next[req.path];
      reply = script->second.empty() ? Reply::JSON(404, "{}")
                                     : script->second[std::min(next, script->second.size() - 1)];
      ++next;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.stream) {
      res.set_content(reply.body, "application/json");
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [state, reply](size_t, httplib::DataSink& sink) {
      for (const std::string& e : reply.events) {
        std::string line = "data: " + e + "\n\n";
        if (!sink.write(line.data(), line.size())) return false;
      }
      if (reply.stall) {
        std::unique_lock<std::mutex> l(state->mu);
        state->cv.wait_for(l, std::chrono::seconds(10), [&] { return state->shutdown; });
        return false;
      }
      if (reply.drop) return false;
      sink.done();
      return true;
    });
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ravo::zel::testing
