/*
 * Fits a decoded value into a slot of another type by recursion: each call strips one pointer or
 * optional level, the slot's first and then the value's, until the types match or two scalars
 * remain.
 */
#include "ravo/framework/internal/serialization/assign.h"

#include "ravo/platform/format.h"

namespace ravo::serialization {

// Assigns a decoded value to a slot, converting where the types differ.
Error AssignInto(ValueRef dst, const Any& v) {
  if (!v.has_value()) {
    dst.SetZero();
    return nullptr;
  }
  // Tested before any unwrapping, so an Any slot takes a pointer value whole, not its target.
  if (v.type() == dst.type() || dst.type() == TypeOf<Any>()) return dst.Set(v);
  if (IsPointerKind(dst.type())) {
    ValueRef e = dst.IsNil() ? dst.Alloc() : dst.Elem();
    if (!e.valid()) return Errorf("cannot assign %s to %s", v.type()->String(), dst.type()->String());
    return AssignInto(e, v);
  }
  if (IsPointerKind(v.type())) {
    ValueRef e = v.View().Elem();
    if (!e.valid()) {
      dst.SetZero();
      return nullptr;
    }
    return AssignInto(dst, e.ToAny());
  }
  // Conversions between scalars of one family.
  ValueRef src(v.type()->Underlying(), const_cast<void*>(v.data()));
  ValueRef to(dst.type()->Underlying(), dst.ptr());
  Kind sk = src.kind(), dk = to.kind();
  bool sNum = IsSignedIntKind(sk) || IsUnsignedIntKind(sk) || IsFloatKind(sk);
  bool dNum = IsSignedIntKind(dk) || IsUnsignedIntKind(dk) || IsFloatKind(dk);
  if (sNum && dNum) {
    // Used only when one side is a float: integer pairs bypass it below, since a double would turn
    // 9007199254740993 into 9007199254740992.
    double f = IsFloatKind(sk) ? src.Float() : IsSignedIntKind(sk) ? double(src.Int()) : double(src.Uint());
    if (IsFloatKind(dk)) to.SetFloat(f);
    else if (IsSignedIntKind(dk)) to.SetInt(IsSignedIntKind(sk) ? src.Int() : IsUnsignedIntKind(sk) ? int64_t(src.Uint()) : int64_t(f));
    else to.SetUint(IsUnsignedIntKind(sk) ? src.Uint() : IsSignedIntKind(sk) ? uint64_t(src.Int()) : uint64_t(f));
    return nullptr;
  }
  if (sk == Kind::String && dk == Kind::String) {
    to.SetString(src.Str());
    return nullptr;
  }
  if (sk == Kind::Bool && dk == Kind::Bool) {
    to.SetBool(src.Bool());
    return nullptr;
  }
  // After recursion this names the unwrapped types, not the caller's.
  return Errorf("cannot assign %s to %s", v.type()->String(), dst.type()->String());
}

}  // namespace ravo::serialization
