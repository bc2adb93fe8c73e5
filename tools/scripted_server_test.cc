#include "tools/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/http.h"
#include "tools/scripted_server_process.h"

namespace ravo::tools {
namespace {

using nlohmann::json;

std::unique_ptr<ScriptedServer> Serve(const std::string& scenario) {
  auto srv = ScriptedServer::Start(scenario);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

http::Response Post(const ScriptedServer& srv, const std::string& path, const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  Result<http::Response> r = http::Do(Context(), req);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : http::Response{};
}

// The data lines of an event stream.
std::vector<std::string> Events(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    size_t end = body.find("\n\n", pos);
    out.push_back(body.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return out;
}

TEST(ScriptedServer, OneTurnServesBothShapes) {
  // The same turn, once as a whole answer and once streamed with usage.
  const std::string turn = R"({"response":{"choices":[{"message":{"role":"assistant","content":"hi",
      "tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]},
      "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  auto srv = Serve(R"({"turns":[)" + turn + "," + turn + "]}");
  http::Response whole = Post(*srv, "/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(whole.status, 200);
  json w = json::parse(whole.body);
  EXPECT_EQ(w["object"], "chat.completion");
  EXPECT_EQ(w["model"], "m");
  EXPECT_EQ(w["choices"][0]["index"], 0);
  EXPECT_EQ(w["usage"]["total_tokens"], 3);

  http::Response streamed = Post(*srv, "/v1/chat/completions",
                                 R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(*streamed.header("Content-Type"), "text/event-stream");
  std::vector<std::string> ev = Events(streamed.body);
  ASSERT_EQ(ev.size(), 6u) << streamed.body;
  EXPECT_EQ(json::parse(ev[0])["choices"][0]["delta"], json::parse(R"({"role":"assistant"})"));
  EXPECT_EQ(json::parse(ev[1])["choices"][0]["delta"], json::parse(R"({"content":"hi"})"));
  EXPECT_EQ(json::parse(ev[2])["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  EXPECT_EQ(json::parse(ev[3])["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(json::parse(ev[4])["choices"], json::array());
  EXPECT_EQ(json::parse(ev[4])["usage"]["total_tokens"], 3);
  EXPECT_EQ(ev[5], "[DONE]");
  EXPECT_EQ(json::parse(ev[0])["object"], "chat.completion.chunk");

  // Every request was recorded, in order.
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
  EXPECT_EQ(json::parse(reqs[1].body)["stream"], true);
}

TEST(ScriptedServer, ChunkOnlyTurnsAnswerWholeRequestsJoined) {
  auto srv = Serve(R"({"turns":[{"chunks":[
      {"choices":[{"delta":{"role":"assistant","content":"Hel"}}]},
      {"choices":[{"delta":{"content":"lo","tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\""}}]}}]},
      {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]}]}]})");
  json w = json::parse(Post(*srv, "/v1/chat/completions", R"({"model":"m"})").body);
  EXPECT_EQ(w["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ(w["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"a":1})");
  EXPECT_EQ(w["choices"][0]["finish_reason"], "tool_calls");
}

TEST(ScriptedServer, TurnsRunOutUnlessLooped) {
  struct Case {
    bool loop;
    std::vector<int> want;
  };
  for (const Case& c : {Case{false, {200, 500, 500}}, Case{true, {200, 200, 200}}}) {
    auto srv = Serve(std::string(R"({"loop":)") + (c.loop ? "true" : "false") +
                     R"(,"turns":[{"response":{"choices":[]}}]})");
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) got.push_back(Post(*srv, "/v1/chat/completions", "{}").status);
    EXPECT_EQ(got, c.want) << c.loop;
  }
  auto srv = Serve(R"({"turns":[{"kind":"speech"}]})");
  http::Response r = Post(*srv, "/v1/chat/completions", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("unsupported turn kind"), std::string::npos);
  EXPECT_EQ(Post(*srv, "/v1/embeddings", "{}").status, 404);
}

TEST(ScriptedServer, TheBookTicketScenarioCallsTheToolThenAnswers) {
  auto srv = ScriptedServer::StartFromFile(std::string(RAVO_SCENARIO_DIR) + "/book-ticket.json");
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  json call = json::parse(Post(**srv, "/v1/chat/completions", R"({"model":"m"})").body);
  json tc = call["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(tc["function"]["name"], "BookTicket");
  EXPECT_EQ(json::parse(tc["function"]["arguments"].get<std::string>())["location"], "Beijing");
  json answer = json::parse(Post(**srv, "/v1/chat/completions", R"({"model":"m"})").body);
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
}

TEST(ScriptedServer, BadScenariosAreRefused) {
  for (const char* bad : {"", "[]", R"({"turns":{}})", R"({"base_path":3})"}) {
    EXPECT_FALSE(ScriptedServer::Start(bad).ok()) << bad;
  }
  EXPECT_FALSE(ScriptedServer::StartFromFile("/nonexistent/scenario.json").ok());
}

TEST(ScriptedModelServer, PrintsItsURLServesAndStopsOnSIGTERM) {
  auto p = ScriptedServerProcess::Spawn(
      RAVO_SCRIPTED_SERVER_PATH,
      R"({"turns":[{"response":{"choices":[{"message":{"content":"from the program"}}]}}]})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  const std::string& url = (*p)->BaseURL();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  ASSERT_EQ(url.substr(url.size() - 3), "/v1") << url;

  http::Request req;
  req.method = "POST";
  req.url = url + "/chat/completions";
  req.body = R"({"model":"m"})";
  req.timeout = std::chrono::seconds(10);
  Result<http::Response> r = http::Do(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->body.find("from the program"), std::string::npos);
  EXPECT_EQ((*p)->Stop(), 0) << "the server did not stop cleanly on SIGTERM";
}

TEST(ScriptedModelServer, ABadScenarioEndsTheProgram) {
  auto p = ScriptedServerProcess::Spawn(RAVO_SCRIPTED_SERVER_PATH, "not json");
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("did not print its URL"), std::string::npos) << p.error().message();
}

}  // namespace
}  // namespace ravo::tools
