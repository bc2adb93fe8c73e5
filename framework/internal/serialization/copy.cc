#include "ravo/framework/internal/serialization/copy.h"

#include <array>
#include <cstdint>
#include <string>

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

const Type* AnyType() {
  static const Type* const t = TypeOf<Any>();
  return t;
}

const Type* TextType() {
  static const Type* const t = TypeOf<std::string>();
  return t;
}

// Whether copying the value of type t at src into dst would change nothing:
// an empty text, list or map, no reference or no value, where dst holds the
// same (a record made afresh may hold other values). Most fields of records
// are such; tested in place, they cost no call.
bool Unchanged(const Type* t, const void* src, const void* dst) {
  if (t == TextType()) {
    return static_cast<const std::string*>(src)->empty() && static_cast<const std::string*>(dst)->empty();
  }
  if (t == AnyType()) return !static_cast<const Any*>(src)->has_value() && !static_cast<const Any*>(dst)->has_value();
  if (t->HasOwnJSON()) return false;
  switch (t->kind()) {
    case Kind::List: return t->ops().len(src) == 0 && t->ops().len(dst) == 0;
    case Kind::Map: return t->ops().len(src) == 0 && t->ops().len(dst) == 0;
    case Kind::Pointer:
    case Kind::Optional:
      return t->ops().deref(const_cast<void*>(src)) == nullptr && t->ops().deref(const_cast<void*>(dst)) == nullptr;
    default: return false;
  }
}

// Copies the value of type t at src into zero-initialised storage dst.
Error Copy(const Type* t, const void* src, void* dst) {
  if (t == TextType()) {
    *static_cast<std::string*>(dst) = *static_cast<const std::string*>(src);
    return nullptr;
  }
  if (t == AnyType()) {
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
      // A record's constructor may have put entries there.
      if (t->ops().len(dst) != 0) {
        t->ops().destroy(dst);
        t->ops().construct(dst);
      }
      t->ops().map_for_each(src, &ctx, [](void* c, const void* k, void* v) {
        auto* x = static_cast<Ctx*>(c);
        if (!x->err) x->err = Copy(x->t->Elem(), v, x->t->ops().map_emplace(x->dst, k));
      });
      return ctx.err;
    }
    case Kind::Pointer:
    case Kind::Optional: {
      const void* target = t->ops().deref(const_cast<void*>(src));
      if (!target) {
        if (t->ops().reset && t->ops().deref(dst) != nullptr) t->ops().reset(dst);
        return nullptr;
      }
      if (!t->ops().alloc) return UnknownType(t);
      return Copy(t->Elem(), target, t->ops().alloc(dst));
    }
    case Kind::Struct:
      for (const Field& f : t->Fields()) {
        if (!f.exported) continue;
        const Type* ft = f.type();
        const void* from = f.Get(src);
        void* to = f.Get(dst);
        if (Unchanged(ft, from, to)) continue;
        if (Error e = Copy(ft, from, to)) return e;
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
