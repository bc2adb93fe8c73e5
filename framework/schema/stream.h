// Typed single-consumer streams.
//
// A `StreamReader<T>` delivers elements of type T to one consumer. Every
// element carries a value, an error, or both (`StreamItem<T>`); the regular
// end of a stream is the element {T{}, ErrEOF}, repeated on every later
// receive. Compare with `item.err == ravo::ErrEOF`.
//
//   auto [sr, sw] = Pipe<std::string>(1);
//   if (Error err = Go([sw = sw]() mutable { sw.Send("hello"); sw.Close(); })) {
//     sw.Send("", err);  // the task could not start: the reader learns why
//     sw.Close();
//   }
//   for (;;) {
//     auto [chunk, err] = sr.Recv();
//     if (err == ErrEOF) break;
//     ...
//   }
//   sr.Close();
//
// (The lambda init-captures `sw` because clang 14 cannot capture a
// structured binding by name.)
//
// Kinds of readers (`ReaderKind`):
//   kStream   fed by a `StreamWriter` through a bounded queue (`Pipe`);
//   kArray    over a fixed list (`StreamReaderFromArray`); needs no task;
//   kMerged   over several sources, elements interleaved in arrival order
//             (`MergeStreamReaders`, `InternalMergeNamedStreamReaders`);
//   kConvert  applies a conversion to another reader's elements
//             (`StreamReaderWithConvert`);
//   kCopy     one of n readers that each deliver the same elements
//             (`StreamReader::Copy`).
//
// Ownership and closing:
//   - The consumer must either read to the end or `Close()` the reader; the
//     close tells the producer to stop (a blocked `Send` returns true). Closes
//     are idempotent.
//   - A `StreamReader` is a handle to shared state: copies of the handle are
//     the same reader, not independent ones (use `Copy(n)` for those).
//   - `SetAutomaticClose()` makes the reader close itself when its last handle
//     is destroyed without an explicit `Close()`.
//   - `Copy`, the merges and the conversion take their sources over: they
//     move the source's state into the new reader, so the old handle (and
//     any other handle to it) becomes empty and its destruction never closes
//     what now belongs to the new reader. Pass sources with std::move.
//   - The writer side closes itself when the last `StreamWriter` handle is
//     destroyed, so a producer that leaves early (or throws) still ends the
//     stream.
//
// Thread-safety: `Send`/`Close` of the writer and `Recv`/`Close` of the reader
// may run concurrently in different threads. One reader (of any kind) is used
// by one consumer at a time; the readers made by `Copy` may each be read by a
// different thread at the same time.
//
// A merge whose sources are not plain streams (conversions, copies, other
// merges for the named form) drives each such source by a pump: a pool task
// that receives from it into a plain stream of capacity 5. A panic inside the
// pumped reader becomes one error element
// "panic error: <value>, \nstack: <stack>" and then the end of that source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/error.h"

namespace ravo::schema {

// One stream element: a value, an error, or both. The end of a stream is
// {T{}, ErrEOF}.
template <typename T>
struct StreamItem {
  T chunk{};
  Error err;
};

enum class ReaderKind : int {
  kStream = 0,
  kArray = 1,
  kMerged = 2,
  kConvert = 3,
  kCopy = 4,
};

// A conversion drops an element by returning this (or an error wrapping it).
inline const Error ErrNoValue = Error::New("no value");
// Receiving on a copy reader after closing it, or on an empty handle.
inline const Error ErrRecvAfterClosed = Error::New("recv after stream closed");

// The end of one source of a named merge; the merged stream goes on.
class SourceEOF : public ErrorRecord {
 public:
  explicit SourceEOF(std::string source_name) : source_name_(std::move(source_name)) {}
  std::string Message() const override;
  const std::string& source_name() const { return source_name_; }

 private:
  std::string source_name_;
};

// The source name when `err` is or wraps a SourceEOF: {name, true}; else
// {"", false}.
std::pair<std::string, bool> GetSourceName(const Error& err);

namespace stream_internal {
template <typename T>
class ReaderImpl;
template <typename T>
class WriterState;
class ErasedReader;
struct Access;
}  // namespace stream_internal

template <typename T>
class StreamReader {
 public:
  using value_type = T;

  // An absent reader (what merging an empty list gives).
  StreamReader() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // The next element. See the file comment for the end of the stream. An
  // empty handle answers {T{}, ErrRecvAfterClosed}.
  StreamItem<T> Recv();

  // Tells the producer(s) that this reader is done.
  void Close();

  // n readers that each deliver the same elements in the same order; n < 2
  // gives this reader itself. This handle is empty afterwards.
  std::vector<StreamReader<T>> Copy(int n);

  // Closes the reader when its last handle goes away without an explicit
  // Close.
  void SetAutomaticClose();

  // The kind of this reader (kStream for an empty handle).
  ReaderKind kind() const;

 private:
  friend struct stream_internal::Access;
  explicit StreamReader(std::shared_ptr<stream_internal::ReaderImpl<T>> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<stream_internal::ReaderImpl<T>> impl_;
};

template <typename T>
class StreamWriter {
 public:
  StreamWriter() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Queues one element, waiting while the queue is full. Returns true
  // (without queuing) when the reader has closed, also when it closes while
  // this call waits, and after this writer's Close; false once the element
  // is queued. A producer stops sending once it gets true.
  bool Send(T chunk, Error err = nullptr);

  // Ends the stream: the reader gets the queued elements, then ErrEOF.
  void Close();

 private:
  friend struct stream_internal::Access;
  explicit StreamWriter(std::shared_ptr<stream_internal::WriterState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<stream_internal::WriterState<T>> state_;
};

// A new stream whose queue holds `capacity` elements (0: every Send waits
// until the reader has taken its element).
template <typename T>
std::pair<StreamReader<T>, StreamWriter<T>> Pipe(int capacity);

// A reader over `items`; at the end it returns ErrEOF again and again.
template <typename T>
StreamReader<T> StreamReaderFromArray(std::vector<T> items);

// A reader whose elements are `convert` applied to the elements of `source`.
// `convert` takes an S and returns StreamItem<D>, std::pair<D, Error>,
// Result<D> or D. A source error (ErrEOF included) is passed on with D{}
// without calling `convert`; a conversion error that is or wraps ErrNoValue
// drops the element; any other conversion error is returned with the
// converted value and reading may go on.
template <typename S, typename F>
auto StreamReaderWithConvert(StreamReader<S> source, F convert);

// One reader over all `sources`, elements interleaved in arrival order.
// Empty handles in the list are skipped; an empty list gives an absent
// reader, a list of one gives that reader. Array readers alone stay an array
// reader (their elements in order).
template <typename T>
StreamReader<T> MergeStreamReaders(std::vector<StreamReader<T>> sources);

// Like MergeStreamReaders, but the end of each source is reported as an
// element whose error is SourceEOF with that source's name (names[i] names
// sources[i]); after every source ended the merge returns ErrEOF.
template <typename T>
StreamReader<T> InternalMergeNamedStreamReaders(std::vector<StreamReader<T>> sources,
                                                std::vector<std::string> names);

// A reader seen without its element type, for code that learns the type only
// at run time: elements come out as `Any`, copies are erased readers too, and
// `Unpack<T>()` gives the typed reader back.
class AnyStreamReader {
 public:
  AnyStreamReader() = default;
  // Takes `reader` over.
  template <typename T>
  explicit AnyStreamReader(StreamReader<T> reader);

  explicit operator bool() const { return impl_ != nullptr; }

  // The element type, or nullptr for an empty handle.
  const Type* elem_type() const;
  // The next element as an Any holding a T (a zero T at the end).
  StreamItem<Any> Recv();
  void Close();
  void SetAutomaticClose();
  // n erased readers delivering the same elements; this handle is empty
  // afterwards.
  std::vector<AnyStreamReader> Copy(int n);

  // The typed reader when the element type is exactly T (this handle is then
  // empty); otherwise an absent reader and this handle is unchanged.
  template <typename T>
  StreamReader<T> Unpack();

 private:
  explicit AnyStreamReader(std::shared_ptr<stream_internal::ErasedReader> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<stream_internal::ErasedReader> impl_;
};

// A reader of D over an erased source: `convert` takes an Any.
template <typename F>
auto StreamReaderWithConvert(AnyStreamReader source, F convert);

}  // namespace ravo::schema

#include "ravo/framework/schema/stream_internal.h"
