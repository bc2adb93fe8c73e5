// The HTTP client over loopback.
//
//   BM_SSELoopback  a local server streams 10,000 small chat-completion
//                   chunks; the client parses them as server-sent events.
//                   CPU time is the reading thread's (the server runs on its
//                   own threads), so items per second is events per second of
//                   client work.
//   BM_SmallCalls   small whole POST requests one after another (and from 4
//                   threads at once): calls per second, and how many
//                   connections the server saw per 1,000 calls.
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ravo/platform/eof.h"
#include "ravo/platform/http.h"
#include "ravo/platform/sse.h"

namespace {

constexpr int kEvents = 10000;

class LoopbackServer {
 public:
  LoopbackServer() {
    std::signal(SIGPIPE, SIG_IGN);
    srv_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    // As real servers do: without it a reused connection waits for delayed ACKs.
    srv_.set_tcp_nodelay(true);
    srv_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        const std::string ev =
            "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
            "\"delta\":{\"content\":\"tok\"}}]}\n\n";
        for (int i = 0; i < kEvents; ++i) {
          if (!sink.write(ev.data(), ev.size())) return false;
        }
        sink.write("data: [DONE]\n\n", 14);
        sink.done();
        return true;
      });
    });
    srv_.Post("/small", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ports_.insert(req.remote_port);
      }
      res.set_content(R"({"id":"c1","choices":[{"message":{"content":"ok"}}]})", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(const char* path = "/stream") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Distinct client ports seen: the connections the client opened.
  size_t Connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_.size();
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::set<int> ports_;
  int port_ = 0;
  std::thread thread_;
};

void BM_SSELoopback(benchmark::State& state) {
  LoopbackServer server;
  ravo::http::Request req;
  req.url = server.URL();
  req.timeout = std::chrono::seconds(30);
  for (auto _ : state) {
    auto s = ravo::http::Open(ravo::Context(), req);
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    ravo::sse::Reader events(std::move(*s));
    int n = 0;
    for (;;) {
      ravo::Result<ravo::sse::Event> ev = events.Next();
      if (!ev.ok()) {
        if (ev.error() != ravo::ErrEOF) state.SkipWithError(ev.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(ev->data.data());
      ++n;
    }
    if (n != kEvents + 1) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_SSELoopback)->Unit(benchmark::kMillisecond);

void BM_SmallCalls(benchmark::State& state) {
  static LoopbackServer* server = new LoopbackServer();  // one for all runs
  const size_t before = server->Connections();
  ravo::http::Request req;
  req.method = "POST";
  req.url = server->URL("/small");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  req.timeout = std::chrono::seconds(30);
  for (auto _ : state) {
    auto r = ravo::http::Do(ravo::Context(), req);
    if (!r.ok() || r->status != 200) {
      state.SkipWithError(r.ok() ? "status" : r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["conns_per_1k"] =
        benchmark::Counter(static_cast<double>(server->Connections() - before) * 1000.0 /
                           static_cast<double>(state.iterations() * state.threads()));
  }
}
BENCHMARK(BM_SmallCalls)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_SmallCalls)->Iterations(750)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
