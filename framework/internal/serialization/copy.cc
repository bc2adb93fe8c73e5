#include "ravo/framework/internal/serialization/copy.h"

#include <array>
#include <cstdint>

#include "ravo/framework/internal/serialization/assign.h"
#include "ravo/framework/internal/serialization/lookup_cache.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/platform/format.h"

namespace ravo::serialization {
namespace {

Error UnknownType(const Type* t) { return Errorf("unknown type: %v", t->String()); }

// Whether the encoders can name `t` where a value of any type stands: the
// base type of a reference, the parts of a list or map, or a registered type.
Error Describable(const Type* t) {
  while (IsPointerKind(t)) t = t->Elem();
  if (!t->HasOwnJSON()) {
    if (t->kind() == Kind::Map) {
      if (Error e = Describable(t->Key())) return e;
      return Describable(t->Elem());
    }
    if (t->kind() == Kind::List || t->kind() == Kind::Array) return Describable(t->Elem());
  }
  if (!NameOfType(t)) return UnknownType(t);
  return nullptr;
}

// Describable(t) succeeded, remembered until the next registration: values
// of one type are met many times in one state.
Error DescribableOnce(const Type* t) {
  constinit static SharedLookupCache<2, 64> cache;  // type, registration count
  const uint64_t count = RegistrationCount();
  const size_t i = reinterpret_cast<uintptr_t>(t) >> 4;
  SharedLookupCache<2, 64>::Entry e;
  if (cache.Get(i, &e) && e[0] == CacheWord(t) && e[1] == count) return nullptr;
  if (Error err = Describable(t)) return err;
  cache.Put(i, {CacheWord(t), count});
  return nullptr;
}

// Copies the value of type t at src into zero-initialised storage dst.
Error Copy(const Type* t, const void* src, void* dst) {
  if (t == TypeOf<Any>()) {
    const Any& a = *static_cast<const Any*>(src);
    Any& out = *static_cast<Any*>(dst);
    if (!a.has_value()) {
      out.Reset();
      return nullptr;
    }
    if (Error e = DescribableOnce(a.type())) return e;
    out = Any::Zero(a.type());
    return Copy(a.type(), a.data(), out.mutable_data());
  }
  if (t->HasOwnJSON()) {
    std::string text;
    if (Error e = t->ops().json_marshal(src, &text)) return e;
    if (Error e = t->ops().json_unmarshal(text, dst)) return Errorf("unmarshal type[%s] fail: %v", t->String(), e);
    return nullptr;
  }
  switch (t->kind()) {
    case Kind::List:
    case Kind::Array: {
      const size_t n = t->ops().len(src);
      if (t->kind() == Kind::List) t->ops().resize(dst, n);
      if (n && !t->ops().index) return Errorf("unsupported list element type: %s", t->String());
      for (size_t i = 0; i < n; ++i) {
        if (Error e = Copy(t->Elem(), t->ops().index(const_cast<void*>(src), i), t->ops().index(dst, i))) return e;
      }
      return nullptr;
    }
    case Kind::Map: {
      struct Ctx {
        const Type* t;
        void* dst;
        Error err;
      } ctx{t, dst, nullptr};
      t->ops().map_for_each(src, &ctx, [](void* c, const void* k, void* v) {
        auto* x = static_cast<Ctx*>(c);
        if (!x->err) x->err = Copy(x->t->Elem(), v, x->t->ops().map_emplace(x->dst, k));
      });
      return ctx.err;
    }
    case Kind::Pointer:
    case Kind::Optional: {
      const void* target = t->ops().deref(const_cast<void*>(src));
      if (!target) return nullptr;
      if (!t->ops().alloc) return UnknownType(t);
      return Copy(t->Elem(), target, t->ops().alloc(dst));
    }
    case Kind::Struct:
      for (const Field& f : t->Fields()) {
        if (!f.exported) continue;
        if (Error e = Copy(f.type(), f.Get(src), f.Get(dst))) return e;
      }
      return nullptr;
    case Kind::Interface:
    case Kind::Opaque:
      // Only zero values of these have a form in the encodings.
      if (!t->IsZero(src)) return UnknownType(t);
      return nullptr;
    default:
      t->Assign(dst, src);
      return nullptr;
  }
}

}  // namespace

Result<Any> DeepCopy(const Any& v) {
  if (!v.has_value()) return Any();
  if (Error e = DescribableOnce(v.type())) return e;
  Any out = Any::Zero(v.type());
  if (Error e = Copy(v.type(), v.data(), out.mutable_data())) return e;
  return out;
}

}  // namespace ravo::serialization
