/*
 * Implements the copying, moving and conversion of Any and the kind-checked access of ValueRef,
 * both driven by the operation table in each type's descriptor. An Any's buffer holds either the
 * value itself or a shared_ptr to heap storage. The descriptor's inline_ok flag decides which, so
 * code that builds, copies, moves or destroys a value must branch on it the same way. Reads go
 * straight to the storage, while writes through an Any pass mutable_data, which first detaches
 * storage that other Anys share. ValueRef pairs a descriptor with an address and checks the kind
 * before casting that address.
 */
#include "ravo/platform/any.h"

#include <limits>

#include "ravo/platform/format.h"

namespace ravo {

template <>
const Type* TypeOf<Any>() {
  // Built once, on first use, and never replaced. The descriptor's address is the type's identity:
  // the comparisons with TypeOf<Any>() below depend on getting the same pointer each time.
  static const Type* const t = [] {
    Type::Init init;
    init.kind = Kind::Interface;
    init.text = "interface {}";
    init.ops = types_internal::OpsOf<Any>();
    return types_internal::BuildType(std::move(init));
  }();
  return t;
}

template <>
const Type* TypeOf<Error>() {
  static const Type* const t = [] {
    Type::Init init;
    init.kind = Kind::Interface;
    init.text = "error";
    init.name = "error";
    init.ops = types_internal::OpsOf<Error>();
    return types_internal::BuildType(std::move(init));
  }();
  return t;
}

// ---- Any ----

void Any::CopyFrom(const Any& o) {
  // The target is freshly constructed, so returning here leaves it absent.
  if (!o.type_) return;
  if (o.is_inline()) {
    o.type_->CopyConstruct(buf_, o.buf_);
  } else {
    ::new (static_cast<void*>(buf_)) std::shared_ptr<void>(o.heap());
  }
  type_ = o.type_;
}

// The target must hold nothing on entry, since its buffer is overwritten without being destroyed;
// the move assignment calls Reset first for that reason.
void Any::MoveFrom(Any& o) noexcept {
  if (!o.type_) return;
  if (o.is_inline()) {
    o.type_->ops().move_construct(buf_, o.buf_);
    // The moved-from value still needs its destructor run here, because clearing o.type_ below
    // makes o's own Reset skip the buffer.
    o.type_->Destroy(o.buf_);
  } else {
    ::new (static_cast<void*>(buf_)) std::shared_ptr<void>(std::move(o.heap()));
    o.heap().~shared_ptr<void>();
  }
  type_ = o.type_;
  // Cleared last: is_inline() and heap cleanup on o depend on its type still being set.
  o.type_ = nullptr;
}

void Any::Reset() noexcept {
  if (!type_) return;
  if (is_inline()) {
    type_->Destroy(buf_);
  } else {
    // Gives up this owner's share only; the heap value lives on while another Any refers to it.
    heap().~shared_ptr<void>();
  }
  type_ = nullptr;
}

Any Any::FromPtr(const Type* t, const void* src) {
  Any a;
  if (!t) return a;
  // An interface position holds an Any: copying it copies what it holds.
  if (t == TypeOf<Any>()) return *static_cast<const Any*>(src);
  if (t->ops().inline_ok) {
    t->CopyConstruct(a.buf_, src);
  } else {
    ::new (static_cast<void*>(a.buf_)) std::shared_ptr<void>(t->ops().make_heap(src));
  }
  // Set only once the buffer holds a live object. If the copy above throws, the destructor of `a`
  // sees no type and leaves the raw buffer alone.
  a.type_ = t;
  return a;
}

// Tries identity, then reference to interface, then interface back to reference. No numeric or
// text conversion is attempted. An absent v with a null `to` counts as identical types and
// succeeds.
bool ConvertToType(const Any& v, const Type* to, Any* out) {
  if (v.type() == to) {
    *out = v;
    return true;
  }
  // Must precede the lookups below, which dereference both descriptors.
  if (!v.has_value() || to == nullptr) return false;
  if (const Implementation* up = v.type()->ImplementationOf(to)) {
    Any r = Any::Zero(to);
    up->to_interface(v.data(), r.mutable_data());
    *out = std::move(r);
    return true;
  }
  if (const Implementation* down = to->ImplementationOf(v.type())) {
    Any r = Any::Zero(to);
    // The interface may refer to a record of another type. Working in r means that *out is still
    // untouched when this fails.
    if (!down->from_interface(v.data(), r.mutable_data())) return false;
    *out = std::move(r);
    return true;
  }
  return false;
}

Any Any::Zero(const Type* t) {
  Any a;
  if (!t) return a;
  // The zero of an interface position is an absent Any, not an Any that holds another Any.
  if (t == TypeOf<Any>()) return a;
  if (t->ops().inline_ok) {
    t->Construct(a.buf_);
  } else {
    ::new (static_cast<void*>(a.buf_)) std::shared_ptr<void>(t->ops().make_heap(nullptr));
  }
  a.type_ = t;
  return a;
}

// Copy on write: after b = a with a heap value the count is 2, so a.mutable_data() clones the
// value into a's handle and b keeps the old storage. Fetch the pointer again after copying the
// Any, because an older pointer still leads to storage the copy now shares.
void* Any::mutable_data() {
  if (!type_) return nullptr;
  if (is_inline()) return buf_;
  auto& h = heap();
  if (h.use_count() != 1) h = type_->ops().make_heap(h.get());
  return h.get();
}

bool Any::IsNil() const { return !type_ || View().IsNil(); }

// The const_cast is there only because ValueRef has a single pointer type. Heap storage may be
// shared, so a write through this view would show in other Anys.
ValueRef Any::View() const { return ValueRef(type_, const_cast<void*>(data())); }

ValueRef Any::Edit() { return ValueRef(type_, mutable_data()); }

bool DeepEqual(const Any& a, const Any& b) {
  // Types must match exactly: an int 3 and an int64_t 3 are not equal.
  if (a.type_ != b.type_) return false;
  if (!a.type_) return true;
  const void* pa = a.data();
  const void* pb = b.data();
  // Copies that share heap storage are equal at once, without asking the type's own rule.
  return pa == pb || a.type_->Equal(pa, pb);
}

std::string Any::String() const { return FormatValue(type_, data()); }

// ---- ValueRef ----

Error ValueRef::Set(const Any& v) const {
  if (!valid()) return Error::New("set on an invalid value");
  // An interface position takes any value, including an absent one, so it is handled before the
  // type check.
  if (type_ == TypeOf<Any>()) {
    *static_cast<Any*>(ptr_) = v;
    return nullptr;
  }
  // No conversion happens here: an int is refused by an int64_t view, and an absent value by every
  // view that reaches this point.
  if (v.type() != type_) {
    return Errorf("cannot assign %s to %s", v.type() ? v.type()->String() : std::string("<nil>"),
                  type_->String());
  }
  type_->Assign(ptr_, v.data());
  return nullptr;
}

void ValueRef::SetZero() const {
  if (!valid()) return;
  Any zero = Any::Zero(type_);
  // The zero Any is absent and its data() is null, so this case must not reach Assign below.
  if (type_ == TypeOf<Any>()) {
    static_cast<Any*>(ptr_)->Reset();
    return;
  }
  type_->Assign(ptr_, zero.data());
}

bool ValueRef::Bool() const {
  return kind() == Kind::Bool ? *static_cast<const bool*>(ptr_) : false;
}

int64_t ValueRef::Int() const {
  switch (kind()) {
    case Kind::Int: return *static_cast<const int*>(ptr_);
    case Kind::Int8: return *static_cast<const int8_t*>(ptr_);
    case Kind::Int16: return *static_cast<const int16_t*>(ptr_);
    // Int32 is a wrapper record distinct from int, so the number is read from its `value` member.
    case Kind::Int32: return static_cast<const Int32*>(ptr_)->value;
    case Kind::Int64: return *static_cast<const int64_t*>(ptr_);
    default: return 0;
  }
}

uint64_t ValueRef::Uint() const {
  switch (kind()) {
    case Kind::Uint: return *static_cast<const unsigned*>(ptr_);
    case Kind::Uint8: return *static_cast<const uint8_t*>(ptr_);
    case Kind::Uint16: return *static_cast<const uint16_t*>(ptr_);
    case Kind::Uint32: return static_cast<const Uint32*>(ptr_)->value;
    case Kind::Uint64: return *static_cast<const uint64_t*>(ptr_);
    case Kind::Uintptr: return static_cast<const Uintptr*>(ptr_)->value;
    default: return 0;
  }
}

double ValueRef::Float() const {
  switch (kind()) {
    case Kind::Float32: return *static_cast<const float*>(ptr_);
    case Kind::Float64: return *static_cast<const double*>(ptr_);
    default: return 0;
  }
}

std::complex<double> ValueRef::Complex() const {
  switch (kind()) {
    case Kind::Complex64: {
      auto c = *static_cast<const std::complex<float>*>(ptr_);
      return {c.real(), c.imag()};
    }
    case Kind::Complex128: return *static_cast<const std::complex<double>*>(ptr_);
    default: return {};
  }
}

const std::string& ValueRef::Str() const {
  // The result is a reference, so a mismatch needs an object that outlives the call.
  static const std::string empty;
  return kind() == Kind::String ? *static_cast<const std::string*>(ptr_) : empty;
}

void ValueRef::SetBool(bool v) const {
  if (kind() == Kind::Bool) *static_cast<bool*>(ptr_) = v;
}

// Narrows without checking, so ask OverflowInt first if the range matters: 200 stored in an Int8
// becomes -56.
void ValueRef::SetInt(int64_t v) const {
  switch (kind()) {
    case Kind::Int: *static_cast<int*>(ptr_) = static_cast<int>(v); break;
    case Kind::Int8: *static_cast<int8_t*>(ptr_) = static_cast<int8_t>(v); break;
    case Kind::Int16: *static_cast<int16_t*>(ptr_) = static_cast<int16_t>(v); break;
    case Kind::Int32: static_cast<Int32*>(ptr_)->value = static_cast<int>(v); break;
    case Kind::Int64: *static_cast<int64_t*>(ptr_) = v; break;
    default: break;
  }
}

// Wraps in the same way: 300 stored in a Uint8 becomes 44. OverflowUint tells beforehand.
void ValueRef::SetUint(uint64_t v) const {
  switch (kind()) {
    case Kind::Uint: *static_cast<unsigned*>(ptr_) = static_cast<unsigned>(v); break;
    case Kind::Uint8: *static_cast<uint8_t*>(ptr_) = static_cast<uint8_t>(v); break;
    case Kind::Uint16: *static_cast<uint16_t*>(ptr_) = static_cast<uint16_t>(v); break;
    case Kind::Uint32: static_cast<Uint32*>(ptr_)->value = static_cast<unsigned>(v); break;
    case Kind::Uint64: *static_cast<uint64_t*>(ptr_) = v; break;
    case Kind::Uintptr: static_cast<Uintptr*>(ptr_)->value = v; break;
    default: break;
  }
}

void ValueRef::SetFloat(double v) const {
  switch (kind()) {
    case Kind::Float32: *static_cast<float*>(ptr_) = static_cast<float>(v); break;
    case Kind::Float64: *static_cast<double*>(ptr_) = v; break;
    default: break;
  }
}

void ValueRef::SetComplex(std::complex<double> v) const {
  switch (kind()) {
    case Kind::Complex64:
      *static_cast<std::complex<float>*>(ptr_) = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
      break;
    case Kind::Complex128: *static_cast<std::complex<double>*>(ptr_) = v; break;
    default: break;
  }
}

void ValueRef::SetString(std::string v) const {
  if (kind() == Kind::String) *static_cast<std::string*>(ptr_) = std::move(v);
}

// True means that v does not fit: for Int8, 127 gives false and 128 gives true. A kind outside the
// signed family gives true, so such a target is refused as well.
bool ValueRef::OverflowInt(int64_t v) const {
  switch (kind()) {
    case Kind::Int:
    case Kind::Int32: return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max();
    case Kind::Int8: return v < INT8_MIN || v > INT8_MAX;
    case Kind::Int16: return v < INT16_MIN || v > INT16_MAX;
    case Kind::Int64: return false;
    default: return true;
  }
}

bool ValueRef::OverflowUint(uint64_t v) const {
  switch (kind()) {
    case Kind::Uint:
    case Kind::Uint32: return v > std::numeric_limits<unsigned>::max();
    case Kind::Uint8: return v > UINT8_MAX;
    case Kind::Uint16: return v > UINT16_MAX;
    case Kind::Uint64:
    case Kind::Uintptr: return false;
    default: return true;
  }
}

size_t ValueRef::NumField() const { return kind() == Kind::Struct ? type_->Fields().size() : 0; }

// The result points into this record rather than at a copy, so it must not outlive the record.
ValueRef ValueRef::Field(size_t i) const {
  if (kind() != Kind::Struct || i >= type_->Fields().size()) return {};
  const auto& f = type_->Fields()[i];
  return ValueRef(f.type(), f.Get(ptr_));
}

ValueRef ValueRef::FieldByName(std::string_view name) const {
  if (kind() != Kind::Struct) return {};
  const auto* f = type_->FieldByName(name);
  return f ? ValueRef(f->type(), f->Get(ptr_)) : ValueRef();
}

size_t ValueRef::Len() const {
  if (!valid() || !type_->ops().len) return 0;
  if (kind() == Kind::Map) return type_->ops().len(ptr_);
  return type_->ops().len(ptr_);
}

ValueRef ValueRef::Index(size_t i) const {
  // The bound is checked here, before the raw index operation receives the address.
  if ((kind() != Kind::List && kind() != Kind::Array) || !type_->ops().index || i >= Len()) return {};
  return ValueRef(type_->Elem(), type_->ops().index(ptr_, i));
}

void ValueRef::Resize(size_t n) const {
  if (kind() == Kind::List) type_->ops().resize(ptr_, n);
}

ValueRef ValueRef::Append() const {
  if (kind() != Kind::List) return {};
  // The old length is the new element's index: a list of 3 grows to 4 and Index(3) is returned.
  // Growth may move the elements, so views of them taken earlier must be fetched again.
  size_t n = Len();
  Resize(n + 1);
  return Index(n);
}

size_t ValueRef::MapLen() const { return kind() == Kind::Map ? type_->ops().len(ptr_) : 0; }

void ValueRef::MapRange(const std::function<void(ValueRef, ValueRef)>& fn) const {
  if (kind() != Kind::Map) return;
  // The callback below captures nothing, so the key type, value type and fn reach it through this
  // context.
  struct Ctx {
    const Type* k;
    const Type* v;
    const std::function<void(ValueRef, ValueRef)>* fn;
  } ctx{type_->Key(), type_->Elem(), &fn};
  // Keys are passed as writable views only because ValueRef has no const form. Changing one would
  // break the map's lookup.
  type_->ops().map_for_each(ptr_, &ctx, [](void* c, const void* k, void* v) {
    auto* x = static_cast<Ctx*>(c);
    (*x->fn)(ValueRef(x->k, const_cast<void*>(k)), ValueRef(x->v, v));
  });
}

ValueRef ValueRef::MapIndex(const Any& key) const {
  // The operation gets the key as a bare address, so its type must be exactly the map's key type.
  // An int key on a map keyed by int64_t gives an invalid view.
  if (kind() != Kind::Map || key.type() != type_->Key()) return {};
  void* v = type_->ops().map_find(ptr_, key.data());
  return v ? ValueRef(type_->Elem(), v) : ValueRef();
}

// An entry that already exists is expected to be changed through the returned view, which refers
// to the map's own storage.
ValueRef ValueRef::MapEmplace(const Any& key) const {
  if (kind() != Kind::Map || key.type() != type_->Key()) return {};
  return ValueRef(type_->Elem(), type_->ops().map_emplace(ptr_, key.data()));
}

bool ValueRef::IsNil() const {
  switch (kind()) {
    case Kind::Pointer:
    case Kind::Optional: return type_->ops().deref(ptr_) == nullptr;
    case Kind::Interface:
      // Looks through to the held value, so an Any holding an empty shared_ptr is nil although it
      // has a type.
      if (type_ == TypeOf<Any>()) return static_cast<const Any*>(ptr_)->IsNil();
      if (type_ == TypeOf<Error>()) return !*static_cast<const Error*>(ptr_);
      return type_->IsZero(ptr_);
    case Kind::Invalid: return true;
    // Lists, maps, records and scalars are not nil, even when empty or zero.
    default: return false;
  }
}

ValueRef ValueRef::Elem() const {
  switch (kind()) {
    case Kind::Pointer:
    case Kind::Optional: {
      // The view leads to the referenced object itself, so a write through it is seen by every
      // holder of the same shared_ptr.
      void* p = type_->ops().deref(ptr_);
      return p ? ValueRef(type_->Elem(), p) : ValueRef();
    }
    case Kind::Interface:
      // Only an Any can be opened this way; other interface types, Error among them, give an
      // invalid view even when set.
      if (type_ == TypeOf<Any>()) return static_cast<const Any*>(ptr_)->View();
      return {};
    default: return {};
  }
}

ValueRef ValueRef::Alloc() const {
  // Some types may have no alloc operation, so test the returned view before writing through it.
  if ((kind() != Kind::Pointer && kind() != Kind::Optional) || !type_->ops().alloc) return {};
  return ValueRef(type_->Elem(), type_->ops().alloc(ptr_));
}

// Acts on references, optionals, Any and Error; views of other types, including other interfaces,
// are left as they are.
void ValueRef::SetNil() const {
  if (kind() == Kind::Pointer || kind() == Kind::Optional) type_->ops().reset(ptr_);
  if (type_ == TypeOf<Any>()) static_cast<Any*>(ptr_)->Reset();
  if (type_ == TypeOf<Error>()) *static_cast<Error*>(ptr_) = Error();
}

}  // namespace ravo
