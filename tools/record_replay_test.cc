// Recording real exchanges through the scripted server and replaying them:
// a scripted server in scenario mode stands in for the model service.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/platform/context.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/http.h"
#include "ravo/testing/child_process.h"
#include "ravo/testing/temp_dir.h"
#include "ravo/tools/scripted_server.h"

namespace ravo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sent both behind a scheme word and bare, echoed by the scripted service, and then searched for
// in the cassette, where it must not appear.
const char kKey[] = "sk-live-7fA9qZ";

// What the client saw of one exchange. status stays 0 when the request could not be opened. A
// stream that breaks off fills both body and error, because the text received before the break is
// kept.
struct Answer {
  int status = 0;
  std::string body;
  std::string error;  // a transport failure, e.g. a stream cut short
};

// Sends one request and drains the answer. Failures are returned in the result instead of failing
// the test, since some tests expect them.
Answer Post(const std::string& base, const std::string& path, const std::string& body,
            std::vector<http::Header> headers = {}) {
  http::Request req;
  req.method = "POST";
  req.url = base + path;
  // headers is a copy, so the caller's list can be used again for the next request without
  // collecting a Content-Type each time.
  headers.push_back({"Content-Type", "application/json"});
  req.headers = std::move(headers);
  req.body = body;
  req.timeout = std::chrono::seconds(20);
  Answer a;
  auto s = http::Open(Context(), req);
  if (!s.ok()) {
    a.error = s.error().message();
    return a;
  }
  a.status = (*s)->status();
  for (;;) {
    auto piece = (*s)->Read();
    if (!piece.ok()) {
      // ErrEOF is the ordinary end of a body. Any other error means that the transport broke, and
      // the pieces read so far stay in body.
      if (piece.error() != ErrEOF) a.error = piece.error().message();
      return a;
    }
    a.body += *piece;
  }
}

// The data of each event of a stream, parsed when it is JSON.
std::vector<json> Events(const std::string& body) {
  std::vector<json> out;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    // If the last event lacks its blank line, end is npos: substr then takes the rest of the body,
    // and the next find starts past the end and stops the loop.
    size_t end = body.find("\n\n", pos);
    // Six is the length of the "data: " prefix. The last argument makes parse return a discarded
    // value instead of throwing, so a text such as [DONE] is kept as a string by the next line.
    out.push_back(json::parse(body.substr(pos + 6, end - pos - 6), nullptr, false));
    if (out.back().is_discarded()) out.back() = body.substr(pos + 6, end - pos - 6);
    pos = end;
  }
  return out;
}

// Reads the file anew at each call, so it can be used while a recording is still going on. Broken
// JSON throws and fails the test.
json Cassette(const std::string& path) { return json::parse(ReadFile(path)); }

std::unique_ptr<ScriptedServer> Upstream(const json& scenario) {
  auto srv = ScriptedServer::Start(scenario.dump());
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // good result. After a failure the caller gets null.
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// The long default keeps the time-out away from tests that are not about it. Tests destroy the
// returned server before they read the finished cassette.
std::unique_ptr<ScriptedServer> Recording(const std::string& upstream, const std::string& cassette,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto srv = StartRecordingServer({.upstream = upstream, .cassette = cassette, .timeout = timeout});
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// Timing is off by default, so recorded pauses do not slow down tests that look at content alone.
std::unique_ptr<ScriptedServer> Replaying(const std::string& cassette, bool timing = false) {
  auto srv = StartReplayServer(cassette, {.timing = timing});
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// The model is fixed, so content and the stream fields are what tells two requests apart. A
// streamed request asks for usage, which is why recordings from the scripted service hold one
// chunk more than the scenario lists.
json Chat(const std::string& content, bool stream = false) {
  json r = {{"model", "gpt-test"}, {"messages", {{{"role", "user"}, {"content", content}}}}};
  if (stream) {
    r["stream"] = true;
    r["stream_options"] = {{"include_usage", true}};
  }
  return r;
}

// Four exchanges cover a whole answer, a chat stream, an error status and a typed event stream.
// They go into one cassette, which is then replayed with the service gone.
TEST(RecordReplay, RecordsEveryShapeWithoutTheKeyAndReplaysIt) {
  json scenario = {
      {"turns",
       {{{"response", {{"choices", {{{"message", {{"role", "assistant"}, {"content", "whole"}}}}}}}}},
        {{"response", {{"choices", {{{"message", {{"role", "assistant"}, {"content", "streamed"}}}}}}}},
         {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}},
        // A service that echoes the key it was given.
        {{"status", 401},
         {"error", {{"message", std::string("Incorrect API key provided: ") + kKey}, {"type", "auth"}}}},
        {{"kind", "responses"},
         {"response",
          {{"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "r"}}}}}}}}}}}}};
  auto up = Upstream(scenario);
  TempDir dir;
  const std::string file = dir.File("cassette.json");
  auto rec = Recording(up->BaseURL(), file);
  ASSERT_TRUE(rec);
  // The recorder serves under the same base path as the service, so a client has to change nothing
  // but host and port.
  EXPECT_EQ(rec->BaseURL(), "http://127.0.0.1:" + std::to_string(rec->port()) + "/v1");

  // Both headers have to reach the service, and neither may reach the file.
  const std::vector<http::Header> auth = {{"Authorization", std::string("Bearer ") + kKey},
                                          {"api-key", kKey}};
  const json requests[] = {Chat("one"),
                           Chat("two", true),
                           Chat("three"),
                           {{"model", "gpt-test"}, {"input", "four"}, {"stream", true}}};
  const char* paths[] = {"/chat/completions", "/chat/completions", "/chat/completions", "/responses"};
  std::vector<Answer> live;
  // Sent one after another, because the scenario's turns and the cassette's turns are matched to
  // the requests by index below.
  for (int i = 0; i < 4; ++i) live.push_back(Post(rec->BaseURL(), paths[i], requests[i].dump(), auth));
  // A client can see the end of a stream before its turn is written: the provider calls
  // sink.done() first and Finish afterwards. The server is therefore destroyed before the file is
  // read.
  rec.reset();

  // The service got the key; the client got the service's answers.
  ASSERT_EQ(up->Requests().size(), 4u);
  EXPECT_EQ(*up->Requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(*up->Requests()[0].header("api-key"), kKey);
  EXPECT_EQ(json::parse(live[0].body)["choices"][0]["message"]["content"], "whole");
  EXPECT_EQ(Events(live[1].body).back(), "[DONE]");
  EXPECT_EQ(live[2].status, 401);
  // The client still receives the key that the service echoed. Scrubbing changes what is written,
  // not a service's answer on its way through.
  EXPECT_NE(live[2].body.find(kKey), std::string::npos);

  const std::string text = ReadFile(file);
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  // The scheme word is missing too, because a turn holds the request body and the answer but no
  // request headers.
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
  json c = json::parse(text);
  ASSERT_EQ(c["turns"].size(), 4u);
  EXPECT_EQ(c["base_path"], "/v1");
  EXPECT_EQ(c["turns"][0]["request"], requests[0]);
  EXPECT_EQ(c["turns"][0]["response"], json::parse(live[0].body));
  const json& streamed = c["turns"][1];
  EXPECT_EQ(streamed["end"], "done");
  std::vector<json> live_events = Events(live[1].body);
  // The end marker is stored as the turn's end field and not as a chunk, so it comes off before
  // the lists are compared.
  live_events.pop_back();  // [DONE]
  EXPECT_EQ(streamed["chunks"], json(live_events));
  // There is one delay for each chunk. The first is measured from the sending of the request, so
  // it includes the wait for the service.
  EXPECT_EQ(streamed["chunk_delays_ms"].size(), streamed["chunks"].size());
  EXPECT_EQ(c["turns"][2]["status"], 401);
  EXPECT_EQ(c["turns"][2]["error"]["message"], "Incorrect API key provided: [redacted]");
  EXPECT_EQ(c["turns"][3]["kind"], "responses");
  // This stream ends in good order but without [DONE], which is recorded as none and not as a
  // drop.
  EXPECT_EQ(c["turns"][3]["end"], "none");

  // The replay answers the same requests, however they are spelled, with
  // the same answers, and needs neither the service nor the key.
  up.reset();
  auto rp = Replaying(file);
  ASSERT_TRUE(rp);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Answer a = Post(rp->BaseURL(), paths[i], requests[i].dump(2));
    EXPECT_EQ(a.status, live[i].status);
    if (i == 2) {
      // Compared with the cassette, because the live body has the key where the cassette has the
      // redaction mark.
      EXPECT_EQ(json::parse(a.body), (json{{"error", c["turns"][2]["error"]}}));
    } else if (i == 0) {
      EXPECT_EQ(json::parse(a.body), json::parse(live[i].body));
    } else {
      // Compared event by event, so the replay may split the stream into other pieces than the
      // service did.
      EXPECT_EQ(Events(a.body), Events(live[i].body));
    }
    // Typed events keep their names.
    if (i == 3) {
      EXPECT_NE(a.body.find("event: response.completed\n"), std::string::npos) << a.body;
    }
  }
}

TEST(RecordReplay, RefusalNamesTheNearestTurnAndTheFirstDifference) {
  TempDir dir;
  const std::string file = dir.File("c.json");
  // Both turns give the same answer, so it is the refusals, with their turn numbers, that show how
  // far the replay has come.
  json answer = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}}}}};
  WriteFile(file, json{{"ignore", {"user"}},
                       {"turns",
                        {{{"request", Chat("book Beijing")}, {"response", answer}},
                         {{"request", Chat("and Paris")}, {"response", answer}}}}}
                      .dump());
  auto rp = Replaying(file);
  ASSERT_TRUE(rp);
  json extra = Chat("book Beijing");
  // The field exists in the request alone, so its recorded side is shown as absent.
  extra["temperature"] = 0.5;
  json ignored = Chat("book Beijing");
  ignored["user"] = "someone";
  struct Case {
    const char* name;
    std::string path;
    json request;
    std::string want;  // "" when answered
  } cases[] = {
      {"a changed message", "/chat/completions", Chat("book Paris"),
       "replay: the request to /v1/chat/completions matches no recorded turn; nearest is turn 1: first "
       "difference at messages[0].content (recorded \"book Beijing\", received \"book Paris\")"},
      {"an added field", "/chat/completions", extra,
       "first difference at temperature (recorded (absent), received 0.5)"},
      {"a later turn first", "/chat/completions", Chat("and Paris"),
       "it equals turn 2, but turn 1 comes first"},
      {"another shape", "/responses", Chat("book Beijing"), "no turn is of kind \"responses\""},
      {"an ignored field", "/chat/completions", ignored, ""},
      {"a turn answered once", "/chat/completions", Chat("book Beijing"),
       "it equals turn 1, which was already answered"},
      {"the next turn", "/chat/completions", Chat("and Paris"), ""},
      {"past the end", "/chat/completions", Chat("and Rome"),
       "nearest is turn 2: first difference at messages[0].content"},
  };
  // The order of the cases matters, as they share one replay. The first four are refused and leave
  // turn 1 open, the request with the ignored field uses turn 1, and the second request about
  // Paris uses turn 2. The last one then finds no turn left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    Answer a = Post(rp->BaseURL(), c.path, c.request.dump());
    // Captured for each case separately, so that a refusal is matched with its own line and an
    // answered request is shown to log nothing.
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.want.empty()) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(json::parse(a.body), answer);
      EXPECT_EQ(log, "");
      continue;
    }
    // Nothing a client could take for a model's answer.
    EXPECT_EQ(a.status, 400);
    json body = json::parse(a.body);
    EXPECT_FALSE(body.contains("choices"));
    const std::string message = body["error"]["message"];
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
    EXPECT_EQ(body["error"]["type"], "scripted_server");
    // The log repeats the client's message word for word behind the program's name.
    EXPECT_EQ(log, "scripted-model-server: " + message + "\n");
  }
}

TEST(RecordReplay, AnyOrderTakesTheFirstUnusedEqualTurn) {
  TempDir dir;
  const std::string file = dir.File("c.json");
  // The label in answer tells turns apart even when their requests are equal.
  auto turn = [](const std::string& q, const std::string& a) {
    return json{{"request", Chat(q)}, {"response", {{"answer", a}}}};
  };
  WriteFile(file,
            json{{"any_order", true}, {"turns", {turn("a", "1"), turn("b", "2"), turn("a", "3")}}}.dump());
  auto rp = Replaying(file);
  ASSERT_TRUE(rp);
  std::vector<std::string> got;
  for (const char* q : {"b", "a", "a", "a"}) {
    Answer a = Post(rp->BaseURL(), "/chat/completions", Chat(q).dump());
    // A refusal has no answer field, so it is noted by its status. One list then shows both which
    // turn answered and when the turns ran out.
    got.push_back(a.status == 200 ? json::parse(a.body)["answer"].get<std::string>()
                                  : std::to_string(a.status));
  }
  // The request b skips ahead to the second turn. The two turns for a follow in file order, and
  // the third a finds both used.
  EXPECT_EQ(got, (std::vector<std::string>{"2", "1", "3", "400"}));
}

// Each failure is recorded once and replayed with the service gone. The status has to return
// unchanged, along with the body or, for the stream, its events and its break.
TEST(RecordReplay, FailingServicesAreRecordedAndReplayedAsSuch) {
  // A port nobody listens on.
  int closed_port = 0;
  {
    // The port is read while this server runs, and the server is destroyed at the end of the
    // block.
    auto gone = Upstream(json{{"turns", json::array()}});
    closed_port = gone->port();
  }
  struct Case {
    const char* name;
    json turn;  // the service's answer; null: no service at all
    bool stream;
    int status;
    std::string want;  // in the body, or in the client's transport error
    // The slow case lowers this to 300 ms against an answer delayed by 5000 ms, so the time-out
    // decides it and not the service.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
  } cases[] = {
      {"down", nullptr, false, 502, "record: the upstream service failed"},
      {"slower than the time-out",
       {{"delay_ms", 5000}, {"response", {{"choices", json::array()}}}},
       false,
       502,
       "record: the upstream service failed",
       std::chrono::milliseconds(300)},
      {"an error status with a text body",
       {{"status", 503}, {"body", "overloaded, try later"}},
       false,
       503,
       "overloaded, try later"},
      {"a stream cut short",
       {{"chunks", {{{"choices", {{{"delta", {{"content", "Hel"}}}}}}}}}, {"end", "drop"}},
       true,
       200,
       "Hel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedServer> up;
    std::string upstream = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
    // A null turn starts no service and leaves the address with the closed port in place.
    if (!c.turn.is_null()) {
      up = Upstream(json{{"turns", {c.turn}}});
      upstream = up->BaseURL();
    }
    TempDir dir;
    const std::string file = dir.File("c.json");
    auto rec = Recording(upstream, file, c.timeout);
    ASSERT_TRUE(rec);
    ::testing::internal::CaptureStderr();
    Answer live = Post(rec->BaseURL(), "/chat/completions", Chat("q", c.stream).dump());
    // Destroyed while stderr is still captured, so messages from the shutdown stay out of the
    // test's output, and before the cassette is read, so the turn is complete.
    rec.reset();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(live.status, c.status);
    // The text may stand in an error body or in a stream that broke off, so both places are
    // searched as one string.
    EXPECT_NE((live.body + live.error).find(c.want), std::string::npos) << live.body << live.error;
    json turns = Cassette(file)["turns"];
    ASSERT_EQ(turns.size(), 1u);
    if (c.stream) {
      EXPECT_EQ(turns[0]["end"], "drop");
    }
    // The recorder leaves a status of 200 out of these turns, so there is a field to check only
    // for other values.
    if (c.status != 200) {
      EXPECT_EQ(turns[0]["status"], c.status);
    }

    // From here on the cassette is the one source that can answer.
    up.reset();
    auto rp = Replaying(file);
    ASSERT_TRUE(rp);
    Answer again = Post(rp->BaseURL(), "/chat/completions", Chat("q", c.stream).dump());
    EXPECT_EQ(again.status, live.status);
    if (c.stream) {
      EXPECT_EQ(Events(again.body), Events(live.body));
      EXPECT_NE(again.error, "");  // cut short again
    } else {
      EXPECT_EQ(again.body, live.body);
    }
  }
}

TEST(RecordReplay, ConcurrentClientsKeepArrivalOrderAndWholeTurns) {
  // The first request's stream stays open; the second arrives later and is
  // answered first. Turns follow arrival, each with its own answer.
  json first_chunk = {{"choices", {{{"delta", {{"content", "first"}}}}}}};
  // With stall the stream neither ends nor breaks after its chunk. It stays open until the service
  // is stopped below.
  json scenario = {
      {"turns", {{{"chunks", {first_chunk}}, {"end", "stall"}}, {{"response", {{"answer", "second"}}}}}}};
  auto up = Upstream(scenario);
  TempDir dir;
  const std::string file = dir.File("c.json");
  auto rec = Recording(up->BaseURL(), file);
  ASSERT_TRUE(rec);
  Answer open;
  // The thread writes open, and the test reads it only after join().
  std::thread first([&] { open = Post(rec->BaseURL(), "/chat/completions", Chat("first", true).dump()); });
  // The recorder takes a slot before it contacts the service, so once the service has the first
  // request its place is fixed. Without this wait the two requests could arrive in either order.
  ASSERT_TRUE(up->WaitForRequests(1, std::chrono::seconds(10)));
  Answer fast = Post(rec->BaseURL(), "/chat/completions", Chat("second").dump());
  EXPECT_EQ(json::parse(fast.body)["answer"], "second");
  // While the first is open the file holds the finished turn alone.
  json partial = Cassette(file)["turns"];
  // A whole answer is written to the file before the handler returns, so the file can be read as
  // soon as the second client has its answer. The open slot is skipped, which puts the second turn
  // at index 0 for now.
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0]["request"], Chat("second"));
  // The service goes away mid-stream: the first client sees the cut, and
  // its turn takes its place before the second.
  ::testing::internal::CaptureStderr();
  up->Stop();
  // The recorder keeps running until the first client is finished, so the break that the client
  // sees comes from the service and not from the recorder's own shutdown.
  first.join();
  rec.reset();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("record: the upstream stream broke off"),
            std::string::npos);
  EXPECT_NE(open.error, "");
  json turns = Cassette(file)["turns"];
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["request"], Chat("first", true));
  ASSERT_EQ(turns[0]["chunks"].size(), 2u);  // its content and the usage chunk
  EXPECT_EQ(turns[0]["chunks"][0]["choices"][0]["delta"]["content"], "first");
  // This turn finished last but stands first, because its slot was taken on arrival. What came
  // before the break is kept.
  EXPECT_EQ(turns[0]["end"], "drop");
  EXPECT_EQ(turns[1]["request"], Chat("second"));
  EXPECT_EQ(turns[1]["response"]["answer"], "second");
}

TEST(RecordReplay, ManyStreamsAtOnceAreNeverInterleaved) {
  // Every chunk of the service names the model of its request.
  json chunk = {{"choices", {{{"delta", {{"content", "x"}}}}}}};
  // With loop the single scripted turn can answer all eight requests.
  json scenario = {{"loop", true}, {"turns", {{{"chunks", {chunk, chunk, chunk, chunk}}, {"delay_ms", 3}}}}};
  auto up = Upstream(scenario);
  TempDir dir;
  const std::string file = dir.File("c.json");
  auto rec = Recording(up->BaseURL(), file);
  ASSERT_TRUE(rec);
  const int n = 8;
  std::vector<std::thread> clients;
  // Sized before the threads start, so each thread writes to an element of its own and the vector
  // is never moved under them.
  std::vector<Answer> answers(n);
  for (int i = 0; i < n; ++i) {
    // i is captured by value, because the loop changes it while earlier threads are still running.
    clients.emplace_back([&, i] {
      json r = Chat("q", true);
      r["model"] = "m" + std::to_string(i);
      answers[i] = Post(rec->BaseURL(), "/chat/completions", r.dump());
    });
  }
  for (auto& t : clients) t.join();
  rec.reset();
  json turns = Cassette(file)["turns"];
  ASSERT_EQ(turns.size(), static_cast<size_t>(n));
  std::set<std::string> models;
  for (const json& t : turns) {
    const std::string model = t["request"]["model"];
    // The threads arrive in no fixed order, so the names are collected in a set. Eight turns with
    // eight different names mean that none is missing or doubled.
    models.insert(model);
    ASSERT_EQ(t["chunks"].size(), 5u);  // four and the usage chunk
    for (const json& c : t["chunks"]) EXPECT_EQ(c["model"], model);
    EXPECT_EQ(t["end"], "done");
  }
  EXPECT_EQ(models.size(), static_cast<size_t>(n));
  // Four chunks, the usage chunk and [DONE].
  for (const Answer& a : answers) EXPECT_EQ(Events(a.body).size(), 6u);
}

TEST(RecordReplay, ARequestBeyondTheLimitIsRefusedWithAnErrorBody) {
  TempDir dir;
  const std::string file = dir.File("c.json");
  // A cassette without turns is enough here, since the size of the request is what decides before
  // any turn could match.
  WriteFile(file, R"({"turns":[]})");
  auto up = Upstream(json{{"turns", json::array()}});
  // The content alone has 2048 bytes, so the body is over the limit whatever the JSON around it
  // adds.
  ScriptedServerOptions small{.max_request_bytes = 1024};
  auto rp = StartReplayServer(file, {.server = small});
  ASSERT_TRUE(rp.ok());
  auto rec =
      StartRecordingServer({.upstream = up->BaseURL(), .cassette = dir.File("r.json"), .server = small});
  ASSERT_TRUE(rec.ok());
  for (ScriptedServer* srv : {rp->get(), rec->get()}) {
    Answer a = Post(srv->BaseURL(), "/chat/completions", Chat(std::string(2048, 'x')).dump());
    EXPECT_EQ(a.status, 413);
    // The refusal is JSON in the usual error shape, so a client can read it like any other error
    // of a service.
    EXPECT_EQ(json::parse(a.body)["error"]["message"],
              "scripted server: the request body is larger than 1024 bytes");
  }
  // No slot was reserved, and Recorder::Finish writes nothing in that case. The check that the
  // path is writable, made at the start, must not leave a file behind either.
  rec->reset();
  // Nothing went on to the service, and nothing was recorded.
  EXPECT_EQ(up->Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(dir.File("r.json")));
}

TEST(RecordReplay, TimingIsReplayedOnlyWhenAsked) {
  TempDir dir;
  const std::string file = dir.File("c.json");
  json chunk = {{"choices", {{{"delta", {{"content", "x"}}}}}}};
  auto cassette = [&](int pause) {
    return json{{"turns",
                 {{{"request", Chat("q", true)},
                   {"chunks", {chunk, chunk, chunk}},
                   {"chunk_delays_ms", {0, pause, pause}},
                   {"end", "done"}}}}}
        .dump();
  };
  // With timing the pauses are kept: a lower bound.
  WriteFile(file, cassette(300));
  auto timed = Replaying(file, true);
  ASSERT_TRUE(timed);
  auto t0 = std::chrono::steady_clock::now();
  Answer a = Post(timed->BaseURL(), "/chat/completions", Chat("q", true).dump());
  // The pauses of 0, 300 and 300 ms add up to 600 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
  // Three chunks and [DONE]. The request asks for usage, but the replay adds no chunk that the
  // cassette does not hold.
  EXPECT_EQ(Events(a.body).size(), 4u);
  // Without it, pauses of an hour would outlast the client's time-out.
  WriteFile(file, cassette(3600000));
  auto fast = Replaying(file, false);
  ASSERT_TRUE(fast);
  Answer b = Post(fast->BaseURL(), "/chat/completions", Chat("q", true).dump());
  EXPECT_EQ(b.error, "");
  // Apart from the pauses, both replays deliver the same events.
  EXPECT_EQ(Events(b.body), Events(a.body));
}

// Runs the built program as a child process, because its exit status and its two output streams
// are what is checked.
TEST(RecordReplay, TheProgramNamesTheFileAndTheTurnOfABrokenCassette) {
  TempDir dir;
  const std::string file = dir.File("broken.json");
  WriteFile(file, R"({"turns":[{"request":{},"response":{}},{"request":{"model":"m","mess)");
  // Port 0 lets the system choose a free port, so the run does not depend on a particular one.
  ravo::testing::ChildRun run =
      ravo::testing::RunChild(RAVO_SCRIPTED_SERVER_PATH, {.args = {"--replay", file, "--port", "0"}});
  EXPECT_EQ(run.status, 1);
  // A failed start prints nothing on standard output. The reason goes to standard error alone.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("scripted-model-server: replay: " + file + ": turn 2: not valid JSON"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace ravo::tools
