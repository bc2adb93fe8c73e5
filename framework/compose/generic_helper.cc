/*
 * Builds the error values for stream joining and type checks, and derives new adapter records from
 * existing ones. A derivation copies the whole record, then overwrites one side's seven functions,
 * either with the shared map side or with the record's own opposite side. The source record is
 * never modified, which matters because one record per type pair is shared by all runs.
 */
#include "ravo/framework/compose/generic_helper.h"

namespace ravo::compose {

// Also a sentinel: concatStream matches it with Is and returns an absent value instead of failing.
const Error emptyStreamConcatErr = Error::New("stream reader is empty, concat fail");

namespace generic_helper_internal {

namespace {

std::string typeText(const Type* t) { return t ? t->String() : std::string("<nil>"); }

}  // namespace

Error readStreamError(const Error& err) { return Errorf("failed to read from stream. error: %w", err); }

Error concatFailError(const Error& err) { return Errorf("concat stream reader fail: %w", err); }

Error typeCheckError(const Type* expected, const Any& actual) {
  return Errorf("runtime type check fail, expected type: %s, actual type: %s", typeText(expected),
                typeText(actual.type()));
}

// Callers try the exact type first, so this handles only mismatches. On success the result holds
// the converted value, not `v` itself.
Result<Any> convertOrTypeError(const Any& v, const Type* t) {
  if (Any converted; ConvertToType(v, t, &converted)) return converted;
  return typeCheckError(t, v);
}

// The actual type comes before the expected one here, the reverse of typeCheckError.
Error mapFilterTypeError(const std::string& key, const Any& value, const Type* expected) {
  return Errorf("[defaultStreamMapFilter]fail, key[%s]'s value type[%s] isn't expected type[%s]", key,
                typeText(value.type()), typeText(expected));
}

Error convertSrError(const Type* t) { return Errorf("cannot convert sr to streamReader[%s]", typeText(t)); }

// Reached only for a present value of the wrong type, since an absent one restores to an empty
// stream.
Error restoreStreamError(const Any& v, const Type* t) {
  return Errorf("cannot convert value[%s] to streamReader[%s]", typeText(v.type()), typeText(t));
}

// Built on the first call and kept, so the returned reference stays valid for later callers.
const side& mapSide() {
  static const side s = sideFor<AnyMap>();
  return s;
}

// A function added to `side` must be copied here, in setOutput and in both passthrough methods;
// otherwise derived records keep the old type's function.
void setInput(genericHelper& h, const side& s) {
  h.inputStreamFilter = s.filter;
  h.inputConverter = s.converter;
  h.inputFieldMappingConverter = s.fieldMappingConverter;
  h.inputStreamConvertPair = s.convertPair;
  h.inputZeroValue = s.zero;
  h.inputEmptyStream = s.empty;
  h.inputZeroStream = s.zeroStream;
}

void setOutput(genericHelper& h, const side& s) {
  h.outputStreamFilter = s.filter;
  h.outputConverter = s.converter;
  h.outputFieldMappingConverter = s.fieldMappingConverter;
  h.outputStreamConvertPair = s.convertPair;
  h.outputZeroValue = s.zero;
  h.outputEmptyStream = s.empty;
  h.outputZeroStream = s.zeroStream;
}

}  // namespace generic_helper_internal

std::shared_ptr<genericHelper> genericHelper::forMapInput() const {
  auto h = std::make_shared<genericHelper>(*this);
  generic_helper_internal::setInput(*h, generic_helper_internal::mapSide());
  return h;
}

std::shared_ptr<genericHelper> genericHelper::forMapOutput() const {
  auto h = std::make_shared<genericHelper>(*this);
  generic_helper_internal::setOutput(*h, generic_helper_internal::mapSide());
  return h;
}

// From a record with string input and int output, the result handles int on both sides.
std::shared_ptr<genericHelper> genericHelper::forPredecessorPassthrough() const {
  auto h = std::make_shared<genericHelper>(*this);
  h->inputStreamFilter = outputStreamFilter;
  h->inputConverter = outputConverter;
  h->inputFieldMappingConverter = outputFieldMappingConverter;
  h->inputStreamConvertPair = outputStreamConvertPair;
  h->inputZeroValue = outputZeroValue;
  h->inputEmptyStream = outputEmptyStream;
  h->inputZeroStream = outputZeroStream;
  return h;
}

std::shared_ptr<genericHelper> genericHelper::forSuccessorPassthrough() const {
  auto h = std::make_shared<genericHelper>(*this);
  h->outputStreamFilter = inputStreamFilter;
  h->outputConverter = inputConverter;
  h->outputFieldMappingConverter = inputFieldMappingConverter;
  h->outputStreamConvertPair = inputStreamConvertPair;
  h->outputZeroValue = inputZeroValue;
  h->outputEmptyStream = inputEmptyStream;
  h->outputZeroStream = inputZeroStream;
  return h;
}

}  // namespace ravo::compose
