// Lists, maps and references made at run time over descriptors that no code
// names (see Type::ListOf).
//
// Operations of the type layer are plain function pointers without a
// context, so each dynamic composite takes one of a fixed number of slots: a
// slot is a set of operations compiled once, bound to the element (and key)
// descriptors stored for it. Elements are kept in heap cells made by the
// element type's own operations, so any element type works, interfaces
// included.
#include <map>
#include <mutex>
#include <utility>

#include "ravo/platform/any.h"

namespace ravo::types_internal {
namespace {

constexpr int kSlots = 64;  // per kind; a program meets few composites it never names

using Cell = std::shared_ptr<void>;

Cell NewCell(const Type* t, const void* src) { return t->ops().make_heap(src); }

// The element (and key) descriptors of one slot.
struct SlotTypes {
  const Type* elem = nullptr;
  const Type* key = nullptr;
};

// ---- lists ----

struct DynList {
  explicit DynList(const SlotTypes&) {}
  std::vector<Cell> items;

  static void Copy(const SlotTypes& t, const DynList& from, DynList& to) {
    to.items.clear();
    to.items.reserve(from.items.size());
    for (const Cell& c : from.items) to.items.push_back(NewCell(t.elem, c.get()));
  }

  static bool Equal(const SlotTypes& t, const DynList& a, const DynList& b) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (!t.elem->Equal(a.items[i].get(), b.items[i].get())) return false;
    }
    return true;
  }
};

void ResizeList(const Type* elem, DynList& l, size_t n) {
  if (n < l.items.size()) {
    l.items.resize(n);
    return;
  }
  l.items.reserve(n);
  while (l.items.size() < n) l.items.push_back(NewCell(elem, nullptr));
}

// ---- maps ----

// Keys of a dynamic map are scalars; they are ordered by value.
bool KeyLess(const Type* key, const void* a, const void* b) {
  ValueRef x(key->Underlying(), const_cast<void*>(a)), y(key->Underlying(), const_cast<void*>(b));
  Kind k = x.kind();
  if (IsSignedIntKind(k)) return x.Int() < y.Int();
  if (IsUnsignedIntKind(k)) return x.Uint() < y.Uint();
  if (IsFloatKind(k)) return x.Float() < y.Float();
  if (k == Kind::Bool) return !x.Bool() && y.Bool();
  return x.Str() < y.Str();
}

bool OrderedKey(const Type* key) {
  Kind k = key->Underlying()->kind();
  return IsSignedIntKind(k) || IsUnsignedIntKind(k) || IsFloatKind(k) || k == Kind::Bool || k == Kind::String;
}

struct KeyOrder {
  const Type* key;
  bool operator()(const Cell& a, const Cell& b) const { return KeyLess(key, a.get(), b.get()); }
};

struct DynMap {
  explicit DynMap(const SlotTypes& t) : entries(KeyOrder{t.key}) {}
  std::map<Cell, Cell, KeyOrder> entries;

  static void Copy(const SlotTypes& t, const DynMap& from, DynMap& to) {
    to.entries.clear();
    for (const auto& [k, v] : from.entries) to.entries.emplace(NewCell(t.key, k.get()), NewCell(t.elem, v.get()));
  }

  static bool Equal(const SlotTypes& t, const DynMap& a, const DynMap& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (const auto& [k, v] : a.entries) {
      auto it = b.entries.find(k);
      if (it == b.entries.end() || !t.elem->Equal(v.get(), it->second.get())) return false;
    }
    return true;
  }
};

// A cell that aliases a key for lookups, without copying it.
Cell KeyProbe(const void* key) { return Cell(Cell(), const_cast<void*>(key)); }

// ---- references: the target in one cell, shared on copy like a shared_ptr ----

struct DynRef {
  Cell target;
};

// ---- slots ----

template <Kind K, int I>
struct Slot {
  static inline SlotTypes types;
};

// What every dynamic composite needs: storage, moving and destroying.
template <typename D>
TypeOps StorageOps() {
  TypeOps o;
  o.size = sizeof(D);
  o.align = alignof(D);
  o.move_construct = [](void* d, void* s) { ::new (d) D(std::move(*static_cast<D*>(s))); };
  o.destroy = [](void* p) { static_cast<D*>(p)->~D(); };
  return o;
}

// A list or map (D) of slot S: made, copied and compared element by element
// through the slot's descriptors.
template <typename D, typename S>
TypeOps ContainerOps() {
  TypeOps o = StorageOps<D>();
  o.construct = [](void* d) { ::new (d) D(S::types); };
  o.copy_construct = [](void* d, const void* s) {
    auto* c = ::new (d) D(S::types);
    D::Copy(S::types, *static_cast<const D*>(s), *c);
  };
  o.assign = [](void* d, const void* s) {
    if (d != s) D::Copy(S::types, *static_cast<const D*>(s), *static_cast<D*>(d));
  };
  o.equal = [](const void* a, const void* b) {
    return D::Equal(S::types, *static_cast<const D*>(a), *static_cast<const D*>(b));
  };
  o.make_heap = [](const void* s) -> std::shared_ptr<void> {
    auto c = std::make_shared<D>(S::types);
    if (s) D::Copy(S::types, *static_cast<const D*>(s), *c);
    return c;
  };
  return o;
}

template <Kind K, int I>
TypeOps ListOps() {
  using S = Slot<K, I>;
  TypeOps o = ContainerOps<DynList, S>();
  o.len = [](const void* p) { return static_cast<const DynList*>(p)->items.size(); };
  o.index = [](void* p, size_t i) -> void* { return static_cast<DynList*>(p)->items[i].get(); };
  o.resize = [](void* p, size_t n) { ResizeList(S::types.elem, *static_cast<DynList*>(p), n); };
  return o;
}

template <Kind K, int I>
TypeOps MapOps() {
  using S = Slot<K, I>;
  TypeOps o = ContainerOps<DynMap, S>();
  o.len = [](const void* p) { return static_cast<const DynMap*>(p)->entries.size(); };
  o.map_for_each = [](const void* m, void* ctx, void (*fn)(void*, const void*, void*)) {
    for (auto& [k, v] : const_cast<DynMap*>(static_cast<const DynMap*>(m))->entries) fn(ctx, k.get(), v.get());
  };
  o.map_find = [](void* m, const void* k) -> void* {
    auto& e = static_cast<DynMap*>(m)->entries;
    auto it = e.find(KeyProbe(k));
    return it == e.end() ? nullptr : it->second.get();
  };
  o.map_emplace = [](void* m, const void* k) -> void* {
    auto& e = static_cast<DynMap*>(m)->entries;
    auto it = e.find(KeyProbe(k));
    if (it == e.end()) it = e.emplace(NewCell(S::types.key, k), NewCell(S::types.elem, nullptr)).first;
    return it->second.get();
  };
  o.map_erase = [](void* m, const void* k) { static_cast<DynMap*>(m)->entries.erase(KeyProbe(k)); };
  return o;
}

template <Kind K, int I>
TypeOps RefOps() {
  using S = Slot<K, I>;
  TypeOps o = StorageOps<DynRef>();
  o.construct = [](void* d) { ::new (d) DynRef(); };
  o.copy_construct = [](void* d, const void* s) { ::new (d) DynRef(*static_cast<const DynRef*>(s)); };
  o.assign = [](void* d, const void* s) { *static_cast<DynRef*>(d) = *static_cast<const DynRef*>(s); };
  o.equal = [](const void* a, const void* b) {
    const Cell& x = static_cast<const DynRef*>(a)->target;
    const Cell& y = static_cast<const DynRef*>(b)->target;
    if (x == y) return true;
    return x && y && S::types.elem->Equal(x.get(), y.get());
  };
  o.make_heap = [](const void* s) -> std::shared_ptr<void> {
    if (s) return std::make_shared<DynRef>(*static_cast<const DynRef*>(s));
    return std::make_shared<DynRef>();
  };
  o.deref = [](void* p) -> void* { return static_cast<DynRef*>(p)->target.get(); };
  o.alloc = [](void* p) -> void* {
    auto& c = static_cast<DynRef*>(p)->target;
    c = NewCell(S::types.elem, nullptr);
    return c.get();
  };
  o.reset = [](void* p) { static_cast<DynRef*>(p)->target.reset(); };
  return o;
}

struct SlotOps {
  TypeOps ops;
  SlotTypes* types;
  const Type* (*elem)();
  const Type* (*key)();
};

template <Kind K, int I>
SlotOps MakeSlot() {
  using S = Slot<K, I>;
  SlotOps s;
  s.ops = K == Kind::List ? ListOps<K, I>() : K == Kind::Map ? MapOps<K, I>() : RefOps<K, I>();
  s.types = &S::types;
  s.elem = [] { return S::types.elem; };
  s.key = [] { return S::types.key; };
  return s;
}

template <Kind K, int... I>
std::vector<SlotOps> MakeSlots(std::integer_sequence<int, I...>) {
  return {MakeSlot<K, I>()...};
}

struct Slots {
  std::vector<SlotOps> lists = MakeSlots<Kind::List>(std::make_integer_sequence<int, kSlots>());
  std::vector<SlotOps> maps = MakeSlots<Kind::Map>(std::make_integer_sequence<int, kSlots>());
  std::vector<SlotOps> refs = MakeSlots<Kind::Pointer>(std::make_integer_sequence<int, kSlots>());
  size_t usedLists = 0, usedMaps = 0, usedRefs = 0;
};

}  // namespace

// Called with the structural table's lookups serialised, so the slot counters
// need no lock of their own.
const Type* MakeDynamicComposite(Kind kind, const Type* elem, const Type* key) {
  static auto* slots = new Slots();
  std::vector<SlotOps>* pool = nullptr;
  size_t* used = nullptr;
  Type::Init init;
  init.kind = kind;
  switch (kind) {
    case Kind::List:
      pool = &slots->lists, used = &slots->usedLists;
      init.text = "[]" + elem->String();
      break;
    case Kind::Map:
      if (!key || !OrderedKey(key)) return nullptr;
      pool = &slots->maps, used = &slots->usedMaps;
      init.text = "map[" + key->String() + "]" + elem->String();
      break;
    case Kind::Pointer:
      pool = &slots->refs, used = &slots->usedRefs;
      init.text = "*" + elem->String();
      break;
    default:
      return nullptr;
  }
  if (*used >= pool->size()) return nullptr;
  SlotOps& slot = (*pool)[(*used)++];
  slot.types->elem = elem;
  slot.types->key = key;
  init.ops = slot.ops;
  init.elem = slot.elem;
  if (kind == Kind::Map) init.key = slot.key;
  return BuildType(std::move(init));
}

}  // namespace ravo::types_internal
