/*
 * Carries chosen parts of one node's output into chosen parts of another node's input. Validation
 * walks both paths through the static types and returns run-time checkers for the pairs it cannot
 * settle. The edge converter then extracts each source value into an AnyMap keyed by the joined
 * target path, the checkers test or convert those entries, and convertTo writes them into a fresh
 * input value. Streams take the same steps chunk by chunk, with an error travelling as a stream
 * item. Both ends of the AnyMap rely on joinFieldPath and splitFieldPath agreeing on the key text.
 */
#include "ravo/framework/compose/field_mapping.h"

#include <utility>

#include "ravo/framework/compose/runnable.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"

namespace ravo::compose {

namespace {

// An Any without a value has a null type, so error texts go through here instead of calling
// String() directly.
std::string typeText(const Type* t) { return t ? t->String() : std::string("<nil>"); }

// A path printed as a list of texts: "[a b]".
std::string pathText(const FieldPath& path, size_t n) {
  // Only the first n elements are printed, so an error shows how far the walk came: path a, b, c
  // failing at index 1 is called with n = 2 and gives "[a b]".
  std::string out = "[";
  for (size_t i = 0; i < n && i < path.size(); ++i) {
    if (i) out += ' ';
    out += path[i];
  }
  return out + "]";
}

bool isReference(Kind k) { return k == Kind::Pointer || k == Kind::Optional; }

bool isEmptyInterface(const Type* t) { return t == TypeOf<Any>(); }

// ---- static types of paths ----

struct pathType {
  // The type the walk ended on: the final type when belowInterface is empty, otherwise the
  // interface that stopped it.
  const Type* type = nullptr;
  FieldPath belowInterface;  // the rest of the path from the interface on
};

// Walks the path by static types alone. References are stripped before each step but not after the
// last one, so a path ending at a pointer field yields the pointer type, and an empty path yields
// t unchanged.
Result<pathType> checkAndExtractFieldType(const FieldPath& path, const Type* t) {
  for (size_t i = 0; i < path.size(); ++i) {
    while (isReference(t->kind())) t = t->Elem();
    const std::string& elem = path[i];
    switch (t->kind()) {
      case Kind::Map:
        // Underlying() lets a named string type serve as the key; other keys cannot be built from
        // a path element.
        if (t->Key()->Underlying()->kind() != Kind::String) {
          return Errorf("type[%v] is not a map with string or string alias key", typeText(t));
        }
        t = t->Elem();
        break;
      case Kind::Struct: {
        const Field* f = t->FieldByName(elem);
        if (f == nullptr) return Errorf("type[%v] has no field[%s]", typeText(t), elem);
        if (!f->exported) return Errorf("type[%v] has an unexported field[%s]", typeText(t), elem);
        t = f->type();
        break;
      }
      case Kind::Interface:
        // The contents of an interface are unknown statically, so the walk stops with the current
        // element still unread. For path a, b, c where a is an interface, i is 1 and the rest is
        // b, c.
        return pathType{t, FieldPath(path.begin() + static_cast<std::ptrdiff_t>(i), path.end())};
      default: return Errorf("intermediate type[%v] is not valid", typeText(t));
    }
  }
  return pathType{t, {}};
}

// Whether a value whose dynamic type is `t` (nullptr: absent) fits `to`.
bool valueAssignable(const Type* t, const Type* to) {
  // An absent value has no type to compare, so it fits just the kinds listed here; for a struct or
  // a number it does not.
  if (t == nullptr) {
    switch (to->kind()) {
      case Kind::Interface:
      case Kind::Map:
      case Kind::Pointer:
      case Kind::Optional:
      case Kind::List: return true;
      default: return false;
    }
  }
  // This is type identity, not convertibility; a value that merely implements the target interface
  // is left to ConvertToType in checkField.
  return t == to || isEmptyInterface(to);
}

// ---- run-time checks of mapped values ----

struct fieldChecker {
  // Kept for the error text only; the check itself needs just the target type.
  FieldMappingPtr mapping;
  const Type* target;
};

Result<Any> checkField(const fieldChecker& c, const Any& v) {
  if (valueAssignable(v.type(), c.target)) return v;
  if (Any converted; ConvertToType(v, c.target, &converted)) return converted;
  return Errorf("runtime check failed for mapping %s, field[%v]-[%v] is absolutely not assignable",
                c.mapping->String(), typeText(v.type()), typeText(c.target));
}

// Walks the entries present rather than the checkers, so a stream chunk lacking some targets
// passes, and entries without a checker stay untouched. The first failure drops the whole map.
Result<AnyMap> checkMapped(const std::map<std::string, fieldChecker>& checkers, AnyMap m) {
  for (auto& [key, value] : m) {
    auto it = checkers.find(key);
    if (it == checkers.end()) continue;
    Result<Any> r = checkField(it->second, value);
    if (!r.ok()) return r.error();
    value = std::move(r).value();
  }
  return m;
}

handlerPair checkerPair(std::map<std::string, fieldChecker> checkers) {
  // The handlers outlive this call and may be copied, so they share one immutable table.
  auto shared = std::make_shared<const std::map<std::string, fieldChecker>>(std::move(checkers));
  handlerPair p;
  p.invoke = [shared](const Any& v) -> Result<Any> {
    const AnyMap* m = v.As<AnyMap>();
    if (m == nullptr) {
      return Errorf("field mapping edge value isn't map[string]any, actual: %v", typeText(v.type()));
    }
    // Passing *m copies the map, so conversions never alter the caller's value.
    Result<AnyMap> r = checkMapped(*shared, *m);
    if (!r.ok()) return r.error();
    return Any(std::move(r).value());
  };
  p.transform = [shared](streamReader sr) -> streamReader {
    auto [maps, ok] = unpackStreamReader<AnyMap>(sr);
    // A wrong chunk type concerns the whole stream, so it is thrown when the stream is set up; a
    // bad value inside a chunk becomes an error item below.
    if (!ok) throw Panic(std::string("field mapping edge stream value isn't map[string]any"));
    return packStreamReader(
        schema::StreamReaderWithConvert(std::move(maps), [shared](AnyMap m) -> schema::StreamItem<AnyMap> {
          Result<AnyMap> r = checkMapped(*shared, std::move(m));
          if (!r.ok()) return {AnyMap{}, r.error()};
          return {std::move(r).value(), nullptr};
        }));
  };
  return p;
}

// ---- extraction ----

// A map key of type `keyType` (a string kind) holding `text`.
Any mapKey(const Type* keyType, const std::string& text) {
  // Starting from a zero value of the exact key type keeps a named string type intact, so the
  // lookup is made with the map's own key type.
  Any key = Any::Zero(keyType);
  key.Edit().SetString(text);
  return key;
}

// The value at `path` in `output`, or why there is none.
Result<Any> extractPath(const Any& output, const FieldPath& path) {
  ValueRef cur = output.View();
  // The static type of `cur` when it was reached through an interface; the
  // predecessor's own output counts as one, since a concrete record or map
  // output cannot fail the first step.
  const Type* viaInterface = TypeOf<Any>();
  for (size_t i = 0; i < path.size(); ++i) {
    // Peels any mix of references and Any holders, such as a pointer inside an Any inside a
    // pointer, until a concrete value remains. It must finish before the path element is applied,
    // and an empty layer on the way is an error.
    for (;;) {
      if (!cur.valid()) {
        return Errorf("intermediate source value on path=%v is nil for type [%v]", pathText(path, i + 1),
                      typeText(viaInterface));
      }
      if (isReference(cur.kind())) {
        if (cur.IsNil()) {
          return Errorf("intermediate source value on path=%v is nil for type [%v]", pathText(path, i + 1),
                        typeText(cur.type()));
        }
        cur = cur.Elem();
        continue;
      }
      // Only Any is opened here. A value of another interface kind leaves the loop and ends in the
      // default case below.
      if (isEmptyInterface(cur.type())) {
        viaInterface = cur.type();
        ValueRef held = cur.Elem();
        if (!held.valid()) {
          return Errorf("intermediate source value on path=%v is nil for type [%v]", pathText(path, i + 1),
                        typeText(viaInterface));
        }
        cur = held;
        continue;
      }
      break;
    }
    const std::string& elem = path[i];
    switch (cur.kind()) {
      case Kind::Map: {
        if (cur.type()->Key()->Underlying()->kind() != Kind::String) {
          return Errorf("type[%v] is not a map with string or string alias key", typeText(cur.type()));
        }
        // A missing key gets its own error type, wrapped with %w, so that fieldMap can recognise
        // it and skip the mapping for a stream chunk.
        ValueRef v = cur.MapIndex(mapKey(cur.type()->Key(), elem));
        if (!v.valid()) {
          return Errorf("field mapping from a map key, but key not found in input. %w",
                        MakeError<errMapKeyNotFound>(elem));
        }
        cur = v;
        break;
      }
      case Kind::Struct: {
        const Field* f = cur.type()->FieldByName(elem);
        if (f == nullptr) {
          return Errorf("field mapping from a struct field, but field not found. field=%v, inputType=%v", elem,
                        typeText(cur.type()));
        }
        if (!f->exported) {
          return Errorf("field mapping from a struct field, but field not exported. field= %v, inputType=%v",
                        elem, typeText(cur.type()));
        }
        cur = cur.FieldByName(elem);
        break;
      }
      default:
        return MakeError<errInterfaceNotValidForFieldMapping>(typeText(viaInterface), typeText(cur.type()));
    }
    // The next value is reached through a static type again; the loop above sets this anew if that
    // value turns out to be an Any.
    viaInterface = nullptr;
  }
  return cur.ToAny();
}

// ---- building a value from mapped fields ----

// A fresh value of `t`: references point to fresh values, everything else
// is its zero value.
Any newInstanceByType(const Type* t) {
  // Recursion follows references only, so a pointer to a pointer is filled at both levels, while a
  // struct holding a pointer to its own type stops at once with that field null.
  Any v = Any::Zero(t);
  if (t != nullptr && isReference(t->kind())) {
    ValueRef target = v.Edit().Alloc();
    if (target.valid()) {
      Any inner = newInstanceByType(t->Elem());
      if (inner.has_value()) (void)target.Set(inner);
    }
  }
  return v;
}

Error setValue(ValueRef slot, const Any& value) {
  // Set is not given an absent value; the slot is put back to its zero value instead.
  if (!value.has_value()) {
    slot.SetZero();
    return nullptr;
  }
  // A reference into a field of an interface it implements (or back).
  if (value.type() != slot.type() && !isEmptyInterface(slot.type())) {
    // A failed conversion is not reported here: the plain Set below is tried and its result
    // decides.
    if (Any converted; ConvertToType(value, slot.type(), &converted)) return slot.Set(converted);
  }
  return slot.Set(value);
}

// Writes value at path below slot, creating what is missing on the way; i counts the elements
// already used. Writing v at a, b into an empty Any first makes it an AnyMap, adds entry a, makes
// that an AnyMap too, and stores v under b.
Error assignOne(ValueRef slot, const FieldPath& path, size_t i, const Any& value) {
  if (i == path.size()) return setValue(slot, value);
  while (isReference(slot.kind())) {
    // A null reference is given a target to write into; an existing one is followed, so fields set
    // by earlier mappings survive.
    if (slot.IsNil()) {
      ValueRef target = slot.Alloc();
      if (!target.valid()) return Errorf("cannot allocate a value of type %v", typeText(slot.type()));
      slot = target;
    } else {
      slot = slot.Elem();
    }
  }
  const std::string& elem = path[i];
  bool last = i + 1 == path.size();
  if (slot.kind() == Kind::Interface) {
    if (!isEmptyInterface(slot.type())) {
      return Errorf("cannot assign field[%s] below interface type %v", elem, typeText(slot.type()));
    }
    Any* holder = static_cast<Any*>(slot.ptr());
    // An AnyMap already there is kept, so targets a, b and a, c end up in the same map. Any other
    // content is replaced.
    if (!holder->Is<AnyMap>()) *holder = AnyMap{};
    AnyMap* m = holder->Mutable<AnyMap>();
    // Opening the interface used up no path element, so i stays the same.
    return assignOne(ValueRef::Of(*m), path, i, value);
  }
  switch (slot.kind()) {
    case Kind::Map: {
      const Type* keyType = slot.type()->Key();
      if (keyType->Underlying()->kind() != Kind::String) {
        return Errorf("type[%v] is not a map with string or string alias key", typeText(slot.type()));
      }
      Any key = mapKey(keyType, elem);
      ValueRef entry = slot.MapIndex(key);
      // An existing entry is reused so that several mappings can fill it. A new entry that is only
      // passed through gets a fresh instance, so a reference element has something to point to.
      if (!entry.valid()) {
        entry = slot.MapEmplace(key);
        if (!last) {
          Any fresh = newInstanceByType(slot.type()->Elem());
          if (fresh.has_value()) {
            if (Error err = entry.Set(fresh)) return err;
          }
        }
      }
      if (last) return setValue(entry, value);
      return assignOne(entry, path, i + 1, value);
    }
    case Kind::Struct: {
      const Field* f = slot.type()->FieldByName(elem);
      if (f == nullptr) return Errorf("type[%v] has no field[%s]", typeText(slot.type()), elem);
      ValueRef field = slot.FieldByName(elem);
      if (last) {
        // An absent value leaves a struct field as it is, whereas a map entry is still created and
        // set to zero.
        if (!value.has_value()) return nullptr;
        return setValue(field, value);
      }
      return assignOne(field, path, i + 1, value);
    }
    default: return Errorf("intermediate type[%v] is not valid", typeText(slot.type()));
  }
}

}  // namespace

// Decides how much a later check must do: must needs none, may needs one at run time, mustNot can
// never work. The order matters, since an interface that implements the target is must, and only
// the remaining interfaces are may.
assignable checkAssignable(const Type* from, const Type* to) {
  if (from == nullptr || to == nullptr) return assignable::mustNot;
  if (from == to || isEmptyInterface(to) || from->Implements(to)) return assignable::must;
  if (from->IsInterface()) return assignable::may;
  return assignable::mustNot;
}

// ---- paths and mappings ----

std::string joinFieldPath(const FieldPath& path) {
  // A path holding one empty name joins to the same text as an empty path, so MapFields with an
  // empty from selects the whole output, just as ToField does.
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += pathSeparator;
    out += path[i];
  }
  return out;
}

// Reverses joinFieldPath. Empty text gives a path of no elements, meaning the whole value, and a
// name containing the separator would come back as two elements.
FieldPath splitFieldPath(const std::string& text) {
  FieldPath out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(pathSeparator, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    // Stepping by one relies on a separator one character long.
    start = pos + 1;
  }
}

// With all parts set this gives, for example, "[from a(field) of n to b(field)]"; an empty side is
// left out because it stands for the whole value.
std::string FieldMapping::String() const {
  std::string out = "[from ";
  if (!from.empty()) out += from + "(field) of ";
  out += fromNodeKey;
  if (!to.empty()) out += " to " + to + "(field)";
  return out + "]";
}

bool Equals(const FieldMappingPtr& a, const FieldMappingPtr& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  // Extractor functions cannot be compared, so a mapping that has one is unequal even to itself.
  if (a->customExtractor || b->customExtractor) return false;
  return a->from == b->from && a->to == b->to && a->fromNodeKey == b->fromNodeKey;
}

std::string errMapKeyNotFound::Message() const { return Sprintf("key=%s", mapKey); }

std::string errInterfaceNotValidForFieldMapping::Message() const {
  return Sprintf(
      "field mapping from an interface type, but actual type is not struct, struct ptr or map. InterfaceType= %v, "
      "ActualType= %v",
      interfaceType, actualType);
}

FieldMappingPtr MapFields(const std::string& from, const std::string& to) {
  return MapFieldPaths(FieldPath{from}, FieldPath{to});
}

FieldMappingPtr FromField(const std::string& from) { return MapFieldPaths(FieldPath{from}, FieldPath{}); }

FieldMappingPtr ToField(const std::string& to) { return MapFieldPaths(FieldPath{}, FieldPath{to}); }

FieldMappingPtr MapFieldPaths(const FieldPath& from, const FieldPath& to) {
  auto m = std::make_shared<FieldMapping>();
  m->from = joinFieldPath(from);
  m->to = joinFieldPath(to);
  return m;
}

// from stays empty here, which elsewhere means the whole output, so code reading a mapping has to
// test customExtractor before from.
FieldMappingPtr WithCustomExtractor(CustomExtractor extract, const FieldPath& to) {
  auto m = std::make_shared<FieldMapping>();
  m->to = joinFieldPath(to);
  m->customExtractor = std::move(extract);
  return m;
}

std::vector<FieldMappingPtr> MapFieldsFrom(const std::string& fromNodeKey,
                                           const std::vector<FieldMappingPtr>& mappings) {
  std::vector<FieldMappingPtr> out;
  out.reserve(mappings.size());
  for (const auto& m : mappings) {
    if (!m) continue;
    // Copying leaves the caller's mappings unchanged, so one list can be bound to several
    // predecessors. Null entries are dropped, and later steps dereference mappings without a test.
    auto copy = std::make_shared<FieldMapping>(*m);
    copy->fromNodeKey = fromNodeKey;
    out.push_back(std::move(copy));
  }
  return out;
}

// ---- validation ----

Result<fieldMappingValidation> validateFieldMapping(const Type* predecessorOutput, const Type* successorInput,
                                                    const std::vector<FieldMappingPtr>& mappings) {
  if (predecessorOutput == nullptr || successorInput == nullptr) {
    return Errorf("static check fail: field mapping needs both types, predecessor: %v, successor: %v",
                  typeText(predecessorOutput), typeText(successorInput));
  }
  bool wholeOutput = false, wholeInput = false, extractor = false;
  for (const auto& m : mappings) {
    // An extractor has an empty from as well, but does not count as taking the whole output.
    if (m->customExtractor) {
      extractor = true;
    } else if (m->from.empty()) {
      wholeOutput = true;
    }
    if (m->to.empty()) wholeInput = true;
  }
  if (wholeOutput && wholeInput) {
    return Error::New("invalid field mappings: from all fields to all, use common edge instead");
  }
  if (!wholeInput) {
    Kind k = successorInput->kind();
    // References pass on kind alone; what they point to is examined by the path walk below. Any
    // passes because convertTo can build a map inside it.
    if (k != Kind::Struct && k != Kind::Map && !isReference(k) && !isEmptyInterface(successorInput)) {
      return Errorf("static check fail: successor input type should be struct or map, actual: %v",
                    typeText(successorInput));
    }
  }
  if (!wholeOutput && !extractor) {
    Kind k = predecessorOutput->kind();
    if (k != Kind::Struct && k != Kind::Map && !isReference(k)) {
      return Errorf("static check fail: predecessor output type should be struct or map, actual: %v",
                    typeText(predecessorOutput));
    }
  }

  std::map<std::string, fieldChecker> checkers;
  uncheckedSourcePaths unchecked;
  for (const auto& m : mappings) {
    Result<pathType> to = checkAndExtractFieldType(m->ToPath(), successorInput);
    if (!to.ok()) return Errorf("static check failed for mapping %s: %w", m->String(), to.error());
    if (!to->belowInterface.empty()) {
      if (!isEmptyInterface(to->type)) {
        return Errorf("static check failed for mapping %s, the successor has intermediate interface type %v",
                      m->String(), typeText(to->type));
      }
      // Below an Any there is no static target type, so nothing can be compared.
      continue;
    }
    // An extractor declares no result type, so there is no source type to compare either.
    if (m->customExtractor) continue;
    Result<pathType> from = checkAndExtractFieldType(m->FromPath(), predecessorOutput);
    if (!from.ok()) return Errorf("static check failed for mapping %s: %w", m->String(), from.error());
    if (!from->belowInterface.empty()) {
      // The source type shows only once a value arrives, so this mapping gets a checker whatever
      // its target type is.
      unchecked[m->from] = from->belowInterface;
      checkers[m->to] = fieldChecker{m, to->type};
      continue;
    }
    switch (checkAssignable(from->type, to->type)) {
      case assignable::mustNot:
        return Errorf("static check failed for mapping %s, field[%v]-[%v] is absolutely not assignable",
                      m->String(), typeText(from->type), typeText(to->type));
      // The source is an interface that may or may not hold a fitting value, so the decision moves
      // to run time.
      case assignable::may: checkers[m->to] = fieldChecker{m, to->type}; break;
      case assignable::must: break;
    }
  }

  fieldMappingValidation out;
  // The checker stays unset when every pair was settled statically, which spares the edge a pass
  // over its values.
  if (!checkers.empty()) out.checker = checkerPair(std::move(checkers));
  if (!unchecked.empty()) out.unchecked = std::move(unchecked);
  return out;
}

// ---- extraction ----

fieldMapConverter fieldMap(std::vector<FieldMappingPtr> mappings, bool allowMapKeyNotFound,
                           std::optional<uncheckedSourcePaths> unchecked) {
  // Errors in checked parts of a path cannot happen for values of the static
  // type; they are reported like the others rather than hidden.
  (void)unchecked;
  // Copies of the returned function share this list instead of duplicating it.
  auto shared = std::make_shared<const std::vector<FieldMappingPtr>>(std::move(mappings));
  return [shared, allowMapKeyNotFound](const Any& output) -> Result<Any> {
    AnyMap result;
    for (const auto& m : *shared) {
      if (m->customExtractor) {
        Result<Any> r = m->customExtractor(output);
        if (!r.ok()) return r.error();
        result[m->to] = std::move(r).value();
        continue;
      }
      if (m->from.empty()) {
        result[m->to] = output;
        continue;
      }
      Result<Any> r = extractPath(output, m->FromPath());
      if (!r.ok()) {
        // A chunk may carry only part of a map. With a to x and b to y, the chunks {a:1} and {b:2}
        // become {x:1} and {y:2}; without the skip, the first would fail on b. Other errors, such
        // as a nil on the way, still end the conversion.
        if (allowMapKeyNotFound && As<errMapKeyNotFound>(r.error()) != nullptr) continue;
        return r.error();
      }
      result[m->to] = std::move(r).value();
    }
    return Any(std::move(result));
  };
}

handlerPair fieldMappingEdgeConverter(std::vector<FieldMappingPtr> mappings,
                                      std::optional<uncheckedSourcePaths> unchecked) {
  handlerPair p;
  // A single value has to contain every mapped key, so the strict form is used here and the
  // lenient one for chunks. This call copies the arguments because the next one moves them away.
  p.invoke = fieldMap(mappings, false, unchecked);
  fieldMapConverter perChunk = fieldMap(std::move(mappings), true, std::move(unchecked));
  p.transform = [perChunk](streamReader sr) -> streamReader {
    return packStreamReader(
        schema::StreamReaderWithConvert(sr.toAnyStreamReader(), [perChunk](Any v) -> schema::StreamItem<AnyMap> {
          Result<Any> r = perChunk(v);
          if (!r.ok()) return {AnyMap{}, r.error()};
          // Get is sure to find an AnyMap, as fieldMap returns nothing else on success.
          return {r->Get<AnyMap>(), nullptr};
        }));
  };
  return p;
}

// Targets become keys of one AnyMap, where a second mapping to the same key would silently
// overwrite the first. The empty target counts too, so two mappings to the whole input collide.
Error checkMappingTargets(const std::string& node, const std::vector<FieldMappingPtr>& mappings) {
  std::map<std::string, bool> seen;
  for (const auto& m : mappings) {
    if (!seen.emplace(m->to, true).second) {
      return Errorf("duplicate mapping target field: %s of node[%s]", m->to, node);
    }
  }
  return nullptr;
}

Result<Any> convertTo(const AnyMap& mapped, const Type* t) {
  if (isEmptyInterface(t)) {
    // The holder starts empty and becomes an AnyMap with the first non-empty target path; with no
    // mapped entries it is returned empty.
    Any holder;
    for (const auto& [to, value] : mapped) {
      if (Error err = assignOne(ValueRef::Of(holder), splitFieldPath(to), 0, value)) return err;
    }
    return holder;
  }
  // A reference type starts out pointing at a fresh value, so even an empty map yields a usable
  // input rather than a null pointer.
  Any out = newInstanceByType(t);
  ValueRef root = out.Edit();
  // All entries are written through the same root, so each adds to what the earlier ones built. An
  // empty key splits to an empty path and sets the root itself.
  for (const auto& [to, value] : mapped) {
    if (Error err = assignOne(root, splitFieldPath(to), 0, value)) return err;
  }
  return out;
}

// ---- genericHelper field-mapping converters ----

namespace generic_helper_internal {

Result<Any> convertMappedValue(const Any& v, const Type* t) {
  const AnyMap* m = v.As<AnyMap>();
  // A wrong type here is a wiring error, not bad data, so it panics instead of returning an error;
  // the call must not return, since m is dereferenced next.
  if (m == nullptr) runnable_internal::panicInputType(TypeOf<AnyMap>(), v.type());
  return convertTo(*m, t);
}

// Only the chunk type is settled here; the chunks remain maps of target paths and still need
// convertTo.
schema::StreamReader<AnyMap> mappedStream(streamReader& sr) {
  auto [maps, ok] = unpackStreamReader<AnyMap>(sr);
  if (!ok) throw Panic(std::string("mappingStreamAssign incoming streamReader chunk type not map[string]any"));
  return std::move(maps);
}

}  // namespace generic_helper_internal

}  // namespace ravo::compose
