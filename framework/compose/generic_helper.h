// Per-type adapters of graph nodes, and the joining of a stream into a value.
//
// Every node of a graph carries one `genericHelper` built for its input and
// output types (`newGenericHelper<I, O>()`, one shared immutable record per
// type pair). It lets the run loop, which sees values and streams without
// their types, do what needs the types:
//
//   inputStreamFilter / outputStreamFilter   a stream of maps -> the stream of
//                                            the values under one key, typed
//   inputConverter / outputConverter         run-time type checks of values
//                                            (`invoke`) and streams (`transform`)
//   input/outputFieldMappingConverter        a field-mapped map -> the type
//   input/outputStreamConvertPair            a stream <-> one value, for
//                                            storing streams in checkpoints
//   input/outputZeroValue                    the zero value
//   input/outputEmptyStream                  a stream that ends at once
//   input/outputZeroStream                   a one-chunk stream of the zero
//                                            value (what a node run again
//                                            on resume reads in stream mode)
//
// `forMapInput`, `forMapOutput`, `forPredecessorPassthrough` and
// `forSuccessorPassthrough` derive the records of keyed nodes and
// passthroughs from a node's record.
//
// `concatStreamReader` reads a stream to its end and joins the elements with
// the concat registry (one element is returned unchanged, without calling the
// type's concat function); the ends of named-merge sources are skipped. It
// closes the stream in every case.
//
// Thread-safety: records are immutable once built and shared by all runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/compose/stream_reader.h"
#include "ravo/framework/internal/concat.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/any.h"
#include "ravo/platform/error.h"
#include "ravo/platform/format.h"

namespace ravo::compose {

// "stream reader is empty, concat fail"
extern const Error emptyStreamConcatErr;

// Reads `sr` to the end and joins its elements.
template <typename T>
Result<T> concatStreamReader(schema::StreamReader<T> sr);

// concatStreamReader with its error wrapped as "concat stream reader fail: %w".
template <typename T>
Result<T> defaultImplConcatStreamReader(schema::StreamReader<T> sr);

// (key, stream of maps) -> (stream of the values under key, ok).
using streamMapFilter = std::function<std::pair<streamReader, bool>(const std::string& key, streamReader sr)>;

struct handlerPair {
  std::function<Result<Any>(const Any& v)> invoke;
  std::function<streamReader(streamReader sr)> transform;
};

struct streamConvertPair {
  // The stream joined into one value; an empty stream gives an absent value.
  std::function<Result<Any>(streamReader sr)> concatStream;
  // An absent value gives an empty stream, a value a one-element stream.
  std::function<Result<streamReader>(const Any& v)> restoreStream;
};

struct genericHelper {
  streamMapFilter inputStreamFilter, outputStreamFilter;
  handlerPair inputConverter, outputConverter;
  handlerPair inputFieldMappingConverter, outputFieldMappingConverter;
  streamConvertPair inputStreamConvertPair, outputStreamConvertPair;
  std::function<Any()> inputZeroValue, outputZeroValue;
  std::function<streamReader()> inputEmptyStream, outputEmptyStream;
  std::function<streamReader()> inputZeroStream, outputZeroStream;

  // The input side replaced by the functions for AnyMap.
  std::shared_ptr<genericHelper> forMapInput() const;
  // The output side replaced by the functions for AnyMap.
  std::shared_ptr<genericHelper> forMapOutput() const;
  // Both sides are this record's output side.
  std::shared_ptr<genericHelper> forPredecessorPassthrough() const;
  // Both sides are this record's input side.
  std::shared_ptr<genericHelper> forSuccessorPassthrough() const;
};
using genericHelperPtr = std::shared_ptr<const genericHelper>;

template <typename I, typename O>
genericHelperPtr newGenericHelper();

// ---- implementation ----

namespace generic_helper_internal {

// Error texts built out of line.
Error readStreamError(const Error& err);
Error concatFailError(const Error& err);
Error typeCheckError(const Type* expected, const Any& actual);
// `v` converted to `t` (ConvertToType), or the type check error.
Result<Any> convertOrTypeError(const Any& v, const Type* t);
Error mapFilterTypeError(const std::string& key, const Any& value, const Type* expected);
Error convertSrError(const Type* t);
Error restoreStreamError(const Any& v, const Type* t);
// Field mapping (defined with the field-mapping layer): the merged map of
// mapped values `v` turned into a value of `t`; any input other than an AnyMap
// raises a panic.
Result<Any> convertMappedValue(const Any& v, const Type* t);
// The stream of mapped maps inside `sr`; any other stream raises a panic.
schema::StreamReader<AnyMap> mappedStream(streamReader& sr);

// The side of a genericHelper for one type.
struct side {
  streamMapFilter filter;
  handlerPair converter;
  handlerPair fieldMappingConverter;
  streamConvertPair convertPair;
  std::function<Any()> zero;
  std::function<streamReader()> empty;
  std::function<streamReader()> zeroStream;
};

// A pointer to the value of `v` as T when its dynamic type is T (for T = Any:
// `v` itself); nullptr otherwise.
template <typename T>
const T* valueAs(const Any& v) {
  if constexpr (std::is_same_v<T, Any>) {
    return &v;
  } else {
    return v.As<T>();
  }
}

template <typename T>
Result<Any> checkValue(const Any& v) {
  if (valueAs<T>(v) != nullptr) return v;
  return convertOrTypeError(v, TypeOf<T>());
}

template <typename T>
side sideFor() {
  side s;
  s.filter = [](const std::string& key, streamReader sr) -> std::pair<streamReader, bool> {
    auto [maps, ok] = unpackStreamReader<AnyMap>(sr);
    if (!ok) return {streamReader(), false};
    return {packStreamReader(schema::StreamReaderWithConvert(
                std::move(maps),
                [key](AnyMap m) -> schema::StreamItem<T> {
                  auto it = m.find(key);
                  if (it == m.end()) return {T{}, schema::ErrNoValue};
                  if (const T* p = valueAs<T>(it->second)) {
                    return {*p, nullptr};
                  }
                  return {T{}, mapFilterTypeError(key, it->second, TypeOf<T>())};
                })),
            true};
  };
  s.converter.invoke = &checkValue<T>;
  s.converter.transform = [](streamReader sr) -> streamReader {
    return packStreamReader(
        schema::StreamReaderWithConvert(sr.toAnyStreamReader(), [](Any v) -> schema::StreamItem<T> {
          if (const T* p = valueAs<T>(v)) return {*p, nullptr};
          Result<Any> c = convertOrTypeError(v, TypeOf<T>());
          if (!c.ok()) return {T{}, c.error()};
          return {*valueAs<T>(c.value()), nullptr};
        }));
  };
  // Field mapping builds T from the map of mapped fields.
  s.fieldMappingConverter.invoke = [](const Any& v) -> Result<Any> { return convertMappedValue(v, TypeOf<T>()); };
  s.fieldMappingConverter.transform = [](streamReader sr) -> streamReader {
    return packStreamReader(
        schema::StreamReaderWithConvert(mappedStream(sr), [](AnyMap m) -> schema::StreamItem<T> {
          Result<Any> r = convertMappedValue(Any(std::move(m)), TypeOf<T>());
          if (!r.ok()) return {T{}, r.error()};
          if (const T* p = valueAs<T>(r.value())) return {*p, nullptr};
          return {T{}, typeCheckError(TypeOf<T>(), r.value())};
        }));
  };
  s.convertPair.concatStream = [](streamReader sr) -> Result<Any> {
    auto [typed, ok] = unpackStreamReader<T>(sr);
    if (!ok) return convertSrError(TypeOf<T>());
    Result<T> r = concatStreamReader(std::move(typed));
    if (!r.ok()) {
      if (Is(r.error(), emptyStreamConcatErr)) return Any();
      return r.error();
    }
    if constexpr (std::is_same_v<T, Any>) {
      return std::move(r).value();
    } else {
      return Any(std::move(r).value());
    }
  };
  s.convertPair.restoreStream = [](const Any& v) -> Result<streamReader> {
    if (!v.has_value()) return packStreamReader(schema::StreamReaderFromArray<T>({}));
    if (const T* p = valueAs<T>(v)) return packStreamReader(schema::StreamReaderFromArray<T>({*p}));
    return restoreStreamError(v, TypeOf<T>());
  };
  s.zero = []() -> Any {
    if constexpr (std::is_same_v<T, Any>) {
      return Any();
    } else {
      return Any(T{});
    }
  };
  s.empty = []() -> streamReader { return packStreamReader(schema::StreamReaderFromArray<T>({})); };
  // For T = Any the one chunk is an absent value, as the zero value is.
  s.zeroStream = []() -> streamReader { return packStreamReader(schema::StreamReaderFromArray<T>({T{}})); };
  return s;
}

// The side for AnyMap, shared by every keyed node.
const side& mapSide();

void setInput(genericHelper& h, const side& s);
void setOutput(genericHelper& h, const side& s);

}  // namespace generic_helper_internal

template <typename T>
Result<T> concatStreamReader(schema::StreamReader<T> sr) {
  struct closer {
    schema::StreamReader<T>& sr;
    ~closer() { sr.Close(); }
  } guard{sr};
  // Most streams joined here have one element: keep it out of a list.
  std::optional<T> first;
  std::vector<T> items;
  for (;;) {
    schema::StreamItem<T> item = sr.Recv();
    if (item.err) {
      if (item.err == ErrEOF) break;
      if (As<schema::SourceEOF>(item.err) != nullptr) continue;
      return generic_helper_internal::readStreamError(item.err);
    }
    if (!first) {
      first.emplace(std::move(item.chunk));
      continue;
    }
    if (items.empty()) items.push_back(std::move(*first));
    items.push_back(std::move(item.chunk));
  }
  if (!first) return emptyStreamConcatErr;
  if (items.empty()) return std::move(*first);
  return internal::ConcatItems(items);
}

template <typename T>
Result<T> defaultImplConcatStreamReader(schema::StreamReader<T> sr) {
  Result<T> r = concatStreamReader(std::move(sr));
  if (!r.ok()) return generic_helper_internal::concatFailError(r.error());
  return r;
}

template <typename I, typename O>
genericHelperPtr newGenericHelper() {
  static const genericHelperPtr helper = [] {
    auto h = std::make_shared<genericHelper>();
    generic_helper_internal::setInput(*h, generic_helper_internal::sideFor<I>());
    generic_helper_internal::setOutput(*h, generic_helper_internal::sideFor<O>());
    return genericHelperPtr(std::move(h));
  }();
  return helper;
}

}  // namespace ravo::compose
