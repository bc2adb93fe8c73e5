/*
 * Checks how a component written in one calling style (plain or streamed, on input and on output)
 * can be called in the other styles, and how typed values pass through the type-erased layer
 * beneath. Most tests wrap a small lambda, turn its executor into a typed runnable with
 * toGenericRunnable, and call it with finite array streams. Others call the erased entries i and t
 * directly, where values travel as Any and streams as streamReader. Drain reads results back,
 * PanicText turns a thrown Panic into comparable text, and CountingHandler writes into a Counts
 * owned by the test, which must outlive the calls that report to it.
 */
#include "ravo/framework/compose/runnable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/compose/graph_callbacks.h"
#include "ravo/framework/internal/concat.h"
#include "ravo/framework/schema/message.h"

namespace ravo::compose {
namespace {

using schema::StreamReader;
using schema::StreamReaderFromArray;

// Reads a typed stream to its end (bounded: the streams here are finite).
template <typename T>
std::vector<T> Drain(StreamReader<T> sr, Error* failure = nullptr) {
  // The chunks read before a failure are still returned, so a test can check both the good prefix
  // and the error. The failure argument is written only when a read fails; after a normal end it
  // keeps whatever the caller put there.
  std::vector<T> out;
  // The cap turns a stream that fails to end into a wrong result instead of a hang. A stream of
  // more than 1000 elements would be cut off here without any error.
  for (int n = 0; n < 1000; ++n) {
    auto item = sr.Recv();
    // The end of the stream also arrives as an error value, so it has to be tested before the
    // general error check, or a normal end would be reported as a failure.
    if (item.err == ErrEOF) break;
    if (item.err) {
      if (failure) *failure = item.err;
      break;
    }
    out.push_back(std::move(item.chunk));
  }
  // Reached after a normal end, a read error and the cap alike, so the reader is closed on each of
  // these paths.
  sr.Close();
  return out;
}

// A Panic carries either an error or plain text, and the error's message is preferred when there
// is one. The fixed text "no panic" stands for a normal return, so tests can compare against it.
// Other exception types are not caught and fail the test through gtest.
std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.error() ? p.error().message() : p.value();
  }
  return "no panic";
}

// Invoke has to build a stream from "x" and join the stream that comes back. The lambda sees the
// single element "x" and emits "x-a" and "-b", which are joined in order to "x-a-b".
TEST(RunnableTest, TransformOnlyLambdaInvokedSeesOneElementAndJoinsOutput) {
  std::vector<std::string> seen;
  Lambda l = TransformableLambda<std::string, std::string>(
      [&seen](const Context&, StreamReader<std::string> in) -> Result<StreamReader<std::string>> {
        seen = Drain(std::move(in));
        std::vector<std::string> out;
        for (const auto& s : seen) {
          out.push_back(s + "-a");
          out.push_back("-b");
        }
        return StreamReaderFromArray(std::move(out));
      });
  auto r = toGenericRunnable<std::string, std::string>(l.executor);
  Result<std::string> out = r->Invoke(Context::Background(), "x");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out.value(), "x-a-b");
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
}

// The lambda itself succeeds here; the failure comes from joining its empty output into the single
// value Invoke must return. Is has to find emptyStreamConcatErr beneath the "concat stream reader
// fail" prefix, so the wrapping must keep the cause.
TEST(RunnableTest, EmptyOutputStreamFailsTheJoin) {
  Lambda l = TransformableLambda<std::string, std::string>(
      [](const Context&, StreamReader<std::string> in) -> Result<StreamReader<std::string>> {
        in.Close();
        return StreamReaderFromArray(std::vector<std::string>{});
      });
  auto r = toGenericRunnable<std::string, std::string>(l.executor);
  Result<std::string> out = r->Invoke(Context::Background(), "x");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "concat stream reader fail: stream reader is empty, concat fail");
  EXPECT_TRUE(Is(out.error(), emptyStreamConcatErr));
}

// An empty input stream gives no value to pass to the lambda, so the call must stop at the join.
// The counter staying at 0 proves that no default-made string was passed instead.
TEST(RunnableTest, JoinErrorIsReturnedBeforeTheFunctionRuns) {
  int calls = 0;
  Lambda l = InvokableLambda<std::string, std::string>(
      [&calls](const Context&, const std::string& s) -> Result<std::string> {
        ++calls;
        return s;
      });
  auto r = toGenericRunnable<std::string, std::string>(l.executor);
  // Collect of an invoke-only lambda joins the input first.
  Result<std::string> out =
      r->Collect(Context::Background(), StreamReaderFromArray(std::vector<std::string>{}));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), emptyStreamConcatErr));
  EXPECT_EQ(calls, 0);
}

// A chunk type with a concat function that counts its calls.
struct CountedChunk {
  std::string text;
  bool operator==(const CountedChunk&) const = default;
};
// Shared by the whole process because the registered function captures nothing. A test must reset
// it before counting.
std::atomic<int> countedConcatCalls{0};

void RegisterCountedChunk() {
  // The initialiser of a static local runs once, so repeated calls, for example when gtest repeats
  // the test, do not register the type a second time.
  static const bool once = [] {
    internal::RegisterStreamChunkConcatFunc<CountedChunk>(
        [](const std::vector<CountedChunk>& items) -> Result<CountedChunk> {
          ++countedConcatCalls;
          CountedChunk out;
          for (const auto& c : items) out.text += c.text;
          return out;
        });
    return true;
  }();
  (void)once;
}

// A lone element must skip the registered function, hence a count of 0. Three elements must reach
// it as one vector, hence a count of 1; joining them pair by pair would give 2.
TEST(ConcatStreamReaderTest, OneElementIsReturnedWithoutConcat) {
  RegisterCountedChunk();
  countedConcatCalls = 0;
  Result<CountedChunk> one = concatStreamReader(StreamReaderFromArray(std::vector<CountedChunk>{{"only"}}));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().text, "only");
  EXPECT_EQ(countedConcatCalls.load(), 0);

  Result<CountedChunk> many =
      concatStreamReader(StreamReaderFromArray(std::vector<CountedChunk>{{"a"}, {"b"}, {"c"}}));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many.value().text, "abc");
  EXPECT_EQ(countedConcatCalls.load(), 1);
}

// The end of one named source must not end the join while the other still has data. Only the
// length is compared, so "ab" and "ba" both pass and the test does not depend on the order in
// which the merge delivers.
TEST(ConcatStreamReaderTest, NamedMergeIsJoinedAcrossSourceEnds) {
  std::vector<StreamReader<std::string>> sources;
  sources.push_back(StreamReaderFromArray(std::vector<std::string>{"a"}));
  sources.push_back(StreamReaderFromArray(std::vector<std::string>{"b"}));
  auto merged = schema::InternalMergeNamedStreamReaders(std::move(sources), {"first", "second"});
  Result<std::string> out = concatStreamReader(std::move(merged));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out.value().size(), 2u);
}

TEST(ConcatStreamReaderTest, ReadErrorIsWrapped) {
  // Both sends happen on this thread before anything reads, so the pipe needs room for the two
  // items; with less, a blocking send would leave the test stuck.
  auto [sr, sw] = schema::Pipe<std::string>(2);
  sw.Send("a");
  sw.Send("", Error::New("broken"));
  sw.Close();
  // The chunk "a" arrives before the error, yet the join returns the error alone and drops the
  // partial text.
  Result<std::string> out = concatStreamReader(std::move(sr));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "failed to read from stream. error: broken");
}

// At the erased level a wrong input type is raised as a Panic rather than returned as an error.
// The messages use Go-style type names, so the expected texts depend on how the type registry
// prints a vector and a shared pointer.
TEST(ComposableRunnableTest, WrongInputTypePanics) {
  Lambda l = InvokableLambda<std::vector<schema::MessagePtr>, std::string>(
      [](const Context&, const std::vector<schema::MessagePtr>&) -> Result<std::string> {
        return std::string();
      });
  const Context ctx = Context::Background();
  EXPECT_EQ(PanicText([&] { (void)l.executor->i(ctx, Any(std::make_shared<schema::Message>()), {}); }),
            "unexpected input type. expected: []*schema.Message, got: *schema.Message");
  // A list type is not an interface type: an absent value panics too.
  EXPECT_EQ(PanicText([&] { (void)l.executor->i(ctx, Any(), {}); }),
            "unexpected input type. expected: []*schema.Message, got: <nil>");
  // The transform side checks the stream's element type.
  EXPECT_EQ(
      PanicText([&] {
        (void)l.executor->t(ctx, packStreamReader(StreamReaderFromArray(std::vector<int>{1})), {});
      }),
      "unexpected input type. expected: []*schema.Message, got: " + TypeOf<StreamReader<int>>()->String());
}

// A typed runnable over an erased one of another output type fails with an
// error value: nothing is thrown out of a public call.
TEST(ComposableRunnableTest, TypedRunnableOfTheWrongOutputTypeFails) {
  // The lambda accepts and returns int, so the input is fine and the mismatch shows only when its
  // int result has to become a string.
  Lambda l = InvokableLambda<int, int>([](const Context&, const int& v) -> Result<int> { return v; });
  auto r = toGenericRunnable<int, std::string>(l.executor);
  // The starting error differs from the expected one, so the later message check also proves that
  // the call really assigned a result.
  Result<std::string> invoked = Error::New("not run");
  EXPECT_EQ(PanicText([&] { invoked = r->Invoke(Context::Background(), 1); }), "no panic");
  ASSERT_FALSE(invoked.ok());
  EXPECT_EQ(invoked.error().message(), "unexpected output type. expected: string, got: int");
  Result<StreamReader<std::string>> transformed = Error::New("not run");
  EXPECT_EQ(PanicText([&] {
              transformed = r->Transform(Context::Background(), StreamReaderFromArray(std::vector<int>{1}));
            }),
            "no panic");
  ASSERT_FALSE(transformed.ok());
  EXPECT_EQ(transformed.error().message(), "unexpected output type. expected: string, got: int");
}

// Any counts as an interface type, for which an absent value is legal input. The lambda is still
// called and receives an empty Any, whereas the list type in WrongInputTypePanics rejects the same
// input.
TEST(ComposableRunnableTest, AbsentInputOfInterfaceTypeIsTheZeroValue) {
  Lambda l = InvokableLambda<Any, std::string>([](const Context&, const Any& in) -> Result<std::string> {
    return in.has_value() ? "value" : "absent";
  });
  Result<Any> out = l.executor->i(Context::Background(), Any(), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().Get<std::string>(), "absent");
}

// Options are checked as a group before the component is called: the first call passes one good
// and one bad option and still fails. Unlike a wrong input type, a wrong option type comes back as
// an error value, from i and t alike.
TEST(ComposableRunnableTest, WrongOptionTypeFailsBeforeTheComponentRuns) {
  int calls = 0;
  Lambda l = InvokableLambdaWithOption<std::string, std::string, model::Option>(
      [&calls](const Context&, const std::string& s,
               const std::vector<model::Option>&) -> Result<std::string> {
        ++calls;
        return s;
      });
  const Context ctx = Context::Background();
  const std::string want = "unexpected component option type, expected:model.Option, actual:string";
  Result<Any> inv =
      l.executor->i(ctx, Any(std::string("x")), {Any(model::WithTemperature(1)), Any(std::string("bad"))});
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message(), want);
  Result<streamReader> tr = l.executor->t(
      ctx, packStreamReader(StreamReaderFromArray(std::vector<std::string>{"x"})), {Any(std::string("bad"))});
  ASSERT_FALSE(tr.ok());
  EXPECT_EQ(tr.error().message(), want);
  EXPECT_EQ(calls, 0);

  // Options of the right type reach the component.
  Result<Any> ok = l.executor->i(ctx, Any(std::string("x")), {Any(model::WithTemperature(1))});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(calls, 1);
}

// The helper is built for string input and int output, so each pair works on its own side's type.
// An absent value becomes a typed stream without elements, which unpacks as string and ends on the
// first read.
TEST(GenericHelperTest, StreamConvertPairRoundTrip) {
  genericHelperPtr h = newGenericHelper<std::string, int>();
  Result<streamReader> empty = h->inputStreamConvertPair.restoreStream(Any());
  ASSERT_TRUE(empty.ok());
  streamReader sr = empty.value();
  auto [typed, ok] = unpackStreamReader<std::string>(sr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(typed.Recv().err, ErrEOF);

  // A new empty stream is needed because the first one has been read to its end. Joining it yields
  // an absent value and no error, unlike concatStreamReader, which fails on an empty stream; this
  // is what lets an absent value survive the round trip.
  Result<streamReader> again = h->inputStreamConvertPair.restoreStream(Any());
  ASSERT_TRUE(again.ok());
  Result<Any> joined = h->inputStreamConvertPair.concatStream(again.value());
  ASSERT_TRUE(joined.ok());
  EXPECT_FALSE(joined.value().has_value());

  Result<streamReader> one = h->outputStreamConvertPair.restoreStream(Any(7));
  ASSERT_TRUE(one.ok());
  Result<Any> seven = h->outputStreamConvertPair.concatStream(one.value());
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven.value().Get<int>(), 7);

  // Wrong types are returned as errors in both directions: a string value cannot become an int
  // stream, and a string stream cannot be joined by the int side.
  Result<streamReader> wrong = h->outputStreamConvertPair.restoreStream(Any(std::string("x")));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "cannot convert value[string] to streamReader[int]");
  Result<Any> wrongSr = h->outputStreamConvertPair.concatStream(
      packStreamReader(StreamReaderFromArray(std::vector<std::string>{"x"})));
  ASSERT_FALSE(wrongSr.ok());
  EXPECT_EQ(wrongSr.error().message(), "cannot convert sr to streamReader[int]");
}

TEST(GenericHelperTest, CheckersAndFilters) {
  genericHelperPtr h = newGenericHelper<std::string, int>();
  // The value converter checks the dynamic type held in the Any: a string passes on the input
  // side, while the int 3 is refused with an error naming both types.
  EXPECT_TRUE(h->inputConverter.invoke(Any(std::string("x"))).ok());
  Result<Any> bad = h->inputConverter.invoke(Any(3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "runtime type check fail, expected type: string, actual type: int");

  // The stream converter reports a wrong element to the reader.
  streamReader conv = h->outputConverter.transform(
      packStreamReader(StreamReaderFromArray(std::vector<Any>{Any(1), Any(std::string("no"))})));
  // Unpacking as int succeeds although one element is a string, because elements are checked only
  // as they are read.
  auto [ints, ok] = unpackStreamReader<int>(conv);
  ASSERT_TRUE(ok);
  Error failure;
  // The int 1 is delivered first, then the string "no" ends the reading with the type error.
  EXPECT_EQ(Drain(std::move(ints), &failure), std::vector<int>{1});
  EXPECT_EQ(failure.message(), "runtime type check fail, expected type: int, actual type: string");

  // The map filter keeps the values under the key and drops maps without it.
  std::vector<AnyMap> maps = {{{"k", Any(std::string("a"))}},
                              {{"other", Any(std::string("z"))}},
                              {{"k", Any(std::string("b"))}},
                              {{"k", Any(5)}}};
  // Traced through the four maps: "a" is kept, the map with only "other" is skipped, "b" is kept,
  // and the int 5 under "k" stops the stream with an error. A missing key is therefore tolerated,
  // but a present key with the wrong value type is not.
  auto [filtered, fok] = h->inputStreamFilter("k", packStreamReader(StreamReaderFromArray(maps)));
  ASSERT_TRUE(fok);
  auto [texts, tok] = unpackStreamReader<std::string>(filtered);
  ASSERT_TRUE(tok);
  Error ferr;
  EXPECT_EQ(Drain(std::move(texts), &ferr), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ferr.message(),
            "[defaultStreamMapFilter]fail, key[k]'s value type[int] isn't expected type[string]");
  // Not a stream of maps.
  EXPECT_FALSE(
      h->inputStreamFilter("k", packStreamReader(StreamReaderFromArray(std::vector<int>{1}))).second);

  // Passthrough views and the map sides.
  EXPECT_EQ(h->forSuccessorPassthrough()->outputZeroValue().type(), TypeOf<std::string>());
  // The helper's own types are string in and int out. The successor view reports string even on
  // its output side, and the predecessor view int even on its input side. The map views replace
  // one side with AnyMap; for forMapInput the other side is shown to stay int.
  EXPECT_EQ(h->forPredecessorPassthrough()->inputZeroValue().type(), TypeOf<int>());
  EXPECT_EQ(h->forMapInput()->inputZeroValue().type(), TypeOf<AnyMap>());
  EXPECT_EQ(h->forMapInput()->outputZeroValue().type(), TypeOf<int>());
  EXPECT_EQ(h->forMapOutput()->outputZeroValue().type(), TypeOf<AnyMap>());
}

TEST(StreamReaderTest, UnpackAndErasedOperations) {
  streamReader sr = packStreamReader(StreamReaderFromArray(std::vector<int>{1, 2}));
  EXPECT_EQ(sr.getChunkType(), TypeOf<int>());
  EXPECT_FALSE(unpackStreamReader<std::string>(sr).second);
  ASSERT_TRUE(sr);  // a failed unpack leaves the handle as it was

  // Each copy yields the full sequence 1, 2 independently. The first is used up by the merge
  // below, while the second stays unread for the later checks.
  std::vector<streamReader> copies = sr.copy(2);
  ASSERT_EQ(copies.size(), 2u);
  auto [merged, mok] = copies[0].merge({packStreamReader(StreamReaderFromArray(std::vector<int>{3}))});
  ASSERT_TRUE(mok);
  auto [ints, iok] = unpackStreamReader<int>(merged);
  ASSERT_TRUE(iok);
  std::vector<int> got = Drain(std::move(ints));
  // A merge does not promise an order between its sources, so the elements are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  // Merging readers of different element types is refused.
  auto refused = copies[1].merge({packStreamReader(StreamReaderFromArray(std::vector<std::string>{"x"}))});
  // The refusal must also leave copies[1] usable, since it is unpacked next and still has to yield
  // both of its elements.
  EXPECT_FALSE(refused.second);

  // An interface element type unpacks any stream by converting elements.
  auto [anys, aok] = unpackStreamReader<Any>(copies[1]);
  ASSERT_TRUE(aok);
  EXPECT_EQ(Drain(std::move(anys)).size(), 2u);

  // withKey wraps each element in a map of its own, so the single 4 becomes one map holding 4
  // under "n".
  streamReader keyed = packStreamReader(StreamReaderFromArray(std::vector<int>{4})).withKey("n");
  auto [maps, kok] = unpackStreamReader<AnyMap>(keyed);
  ASSERT_TRUE(kok);
  std::vector<AnyMap> m = Drain(std::move(maps));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].at("n").Get<int>(), 4);
}

// Counts every callback moment; stream payloads are closed at once.
struct Counts {
  // The counters are atomic because OneRunnableServesConcurrentCalls updates one instance from
  // several threads.
  std::atomic<int> start{0}, end{0}, error{0}, startStream{0}, endStream{0};
};

// The handler keeps the bare pointer, so the Counts must outlive each context and call that uses
// it. The callbacks return the context unchanged and so add nothing to what the component sees.
callbacks::HandlerPtr CountingHandler(Counts* c) {
  return callbacks::NewHandlerBuilder()
      .OnStartFn([c](const Context& ctx, const callbacks::RunInfoPtr&, const callbacks::CallbackInput&) {
        ++c->start;
        return ctx;
      })
      .OnEndFn([c](const Context& ctx, const callbacks::RunInfoPtr&, const callbacks::CallbackOutput&) {
        ++c->end;
        return ctx;
      })
      .OnErrorFn([c](const Context& ctx, const callbacks::RunInfoPtr&, const Error&) {
        ++c->error;
        return ctx;
      })
      .OnStartWithStreamInputFn(
          [c](const Context& ctx, const callbacks::RunInfoPtr&, StreamReader<callbacks::CallbackInput> sr) {
            // The stream passed in belongs to this handler, so it must close it. Closing it early
            // does not cut off the component, which still gets its own data in the tests below.
            ++c->startStream;
            sr.Close();
            return ctx;
          })
      .OnEndWithStreamOutputFn(
          [c](const Context& ctx, const callbacks::RunInfoPtr&, StreamReader<callbacks::CallbackOutput> sr) {
            ++c->endStream;
            sr.Close();
            return ctx;
          })
      .Build();
}

enum class Paradigm { kInvoke, kStream, kCollect, kTransform };

// A doubling lambda implementing exactly one paradigm.
Lambda Doubler(Paradigm p, std::atomic<int>* calls) {
  // Doubles each element separately and keeps the element count. It captures nothing and is copied
  // into the returned lambda, which outlives this function.
  auto twice = [](StreamReader<int> in) {
    std::vector<int> out;
    for (int v : Drain(std::move(in))) out.push_back(2 * v);
    return StreamReaderFromArray(std::move(out));
  };
  switch (p) {
    case Paradigm::kInvoke:
      // The lambda stores the counter pointer, so the counter must live as long as the returned
      // Lambda is used.
      return InvokableLambda<int, int>([calls](const Context&, const int& v) -> Result<int> {
        ++*calls;
        return 2 * v;
      });
    case Paradigm::kStream:
      return StreamableLambda<int, int>([calls](const Context&, const int& v) -> Result<StreamReader<int>> {
        ++*calls;
        return StreamReaderFromArray(std::vector<int>{2 * v});
      });
    case Paradigm::kCollect:
      return CollectableLambda<int, int>([calls](const Context&, StreamReader<int> in) -> Result<int> {
        ++*calls;
        int sum = 0;
        for (int v : Drain(std::move(in))) sum += 2 * v;
        return sum;
      });
    // Leaves the switch for the return below, so the function ends in a return on each path.
    case Paradigm::kTransform: break;
  }
  return TransformableLambda<int, int>(
      [calls, twice](const Context&, StreamReader<int> in) -> Result<StreamReader<int>> {
        ++*calls;
        return twice(std::move(in));
      });
}

// Covers the 16 pairs of native and requested style. For example, Transform on an invoke-only
// lambda joins the stream to 21, calls the function once, and wraps 42 as a one-element stream.
// The handler must then see one plain start and one plain end, because only the native call
// reports.
TEST(RunnableTest, EveryParadigmFromEveryNativeOneReportsOnce) {
  const Paradigm all[] = {Paradigm::kInvoke, Paradigm::kStream, Paradigm::kCollect, Paradigm::kTransform};
  for (Paradigm native : all) {
    for (Paradigm call : all) {
      SCOPED_TRACE(testing::Message()
                   << "native " << static_cast<int>(native) << " call " << static_cast<int>(call));
      // Fresh counters for each pair keep the expected totals at exactly 1.
      Counts counts;
      std::atomic<int> calls{0};
      auto r = toGenericRunnable<int, int>(Doubler(native, &calls).executor);
      auto info = std::make_shared<callbacks::RunInfo>(
          callbacks::RunInfo{"double", "", components::Component{"Lambda"}});
      Context ctx = callbacks::InitCallbacks(Context::Background(), info, {CountingHandler(&counts)});
      int got = 0;
      switch (call) {
        case Paradigm::kInvoke: {
          Result<int> out = r->Invoke(ctx, 21);
          ASSERT_TRUE(out.ok()) << out.error().message();
          got = out.value();
          break;
        }
        case Paradigm::kStream: {
          auto out = r->Stream(ctx, 21);
          ASSERT_TRUE(out.ok()) << out.error().message();
          auto v = Drain(std::move(out).value());
          ASSERT_EQ(v.size(), 1u);
          got = v[0];
          break;
        }
        case Paradigm::kCollect: {
          Result<int> out = r->Collect(ctx, StreamReaderFromArray(std::vector<int>{21}));
          ASSERT_TRUE(out.ok()) << out.error().message();
          got = out.value();
          break;
        }
        case Paradigm::kTransform: {
          auto out = r->Transform(ctx, StreamReaderFromArray(std::vector<int>{21}));
          ASSERT_TRUE(out.ok()) << out.error().message();
          auto v = Drain(std::move(out).value());
          ASSERT_EQ(v.size(), 1u);
          got = v[0];
          break;
        }
      }
      EXPECT_EQ(got, 42);
      EXPECT_EQ(calls.load(), 1);
      // Adding the plain and streamed counters catches a call that reports twice, once for the
      // requested style and once for the native one.
      EXPECT_EQ(counts.start + counts.startStream, 1);
      EXPECT_EQ(counts.end + counts.endStream, 1);
      EXPECT_EQ(counts.error.load(), 0);
      // The callbacks see the paradigm the component implements natively.
      const bool streamIn = native == Paradigm::kCollect || native == Paradigm::kTransform;
      const bool streamOut = native == Paradigm::kStream || native == Paradigm::kTransform;
      EXPECT_EQ(counts.startStream.load(), streamIn ? 1 : 0);
      EXPECT_EQ(counts.endStream.load(), streamOut ? 1 : 0);
    }
  }
}

TEST(RunnableTest, DerivationsJoinWholeStreams) {
  // Joins the chunks in the order read, so the expected text does not depend on how the output is
  // split.
  auto concat = [](StreamReader<std::string> in) {
    std::string all;
    for (const auto& s : Drain(std::move(in))) all += s;
    return all;
  };
  Lambda invokeOnly = InvokableLambda<std::string, std::string>(
      [](const Context&, const std::string& s) -> Result<std::string> { return "<" + s + ">"; });
  // Emits its brackets as separate chunks. With "a", "b", "c" joined to "abc" beforehand, the
  // output is "[", "abc", "]"; a call for each chunk would give "[a][b][c]" instead.
  Lambda streamOnly = StreamableLambda<std::string, std::string>(
      [](const Context&, const std::string& s) -> Result<StreamReader<std::string>> {
        return StreamReaderFromArray(std::vector<std::string>{"[", s, "]"});
      });
  struct Case {
    const char* name;
    Lambda lambda;
    bool transform;  // else collect
    std::string want;
  } cases[] = {
      {"collect by invoke", invokeOnly, false, "<abc>"},
      {"transform by invoke", invokeOnly, true, "<abc>"},
      {"collect by stream", streamOnly, false, "[abc]"},
      {"transform by stream", streamOnly, true, "[abc]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = toGenericRunnable<std::string, std::string>(c.lambda.executor);
    auto in = StreamReaderFromArray(std::vector<std::string>{"a", "b", "c"});
    if (c.transform) {
      auto out = r->Transform(Context::Background(), std::move(in));
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(concat(std::move(out).value()), c.want);
    } else {
      Result<std::string> out = r->Collect(Context::Background(), std::move(in));
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out.value(), c.want);
    }
  }
}

// Even calls use Invoke and odd ones Collect, and both are served by the same transform-only
// lambda. Hence 4 threads with 50 calls each must give 200 calls, 200 streamed starts and 200
// streamed ends.
TEST(RunnableTest, OneRunnableServesConcurrentCalls) {
  Counts counts;
  std::atomic<int> calls{0};
  auto r = toGenericRunnable<int, int>(Doubler(Paradigm::kTransform, &calls).executor);
  Context ctx = callbacks::InitCallbacks(Context::Background(), std::make_shared<callbacks::RunInfo>(),
                                         {CountingHandler(&counts)});
  constexpr int kThreads = 4, kCalls = 50;
  // Threads record mismatches here instead of asserting, since a gtest ASSERT inside the thread's
  // lambda would leave only that lambda and not the test.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The other
    // locals are captured by reference, which holds because the threads are joined before the
    // function ends.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kCalls; ++n) {
        Result<int> out =
            (n % 2 == 0) ? r->Invoke(ctx, t) : r->Collect(ctx, StreamReaderFromArray(std::vector<int>{t}));
        if (!out.ok() || out.value() != 2 * t) ++wrong;
      }
    });
  }
  // The totals are final only after the joins, so the checks must come after this loop.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(calls.load(), kThreads * kCalls);
  EXPECT_EQ(counts.startStream.load(), kThreads * kCalls);
  EXPECT_EQ(counts.endStream.load(), kThreads * kCalls);
}

TEST(RunnableTest, FailureReportsErrorOnce) {
  Counts counts;
  Lambda l =
      InvokableLambda<int, int>([](const Context&, const int&) -> Result<int> { return Error::New("boom"); });
  auto r = toGenericRunnable<int, int>(l.executor);
  Context ctx = callbacks::InitCallbacks(Context::Background(), std::make_shared<callbacks::RunInfo>(),
                                         {CountingHandler(&counts)});
  // The lambda is invoke-only, so its failure comes back from Transform itself rather than through
  // a returned stream. It counts as one plain start and one error, with no end of either kind.
  auto out = r->Transform(ctx, StreamReaderFromArray(std::vector<int>{1}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "boom");
  EXPECT_EQ(counts.start.load(), 1);
  EXPECT_EQ(counts.error.load(), 1);
  EXPECT_EQ(counts.end + counts.endStream, 0);
}

TEST(RunnableTest, ContextPreparerRunsFirstWithTheOptions) {
  // Static, so that the capture-free lambda and the preparer can both name the same key.
  static const ContextKey<int> key;
  // A lambda taking graph options, so that they reach it unchanged.
  Lambda l = InvokableLambdaWithOption<int, int, Option>(
      [](const Context& ctx, const int& v, const std::vector<Option>& opts) -> Result<int> {
        // The lookup gives a null pointer when nothing was stored. Without the preparer, the first
        // call would then yield 1 + 0 + 2 = 3.
        const int* prepared = Value(ctx, key);
        return v + (prepared ? *prepared : 0) + static_cast<int>(opts.size());
      });
  int prepared = 0;
  auto r = toGenericRunnable<int, int>(l.executor,
                                       [&prepared](const Context& ctx, const std::vector<Option>& opts) {
                                         ++prepared;
                                         return WithValue(ctx, key, static_cast<int>(opts.size()) * 100);
                                       });
  const std::vector<Option> opts = {WithCheckPointID("1"), WithRuntimeMaxSteps(3)};
  Result<int> out = r->Invoke(Context::Background(), 1, opts);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Two options make the preparer store 200, and the lambda adds its own option count: 1 + 200 + 2
  // = 203. The Stream call below gives 2 + 200 + 2 = 204.
  EXPECT_EQ(out.value(), 203);
  auto s = r->Stream(Context::Background(), 2, opts);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Drain(std::move(s).value()), std::vector<int>{204});
  // Two calls, two preparations: the preparer runs once for each public call, not once for each
  // conversion between styles.
  EXPECT_EQ(prepared, 2);

  auto passthrough = toGenericRunnable<int, int>(newPassthroughRunnable());
  Result<int> same = passthrough->Invoke(Context::Background(), 9);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value(), 9);
}

TEST(KeyedRunnableTest, InputAndOutputKeys) {
  Lambda l = InvokableLambda<std::string, std::string>(
      [](const Context&, const std::string& s) -> Result<std::string> { return s + "!"; });
  const Context ctx = Context::Background();
  // The wrapper takes a map and hands the value under "q" to the lambda. Both its declared input
  // type and its helper must now report AnyMap, because they describe the same side.
  composableRunnablePtr in = inputKeyedComposableRunnable("q", l.executor);
  EXPECT_EQ(in->inputType, TypeOf<AnyMap>());
  EXPECT_EQ(in->genericHelper->inputZeroValue().type(), TypeOf<AnyMap>());

  Result<Any> got = in->i(ctx, Any(AnyMap{{"q", Any(std::string("hi"))}}), {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().Get<std::string>(), "hi!");
  // A map without the key is returned as an error, whereas input that is not a map at all panics,
  // like other wrong input types at this level.
  Result<Any> missing = in->i(ctx, Any(AnyMap{{"other", Any(std::string("hi"))}}), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot find input key: q");
  EXPECT_NE(PanicText([&] { (void)in->i(ctx, Any(std::string("hi")), {}); }), "no panic");

  // Transform: maps without the key are dropped.
  std::vector<AnyMap> maps = {{{"q", Any(std::string("a"))}}, {{"x", Any(std::string("b"))}}};
  Result<streamReader> st = in->t(ctx, packStreamReader(StreamReaderFromArray(maps)), {});
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto [texts, ok] = unpackStreamReader<std::string>(st.value());
  ASSERT_TRUE(ok);
  // Only "a" passes the filter, so the invoke-only lambda gets "a" as its joined input and returns
  // "a!".
  EXPECT_EQ(concatStreamReader(std::move(texts)).value(), "a!");
  Result<streamReader> notMaps = in->t(ctx, packStreamReader(StreamReaderFromArray(std::vector<int>{1})), {});
  ASSERT_FALSE(notMaps.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // wrapped error after the prefix is left open.
  EXPECT_EQ(notMaps.error().message().rfind("inputStreamFilter failed, key= q, node name= , err= ", 0), 0u)
      << notMaps.error().message();

  // The mirror case: the input stays a plain string and the result is placed in a map under "a".
  // On the streamed path each output chunk is wrapped this way.
  composableRunnablePtr out = outputKeyedComposableRunnable("a", l.executor);
  EXPECT_EQ(out->outputType, TypeOf<AnyMap>());
  Result<Any> m = out->i(ctx, Any(std::string("x")), {});
  ASSERT_TRUE(m.ok());
  // As gives a null pointer when the held type differs, so it is checked before the next line
  // dereferences it.
  ASSERT_NE(m.value().As<AnyMap>(), nullptr);
  EXPECT_EQ(m.value().As<AnyMap>()->at("a").Get<std::string>(), "x!");
  Result<streamReader> ms =
      out->t(ctx, packStreamReader(StreamReaderFromArray(std::vector<std::string>{"y"})), {});
  ASSERT_TRUE(ms.ok());
  auto [ma, mok] = unpackStreamReader<AnyMap>(ms.value());
  ASSERT_TRUE(mok);
  auto items = Drain(std::move(ma));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("a").Get<std::string>(), "y!");
}

TEST(GraphCallbacksTest, StreamModeHandsCopiesToHandlers) {
  Counts counts;
  Context ctx = callbacks::InitCallbacks(Context::Background(), std::make_shared<callbacks::RunInfo>(),
                                         {CountingHandler(&counts)});
  // The flag true says that the Any holds a streamReader. The handler closes its stream at once,
  // yet the returned value must still yield 1 and 2, so later code has to read that value and not
  // the one passed in.
  auto [c1, in] =
      onGraphStart(ctx, Any(packStreamReader(StreamReaderFromArray(std::vector<int>{1, 2}))), true);
  ASSERT_NE(in.As<streamReader>(), nullptr);
  streamReader sr = *in.As<streamReader>();
  auto [ints, ok] = unpackStreamReader<int>(sr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Drain(std::move(ints)), (std::vector<int>{1, 2}));
  // The end is reported on the context returned by the start. With false the payload is a plain
  // value, so it counts as a plain end and comes back unchanged.
  auto [c2, out] = onGraphEnd(c1, Any(7), false);
  EXPECT_EQ(out.Get<int>(), 7);
  EXPECT_EQ(counts.startStream.load(), 1);
  EXPECT_EQ(counts.end.load(), 1);

  // Without handlers nothing is copied.
  streamReader plain = packStreamReader(StreamReaderFromArray(std::vector<int>{3}));
  auto [c3, same] = onStartWithStreamInput(Context::Background(), plain);
  EXPECT_EQ(same.getChunkType(), TypeOf<int>());
}

}  // namespace
}  // namespace ravo::compose
