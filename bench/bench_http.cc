// Event-stream client over loopback: a local server streams 10,000 small
// chat-completion chunks; the client parses them as server-sent events.
// CPU time is the reading thread's (the server runs on its own threads), so
// items per second is events per second of client work.
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/eof.h"
#include "platform/http.h"
#include "platform/sse.h"

namespace {

constexpr int kEvents = 10000;

class LoopbackServer {
 public:
  LoopbackServer() {
    std::signal(SIGPIPE, SIG_IGN);
    srv_.new_task_queue = [] { return new httplib::ThreadPool(4); };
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
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

 private:
  httplib::Server srv_;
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

}  // namespace

BENCHMARK_MAIN();
