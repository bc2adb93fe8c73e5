/*
 * Forwards each operation on the type-erased handle to its packer, which knows the element type.
 * Operations that take the stream over then reset `impl_`, so the handle tests as empty, while a
 * failed merge leaves it set.
 */
#include "ravo/framework/compose/stream_reader.h"

namespace ravo::compose {

namespace stream_reader_internal {

Error elementTypeError(const Type* expected, const Type* actual) {
  // `expected` must not be null; only `actual` may be.
  return Errorf("runtime type check fail, expected type: %s, actual type: %s", expected->String(),
                actual ? actual->String() : std::string("<nil>"));
}

}  // namespace stream_reader_internal

std::vector<streamReader> streamReader::copy(int n) {
  // A negative n is clamped to 0, since as a vector size it would become huge.
  if (!impl_) return std::vector<streamReader>(n > 0 ? n : 0);
  if (n < 2) {
    std::vector<streamReader> out;
    // Moving empties this handle; a copy would share the packer.
    out.push_back(std::move(*this));
    return out;
  }
  std::vector<streamReader> out = impl_->copy(n);
  impl_.reset();
  return out;
}

std::pair<streamReader, bool> streamReader::merge(std::vector<streamReader> others) {
  if (!impl_) return {streamReader(), false};
  auto merged = impl_->merge(others);
  // The packer checks every element type before moving any reader, so this handle still works
  // here.
  if (!merged) return {streamReader(), false};
  impl_.reset();
  return {streamReader(std::move(merged)), true};
}

std::pair<streamReader, bool> streamReader::mergeWithNames(std::vector<streamReader> others,
                                                           std::vector<std::string> names) {
  if (!impl_) return {streamReader(), false};
  auto merged = impl_->mergeWithNames(others, std::move(names));
  if (!merged) return {streamReader(), false};
  impl_.reset();
  return {streamReader(std::move(merged)), true};
}

schema::StreamReader<Any> streamReader::toAnyStreamReader() {
  if (!impl_) return schema::StreamReader<Any>();
  schema::StreamReader<Any> out = impl_->toAnyStreamReader();
  // Drops this handle's reference only; copies of the handle share the drained packer.
  impl_.reset();
  return out;
}

streamReader streamReader::withKey(const std::string& key) {
  if (!impl_) return streamReader();
  streamReader out(impl_->withKey(key));
  impl_.reset();
  return out;
}

schema::AnyStreamReader streamReader::toSchemaAny() {
  if (!impl_) return schema::AnyStreamReader();
  schema::AnyStreamReader out = impl_->toSchemaAny();
  impl_.reset();
  return out;
}

streamReader streamReader::repack(schema::AnyStreamReader erased) const {
  if (!impl_) return streamReader();
  // The current packer supplies just the element type and keeps its own stream.
  return streamReader(impl_->repack(std::move(erased)));
}

}  // namespace ravo::compose
