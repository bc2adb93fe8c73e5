/*
 * Runs the chat client and the responses client over real HTTP against a scripted loopback server,
 * and checks Retry-After parsing and message content encoding without one. A typical test scripts
 * replies for a path, makes a call, then compares both the decoded result and the requests the
 * server recorded. The recorded count shows how many attempts were made, and the recorded body
 * shows exactly what was sent. Scripts have to be in place before the call that uses them, and
 * table tests give each case its own path so that counts do not mix.
 */
#include "ravo/ext/libs/zel/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ravo/ext/libs/zel/loopback_server_testing.h"
#include "ravo/ext/libs/zel/responses.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/json.h"

namespace ravo::zel::api {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Reply;

constexpr char kKey[] = "sk-TOPSECRET-42";

// A complete answer in which the values the tests read differ from each other, such as 2 cached
// tokens against 3 prompt tokens, so a field decoded from the wrong key shows up.
const char kAnswer[] =
    R"({"id":"req-1","object":"chat.completion","created":1,"model":"zel-pro","service_tier":"default",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi","reasoning_content":"think"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,)"
    R"("prompt_tokens_details":{"cached_tokens":2}}})";

// Searches for the middle of the key and not the whole of it, so a key that lost some characters
// at either end is still found. The full text is printed on failure.
void ExpectNoSecret(const std::string& text) {
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
}

// googletest builds a new fixture object for each test, so every test has its own server, and
// neither scripts nor recorded requests carry over from one test to the next.
class ZelClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to call a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(srv_.running()); }

  // Builds a client whose failures show quickly: the 1 ms backoff makes retries nearly free. With
  // the default of 2 retries a call makes up to 3 attempts; tests that want the first error pass
  // 0.
  std::shared_ptr<Client> NewTestClient(int retries = 2, std::chrono::milliseconds timeout = 5s) {
    Config cfg;
    // The trailing slash is deliberate. The scripts are registered under
    // "/api/v3/chat/completions", so they match only if the slash is trimmed before the endpoint
    // path is added.
    cfg.BaseURL = srv_.URL() + "/api/v3/";
    cfg.APIKey = kKey;
    cfg.RetryTimes = retries;
    cfg.Timeout = timeout;
    cfg.RetryBackoff = 1ms;
    Result<std::shared_ptr<Client>> c = NewClient(cfg);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller gets a null pointer.
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  static ChatCompletionRequest Request() {
    ChatCompletionRequest req;
    req.Model = "zel-pro";
    auto m = std::make_shared<ChatCompletionMessage>();
    m->Role = kRoleUser;
    m->Content = std::make_shared<MessageContent>();
    m->Content->StringValue = "hello";
    req.Messages.push_back(m);
    req.Temperature = 0.0f;  // an explicit zero is sent
    return req;
  }

  LoopbackServer srv_;
};

TEST_F(ZelClientTest, ChatCompletionSendsRequestAndReadsAnswer) {
  srv_.Script("/api/v3/chat/completions", {Reply::JSON(200, kAnswer)});
  auto client = NewTestClient();
  Result<ChatCompletionResponse> r = client->CreateChatCompletion(Context(), Request(), {{"X-Trace", "t1"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "req-1");
  EXPECT_EQ(r->ServiceTier, "default");
  ASSERT_EQ(r->Choices.size(), 1u);
  // Content is a pointer and its text is optional as well, so both are checked before the next
  // line dereferences them.
  ASSERT_TRUE(r->Choices[0].Message.Content && r->Choices[0].Message.Content->StringValue);
  EXPECT_EQ(*r->Choices[0].Message.Content->StringValue, "hi");
  EXPECT_EQ(r->Choices[0].Message.ReasoningContent.value_or(""), "think");
  EXPECT_EQ(r->Usage.PromptTokensDetails.CachedTokens, 2);

  auto seen = srv_.Requests("/api/v3/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].Header("X-Trace"), "t1");
  // Comparing the whole body fixes the key order and also shows that unset fields are left out:
  // there is no "stream" key in a plain completion.
  EXPECT_EQ(seen[0].body,
            R"({"model":"zel-pro","messages":[{"role":"user","content":"hello"}],"temperature":0})");
}

TEST_F(ZelClientTest, RetriesConnectionFailuresServerErrorsAndRateLimitsOnly) {
  // The attempts count includes the first try, so 2 retries give 3 for a status that keeps
  // failing. The status is checked only when the call fails, which is why the success case can
  // hold 0.
  struct Case {
    const char* name;
    std::vector<Reply> script;
    bool ok;
    size_t attempts;
    int status;  // of the final error
  };
  const std::string err_body = R"({"error":{"code":"E","message":"nope"}})";
  // A script with one reply serves that reply to every attempt, as the "every time" cases need.
  // The 503 case has two replies and stops at the second, giving 2 attempts.
  const std::vector<Case> cases = {
      {"500 every time", {Reply::JSON(500, err_body)}, false, 3, 500},
      {"429 every time", {Reply::JSON(429, err_body)}, false, 3, 429},
      {"503 then success", {Reply::JSON(503, err_body), Reply::JSON(200, kAnswer)}, true, 2, 0},
      {"400 is final", {Reply::JSON(400, err_body)}, false, 1, 400},
      {"401 is final", {Reply::JSON(401, err_body)}, false, 1, 401},
      {"404 is final", {Reply::JSON(404, err_body)}, false, 1, 404},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/api/v3/case" + std::to_string(i);
    srv_.Script(path + "/chat/completions", c.script);
    Config cfg;
    cfg.BaseURL = srv_.URL() + path;
    cfg.APIKey = kKey;
    cfg.RetryBackoff = 1ms;  // RetryTimes stays at its default of 2
    Result<std::shared_ptr<Client>> client = NewClient(cfg);
    ASSERT_TRUE(client.ok());
    Result<ChatCompletionResponse> r = (*client)->CreateChatCompletion(Context(), Request());
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(srv_.Requests(path + "/chat/completions").size(), c.attempts);
    if (!r.ok()) {
      // The error must still be an APIError after the retries are used up, with the service's own
      // code and message, so that callers can tell a 429 from a 401.
      const APIError* api = As<APIError>(r.error());
      ASSERT_NE(api, nullptr) << r.error().message();
      EXPECT_EQ(api->status(), c.status);
      EXPECT_EQ(api->code(), "E");
      EXPECT_EQ(api->message(), "nope");
    }
  }
}

// An answer that says when to come back is followed: its wait replaces the
// client's own (a minute here, longer than the test's deadline), and one
// that asks for too long ends the retries with its error at once.
TEST_F(ZelClientTest, RetryAfterDecidesTheWaitWithinACap) {
  struct Case {
    const char* name;
    std::string retryAfter;
    bool stream;
    bool ok;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"no wait", "0", false, true, 2},
      {"a date in the past", "Sun, 06 Nov 1994 08:49:37 GMT", false, true, 2},
      {"no wait before a stream", "0", true, true, 2},
      {"longer than the cap", "3600", false, false, 1},
      {"a date far ahead", "Fri, 01 Jan 2100 00:00:00 GMT", false, false, 1},
      {"longer than the cap before a stream", "3600", true, false, 1},
  };
  // No finish reason is needed here, because the streamed cases only open the stream and never
  // read from it.
  const std::string stream_body = R"({"id":"r","choices":[{"index":0,"delta":{"content":"hi"}}]})";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/api/v3/retry-after" + std::to_string(i);
    Reply limited = Reply::JSON(429, R"({"error":{"code":"RateLimit","message":"slow down"}})");
    limited.headers = {{"Retry-After", c.retryAfter}};
    srv_.Script(path + "/chat/completions",
                {limited, c.stream ? Reply::Events({stream_body, "[DONE]"}) : Reply::JSON(200, kAnswer)});
    Config cfg;
    cfg.BaseURL = srv_.URL() + path;
    cfg.APIKey = kKey;
    // This wait is far longer than the 10 s deadline below. A client that used its own backoff
    // instead of the server's wait would run into the deadline and fail the cases that expect
    // success.
    cfg.RetryBackoff = 60s;
    Result<std::shared_ptr<Client>> client = NewClient(cfg);
    ASSERT_TRUE(client.ok());
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    // Both kinds of call put their outcome in this one variable, which stays empty on success, so
    // the checks after the branch serve whole and streamed calls alike.
    Error err;
    if (c.stream) {
      // The 429 arrives before any event, so a stream that is refused fails in this call and not
      // in a later Recv.
      auto s = (*client)->CreateChatCompletionStream(ctx, Request());
      if (!s.ok()) err = s.error();
    } else {
      auto r = (*client)->CreateChatCompletion(ctx, Request());
      if (!r.ok()) err = r.error();
    }
    cancel();
    EXPECT_EQ(!err, c.ok) << (err ? err.message() : "");
    EXPECT_EQ(srv_.Requests(path + "/chat/completions").size(), c.attempts);
    if (!c.ok) {
      const APIError* api = As<APIError>(err);
      ASSERT_NE(api, nullptr) << err.message();
      // Seeing the original 429 proves that retrying stopped because of the long wait. A call that
      // had waited until the deadline would have ended with a different error.
      EXPECT_EQ(api->status(), 429);
    }
  }
}

// Dates are measured against the given time: 08:51:37 is 120 s after 08:49:37, while 08:49:00 is
// already past and gives 0. A number too large to represent is held at 86401 s, one more than a
// day, instead of overflowing. Negative, fractional, empty and malformed values yield no wait at
// all, and so does the older date form with a full weekday name.
TEST(ParseRetryAfter, SecondsOrAnHTTPDate) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* value;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"99999999999999999999999", 86401s},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Now 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST_F(ZelClientTest, ErrorsNeverCarryTheAPIKey) {
  // The service echoes the key back in its error text.
  srv_.Script("/api/v3/chat/completions",
              {Reply::JSON(401, std::string(R"({"error":{"code":"AuthenticationError","message":"bad key )") +
                                    kKey + R"(","type":"Unauthorized"}})")});
  // Without retries each scripted failure is reported after a single attempt, including the 502
  // answers further down, which would otherwise be tried again.
  auto client = NewTestClient(0);
  Result<ChatCompletionResponse> r = client->CreateChatCompletion(Context(), Request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "zel api error: status 401, code AuthenticationError, type Unauthorized: bad key ***");

  // Nothing listens on port 1: a connection failure, retried, then reported.
  Config cfg;
  cfg.BaseURL = "http://127.0.0.1:1/api/v3";
  cfg.APIKey = kKey;
  cfg.RetryTimes = 1;
  cfg.RetryBackoff = 1ms;
  Result<ChatCompletionResponse> down = (*NewClient(cfg))->CreateChatCompletion(Context(), Request());
  ASSERT_FALSE(down.ok());
  // The text of a connection failure depends on the platform, so only the absence of the key is
  // checked here.
  ExpectNoSecret(down.error().message());

  // A body that is not JSON at all is kept in bounded form.
  srv_.Script("/api/v3/context/create", {Reply::JSON(502, "<html>bad gateway</html>")});
  Result<CreateContextResponse> gw = client->CreateContext(Context(), CreateContextRequest{});
  ASSERT_FALSE(gw.ok());
  // With no JSON error object to take a code or message from, the body itself becomes the message
  // after the status.
  EXPECT_EQ(gw.error().message(), "zel api error: status 502: <html>bad gateway</html>");

  // The key is removed before a long text is cut, so no part of it survives
  // the cut; a huge message is cut too.
  srv_.Script("/api/v3/context/create", {Reply::JSON(502, std::string(500, 'x') + kKey + std::string(100, 'y'))});
  Result<CreateContextResponse> cut = client->CreateContext(Context(), CreateContextRequest{});
  ASSERT_FALSE(cut.ok());
  // The limit is 512 characters after masking: 500 x, 3 for the mask and 9 y, then the dots.
  // Cutting first would have kept the first 12 characters of the key, "sk-TOPSECRET", which no
  // longer match the whole key and so would not be masked.
  EXPECT_EQ(cut.error().message(),
            "zel api error: status 502: " + std::string(500, 'x') + "***" + std::string(9, 'y') + "...");
  srv_.Script("/api/v3/context/create",
              {Reply::JSON(400, R"({"error":{"code":"C","message":")" + std::string(1 << 20, 'm') + R"("}})")});
  Result<CreateContextResponse> huge = client->CreateContext(Context(), CreateContextRequest{});
  ASSERT_FALSE(huge.ok());
  // The same 512 limit applies to a message taken from a JSON error object, here cut down from
  // 1048576 characters.
  EXPECT_EQ(huge.error().message(), "zel api error: status 400, code C: " + std::string(512, 'm') + "...");
}

TEST_F(ZelClientTest, AccessKeyWithoutAPIKeyIsRefused) {
  // Either half of the pair alone is refused just like both together, so a half-filled
  // configuration fails at construction and not at the first request.
  for (auto [ak, sk] : {std::pair{"AK", ""}, std::pair{"", "SK"}, std::pair{"AK", "SK"}}) {
    Config cfg;
    cfg.AccessKey = ak;
    cfg.SecretKey = sk;
    Result<std::shared_ptr<Client>> c = NewClient(cfg);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "zel: access key and secret key authentication is not supported, set an API key");
  }
  // An API key is enough by itself, and a leftover access key beside it does no harm.
  Config both;
  both.APIKey = kKey;
  both.AccessKey = "AK";
  EXPECT_TRUE(NewClient(both).ok());
}

TEST_F(ZelClientTest, DefaultsFollowTheRegion) {
  Config cfg;
  // An empty Config exercises every default at once. Nothing is sent, so the server of the fixture
  // plays no part.
  TransportConfig t = TransportConfigOf(cfg);
  EXPECT_EQ(t.base_url, DefaultBaseURL("cn-beijing"));
  EXPECT_EQ(t.timeout, std::chrono::milliseconds(std::chrono::minutes(10)));
  EXPECT_EQ(t.retries, 2);
  cfg.Region = "ap-southeast";
  EXPECT_NE(TransportConfigOf(cfg).base_url, t.base_url);
  EXPECT_NE(TransportConfigOf(cfg).base_url.find("ap-southeast"), std::string::npos);
}

TEST_F(ZelClientTest, StreamDeliversChunksUntilDone) {
  srv_.Script("/api/v3/chat/completions",
              {Reply::JSON(503, "{}"),
               Reply::Events({R"({"id":"r","choices":[{"index":0,"delta":{"role":"assistant","content":"He"}}]})",
                              R"({"id":"r","choices":[{"index":0,"delta":{"content":"y"},"finish_reason":"stop"}]})",
                              R"({"id":"r","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
                              "[DONE]"})});
  auto client = NewTestClient();
  Result<std::unique_ptr<ChatCompletionStream>> s = client->CreateChatCompletionStream(Context(), Request());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string text;
  // The usage arrives in its own chunk with no choices, after the finishing one. The loop
  // therefore has to go on reading after the finish reason, or this would stay null.
  std::shared_ptr<Usage> usage;
  for (;;) {
    Result<ChatCompletionStreamResponse> chunk = (*s)->Recv();
    if (!chunk.ok()) {
      // ErrEOF is the one regular way out of the loop. The "[DONE]" marker itself is never handed
      // out as a chunk.
      EXPECT_EQ(chunk.error(), ErrEOF) << chunk.error().message();
      break;
    }
    for (const auto& c : chunk->Choices) {
      if (c.Delta.Content && c.Delta.Content->StringValue) text += *c.Delta.Content->StringValue;
    }
    if (chunk->Usage) usage = chunk->Usage;
  }
  EXPECT_EQ(text, "Hey");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->TotalTokens, 3);
  auto seen = srv_.Requests("/api/v3/chat/completions");
  ASSERT_EQ(seen.size(), 2u);  // the 503 was retried before the stream started
  // Request() does not set the flag, so finding it in the body shows that
  // CreateChatCompletionStream added it. The second request is checked, which is the retry.
  EXPECT_NE(seen[1].body.find(R"("stream":true)"), std::string::npos);
}

TEST_F(ZelClientTest, BrokenStreamsEndWithAnError) {
  struct Case {
    const char* name;
    Reply reply;
    const char* want;  // a piece of the error text
  };
  // This chunk has no finish reason, which matters for the case without the marker: had the answer
  // been finished, the same ending would count as a regular one.
  const std::string good = R"({"id":"r","choices":[{"index":0,"delta":{"content":"a"}}]})";
  Reply dropped = Reply::Events({good});
  dropped.drop = true;
  Reply stalled = Reply::Events({good});
  stalled.stall = true;
  // Every case sends one good chunk first, so the failure always falls in the middle of a stream.
  // An empty expected text matches any message, for the cases whose wording comes from lower
  // layers.
  const std::vector<Case> cases = {
      {"non-JSON chunk", Reply::Events({good, "not json"}), "zel: failed to decode stream chunk"},
      {"error object in the stream",
       Reply::Events({good, R"({"error":{"code":"ServerOverloaded","message":"busy"}})"}),
       "zel api error: code ServerOverloaded: busy"},
      {"connection dropped", dropped, ""},
      {"end without the done marker", Reply::Events({good}), "zel: stream ended before [DONE]"},
      {"server stops sending", stalled, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = "/s" + std::to_string(i);
    srv_.Script(base + "/chat/completions", {c.reply});
    Config cfg;
    cfg.BaseURL = srv_.URL() + base;
    cfg.APIKey = kKey;
    // The time-out also covers reading the stream, so it is what ends the case where the server
    // goes silent. It has to stay well below the 5 s limit checked at the end of the loop.
    cfg.Timeout = 500ms;
    Result<std::shared_ptr<Client>> client = NewClient(cfg);
    ASSERT_TRUE(client.ok());
    auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<ChatCompletionStream>> s = (*client)->CreateChatCompletionStream(Context(), Request());
    // Opening succeeds in every case, since the server has answered normally by then. The fault
    // may only show in the second Recv.
    ASSERT_TRUE(s.ok()) << s.error().message();
    Result<ChatCompletionStreamResponse> first = (*s)->Recv();
    ASSERT_TRUE(first.ok()) << first.error().message();
    Result<ChatCompletionStreamResponse> next = (*s)->Recv();
    ASSERT_FALSE(next.ok());
    EXPECT_NE(next.error(), ErrEOF) << "a broken stream must not look like a regular end";
    EXPECT_NE(next.error().message().find(c.want), std::string::npos) << next.error().message();
    ExpectNoSecret(next.error().message());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST_F(ZelClientTest, ContextOperationsUseTheirPaths) {
  srv_.Script("/api/v3/context/create",
              {Reply::JSON(200, R"({"id":"ctx-1","mode":"session","model":"m","ttl":60,)"
                                R"("usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":5}})")});
  // The answer has the same form as that of a plain chat completion, so the shared sample serves
  // here too; only the path and the request differ.
  srv_.Script("/api/v3/context/chat/completions", {Reply::JSON(200, kAnswer)});
  auto client = NewTestClient();
  CreateContextRequest create;
  create.Model = "m";
  create.Mode = kContextModeSession;
  create.TTL = 60;
  create.TruncationStrategy = std::make_shared<TruncationStrategy>();
  create.TruncationStrategy->Type = "last_history_tokens";
  create.TruncationStrategy->LastHistoryTokens = 100;
  Result<CreateContextResponse> made = client->CreateContext(Context(), create);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->ID, "ctx-1");
  EXPECT_EQ(made->Usage.PromptTokens, 5);
  // The messages were never set, yet they are sent as an empty array, while other unset fields are
  // dropped.
  EXPECT_EQ(srv_.Requests("/api/v3/context/create")[0].body,
            R"({"model":"m","mode":"session","messages":[],"ttl":60,)"
            R"("truncation_strategy":{"type":"last_history_tokens","last_history_tokens":100}})");

  ContextChatCompletionRequest chat;
  chat.ContextID = "ctx-1";
  chat.Model = "m";
  ASSERT_TRUE(client->CreateContextChatCompletion(Context(), chat).ok());
  EXPECT_EQ(srv_.Requests("/api/v3/context/chat/completions")[0].body,
            R"({"context_id":"ctx-1","model":"m","messages":[]})");
}

// Content has two JSON forms: a plain string when StringValue is set, and an array of parts when
// ListValue is filled. Both directions are checked, because a message read from an answer may be
// sent back in a later request.
TEST(MessageContentTest, TextOrPartsBothWays) {
  MessageContent text;
  text.StringValue = "hi";
  EXPECT_EQ(*MarshalJSON(text), R"("hi")");
  MessageContent parts;
  ContentPart p;
  p.Type = "image_url";
  p.ImageURL = std::make_shared<ImageURL>();
  p.ImageURL->URL = "http://x/y.png";
  parts.ListValue.push_back(p);
  EXPECT_EQ(*MarshalJSON(parts), R"([{"type":"image_url","image_url":{"url":"http://x/y.png"}}])");

  ChatCompletionMessage m;
  // UnmarshalJSON returns an error that is empty on success, so ASSERT_FALSE means here that
  // decoding worked, and EXPECT_TRUE at the end means that it was refused.
  ASSERT_FALSE(UnmarshalJSON(R"({"role":"assistant","content":[{"type":"text","text":"a"}]})", &m));
  ASSERT_NE(m.Content, nullptr);
  EXPECT_FALSE(m.Content->StringValue);
  ASSERT_EQ(m.Content->ListValue.size(), 1u);
  EXPECT_EQ(m.Content->ListValue[0].Text, "a");
  ChatCompletionMessage n;
  ASSERT_FALSE(UnmarshalJSON(R"({"role":"assistant","content":null})", &n));
  // A null content may be decoded as no object or as an empty one. Either is accepted, so callers
  // have to handle both.
  EXPECT_TRUE(n.Content == nullptr || (!n.Content->StringValue && n.Content->ListValue.empty()));
  // A number is neither of the two forms and must fail instead of being read as empty content.
  EXPECT_TRUE(UnmarshalJSON(R"({"content":7})", &n));
}

// ---- the responses client ----

TEST_F(ZelClientTest, ResponsesRequestCarriesOptionsAndExtraBodyKeys) {
  // The first reply is a 429 with an empty object, so the decision to retry rests on the status
  // alone and needs no error code. The second has explicit nulls for "error" and
  // "incomplete_details", which must not make the answer fail.
  srv_.Script("/v3/responses",
              {Reply::JSON(429, "{}"),
               Reply::JSON(200, R"({"id":"resp-1","object":"response","created_at":1,"status":"completed",)"
                                R"("error":null,"incomplete_details":null,"model":"m","output":[{"type":"message",)"
                                R"("id":"msg","role":"assistant","content":[{"type":"output_text","text":"ok",)"
                                R"("annotations":[]}]}],"usage":{"input_tokens":4,"input_tokens_details":)"
                                R"({"cached_tokens":1},"output_tokens":2,"output_tokens_details":)"
                                R"({"reasoning_tokens":0},"total_tokens":6}})")});
  responses::Client client({responses::WithBaseURL(srv_.URL() + "/v3"), responses::WithAPIKey(kKey),
                            responses::WithRetryBackoff(1ms), responses::WithTimeout(5s)});
  responses::ResponseNewParams params;
  params.Model = "m";
  responses::InputItem item;
  item.Type = "function_call_output";
  item.CallID = "call-1";
  // An empty output is set on purpose: it has to appear as "output":"" in the body and not be
  // dropped like a field that was never set.
  item.Output = "";
  params.Input.push_back(item);
  // Set to false here and overridden with true by a request option below, so the body shows which
  // of the two wins. "store" also keeps its place ahead of the added "caching" key.
  params.Store = false;
  Result<responses::Response> r =
      client.New(Context(), params,
                 {responses::WithHeader("X-One", "1"), responses::WithJSONSet("store", Any(true)),
                  responses::WithJSONSet("caching", Any(std::map<std::string, Any>{{"type", Any("enabled")}}))});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "resp-1");
  ASSERT_EQ(r->Output.size(), 1u);
  EXPECT_EQ(r->Output[0].Content[0].Text, "ok");
  ASSERT_NE(r->Usage, nullptr);
  EXPECT_EQ(r->Usage->InputTokensDetails.CachedTokens, 1);

  auto seen = srv_.Requests("/v3/responses");
  ASSERT_EQ(seen.size(), 2u);  // 429 retried
  EXPECT_EQ(seen[1].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[1].Header("X-One"), "1");
  // A set key replaces the record's own; new keys follow in order.
  EXPECT_EQ(seen[1].body,
            R"({"model":"m","input":[{"type":"function_call_output","call_id":"call-1","output":""}],)"
            R"("store":true,"caching":{"type":"enabled"}})");
}

// Two well-formed events come before a broken one, so a decoding failure is shown to strike at the
// bad event and leave the earlier ones readable.
TEST_F(ZelClientTest, ResponsesEventsDecodeAndBadEventsFail) {
  srv_.Script("/responses",
              {Reply::Events({R"({"type":"response.created","sequence_number":0,"response":{"id":"resp-9","status":"in_progress","output":[]}})",
                              R"({"type":"response.output_text.delta","sequence_number":1,"output_index":0,"item_id":"m","delta":"Hi"})",
                              "{broken"})});
  responses::Client client({responses::WithBaseURL(srv_.URL()), responses::WithAPIKey(kKey)});
  // Nothing is set in the parameters, so the "stream" flag found in the recorded body at the end
  // must come from NewStreaming.
  Result<std::unique_ptr<responses::EventStream>> s = client.NewStreaming(Context(), responses::ResponseNewParams{});
  ASSERT_TRUE(s.ok()) << s.error().message();
  Result<responses::StreamEvent> created = (*s)->Next();
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->Type, responses::kEventCreated);
  // The response object comes with the created event, while the delta event carries only its piece
  // of text, so the pointer is checked before use.
  ASSERT_NE(created->Response, nullptr);
  EXPECT_EQ(created->Response->ID, "resp-9");
  Result<responses::StreamEvent> delta = (*s)->Next();
  ASSERT_TRUE(delta.ok());
  EXPECT_EQ(delta->Delta, "Hi");
  Result<responses::StreamEvent> broken = (*s)->Next();
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("responses: failed to decode event"), std::string::npos);
  EXPECT_NE(srv_.Requests("/responses")[0].body.find(R"("stream":true)"), std::string::npos);
}

}  // namespace
}  // namespace ravo::zel::api
