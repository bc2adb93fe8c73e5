#include "ravo/framework/schema/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::schema {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests is bounded by this.
constexpr auto kBound = 10s;

// Runs fn on the pool and returns its result as a future. fn must own what
// it uses: a timed-out test leaves it running.
template <typename F>
auto Async(F fn) {
  using R = decltype(fn());
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  EXPECT_FALSE(Go([p, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  }));
  return fut;
}

template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds bound = kBound) {
  return f.wait_for(bound) == std::future_status::ready;
}

// Receives one element within the bound. The reader handle is shared with
// the receiving task.
template <typename T>
StreamItem<T> RecvWithin(StreamReader<T> sr) {
  auto f = Async([sr]() mutable { return sr.Recv(); });
  if (!Ready(f)) {
    ADD_FAILURE() << "Recv did not return";
    return {T{}, Error::New("timed out")};
  }
  return f.get();
}

// Everything up to the end of the stream, the elements' errors included.
template <typename T>
struct Drained {
  std::vector<T> values;
  std::vector<Error> errors;  // one per value, null when none
  bool ended = false;         // reached ErrEOF within the bound
};

template <typename T>
Drained<T> DrainWithin(StreamReader<T> sr, size_t max_items = 1000000) {
  auto f = Async([sr, max_items]() mutable {
    Drained<T> d;
    for (size_t i = 0; i <= max_items; ++i) {
      auto [v, err] = sr.Recv();
      if (err == ErrEOF) {
        d.ended = true;
        break;
      }
      d.values.push_back(std::move(v));
      d.errors.push_back(std::move(err));
    }
    return d;
  });
  if (!Ready(f)) {
    ADD_FAILURE() << "stream did not end";
    return {};
  }
  Drained<T> d = f.get();
  EXPECT_TRUE(d.ended);
  return d;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Sends `values` from a pool task and closes; the writer is the task's.
template <typename T>
void ProduceAsync(StreamWriter<T> sw, std::vector<T> values) {
  EXPECT_FALSE(Go([sw, values = std::move(values)]() mutable {
    for (auto& v : values) {
      if (sw.Send(std::move(v))) break;
    }
    sw.Close();
  }));
}

// ---- plain streams ----

TEST(PipeTest, DeliversElementsWithErrorsThenEOFRepeatedly) {
  const Error failure = Error::New("chunk failed");
  for (int capacity : {0, 1, 3, 16}) {
    SCOPED_TRACE(capacity);
    auto [sr, sw] = Pipe<int>(capacity);
    EXPECT_FALSE(Go([sw = sw, failure]() mutable {
      for (int i = 0; i < 50; ++i) sw.Send(i, i == 7 ? failure : nullptr);
      sw.Close();
    }));
    sw = StreamWriter<int>();
    Drained<int> d = DrainWithin(sr);
    EXPECT_EQ(d.values, Range(0, 50));
    for (int i = 0; i < static_cast<int>(d.errors.size()); ++i) {
      EXPECT_EQ(d.errors[i], i == 7 ? failure : Error()) << i;
    }
    auto [v, err] = sr.Recv();
    EXPECT_EQ(err, ErrEOF);
    EXPECT_EQ(v, 0);
    sr.Close();
  }
}

// Many elements between two threads, with one side now and then pausing so
// that the other one finds the queue full (or empty), gives up waiting
// actively and sleeps: nothing may be lost, doubled or reordered, whichever
// side sleeps and wherever in the queue the pause falls. A holding writer
// sends with its wake-ups held back and releases them before each pause.
TEST(PipeTest, HandOverKeepsOrderWhicheverSideWaits) {
  constexpr int kElements = 20000;
  for (int capacity : {0, 1, 2, 16, 64}) {
    for (bool slow_reader : {false, true}) {
      for (bool hold : {false, true}) {
        SCOPED_TRACE(std::to_string(capacity) + (slow_reader ? " slow reader" : " slow writer") +
                     (hold ? " holding" : ""));
        auto [sr, sw] = Pipe<int>(capacity);
        EXPECT_FALSE(Go([sw = sw, slow_reader, hold]() mutable {
          for (int i = 0; i < kElements; ++i) {
            if (!slow_reader && i % 997 == 0) {
              if (hold) stream_internal::ReleaseHeld(sw);
              std::this_thread::sleep_for(200us);
            }
            if (hold ? stream_internal::SendHeld(sw, i) : sw.Send(i)) break;
          }
          sw.Close();
        }));
        sw = StreamWriter<int>();
        auto got = Async([sr = sr, slow_reader]() mutable {
          std::vector<int> v;
          for (;;) {
            auto [x, err] = sr.Recv();
            if (err) break;
            v.push_back(x);
            if (slow_reader && v.size() % 1009 == 0) std::this_thread::sleep_for(200us);
          }
          return v;
        });
        ASSERT_TRUE(Ready(got));
        EXPECT_EQ(got.get(), Range(0, kElements));
        sr.Close();
      }
    }
  }
}

// A writer that holds its wake-ups back while it has more at hand must still
// get every element to a reader that sleeps meanwhile: all of a batch once
// it releases (however the batch compares with the queue: a writer that
// fills the queue must not wait for room with the reader left asleep), and
// before it closes, so that the close's own wake-up cannot hide an element
// left behind.
TEST(PipeTest, HeldWakeUpsReachASleepingReaderOnRelease) {
  constexpr int kBatches = 4;
  for (int capacity : {0, 1, 3, 16, 64}) {
    for (int batch : {1, 5, 40, 200}) {
      SCOPED_TRACE(std::to_string(capacity) + " batch " + std::to_string(batch));
      auto [sr, sw] = Pipe<int>(capacity);
      auto received = std::make_shared<std::atomic<int>>(0);
      auto wrote = Async([sw = sw, received, batch]() mutable {
        int next = 0;
        for (int b = 0; b < kBatches; ++b) {
          std::this_thread::sleep_for(2ms);  // the reader goes to sleep
          for (int i = 0; i < batch; ++i) stream_internal::SendHeld(sw, next++);
          stream_internal::ReleaseHeld(sw);
          auto deadline = std::chrono::steady_clock::now() + kBound / 2;
          while (received->load() < next) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100us);
          }
        }
        sw.Close();
        return true;
      });
      sw = StreamWriter<int>();
      auto got = Async([sr = sr, received]() mutable {
        std::vector<int> v;
        for (;;) {
          auto [x, err] = sr.Recv();
          if (err) break;
          v.push_back(x);
          received->fetch_add(1);
        }
        return v;
      });
      ASSERT_TRUE(Ready(wrote));
      EXPECT_TRUE(wrote.get()) << "an element did not reach the reader before the close";
      ASSERT_TRUE(Ready(got));
      EXPECT_EQ(got.get(), Range(0, kBatches * batch));
      sr.Close();
    }
  }
}

TEST(PipeTest, RecvAfterWriterCloseDrainsThenEOF) {
  auto [sr, sw] = Pipe<std::string>(3);
  EXPECT_FALSE(sw.Send("a"));
  EXPECT_FALSE(sw.Send("b"));
  sw.Close();
  EXPECT_EQ(sr.Recv().chunk, "a");
  EXPECT_EQ(sr.Recv().chunk, "b");
  for (int i = 0; i < 2; ++i) {
    auto item = sr.Recv();
    EXPECT_EQ(item.err, ErrEOF);
    EXPECT_EQ(item.chunk, "");
  }
}

TEST(PipeTest, FullQueueBlocksSendUntilTheReaderCloses) {
  for (int capacity : {0, 1, 8}) {
    SCOPED_TRACE(capacity);
    auto [sr, sw] = Pipe<int>(capacity);
    for (int i = 0; i < capacity; ++i) EXPECT_FALSE(sw.Send(1));
    // With one element taken there is room for one more send; the one after
    // it blocks. Whether the taken slot was already given back to the writer
    // or not, the close must release it.
    int sends = 1;
    if (capacity == 8) {
      EXPECT_EQ(sr.Recv().chunk, 1);
      sends = 2;
    }
    auto blocked = Async([sw = sw, sends]() mutable {
      bool closed = false;
      for (int i = 0; i < sends; ++i) closed = sw.Send(2);
      return closed;
    });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    sr.Close();
    ASSERT_TRUE(Ready(blocked));
    EXPECT_TRUE(blocked.get());
  }
}

TEST(PipeTest, SendAfterReaderCloseReturnsAtOnceAndQueuesNothing) {
  auto [sr, sw] = Pipe<int>(2);
  sr.Close();
  EXPECT_TRUE(sw.Send(1));
  EXPECT_TRUE(sw.Send(2));
  EXPECT_TRUE(sw.Send(3));  // would block if the first two had been queued
  sw.Close();
  EXPECT_EQ(sr.Recv().err, ErrEOF);
}

TEST(PipeTest, SendAfterWriterCloseQueuesNothing) {
  auto [sr, sw] = Pipe<int>(2);
  EXPECT_FALSE(sw.Send(1));
  sw.Close();
  sw.Close();  // harmless
  EXPECT_TRUE(sw.Send(2));
  EXPECT_EQ(sr.Recv().chunk, 1);
  EXPECT_EQ(sr.Recv().err, ErrEOF);
}

TEST(PipeTest, DroppedWriterEndsTheStream) {
  auto [sr, sw] = Pipe<int>(1);
  // The producer forgets to close; its handle going away ends the stream.
  EXPECT_FALSE(Go([sw = std::move(sw)]() mutable { sw.Send(1); }));
  Drained<int> d = DrainWithin(sr);
  EXPECT_EQ(d.values, std::vector<int>{1});
}

TEST(PipeTest, AutomaticCloseOnLastHandle) {
  struct Case {
    const char* name;
    bool automatic;
    bool explicit_close_first;
    bool want_closed;
  };
  const Case cases[] = {
      {"automatic", true, false, true},
      {"automatic after explicit close", true, true, true},
      {"not automatic", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sr, sw] = Pipe<int>(4);
    if (c.automatic) sr.SetAutomaticClose();
    if (c.explicit_close_first) sr.Close();
    StreamReader<int> other = sr;  // a second handle to the same reader
    sr = StreamReader<int>();
    if (!c.explicit_close_first) {
      EXPECT_FALSE(sw.Send(0));  // still open: a handle is left
    }
    other = StreamReader<int>();
    // A closed reader makes Send answer true without queuing.
    EXPECT_EQ(sw.Send(1), c.want_closed);
  }
}

TEST(PipeTest, BadHandles) {
  StreamReader<int> none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Recv().err, ErrRecvAfterClosed);
  none.Close();
  none.SetAutomaticClose();
  StreamWriter<int> no_writer;
  EXPECT_TRUE(no_writer.Send(1));
  no_writer.Close();
  EXPECT_EQ(ErrRecvAfterClosed.message(), "recv after stream closed");
  EXPECT_EQ(ErrNoValue.message(), "no value");
  EXPECT_EQ(ErrEOF.message(), "EOF");
}

// ---- array readers ----

TEST(ArrayReaderTest, EmptyAndNonEmpty) {
  auto empty = StreamReaderFromArray(std::vector<int>{});
  EXPECT_EQ(empty.kind(), ReaderKind::kArray);
  EXPECT_EQ(empty.Recv().err, ErrEOF);
  EXPECT_EQ(empty.Recv().err, ErrEOF);

  auto sr = StreamReaderFromArray(std::vector<std::string>{"x", "y"});
  EXPECT_EQ(sr.Recv().chunk, "x");
  EXPECT_EQ(sr.Recv().chunk, "y");
  EXPECT_EQ(sr.Recv().err, ErrEOF);
  EXPECT_EQ(sr.Recv().err, ErrEOF);
}

TEST(ArrayReaderTest, CopiesStartAtTheCurrentIndexAndAreIndependent) {
  auto sr = StreamReaderFromArray(std::vector<int>{1, 2, 3});
  EXPECT_EQ(sr.Recv().chunk, 1);
  auto copies = sr.Copy(2);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_FALSE(sr);
  EXPECT_EQ(copies[0].kind(), ReaderKind::kArray);
  EXPECT_EQ(copies[0].Recv().chunk, 2);
  EXPECT_EQ(copies[1].Recv().chunk, 2);
  EXPECT_EQ(copies[1].Recv().chunk, 3);
  EXPECT_EQ(copies[1].Recv().err, ErrEOF);
  EXPECT_EQ(copies[0].Recv().chunk, 3);
  EXPECT_EQ(copies[0].Recv().err, ErrEOF);
}

// ---- copies ----

TEST(CopyTest, CopyOfOneIsTheReaderItself) {
  auto [sr, sw] = Pipe<int>(2);
  sw.Send(5);
  sw.Close();
  auto copies = sr.Copy(1);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].kind(), ReaderKind::kStream);
  EXPECT_EQ(copies[0].Recv().chunk, 5);
  EXPECT_EQ(copies[0].Recv().err, ErrEOF);
}

TEST(CopyTest, EveryCopyGetsEveryElementAndErrorsAtTheSamePosition) {
  const Error failure = Error::New("bad chunk");
  auto [sr, sw] = Pipe<int>(4);
  sw.Send(1);
  sw.Send(2, failure);
  sw.Send(3);
  sw.Send(4);
  sw.Close();
  auto copies = sr.Copy(3);
  ASSERT_EQ(copies.size(), 3u);
  // Interleave the copies so that each of them fetches from the source.
  for (int round = 0; round < 4; ++round) {
    for (size_t c = 0; c < copies.size(); ++c) {
      size_t who = (c + static_cast<size_t>(round)) % copies.size();
      auto [v, err] = copies[who].Recv();
      EXPECT_EQ(v, round + 1);
      EXPECT_EQ(err, round == 1 ? failure : Error());
    }
  }
  for (auto& c : copies) {
    EXPECT_EQ(c.Recv().err, ErrEOF);
    EXPECT_EQ(c.Recv().err, ErrEOF);
  }
}

TEST(CopyTest, SourceClosesWhenTheLastCopyCloses) {
  auto [sr, sw] = Pipe<int>(8);
  auto copies = sr.Copy(3);
  copies[0].Close();
  copies[1].Close();
  copies[1].Close();  // a second close of a copy changes nothing
  EXPECT_FALSE(sw.Send(1));
  EXPECT_EQ(copies[2].Recv().chunk, 1);

  EXPECT_EQ(copies[0].Recv().err, ErrRecvAfterClosed);
  EXPECT_EQ(copies[0].Recv().err.message(), "recv after stream closed");

  copies[2].Close();
  EXPECT_TRUE(sw.Send(2));
}

TEST(CopyTest, AutomaticCloseReachesTheSource) {
  auto [sr, sw] = Pipe<int>(8);
  {
    auto copies = sr.Copy(2);
    copies[0].SetAutomaticClose();
    EXPECT_FALSE(sw.Send(1));
  }
  EXPECT_TRUE(sw.Send(2));
}

TEST(CopyTest, ConcurrentReadersWithAProducer) {
  constexpr int kElements = 20000;
  auto [sr, sw] = Pipe<int>(16);
  ProduceAsync(std::move(sw), Range(0, kElements));
  auto copies = sr.Copy(3);
  std::vector<std::future<std::vector<int>>> results;
  for (auto& c : copies) {
    results.push_back(Async([c]() mutable {
      std::vector<int> got;
      for (;;) {
        auto [v, err] = c.Recv();
        if (err) break;
        got.push_back(v);
      }
      c.Close();
      return got;
    }));
  }
  for (auto& r : results) {
    ASSERT_TRUE(Ready(r));
    EXPECT_EQ(r.get(), Range(0, kElements));
  }
}

// One copy is always back at the source at once, waiting for the next
// element (as a branch that reads a model's answer is); the other copy still
// gets each element as soon as it is sent, not when the one after it comes,
// and switching automatic close on does not wait for the source.
TEST(CopyTest, AWaitingCopyIsNotHeldBehindTheNextFetch) {
  constexpr int kElements = 20;
  constexpr auto kPrompt = 2000ms;
  auto [sr, sw] = Pipe<int>(1);
  auto copies = sr.Copy(2);
  auto eager = Async([c = copies[0]]() mutable {
    int n = 0;
    while (!c.Recv().err) ++n;
    c.Close();
    return n;
  });
  std::this_thread::sleep_for(20ms);  // the eager copy is now waiting on the source
  auto set = Async([c = copies[1]]() mutable { c.SetAutomaticClose(); });
  EXPECT_TRUE(Ready(set, kPrompt)) << "SetAutomaticClose waited for the source";
  for (int i = 0; i < kElements; ++i) {
    ASSERT_FALSE(sw.Send(i));
    // The next element is sent only once the waiting copy has this one.
    auto got = Async([c = copies[1]]() mutable { return c.Recv(); });
    ASSERT_TRUE(Ready(got, kPrompt)) << "element " << i << " was held back";
    auto item = got.get();
    ASSERT_EQ(item.err, nullptr);
    EXPECT_EQ(item.chunk, i);
  }
  sw.Close();
  EXPECT_EQ(RecvWithin(copies[1]).err, ErrEOF);
  ASSERT_TRUE(Ready(eager));
  EXPECT_EQ(eager.get(), kElements);
}

TEST(CopyTest, NodesAreFreedWhenTheSlowestCopyCloses) {
  // Elements no copy can reach any more are released, and the long list
  // between the slowest and the fastest copy is freed in a loop: the close
  // runs on a pool thread, whose small stack a recursive free would overflow.
  constexpr int kElements = 60000;
  auto [sr, sw] = Pipe<std::shared_ptr<int>>(kElements);
  std::vector<std::weak_ptr<int>> watch;
  for (int i = 0; i < kElements; ++i) {
    auto v = std::make_shared<int>(i);
    watch.push_back(v);
    sw.Send(std::move(v));
  }
  sw.Close();
  auto copies = sr.Copy(2);
  int n = 0;
  while (!copies[0].Recv().err) ++n;
  EXPECT_EQ(n, kElements);
  EXPECT_FALSE(watch[kElements / 2].expired());  // the slow copy still stands before it

  auto closed = Async([slow = copies[1]]() mutable { slow.Close(); });
  ASSERT_TRUE(Ready(closed));
  EXPECT_TRUE(watch[0].expired());
  EXPECT_TRUE(watch[kElements - 1].expired());
}

// ---- conversions ----

TEST(ConvertTest, NoValueDropsElementsAndOtherErrorsComeWithTheValue) {
  const Error odd_failure = Error::New("conversion failed");
  auto [sr, sw] = Pipe<int>(16);
  for (int i = 0; i < 8; ++i) sw.Send(i);
  sw.Close();
  auto conv = StreamReaderWithConvert(std::move(sr), [odd_failure](int v) -> StreamItem<std::string> {
    if (v == 5) return {"five", odd_failure};
    if (v == 3) return {"", Errorf("skip: %w", ErrNoValue)};
    if (v % 2 == 1) return {"", ErrNoValue};
    return {std::to_string(v), nullptr};
  });
  EXPECT_EQ(conv.kind(), ReaderKind::kConvert);
  Drained<std::string> d = DrainWithin(conv);
  EXPECT_EQ(d.values, (std::vector<std::string>{"0", "2", "4", "five", "6"}));
  EXPECT_EQ(d.errors[3], odd_failure);
  EXPECT_FALSE(d.errors[4]);
}

TEST(ConvertTest, SourceErrorsPassUnchangedWithZeroValue) {
  const Error failure = Error::New("source failed");
  auto [sr, sw] = Pipe<int>(4);
  sw.Send(1, failure);
  sw.Send(2);
  sw.Close();
  int calls = 0;
  auto conv = StreamReaderWithConvert(std::move(sr), [&calls](int v) {
    ++calls;
    return v * 10;  // a plain value: the conversion cannot fail
  });
  auto first = conv.Recv();
  EXPECT_EQ(first.chunk, 0);
  EXPECT_EQ(first.err, failure);
  EXPECT_EQ(conv.Recv().chunk, 20);
  EXPECT_EQ(conv.Recv().err, ErrEOF);
  EXPECT_EQ(calls, 1);
}

TEST(ConvertTest, ResultAndPairConversions) {
  auto a =
      StreamReaderWithConvert(StreamReaderFromArray(std::vector<int>{1, 2}), [](int v) -> Result<double> {
        if (v == 2) return ErrNoValue;
        return v / 2.0;
      });
  EXPECT_EQ(a.Recv().chunk, 0.5);
  EXPECT_EQ(a.Recv().err, ErrEOF);

  auto b = StreamReaderWithConvert(StreamReaderFromArray(std::vector<int>{3}),
                                   [](int v) { return std::pair<int, Error>(v + 1, nullptr); });
  EXPECT_EQ(b.Recv().chunk, 4);
}

TEST(ConvertTest, CloseAndAutomaticCloseReachTheSource) {
  auto [sr, sw] = Pipe<int>(4);
  auto conv = StreamReaderWithConvert(std::move(sr), [](int v) { return v; });
  EXPECT_FALSE(sr);
  conv.Close();
  EXPECT_TRUE(sw.Send(1));

  auto [sr2, sw2] = Pipe<int>(4);
  {
    auto conv2 = StreamReaderWithConvert(std::move(sr2), [](int v) { return v; });
    conv2.SetAutomaticClose();
    EXPECT_FALSE(sw2.Send(1));
  }
  EXPECT_TRUE(sw2.Send(2));
}

// ---- merges ----

TEST(MergeTest, EmptyOneAndArraysOnly) {
  EXPECT_FALSE(MergeStreamReaders(std::vector<StreamReader<int>>{}));

  auto [sr, sw] = Pipe<int>(1);
  std::vector<StreamReader<int>> one;
  one.push_back(std::move(sr));
  auto merged_one = MergeStreamReaders(std::move(one));
  EXPECT_EQ(merged_one.kind(), ReaderKind::kStream);
  sw.Send(9);
  EXPECT_EQ(merged_one.Recv().chunk, 9);

  std::vector<StreamReader<int>> arrays;
  arrays.push_back(StreamReaderFromArray(std::vector<int>{1, 2}));
  arrays.push_back(StreamReaderFromArray(std::vector<int>{3}));
  auto merged = MergeStreamReaders(std::move(arrays));
  EXPECT_EQ(merged.kind(), ReaderKind::kArray);
  EXPECT_EQ(DrainWithin(merged).values, (std::vector<int>{1, 2, 3}));
}

// Sources of different lengths, each fed by its own task; the merge must
// deliver every element once, each source's elements in order, then EOF.
// With 7 sources the merge starts with the prepared wait and switches to
// the fixed one as sources end.
TEST(MergeTest, ConcurrentWritersEveryElementExactlyOnce) {
  for (int sources : {2, 5, 7}) {
    SCOPED_TRACE(sources);
    constexpr int kScale = 300;
    std::vector<StreamReader<int>> readers;
    int total = 0;
    for (int s = 0; s < sources; ++s) {
      auto [sr, sw] = Pipe<int>(s % 2 == 0 ? 1 : 8);
      int n = kScale * (s + 1);
      std::vector<int> values;
      for (int i = 0; i < n; ++i) values.push_back(s * 1000000 + i);
      total += n;
      ProduceAsync(std::move(sw), std::move(values));
      readers.push_back(std::move(sr));
    }
    auto merged = MergeStreamReaders(std::move(readers));
    EXPECT_EQ(merged.kind(), ReaderKind::kMerged);
    Drained<int> d = DrainWithin(merged);
    ASSERT_EQ(static_cast<int>(d.values.size()), total);
    std::map<int, int> next;  // source -> expected next index
    for (int v : d.values) {
      int s = v / 1000000;
      ASSERT_EQ(v % 1000000, next[s]) << "source " << s;
      ++next[s];
    }
    EXPECT_EQ(merged.Recv().err, ErrEOF);
  }
}

TEST(MergeTest, MixedKindsArePumpedOrCombined) {
  auto [plain, plain_w] = Pipe<int>(2);
  ProduceAsync(std::move(plain_w), std::vector<int>{1, 2});
  auto [conv_src, conv_w] = Pipe<int>(2);
  ProduceAsync(std::move(conv_w), std::vector<int>{10, 20});
  auto [copy_src, copy_w] = Pipe<int>(2);
  ProduceAsync(std::move(copy_w), std::vector<int>{100});
  auto copies = copy_src.Copy(2);
  copies[1].Close();

  std::vector<StreamReader<int>> parts;
  parts.push_back(std::move(plain));
  parts.push_back(StreamReaderFromArray(std::vector<int>{7}));
  parts.push_back(StreamReaderWithConvert(std::move(conv_src), [](int v) { return v + 1; }));
  parts.push_back(std::move(copies[0]));
  parts.push_back(StreamReaderFromArray(std::vector<int>{8}));
  parts.push_back(StreamReader<int>());  // skipped
  auto merged = MergeStreamReaders(std::move(parts));
  std::vector<int> got = DrainWithin(merged).values;
  std::multiset<int> bag(got.begin(), got.end());
  EXPECT_EQ(bag, (std::multiset<int>{1, 2, 7, 8, 11, 21, 100}));
}

TEST(MergeTest, MergeOfMergesFlattens) {
  auto make = [](std::vector<int> v) {
    auto [sr, sw] = Pipe<int>(static_cast<int>(v.size()));
    for (int x : v) sw.Send(x);
    sw.Close();
    return sr;
  };
  std::vector<StreamReader<int>> inner;
  inner.push_back(make({1}));
  inner.push_back(make({2}));
  std::vector<StreamReader<int>> outer;
  outer.push_back(MergeStreamReaders(std::move(inner)));
  outer.push_back(make({3}));
  auto merged = MergeStreamReaders(std::move(outer));
  std::vector<int> got = DrainWithin(merged).values;
  EXPECT_EQ(std::multiset<int>(got.begin(), got.end()), (std::multiset<int>{1, 2, 3}));
}

TEST(MergeTest, NoReadySourceIsStarved) {
  for (int sources : {2, 7}) {
    SCOPED_TRACE(sources);
    std::vector<StreamReader<int>> readers;
    std::vector<StreamWriter<int>> writers;
    for (int s = 0; s < sources; ++s) {
      auto [sr, sw] = Pipe<int>(400);
      for (int i = 0; i < 400; ++i) sw.Send(s);
      readers.push_back(std::move(sr));
      writers.push_back(std::move(sw));  // kept open: every source stays ready
    }
    auto merged = MergeStreamReaders(std::move(readers));
    std::set<int> seen;
    for (int i = 0; i < 300; ++i) seen.insert(merged.Recv().chunk);
    EXPECT_EQ(static_cast<int>(seen.size()), sources);
    merged.Close();
  }
}

TEST(MergeTest, CloseReachesEverySource) {
  std::vector<StreamReader<int>> readers;
  std::vector<StreamWriter<int>> writers;
  for (int s = 0; s < 7; ++s) {
    auto [sr, sw] = Pipe<int>(1);
    readers.push_back(std::move(sr));
    writers.push_back(std::move(sw));
  }
  auto merged = MergeStreamReaders(std::move(readers));
  // A receiver blocked on all seven sources is woken by one writer.
  auto got = Async([merged]() mutable { return merged.Recv(); });
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  writers[6].Send(42);
  ASSERT_TRUE(Ready(got));
  EXPECT_EQ(got.get().chunk, 42);
  merged.Close();
  for (auto& w : writers) EXPECT_TRUE(w.Send(1));
}

TEST(MergeTest, AutomaticCloseAndTakeOver) {
  // The source was set to close automatically and a second handle to it
  // survives the merge; dropping that handle must not close the stream the
  // merge now owns. Dropping the merge does.
  auto [a, aw] = Pipe<int>(4);
  auto [b, bw] = Pipe<int>(4);
  a.SetAutomaticClose();
  StreamReader<int> stale = a;
  std::vector<StreamReader<int>> readers;
  readers.push_back(std::move(a));
  readers.push_back(std::move(b));
  auto merged = MergeStreamReaders(std::move(readers));
  merged.SetAutomaticClose();
  stale = StreamReader<int>();
  EXPECT_FALSE(aw.Send(1));
  EXPECT_EQ(merged.Recv().chunk, 1);  // queued already: does not wait
  merged = StreamReader<int>();
  EXPECT_TRUE(aw.Send(2));
  EXPECT_TRUE(bw.Send(2));
}

TEST(MergeTest, PanicInAPumpedSourceBecomesAnErrorElement) {
  auto [src, src_w] = Pipe<int>(64);
  for (int i = 1; i <= 3; ++i) src_w.Send(i);
  auto conv = StreamReaderWithConvert(std::move(src), [](int v) {
    if (v == 2) throw Panic("bad element");
    return v;
  });
  std::vector<StreamReader<int>> parts;
  parts.push_back(std::move(conv));
  parts.push_back(StreamReaderFromArray(std::vector<int>{50}));
  auto merged = MergeStreamReaders(std::move(parts));
  Drained<int> d = DrainWithin(merged);
  ASSERT_EQ(d.values.size(), 3u);
  std::multiset<int> values;
  Error panic;
  for (size_t i = 0; i < d.values.size(); ++i) {
    if (d.errors[i]) {
      panic = d.errors[i];
    } else {
      values.insert(d.values[i]);
    }
  }
  // 3 never arrives: the pumped source ended after the panic.
  EXPECT_EQ(values, (std::multiset<int>{1, 50}));
  ASSERT_NE(As<PanicError>(panic), nullptr);
  EXPECT_EQ(panic.message().rfind("panic error: bad element, \nstack: ", 0), 0u);
  // The pump closes its source on the way out.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!src_w.Send(0) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(src_w.Send(0));
}

TEST(MergeTest, APumpWithoutAThreadDeliversTheStartErrorAndClosesItsSource) {
  auto [src, src_w] = Pipe<int>(64);
  for (int i = 1; i <= 3; ++i) src_w.Send(i);
  std::vector<StreamReader<int>> parts;
  parts.push_back(StreamReaderWithConvert(std::move(src), [](int v) { return v; }));
  parts.push_back(StreamReaderFromArray(std::vector<int>{50}));
  task_internal::FailStarts(0, 1, EAGAIN);
  auto merged = MergeStreamReaders(std::move(parts));
  task_internal::FailStarts(0, 0, 0);
  Drained<int> d = DrainWithin(merged);
  std::multiset<int> values;
  std::vector<std::string> errors;
  for (size_t i = 0; i < d.values.size(); ++i) {
    if (d.errors[i]) {
      errors.push_back(d.errors[i].message());
    } else {
      values.insert(d.values[i]);
    }
  }
  // The source without a pump ends with the error; nothing of it is lost
  // silently and the merge still ends.
  EXPECT_EQ(values, (std::multiset<int>{50}));
  EXPECT_EQ(errors, (std::vector<std::string>{"cannot start a task: Resource temporarily unavailable"}));
  EXPECT_TRUE(src_w.Send(0));  // closed by the reader side
}

TEST(NamedMergeTest, ReportsEachSourceEnd) {
  auto [a, aw] = Pipe<std::string>(2);
  auto [b, bw] = Pipe<std::string>(2);
  std::vector<StreamReader<std::string>> readers;
  readers.push_back(std::move(a));
  readers.push_back(std::move(b));
  auto merged = InternalMergeNamedStreamReaders(std::move(readers), {"a", "b"});
  aw.Send("from a");
  aw.Close();
  EXPECT_EQ(RecvWithin(merged).chunk, "from a");
  auto end_a = RecvWithin(merged);
  EXPECT_EQ(end_a.err.message(), "EOF from source stream: a");
  EXPECT_FALSE(Is(end_a.err, ErrEOF));
  EXPECT_EQ(GetSourceName(end_a.err), (std::pair<std::string, bool>("a", true)));
  EXPECT_EQ(GetSourceName(Errorf("node failed: %w", end_a.err)), (std::pair<std::string, bool>("a", true)));
  EXPECT_EQ(GetSourceName(ErrEOF), (std::pair<std::string, bool>("", false)));

  bw.Send("from b");
  bw.Close();
  EXPECT_EQ(RecvWithin(merged).chunk, "from b");
  EXPECT_EQ(GetSourceName(RecvWithin(merged).err).first, "b");
  EXPECT_EQ(RecvWithin(merged).err, ErrEOF);
  EXPECT_EQ(RecvWithin(merged).err, ErrEOF);
}

TEST(NamedMergeTest, EveryKindBecomesANamedSource) {
  std::vector<StreamReader<int>> readers;
  readers.push_back(StreamReaderFromArray(std::vector<int>{1, 2}));
  readers.push_back(
      StreamReaderWithConvert(StreamReaderFromArray(std::vector<int>{3}), [](int v) { return v; }));
  readers.push_back(StreamReaderFromArray(std::vector<int>{}));
  auto merged = InternalMergeNamedStreamReaders(std::move(readers), {"array", "conv", "empty"});
  std::multiset<int> values;
  std::multiset<std::string> ended;
  for (int i = 0; i < 10; ++i) {
    auto item = RecvWithin(merged);
    if (item.err == ErrEOF) break;
    if (item.err) {
      auto [name, found] = GetSourceName(item.err);
      EXPECT_TRUE(found);
      ended.insert(name);
    } else {
      values.insert(item.chunk);
    }
  }
  EXPECT_EQ(values, (std::multiset<int>{1, 2, 3}));
  EXPECT_EQ(ended, (std::multiset<std::string>{"array", "conv", "empty"}));
}

// ---- erased readers ----

TEST(AnyStreamReaderTest, ReceivesCopiesAndUnpacks) {
  auto [sr, sw] = Pipe<int>(4);
  sw.Send(1);
  sw.Send(2, Error::New("second"));
  sw.Close();
  AnyStreamReader any(std::move(sr));
  EXPECT_EQ(any.elem_type(), TypeOf<int>());
  auto copies = any.Copy(2);
  EXPECT_FALSE(any);
  ASSERT_EQ(copies.size(), 2u);

  auto first = copies[0].Recv();
  ASSERT_NE(first.chunk.As<int>(), nullptr);
  EXPECT_EQ(*first.chunk.As<int>(), 1);
  auto second = copies[0].Recv();
  EXPECT_EQ(second.chunk.Get<int>(), 2);
  EXPECT_EQ(second.err.message(), "second");
  auto end = copies[0].Recv();
  EXPECT_EQ(end.err, ErrEOF);
  EXPECT_TRUE(end.chunk.Is<int>());

  // The other copy comes back typed.
  EXPECT_FALSE(copies[1].Unpack<std::string>());
  EXPECT_TRUE(copies[1]);
  StreamReader<int> typed = copies[1].Unpack<int>();
  EXPECT_FALSE(copies[1]);
  EXPECT_EQ(DrainWithin(typed).values, (std::vector<int>{1, 2}));
}

TEST(AnyStreamReaderTest, ConvertFromAnErasedSource) {
  AnyStreamReader any(StreamReaderFromArray(std::vector<std::string>{"a", "bb", "ccc"}));
  auto lengths = StreamReaderWithConvert(std::move(any), [](Any v) -> StreamItem<size_t> {
    const std::string* s = v.As<std::string>();
    if (s == nullptr) return {0, Error::New("not a string")};
    if (s->size() == 2) return {0, ErrNoValue};
    return {s->size(), nullptr};
  });
  EXPECT_EQ(DrainWithin(lengths).values, (std::vector<size_t>{1, 3}));
}

}  // namespace
}  // namespace ravo::schema
