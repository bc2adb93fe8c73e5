// The graph engine's type-erased stream.
//
// Values move between graph nodes without their static types, so streams do
// too. A `streamReader` is a handle to one typed `schema::StreamReader<T>`
// whose element type is known only at run time; it offers what the engine
// needs without knowing T: closing, copying, merging (plain and with source
// names), turning into a stream of `Any`, and keying every element into a
// one-entry map.
//
//   streamReader sr = packStreamReader(std::move(typed));
//   auto [back, ok] = unpackStreamReader<std::string>(sr);
//
// Unpacking as T succeeds when the handle wraps a reader of exactly T, or,
// when T is an interface type (`Any`, `Error`, a reference to an abstract
// contract), by converting the elements: each must hold exactly T (an absent
// element gives the zero T); anything else reaches the reader as an element
// error. Successful unpacking empties the handle: the typed reader now owns
// the stream.
//
// Like the typed readers, the operations that build new readers (`copy`,
// `merge`, `mergeWithNames`, `toAnyStreamReader`, `withKey`) take this
// reader's stream over; the handle is empty afterwards.
//
// Thread-safety: as for `schema::StreamReader`: one consumer at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/schema/stream.h"
#include "ravo/platform/any.h"
#include "ravo/platform/format.h"
#include "ravo/platform/types.h"

namespace ravo::compose {

class streamReader;

namespace stream_reader_internal {

// The element-type specific half of a streamReader.
class packerBase {
 public:
  virtual ~packerBase() = default;
  virtual void close() = 0;
  virtual std::vector<streamReader> copy(int n) = 0;
  virtual const Type* getChunkType() const = 0;
  virtual const Type* getType() const = 0;
  // nullptr when any of `others` has another element type.
  virtual std::shared_ptr<packerBase> merge(std::vector<streamReader>& others) = 0;
  virtual std::shared_ptr<packerBase> mergeWithNames(std::vector<streamReader>& others,
                                                     std::vector<std::string> names) = 0;
  virtual schema::StreamReader<Any> toAnyStreamReader() = 0;
  virtual std::shared_ptr<packerBase> withKey(const std::string& key) = 0;
  virtual schema::AnyStreamReader toSchemaAny() = 0;
  // A packer of this element type over `erased` (which must have it).
  virtual std::shared_ptr<packerBase> repack(schema::AnyStreamReader erased) const = 0;
};

template <typename T>
class streamReaderPacker;

}  // namespace stream_reader_internal

// A map of names to values of any type, the engine's record of choice for
// keyed inputs and outputs.
using AnyMap = std::map<std::string, Any>;

class streamReader {
 public:
  streamReader() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  void close() {
    if (impl_) impl_->close();
  }
  // n independent readers of the same elements (n < 2: this reader itself).
  std::vector<streamReader> copy(int n);
  // The element type, nullptr for an empty handle.
  const Type* getChunkType() const { return impl_ ? impl_->getChunkType() : nullptr; }
  // The type of the typed reader itself (schema::StreamReader<T>).
  const Type* getType() const { return impl_ ? impl_->getType() : nullptr; }
  // This reader followed by `others`, elements interleaved in arrival order.
  // {empty, false} when the element types differ (nothing is taken over then).
  std::pair<streamReader, bool> merge(std::vector<streamReader> others);
  // Like merge; the end of each source is reported as a SourceEOF element
  // naming it (names[0] names this reader).
  std::pair<streamReader, bool> mergeWithNames(std::vector<streamReader> others,
                                               std::vector<std::string> names);
  // The elements as values of any type.
  schema::StreamReader<Any> toAnyStreamReader();
  // Every element e as the one-entry map {key: e}.
  streamReader withKey(const std::string& key);

  // The same stream as the schema layer's erased reader (for the callback
  // manager), and back.
  schema::AnyStreamReader toSchemaAny();
  // A streamReader of the same element type as this one over `erased`.
  streamReader repack(schema::AnyStreamReader erased) const;

  // For unpacking; nullptr when the handle wraps another element type.
  template <typename T>
  stream_reader_internal::streamReaderPacker<T>* packerOf() const;
  void reset() { impl_.reset(); }

  explicit streamReader(std::shared_ptr<stream_reader_internal::packerBase> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<stream_reader_internal::packerBase> impl_;
};

template <typename T>
streamReader packStreamReader(schema::StreamReader<T> sr);

// The typed reader of `sr` (see the file comment); {absent, false} when the
// element type does not fit, leaving `sr` unchanged.
template <typename T>
std::pair<schema::StreamReader<T>, bool> unpackStreamReader(streamReader& sr);

// ---- implementation ----

namespace stream_reader_internal {

// The error of an element that is not of the expected interface type.
Error elementTypeError(const Type* expected, const Type* actual);

template <typename T>
class streamReaderPacker final : public packerBase {
 public:
  explicit streamReaderPacker(schema::StreamReader<T> sr) : sr(std::move(sr)) {}

  void close() override { sr.Close(); }
  std::vector<streamReader> copy(int n) override {
    std::vector<streamReader> out;
    std::vector<schema::StreamReader<T>> copies = sr.Copy(n);
    out.reserve(copies.size());
    for (auto& c : copies) out.push_back(packStreamReader(std::move(c)));
    return out;
  }
  const Type* getChunkType() const override { return TypeOf<T>(); }
  const Type* getType() const override { return TypeOf<schema::StreamReader<T>>(); }
  std::shared_ptr<packerBase> merge(std::vector<streamReader>& others) override {
    std::vector<schema::StreamReader<T>> srs;
    if (!collect(others, srs)) return nullptr;
    return std::make_shared<streamReaderPacker<T>>(schema::MergeStreamReaders(std::move(srs)));
  }
  std::shared_ptr<packerBase> mergeWithNames(std::vector<streamReader>& others,
                                             std::vector<std::string> names) override {
    std::vector<schema::StreamReader<T>> srs;
    if (!collect(others, srs)) return nullptr;
    return std::make_shared<streamReaderPacker<T>>(
        schema::InternalMergeNamedStreamReaders(std::move(srs), std::move(names)));
  }
  schema::StreamReader<Any> toAnyStreamReader() override {
    if constexpr (std::is_same_v<T, Any>) {
      return std::move(sr);
    } else {
      return schema::StreamReaderWithConvert(std::move(sr), [](T v) { return Any(std::move(v)); });
    }
  }
  std::shared_ptr<packerBase> withKey(const std::string& key) override {
    return std::make_shared<streamReaderPacker<AnyMap>>(
        schema::StreamReaderWithConvert(std::move(sr), [key](T v) {
          AnyMap m;
          m.emplace(key, Any(std::move(v)));
          return m;
        }));
  }
  schema::AnyStreamReader toSchemaAny() override { return schema::AnyStreamReader(std::move(sr)); }
  std::shared_ptr<packerBase> repack(schema::AnyStreamReader erased) const override {
    return std::make_shared<streamReaderPacker<T>>(erased.Unpack<T>());
  }

  schema::StreamReader<T> sr;

 private:
  // This reader followed by the typed readers of `others`; false (nothing
  // taken) when one of them has another element type.
  bool collect(std::vector<streamReader>& others, std::vector<schema::StreamReader<T>>& srs) {
    for (auto& o : others) {
      if (o && o.template packerOf<T>() == nullptr) return false;
    }
    srs.reserve(others.size() + 1);
    srs.push_back(std::move(sr));
    for (auto& o : others) {
      if (auto* p = o.template packerOf<T>()) srs.push_back(std::move(p->sr));
    }
    return true;
  }
};

}  // namespace stream_reader_internal

template <typename T>
stream_reader_internal::streamReaderPacker<T>* streamReader::packerOf() const {
  if (!impl_ || impl_->getChunkType() != TypeOf<T>()) return nullptr;
  return static_cast<stream_reader_internal::streamReaderPacker<T>*>(impl_.get());
}

template <typename T>
streamReader packStreamReader(schema::StreamReader<T> sr) {
  return streamReader(std::make_shared<stream_reader_internal::streamReaderPacker<T>>(std::move(sr)));
}

template <typename T>
std::pair<schema::StreamReader<T>, bool> unpackStreamReader(streamReader& sr) {
  if (auto* p = sr.packerOf<T>()) {
    schema::StreamReader<T> out = std::move(p->sr);
    sr.reset();
    return {std::move(out), true};
  }
  if constexpr (std::is_same_v<T, Any>) {
    if (!sr) return {schema::StreamReader<T>(), false};
    return {sr.toAnyStreamReader(), true};
  } else if constexpr (types_internal::IsInterfaceRef<T>() || std::is_same_v<T, Error>) {
    if (!sr) return {schema::StreamReader<T>(), false};
    return {schema::StreamReaderWithConvert(
                sr.toAnyStreamReader(),
                [](Any v) -> schema::StreamItem<T> {
                  if (!v.has_value()) return {T{}, nullptr};
                  if (const T* p = v.As<T>()) return {*p, nullptr};
                  return {T{}, stream_reader_internal::elementTypeError(TypeOf<T>(), v.type())};
                }),
            true};
  } else {
    return {schema::StreamReader<T>(), false};
  }
}

}  // namespace ravo::compose
