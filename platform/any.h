// `Any`: a value of any type, with value semantics.
//
// An Any is either absent (no value and no type) or holds a value together
// with its descriptor. A typed null, such as an empty `std::shared_ptr<T>` or
// an empty `std::optional<T>`, is not absent: it has a type and `IsNil()`.
//
// Copying an Any never lets one owner see another's changes: small values
// (16 bytes or less, nothrow-movable, e.g. numbers and shared_ptrs) live inside
// the Any; larger ones live in shared immutable storage that `Mutable()` and
// `Edit()` copy before the first change (copy on write). References held in an
// Any (`std::shared_ptr<T>`) alias on purpose: copying the Any copies the
// reference, not the record.
//
// `ValueRef` is a non-owning view of a value inside an Any (or anywhere else)
// that reads and writes fields, elements, map entries and scalars through the
// type layer. A view is valid while the storage it points into is unchanged in
// shape; views taken from `View()` must only be read.
//
// Thread-safety: distinct Any objects may be used from different threads even
// when they share storage; one Any object is not to be changed concurrently.
#pragma once

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "ravo/platform/types.h"

namespace ravo {

class ValueRef;
class Any;

// `v` as a value of type `to`, into *out: `v` itself when it already has that
// type; a reference converted to interface `to` when its type implements it;
// an interface value converted to reference type `to` when it refers to a
// record of that type (RAVO_IMPLEMENTS in platform/types.h). False, with *out
// unchanged, when none applies.
bool ConvertToType(const Any& v, const Type* to, Any* out);

class Any {
 public:
  Any() noexcept = default;
  Any(const Any& o) { CopyFrom(o); }
  Any(Any&& o) noexcept { MoveFrom(o); }
  Any& operator=(const Any& o) {
    if (this != &o) {
      Any tmp(o);
      Reset();
      MoveFrom(tmp);
    }
    return *this;
  }
  Any& operator=(Any&& o) noexcept {
    if (this != &o) {
      Reset();
      MoveFrom(o);
    }
    return *this;
  }
  ~Any() { Reset(); }

  // Holds a copy of v. Text literals become std::string.
  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same_v<D, Any> && !std::is_same_v<D, ValueRef>>>
  Any(T&& v) {  // NOLINT: implicit on purpose, like a value of any type
    if constexpr (std::is_convertible_v<D, const char*> && !std::is_same_v<D, std::nullptr_t>) {
      Emplace<std::string>(std::string(v));
    } else {
      Emplace<D>(std::forward<T>(v));
    }
  }

  // A copy of the value at `src`, of type `t` (absent when t is null).
  static Any FromPtr(const Type* t, const void* src);
  // The zero value of `t` (absent when t is null).
  static Any Zero(const Type* t);

  // The held value's descriptor; nullptr when absent.
  const Type* type() const { return type_; }
  bool has_value() const { return type_ != nullptr; }
  // Absent, or a typed null (empty reference, optional or interface).
  bool IsNil() const;

  template <typename T>
  bool Is() const {
    return type_ == TypeOf<T>();
  }
  // The held value if it is exactly of type T, else nullptr.
  template <typename T>
  const T* As() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(data()) : nullptr;
  }
  // Like As, for changing the value in place (copies shared storage first).
  template <typename T>
  T* Mutable() {
    return type_ == TypeOf<T>() ? static_cast<T*>(mutable_data()) : nullptr;
  }
  // The held value as T, or T's zero value.
  template <typename T>
  T Get() const {
    if (auto* p = As<T>()) return *p;
    return T{};
  }

  const void* data() const;
  void* mutable_data();

  // Read-only view of the value; invalid when absent.
  ValueRef View() const;
  // Writable view; makes the storage unique first.
  ValueRef Edit();

  void Reset() noexcept;

  // Deep equality: same type and equal by the type's rules; two absent values
  // are equal.
  friend bool DeepEqual(const Any& a, const Any& b);
  friend bool operator==(const Any& a, const Any& b) { return DeepEqual(a, b); }

  // The value's default printed form ("%v"): "<nil>" when absent.
  std::string String() const;

 private:
  template <typename T, typename... Args>
  void Emplace(Args&&... args);
  bool is_inline() const { return type_ && type_->ops().inline_ok; }
  std::shared_ptr<void>& heap() { return *std::launder(reinterpret_cast<std::shared_ptr<void>*>(buf_)); }
  const std::shared_ptr<void>& heap() const {
    return *std::launder(reinterpret_cast<const std::shared_ptr<void>*>(buf_));
  }
  void CopyFrom(const Any& o);
  void MoveFrom(Any& o) noexcept;

  const Type* type_ = nullptr;
  alignas(8) unsigned char buf_[16];
};

// Declared again at namespace scope so that it can be named as ravo::DeepEqual.
bool DeepEqual(const Any& a, const Any& b);

// A non-owning view of a typed value. Operations that do not fit the kind
// return an invalid view or a zero result; `Error`-returning setters say why.
class ValueRef {
 public:
  ValueRef() = default;
  ValueRef(const Type* t, void* p) : type_(t), ptr_(p) {}
  template <typename T>
  static ValueRef Of(T& v) {
    return ValueRef(TypeOf<std::remove_const_t<T>>(), const_cast<std::remove_const_t<T>*>(&v));
  }

  bool valid() const { return type_ != nullptr && ptr_ != nullptr; }
  const Type* type() const { return type_; }
  Kind kind() const { return type_ ? type_->kind() : Kind::Invalid; }
  void* ptr() const { return ptr_; }

  // Copy of the value.
  Any ToAny() const { return valid() ? Any::FromPtr(type_, ptr_) : Any(); }
  template <typename T>
  T* As() const {
    return type_ == TypeOf<T>() ? static_cast<T*>(ptr_) : nullptr;
  }
  // Replaces the value by v, which must have exactly this view's type (an
  // interface view takes any value).
  Error Set(const Any& v) const;
  // Replaces the value by the zero value of its type.
  void SetZero() const;
  bool IsZero() const { return valid() && type_->IsZero(ptr_); }

  // Scalars (named scalars included). Reading a kind of another family gives 0.
  bool Bool() const;
  int64_t Int() const;
  uint64_t Uint() const;
  double Float() const;
  std::complex<double> Complex() const;
  const std::string& Str() const;  // empty text for non-strings
  void SetBool(bool v) const;
  void SetInt(int64_t v) const;
  void SetUint(uint64_t v) const;
  void SetFloat(double v) const;
  void SetComplex(std::complex<double> v) const;
  void SetString(std::string v) const;
  // Whether v fits the integer or float kind without loss of range.
  bool OverflowInt(int64_t v) const;
  bool OverflowUint(uint64_t v) const;

  // Records.
  size_t NumField() const;
  ValueRef Field(size_t i) const;
  ValueRef FieldByName(std::string_view name) const;

  // Lists and arrays.
  size_t Len() const;
  ValueRef Index(size_t i) const;
  void Resize(size_t n) const;  // lists only
  ValueRef Append() const;      // lists only: appends a zero element and returns it

  // Maps.
  size_t MapLen() const;
  // Calls fn(key, value) for every entry, in the map's order.
  void MapRange(const std::function<void(ValueRef key, ValueRef value)>& fn) const;
  ValueRef MapIndex(const Any& key) const;    // invalid when absent or of another key type
  ValueRef MapEmplace(const Any& key) const;  // inserts a zero value when absent

  // References, optionals and interfaces.
  bool IsNil() const;
  // What a reference or optional refers to, or an interface's held value
  // (read-only for interfaces); invalid when nil.
  ValueRef Elem() const;
  // References and optionals: replaces the target with a fresh zero value and
  // returns it.
  ValueRef Alloc() const;
  void SetNil() const;

 private:
  const Type* type_ = nullptr;
  void* ptr_ = nullptr;
};

// ---- inline implementation ----

template <typename T, typename... Args>
void Any::Emplace(Args&&... args) {
  const Type* t = TypeOf<T>();
  if constexpr (types_internal::kInlineOk<T>) {
    ::new (static_cast<void*>(buf_)) T(std::forward<Args>(args)...);
  } else {
    ::new (static_cast<void*>(buf_)) std::shared_ptr<void>(std::make_shared<T>(std::forward<Args>(args)...));
  }
  type_ = t;
}

inline const void* Any::data() const {
  if (!type_) return nullptr;
  return is_inline() ? static_cast<const void*>(buf_) : heap().get();
}

}  // namespace ravo
