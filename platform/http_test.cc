/*
 * Drives the HTTP client against a loopback httplib server inside the test process, with handlers
 * that reply, stall, stream or drop the connection on cue. A test registers its handlers, builds a
 * request through Req or URL, which starts the server, then calls Do or Open and checks status,
 * body, error text and elapsed time. Handlers block on a shared gate or poll a shared stop flag,
 * and tear-down releases both before it stops the server and joins its thread. Time bounds sit
 * well below the handlers' own waits, so a client that merely waited the server out would fail.
 */
#include "ravo/platform/http.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ravo/platform/eof.h"
#include "ravo/platform/sse.h"
#include "ravo/testing/silent_listener.h"

namespace ravo::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Header values that must never show up in an error text.
constexpr const char* kSecret = "sk-TOPSECRET-0123";

// A one-shot latch with bounded waits, shared between test and handlers.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never reset, so a Wait that starts after Open returns true at once.
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  // True once opened, false when d runs out first. The predicate covers both a spurious wake-up
  // and an Open that came before the wait.
  bool Wait(Clock::duration d) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return open; });
  }
};

// A loopback server on a free port, stopped (and its handlers released) when
// the test ends. A test registers its handlers first: the server starts
// serving at the first URL the test asks for, as its routing table must not
// change while it serves (the thread that serves is started after the
// handlers are in place, which also orders them before every request).
class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Streams are often cut while the server is still writing; with the signal ignored, such a
    // write fails with an error instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // A kept-alive connection occupies one worker while it is open, so eight workers let the eight
    // client threads of the reuse test be served at the same time.
    srv_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // Replies go out at once, as from a real server: a kept-alive connection
    // would otherwise wait for delayed acknowledgements.
    srv_.set_tcp_nodelay(true);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
  }
  // The order matters: handlers are told to stop and released first, then idle client connections
  // are closed, and only then is the server stopped and joined. Joining first would wait on
  // handlers that are still blocked for seconds.
  void TearDown() override {
    stopping_->store(true);
    release_->Open();
    CloseIdleConnections();  // no idle client holds a server worker
    // Also makes thread_ joinable: join on a thread that was never started throws.
    Serve();                 // a server that never served is stopped the same way
    srv_.stop();
    thread_.join();
  }
  // Starts serving once; later calls return at once.
  void Serve() {
    // URL comes through here on each call, so the start must happen once even when several client
    // threads build requests together; call_once also makes latecomers wait until the server is
    // running.
    std::call_once(serving_, [this] {
      thread_ = std::thread([this] { srv_.listen_after_bind(); });
      // stop() before the accept loop runs would be lost and the join would hang.
      for (auto until = Clock::now() + 5s; !srv_.is_running() && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_TRUE(srv_.is_running());
  }
  std::string URL(const std::string& path) {
    Serve();
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Carries the secret in two headers on purpose: an error text built from header values would
  // then trip ExpectNoSecret.
  Request Req(const std::string& path) {
    Request r;
    r.url = URL(path);
    r.headers = {{"Authorization", std::string("Bearer ") + kSecret}, {"api-key", kSecret}};
    return r;
  }
  // Registers a chunked streaming handler on GET `path`.
  void Stream(const std::string& path, std::function<bool(httplib::DataSink&)> body,
              const char* type = "text/event-stream") {
    srv_.Get(path, [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(type, [body](size_t, httplib::DataSink& sink) {
        // A false result ends the connection without the final chunk, which the client must see as
        // a cut body; done() writes that chunk and so marks a regular end.
        if (!body(sink)) return false;
        sink.done();
        return true;
      });
    });
  }

  httplib::Server srv_;
  int port_ = 0;
  std::once_flag serving_;
  std::thread thread_;
  // Opened at tear-down so that no handler outlives the test.
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

void ExpectNoSecret(const Error& err) {
  EXPECT_EQ(err.message().find("TOPSECRET"), std::string::npos) << err.message();
}

// The handler echoes method, headers and body, so one exchange checks both directions: what was
// sent is read back from the reply.
TEST_F(HTTPTest, WholeRequestAndResponse) {
  srv_.Post("/v1/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen-One", req.get_header_value("X-One"));
    res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  Request req = Req("/v1/echo");
  req.method = "POST";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"X-One", "1"});
  req.body = R"({"a":1})";
  req.timeout = 5s;
  Result<Response> r = Do(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(POST|application/json|{"a":1})");
  ASSERT_NE(r->header("x-seen-one"), nullptr);  // names match in any case
  EXPECT_EQ(*r->header("X-SEEN-ONE"), "1");
  EXPECT_EQ(*r->header("X-Seen-Auth"), std::string("Bearer ") + kSecret);
  EXPECT_EQ(*r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->header("X-Absent"), nullptr);
}

// The status is taken from the path, so one handler serves the three cases. r.ok() must hold
// although the status reports a failure, and the error body must still be delivered.
TEST_F(HTTPTest, ErrorStatusesAreResponses) {
  srv_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content(R"({"error":{"message":"no"}})", "application/json");
  });
  for (int status : {401, 429, 500}) {
    Request req = Req("/status/" + std::to_string(status));
    req.timeout = 5s;
    Result<Response> r = Do(Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, R"({"error":{"message":"no"}})");
  }
}

TEST_F(HTTPTest, ConnectionRefused) {
  // A port that was free a moment ago, with nobody listening on it.
  int free_port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The zero port asks the kernel for a free one, and getsockname reads back which it chose. The
    // socket is never put in the listening state and is closed before the request, so a connect to
    // that port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    free_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  Request req = Req("/v1/x?key=QUERYSECRET");
  // Only the URL is replaced; the secret headers that Req added stay, so the check at the end has
  // something to find.
  req.url = "http://127.0.0.1:" + std::to_string(free_port) + "/v1/x?key=QUERYSECRET";
  req.timeout = 5s;
  Result<Response> r = Do(Context(), req);
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().message();
  EXPECT_NE(msg.find(": failed to connect to 127.0.0.1 port "), std::string::npos) << msg;
  // rfind with position 0 tests for a prefix. The prefix has a colon right after the path, where
  // the query would otherwise follow, so it also shows that the query was dropped.
  EXPECT_EQ(msg.rfind("http GET http://127.0.0.1:" + std::to_string(free_port) + "/v1/x: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("QUERYSECRET"), std::string::npos) << msg;
  ExpectNoSecret(r.error());
}

TEST_F(HTTPTest, TimeOutWithinBound) {
  // The handler may still be running when the test body returns, so it takes a shared reference to
  // the gate instead of using the fixture.
  auto release = release_;
  srv_.Get("/slow", [release](const httplib::Request&, httplib::Response& res) {
    release->Wait(5s);
    res.set_content("late", "text/plain");
  });
  Request req = Req("/slow");
  req.timeout = 200ms;
  auto start = Clock::now();
  Result<Response> r = Do(Context(), req);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("/slow: operation timed out after"), std::string::npos)
      << r.error().message();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  ExpectNoSecret(r.error());
}

TEST_F(HTTPTest, BodyCutShort) {
  auto release = release_;
  // Sends one piece, then stalls until the test ends.
  Stream("/stall", [release](httplib::DataSink& sink) {
    sink.write("data: 1\n\n", 9);
    release->Wait(5s);
    return true;
  });
  // Sends one piece, then drops the connection without ending the body.
  Stream("/drop", [](httplib::DataSink& sink) {
    sink.write("data: 1\n\n", 9);
    return false;
  });
  // The first path ends by the time limit of the exchange, the second by a connection closed
  // inside a chunked body. In both, the piece already received must come out before the error, and
  // the error must not be ErrEOF, or a cut answer would pass for a whole one.
  for (const char* path : {"/stall", "/drop"}) {
    Request req = Req(path);
    req.timeout = 400ms;
    auto start = Clock::now();
    auto s = Open(Context(), req);
    ASSERT_TRUE(s.ok()) << path << ": " << s.error().message();
    EXPECT_EQ((*s)->status(), 200);
    std::string got;
    Result<std::string> chunk = std::string();
    while ((chunk = (*s)->Read()).ok()) got += *chunk;
    EXPECT_EQ(got, "data: 1\n\n") << path;
    EXPECT_NE(chunk.error(), ErrEOF) << path;
    EXPECT_LT(Clock::now() - start, 400ms + 1500ms) << path;
    EXPECT_NE(chunk.error().message().find(path), std::string::npos) << chunk.error().message();
    ExpectNoSecret(chunk.error());
    EXPECT_EQ((*s)->Read().error(), chunk.error()) << path;  // the error sticks
  }
}

TEST_F(HTTPTest, BodySizeCap) {
  const std::string big(5000, 'x');
  srv_.Get("/big",
           [big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  Stream("/big-chunked", [big](httplib::DataSink& sink) {
    // Five pieces of 1000 bytes equal the 5000 bytes of the other path, but chunked encoding
    // announces no total, so the cap has to be applied while counting what arrives.
    for (int i = 0; i < 5; ++i) sink.write(big.data(), 1000);
    return true;
  });
  for (const char* path : {"/big", "/big-chunked"}) {
    Request req = Req(path);
    req.timeout = 5s;
    req.max_body_size = 4999;
    Result<Response> r = Do(Context(), req);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(),
              "http GET " + URL(path) + ": response body exceeds the limit of 4999 bytes");
    req.max_body_size = 5000;
    Result<Response> fits = Do(Context(), req);
    ASSERT_TRUE(fits.ok()) << fits.error().message();
    EXPECT_EQ(fits->body, big);
  }
}

TEST_F(HTTPTest, LargeBodyArrivesIntact) {
  // Far beyond the read buffer, so the transfer pauses and resumes many times.
  std::string big(8 << 20, '\0');
  // 7919 leaves 15 when divided by 26, so the text runs a, p, e, t and so on. Neighbouring bytes
  // differ, which makes pieces joined at the wrong offset visible in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  srv_.Get("/large",
           [big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  Request req = Req("/large");
  req.timeout = 20s;
  Result<Response> r = Do(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(r->body == big) << "body of " << r->body.size() << " bytes differs";
}

TEST_F(HTTPTest, EventsArriveAsTheyAreSent) {
  // Ties the server's second write to the client having read the first. A client that buffers
  // until the body ends would wait out the 5 s gate and miss the 3 s bound below.
  auto seen_first = std::make_shared<Gate>();
  Stream("/events", [seen_first](httplib::DataSink& sink) {
    std::string first = "event: delta\ndata: {\"n\":1}\n\n";
    sink.write(first.data(), first.size());
    // The second event only goes out after the client has read the first.
    seen_first->Wait(5s);
    std::string second = "data: {\"n\":2}\n\ndata: [DONE]\n\n";
    sink.write(second.data(), second.size());
    return true;
  });
  Request req = Req("/events");
  req.timeout = 10s;
  auto s = Open(Context(), req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*(*s)->header("content-type"), "text/event-stream");
  sse::Reader events(std::move(*s));
  auto start = Clock::now();
  Result<sse::Event> e1 = events.Next();
  ASSERT_TRUE(e1.ok()) << e1.error().message();
  EXPECT_LT(Clock::now() - start, 3s);  // not held back until the server's gate times out
  EXPECT_EQ(e1->event, "delta");
  EXPECT_EQ(e1->data, R"({"n":1})");
  seen_first->Open();
  Result<sse::Event> e2 = events.Next();
  ASSERT_TRUE(e2.ok()) << e2.error().message();
  EXPECT_EQ(e2->data, R"({"n":2})");
  Result<sse::Event> e3 = events.Next();
  ASSERT_TRUE(e3.ok()) << e3.error().message();
  EXPECT_EQ(e3->data, "[DONE]");
  EXPECT_EQ(events.Next().error(), ErrEOF);
}

// Streams small events until the client goes away (or the test ends).
struct Endless {
  // Shared pointers, so the copy captured by a handler and the one in the test refer to the same
  // gate and counter.
  std::shared_ptr<Gate> client_gone = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<long>> sent = std::make_shared<std::atomic<long>>(0);
};

TEST_F(HTTPTest, CloseEndsTheConnectionPromptly) {
  Endless e;
  auto stopping = stopping_;
  Stream("/endless", [e, stopping](httplib::DataSink& sink) {
    const std::string ev = "data: tick\n\n";
    while (!stopping->load()) {
      // A failing write is how the server learns that the client has gone; opening the gate here
      // tells the test thread.
      if (!sink.write(ev.data(), ev.size())) {
        e.client_gone->Open();
        return false;
      }
      ++*e.sent;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  });
  Request req = Req("/endless");
  auto s = Open(Context(), req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  sse::Reader events(std::move(*s));
  ASSERT_TRUE(events.Next().ok());
  events.Close();
  EXPECT_TRUE(e.client_gone->Wait(3s)) << "the server never saw the client leave";
  Result<sse::Event> after = events.Next();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "http GET " + URL("/endless") + ": response closed");
}

TEST_F(HTTPTest, SlowReaderHoldsTheServerBack) {
  Endless e;
  auto stopping = stopping_;
  const std::string piece(64 << 10, 'x');
  Stream(
      "/flood",
      [e, stopping, piece](httplib::DataSink& sink) {
        // Without back-pressure much of this could go out during the 300 ms pause. The ceiling of
        // 256 pieces, or 16 MiB, leaves ample room for what socket buffers on both sides may take
        // in.
        for (int i = 0; i < 1024 && !stopping->load(); ++i) {  // 64 MiB in all
          if (!sink.write(piece.data(), piece.size())) return false;
          ++*e.sent;
        }
        return true;
      },
      "application/octet-stream");
  auto s = Open(Context(), Req("/flood"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE((*s)->Read().ok());
  std::this_thread::sleep_for(300ms);
  // Only socket buffers' worth went out while the client did not read.
  EXPECT_LT(*e.sent, 256) << "64 KiB pieces sent";
  (*s)->Close();
}

TEST_F(HTTPTest, BlockedReadStopsPromptly) {
  auto release = release_;
  Stream("/quiet", [release](httplib::DataSink& sink) {
    sink.write("data: 1\n\n", 9);
    release->Wait(5s);
    return true;
  });
  struct Case {
    const char* name;
    bool cancel;  // cancel the Context; otherwise Close from another thread
  } cases[] = {{"cancel", true}, {"close", false}};
  for (const Case& c : cases) {
    CancelableContext cc = WithCancel(Context());
    auto s = Open(cc.ctx, Req("/quiet"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    StreamingResponse* raw = s->get();
    // Consumes the one piece the server sends, so that the next Read has nothing to return and
    // blocks.
    ASSERT_TRUE(raw->Read().ok());
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      if (c.cancel) {
        cc.cancel();
      } else {
        raw->Close();
      }
    });
    auto start = Clock::now();
    Result<std::string> r = raw->Read();
    auto took = Clock::now() - start;
    stopper.join();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_LT(took, 1s) << c.name;
    // Both ways must wake the reader, but only cancelling the Context may report ErrCanceled; a
    // Close has its own error.
    EXPECT_EQ(Is(r.error(), ErrCanceled), c.cancel) << c.name << ": " << r.error().message();
    ExpectNoSecret(r.error());
  }
}

TEST_F(HTTPTest, ContextDeadlineAndEarlyCancel) {
  auto release = release_;
  srv_.Get("/slow", [release](const httplib::Request&, httplib::Response& res) {
    release->Wait(5s);
    res.set_content("late", "text/plain");
  });
  // No timeout is set in the request: the limit comes from the Context alone and must surface as
  // ErrDeadlineExceeded.
  CancelableContext dl = WithTimeout(Context(), 200ms);
  auto start = Clock::now();
  Result<Response> r = Do(dl.ctx, Req("/slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 2s);

  CancelableContext done = WithCancel(Context());
  done.cancel();
  Result<Response> r2 = Do(done.ctx, Req("/slow"));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "http GET " + URL("/slow") + ": context canceled");
}

TEST_F(HTTPTest, BadRequests) {
  Request injected = Req("/x");
  // A line break in a value would let it start a second header line. The expected text names the
  // header but not its value.
  injected.headers = {{"Authorization", std::string("Bearer ") + kSecret + "\r\nX-Evil: 1"}};
  Request nonsense = Req("/x");
  nonsense.url = "::nonsense::";
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"header value with a line break", injected,
       "http GET " + URL("/x") + ": invalid value of header Authorization"},
      {"not a url", nonsense, "http GET (invalid url)"},
  };
  for (const Case& c : cases) {
    Result<Response> r = Do(Context(), c.req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    ExpectNoSecret(r.error());
  }
  Request ftp = Req("/x");
  // port_ has a live HTTP server behind it, so the refusal must come from the scheme and not from
  // a failed connection.
  ftp.url = "ftp://127.0.0.1:" + std::to_string(port_) + "/x";
  Result<Response> r = Do(Context(), ftp);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("protocol \"ftp\" not supported"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace ravo::http

namespace ravo::http {

using ravo::testing::SilentListener;

TEST_F(HTTPTest, ConnectionsAreReusedAfterACompleteResponse) {
  // 173 requests to one path follow: ten, then 160, then three. Raising the server's
  // per-connection maximum keeps it from closing a connection that the client would have reused.
  srv_.set_keep_alive_max_count(1000);
  // A client port identifies one connection, so the size of the set is the number of connections
  // that served this path. The handler runs on several workers, hence the mutex beside the set.
  auto ports = std::make_shared<std::pair<std::mutex, std::set<int>>>();
  srv_.Get("/ping", [ports](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(ports->first);
      ports->second.insert(req.remote_port);
    }
    res.set_content("pong", "text/plain");
  });
  auto stopping = stopping_;
  Stream("/ticks", [stopping](httplib::DataSink& sink) {
    while (!stopping->load()) {
      if (!sink.write("data: t\n\n", 9)) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  });
  auto connections = [ports] {
    std::lock_guard<std::mutex> lock(ports->first);
    return ports->second.size();
  };
  for (int i = 0; i < 10; ++i) {
    auto r = Do(Context(), Req("/ping"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "pong");
  }
  EXPECT_EQ(connections(), 1u) << "ten calls in a row share one connection";

  // Calls from several threads at once each get a connection of their own
  // (never one in use), and give it back.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = Do(Context(), Req("/ping"));
        if (r.ok() && r->status == 200 && r->body == "pong") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  // One connection left from the first loop plus at most one per thread gives nine; fewer is
  // normal when threads take over idle connections from each other.
  EXPECT_LE(connections(), 9u);

  // A stream closed before its end takes its connection with it.
  const size_t before = connections();
  {
    auto s = Open(Context(), Req("/ticks"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE((*s)->Read().ok());
    (*s)->Close();
  }
  // The closed stream may have taken a pooled connection with it, so one new connection is allowed
  // for these three calls.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Do(Context(), Req("/ping")).ok());
  EXPECT_LE(connections(), before + 1) << "the pooled connections are used again";
}

TEST_F(HTTPTest, SilentServersEndWithAnError) {
  SilentListener never;
  auto release = release_;
  srv_.Get("/late", [release](const httplib::Request&, httplib::Response& res) {
    release->Wait(10s);
    res.set_content("late", "text/plain");
  });
  auto stopping = stopping_;
  Stream("/stall", [stopping](httplib::DataSink& sink) {
    sink.write("data: one\n\n", 11);
    for (int i = 0; i < 1000 && !stopping->load(); ++i) std::this_thread::sleep_for(10ms);
    return true;
  });
  struct Case {
    std::string url;
    bool stream;
    std::string want;
  };
  const Case cases[] = {
      {never.URL("/x"), false, "http GET " + never.URL("/x") + ": no response from the server within 300 ms"},
      {URL("/late"), false, "http GET " + URL("/late") + ": no response from the server within 300 ms"},
      {URL("/stall"), true, "http GET " + URL("/stall") + ": no data from the server for 300 ms"},
  };
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    req.idle_timeout = 300ms;
    const auto start = Clock::now();
    Error err;
    // The stalled stream has delivered its headers, so Open succeeds and the silence only shows in
    // Read; the other two cases never get a status line and fail in Do.
    if (c.stream) {
      auto s = Open(Context(), req);
      ASSERT_TRUE(s.ok()) << s.error().message();
      for (;;) {
        auto chunk = (*s)->Read();
        if (!chunk.ok()) {
          err = chunk.error();
          break;
        }
      }
    } else {
      err = Do(Context(), req).error();
    }
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_LT(Clock::now() - start, 3s) << c.url;
  }
}

TEST_F(HTTPTest, APausedSlowReaderIsNotASilentServer) {
  auto stopping = stopping_;
  const std::string piece(64 << 10, 'x');
  Stream(
      "/much",
      [stopping, piece](httplib::DataSink& sink) {
        for (int i = 0; i < 32 && !stopping->load(); ++i) {
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        return true;
      },
      "application/octet-stream");
  Request req = Req("/much");
  req.idle_timeout = 200ms;
  auto s = Open(Context(), req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  size_t got = 0;
  for (int reads = 0;; ++reads) {
    auto chunk = (*s)->Read();
    if (!chunk.ok()) {
      EXPECT_EQ(chunk.error(), ErrEOF) << chunk.error().message();
      break;
    }
    got += chunk->size();
    // Three times the idle limit of 200 ms. The delay is the reader's, so the transfer must resume
    // and end with ErrEOF after 32 pieces of 64 KiB, 2 MiB in total.
    if (reads == 0) std::this_thread::sleep_for(600ms);  // the transfer pauses meanwhile
  }
  EXPECT_EQ(got, piece.size() * 32);
}

}  // namespace ravo::http
