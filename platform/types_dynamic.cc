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

// ---- lists ----

struct DynList {
  std::vector<Cell> items;
};

void CopyList(const Type* elem, const DynList& from, DynList& to) {
  to.items.clear();
  to.items.reserve(from.items.size());
  for (const Cell& c : from.items) to.items.push_back(NewCell(elem, c.get()));
}

bool EqualList(const Type* elem, const DynList& a, const DynList& b) {
  if (a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!elem->Equal(a.items[i].get(), b.items[i].get())) return false;
  }
  return true;
}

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
  explicit DynMap(const Type* key) : entries(KeyOrder{key}) {}
  std::map<Cell, Cell, KeyOrder> entries;
};

void CopyMap(const Type* key, const Type* value, const DynMap& from, DynMap& to) {
  to.entries.clear();
  for (const auto& [k, v] : from.entries) to.entries.emplace(NewCell(key, k.get()), NewCell(value, v.get()));
}

bool EqualMap(const Type* value, const DynMap& a, const DynMap& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (const auto& [k, v] : a.entries) {
    auto it = b.entries.find(k);
    if (it == b.entries.end() || !value->Equal(v.get(), it->second.get())) return false;
  }
  return true;
}

// A cell that aliases a key for lookups, without copying it.
Cell KeyProbe(const void* key) { return Cell(Cell(), const_cast<void*>(key)); }

// ---- references: the target in one cell, shared on copy like a shared_ptr ----

struct DynRef {
  Cell target;
};

// ---- slots ----

struct SlotTypes {
  const Type* elem = nullptr;
  const Type* key = nullptr;
};

template <Kind K, int I>
struct Slot {
  static inline SlotTypes types;
};

template <Kind K, int I>
TypeOps ListOps() {
  using S = Slot<K, I>;
  TypeOps o;
  o.size = sizeof(DynList);
  o.align = alignof(DynList);
  o.construct = [](void* d) { ::new (d) DynList(); };
  o.copy_construct = [](void* d, const void* s) {
    auto* l = ::new (d) DynList();
    CopyList(S::types.elem, *static_cast<const DynList*>(s), *l);
  };
  o.move_construct = [](void* d, void* s) { ::new (d) DynList(std::move(*static_cast<DynList*>(s))); };
  o.destroy = [](void* p) { static_cast<DynList*>(p)->~DynList(); };
  o.assign = [](void* d, const void* s) {
    if (d != s) CopyList(S::types.elem, *static_cast<const DynList*>(s), *static_cast<DynList*>(d));
  };
  o.equal = [](const void* a, const void* b) {
    return EqualList(S::types.elem, *static_cast<const DynList*>(a), *static_cast<const DynList*>(b));
  };
  o.make_heap = [](const void* s) -> std::shared_ptr<void> {
    auto l = std::make_shared<DynList>();
    if (s) CopyList(S::types.elem, *static_cast<const DynList*>(s), *l);
    return l;
  };
  o.len = [](const void* p) { return static_cast<const DynList*>(p)->items.size(); };
  o.index = [](void* p, size_t i) -> void* { return static_cast<DynList*>(p)->items[i].get(); };
  o.resize = [](void* p, size_t n) { ResizeList(S::types.elem, *static_cast<DynList*>(p), n); };
  return o;
}

template <Kind K, int I>
TypeOps MapOps() {
  using S = Slot<K, I>;
  TypeOps o;
  o.size = sizeof(DynMap);
  o.align = alignof(DynMap);
  o.construct = [](void* d) { ::new (d) DynMap(S::types.key); };
  o.copy_construct = [](void* d, const void* s) {
    auto* m = ::new (d) DynMap(S::types.key);
    CopyMap(S::types.key, S::types.elem, *static_cast<const DynMap*>(s), *m);
  };
  o.move_construct = [](void* d, void* s) { ::new (d) DynMap(std::move(*static_cast<DynMap*>(s))); };
  o.destroy = [](void* p) { static_cast<DynMap*>(p)->~DynMap(); };
  o.assign = [](void* d, const void* s) {
    if (d != s) CopyMap(S::types.key, S::types.elem, *static_cast<const DynMap*>(s), *static_cast<DynMap*>(d));
  };
  o.equal = [](const void* a, const void* b) {
    return EqualMap(S::types.elem, *static_cast<const DynMap*>(a), *static_cast<const DynMap*>(b));
  };
  o.make_heap = [](const void* s) -> std::shared_ptr<void> {
    auto m = std::make_shared<DynMap>(S::types.key);
    if (s) CopyMap(S::types.key, S::types.elem, *static_cast<const DynMap*>(s), *m);
    return m;
  };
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
  TypeOps o;
  o.size = sizeof(DynRef);
  o.align = alignof(DynRef);
  o.construct = [](void* d) { ::new (d) DynRef(); };
  o.copy_construct = [](void* d, const void* s) { ::new (d) DynRef(*static_cast<const DynRef*>(s)); };
  o.move_construct = [](void* d, void* s) { ::new (d) DynRef(std::move(*static_cast<DynRef*>(s))); };
  o.destroy = [](void* p) { static_cast<DynRef*>(p)->~DynRef(); };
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
