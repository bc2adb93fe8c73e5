#include "ravo/platform/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravo/platform/eof.h"

namespace ravo::sse {
namespace {

// Hands out fixed chunks, then `end` (ErrEOF by default).
class Feed : public ChunkSource {
 public:
  explicit Feed(std::vector<std::string> chunks, Error end = ErrEOF)
      : chunks_(std::move(chunks)), end_(end) {}
  Result<std::string> Read() override {
    if (next_ < chunks_.size()) return chunks_[next_++];
    return end_;
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  Error end_;
};

struct Want {
  std::string event, data, id;
};

std::vector<Want> ReadAll(std::vector<std::string> chunks, Error* end) {
  Reader r(std::make_unique<Feed>(std::move(chunks)));
  std::vector<Want> got;
  for (int i = 0; i < 100; ++i) {
    Result<Event> ev = r.Next();
    if (!ev.ok()) {
      *end = ev.error();
      break;
    }
    got.push_back({ev->event, ev->data, ev->id});
  }
  return got;
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Want> want;
};

TEST(SSEReader, ParsesAsTheFormatSays) {
  const Case cases[] = {
      {"lf", {"data: a\n\ndata: b\n\n"}, {{"", "a", ""}, {"", "b", ""}}},
      {"crlf", {"event: e\r\ndata: a\r\n\r\n"}, {{"e", "a", ""}}},
      {"cr only", {"data: a\r\rdata: b\r\r"}, {{"", "a", ""}, {"", "b", ""}}},
      {"crlf split over chunks", {"data: a\r", "\ndata: b\r", "\n\r", "\n"}, {{"", "a\nb", ""}}},
      {"multi-line data", {"data: one\ndata: two\ndata:\ndata: three\n\n"}, {{"", "one\ntwo\n\nthree", ""}}},
      {"comments and unknown fields", {": keep-alive\nfoo: bar\ndata: x\n:another\n\n"}, {{"", "x", ""}}},
      {"spaces after the colon", {"data:x\ndata:  y\n\n"}, {{"", "x\n y", ""}}},
      {"field without colon is an empty value", {"data\ndata\n\n"}, {{"", "\n", ""}}},
      {"event without data is dropped and resets the type",
       {"event: lost\n\ndata: kept\n\n"},
       {{"", "kept", ""}}},
      {"id carries over and NUL ids are ignored",
       {"id: 7\ndata: a\n\ndata: b\n\nid: x", std::string("\0y\ndata: c\n\n", 12)},
       {{"", "a", "7"}, {"", "b", "7"}, {"", "c", "7"}}},
      {"final event without blank line", {"data: a\n\ndata: last\n"}, {{"", "a", ""}, {"", "last", ""}}},
      {"final line without ending", {"event: t\ndata: tail"}, {{"t", "tail", ""}}},
      {"byte-order mark split over chunks",
       {"\xEF\xBB",
        "\xBF"
        "data: a\n\n"},
       {{"", "a", ""}}},
      {"no events", {": only a comment\n\n"}, {}},
  };
  for (const Case& c : cases) {
    // Once as given, once one byte per chunk: chunk borders must not matter.
    std::string all;
    for (const auto& ch : c.chunks) all += ch;
    std::vector<std::string> bytes;
    for (char b : all) bytes.emplace_back(1, b);
    for (const auto& chunks : {c.chunks, bytes}) {
      Error end;
      std::vector<Want> got = ReadAll(chunks, &end);
      EXPECT_EQ(end, ErrEOF) << c.name << ": " << end.message();
      ASSERT_EQ(got.size(), c.want.size()) << c.name << " (" << chunks.size() << " chunks)";
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, c.want[i].event) << c.name << " #" << i;
        EXPECT_EQ(got[i].data, c.want[i].data) << c.name << " #" << i;
        EXPECT_EQ(got[i].id, c.want[i].id) << c.name << " #" << i;
      }
    }
  }
}

// Many events in one chunk, the last one cut off and finished by the next
// chunk: more than the compaction threshold is consumed before the cut, so
// the unfinished line is moved to the front while it is still pending.
TEST(SSEReader, ManyEventsPerChunkAndACutAcrossTheCompaction) {
  constexpr int kEvents = 3000;  // about 90 KiB
  std::string first;
  for (int i = 0; i < kEvents; ++i) first += "data: event number " + std::to_string(i) + "\n\n";
  first += "data: cut ";
  Reader r(std::make_unique<Feed>(std::vector<std::string>{first, "here\n", "\n", "data: last\n\n"}));
  for (int i = 0; i < kEvents; ++i) {
    Result<Event> ev = r.Next();
    ASSERT_TRUE(ev.ok()) << i;
    ASSERT_EQ(ev->data, "event number " + std::to_string(i));
  }
  EXPECT_EQ(r.Next()->data, "cut here");
  EXPECT_EQ(r.Next()->data, "last");
  EXPECT_EQ(r.Next().error(), ErrEOF);
}

// Hands out fixed chunks and counts the reads.
class CountingFeed : public ChunkSource {
 public:
  CountingFeed(std::vector<std::string> chunks, int* reads) : feed_(std::move(chunks)), reads_(reads) {}
  Result<std::string> Read() override {
    ++*reads_;
    return feed_.Read();
  }

 private:
  Feed feed_;
  int* reads_;
};

// After the first event, whether the rest of the same chunk already holds a
// whole next event with data. When it says so, Next must deliver that event
// without another read; a wrong "yes" would leave a caller waiting on the
// network with an answer it promised to pass on at once.
TEST(SSEReader, BufferedSaysWhetherTheNextEventNeedsNoRead) {
  const struct {
    const char* name;
    std::string chunk;
    bool want;
  } cases[] = {
      {"next event complete", "data: a\n\ndata: b\n\n", true},
      {"crlf", "data: a\r\n\r\nid: 7\r\ndata: b\r\n\r\n", true},
      {"cr only", "data: a\r\rdata: b\r\r", true},
      {"after a comment-only event", "data: a\n\n: keep-alive\n\ndata: b\n\n", true},
      {"two empty data lines make a newline", "data: a\n\ndata:\ndata:\n\n", true},
      {"next event cut", "data: a\n\ndata: b\n", false},
      {"blank line still missing after a CR LF", "data: a\n\ndata: b\r\n", false},
      {"nothing after the event", "data: a\n\n", false},
      {"only a comment", "data: a\n\n: keep-alive\n\n", false},
      {"event without data", "data: a\n\nevent: ping\n\n", false},
      {"one empty data line", "data: a\n\ndata:\n\n", false},
      {"empty data without a colon", "data: a\n\ndata\n\n", false},
      {"a longer field name", "data: a\n\ndatax: b\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    Reader r(std::make_unique<CountingFeed>(std::vector<std::string>{c.chunk}, &reads));
    EXPECT_FALSE(r.Buffered());
    ASSERT_EQ(r.Next()->data, "a");
    ASSERT_EQ(reads, 1);
    EXPECT_EQ(r.Buffered(), c.want);
    if (c.want) {
      Result<Event> next = r.Next();
      ASSERT_TRUE(next.ok());
      EXPECT_FALSE(next->data.empty());
      EXPECT_EQ(reads, 1);
    }
  }
}

TEST(SSEReader, RetryField) {
  Reader r(std::make_unique<Feed>(std::vector<std::string>{"retry: 250\ndata: a\n\nretry: 1x\ndata: b\n\n"}));
  Result<Event> a = r.Next();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->retry, 250);
  Result<Event> b = r.Next();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->retry.has_value());
}

TEST(SSEReader, EndAndErrorsRepeat) {
  Reader done(std::make_unique<Feed>(std::vector<std::string>{}));
  EXPECT_EQ(done.Next().error(), ErrEOF);
  EXPECT_EQ(done.Next().error(), ErrEOF);

  Error broken = Error::New("connection reset");
  Reader r(std::make_unique<Feed>(std::vector<std::string>{"data: a\n\ndata: par"}, broken));
  ASSERT_TRUE(r.Next().ok());
  EXPECT_EQ(r.Next().error(), broken);  // the partial event is not delivered
  EXPECT_EQ(r.Next().error(), broken);
}

// After Close nothing more comes out, not even events already received, and
// not the end either: a closed stream never looks like a complete one.
TEST(SSEReader, ClosedReaderHandsOutNothing) {
  struct ClosingFeed : Feed {
    using Feed::Feed;
    void Close() override { closedRead = true; }
    Result<std::string> Read() override {
      if (closedRead) return Error::New("response closed");
      return Feed::Read();
    }
    bool closedRead = false;
  };
  // Three events arrive in one chunk; the reader is closed after the first.
  Reader r(std::make_unique<ClosingFeed>(std::vector<std::string>{"data: a\n\ndata: b\n\ndata: c\n\n"}));
  ASSERT_EQ(r.Next()->data, "a");
  r.Close();
  EXPECT_EQ(r.Next().error().message(), "response closed");
  EXPECT_EQ(r.Next().error().message(), "response closed");
  // A source that has nothing to say about a close, and one that already ended.
  Reader quiet(std::make_unique<Feed>(std::vector<std::string>{"data: a\n\ndata: b\n\n"}));
  ASSERT_TRUE(quiet.Next().ok());
  quiet.Close();
  EXPECT_EQ(quiet.Next().error().message(), "event stream closed");
  Reader ended(std::make_unique<Feed>(std::vector<std::string>{"data: a\n\n"}));
  ASSERT_TRUE(ended.Next().ok());
  ASSERT_EQ(ended.Next().error(), ErrEOF);
  ended.Close();
  EXPECT_EQ(ended.Next().error(), ErrEOF);
}

TEST(SSEReader, LineLimit) {
  const size_t limit = 64;
  struct {
    const char* name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"one long line without ending", {std::string(40, 'x'), std::string(40, 'x')}},
      {"one long line with ending", {"data: " + std::string(100, 'x') + "\n\n"}},
      {"data of many lines",
       {"data: " + std::string(30, 'x') + "\ndata: " + std::string(30, 'x') +
        "\ndata: " + std::string(30, 'x') + "\n\n"}},
  };
  for (const auto& c : cases) {
    Reader r(std::make_unique<Feed>(c.chunks), limit);
    Result<Event> ev = r.Next();
    ASSERT_FALSE(ev.ok()) << c.name;
    EXPECT_EQ(ev.error().message(), "event stream line exceeds the limit of 64 bytes") << c.name;
    EXPECT_EQ(r.Next().error(), ev.error()) << c.name;
  }
  // Right at the limit is fine.
  Reader ok(std::make_unique<Feed>(std::vector<std::string>{"data: " + std::string(limit - 7, 'x') + "\n\n"}),
            limit);
  EXPECT_TRUE(ok.Next().ok());
}

}  // namespace
}  // namespace ravo::sse
