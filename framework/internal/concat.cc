#include "ravo/framework/internal/concat.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ravo/platform/format.h"

namespace ravo::internal {
namespace concat_internal {
namespace {

// One immutable snapshot of the registry.
struct Table {
  std::unordered_map<const Type*, std::shared_ptr<const ConcatEntry>> entries;
};

struct Registry {
  std::mutex mu;  // serialises writers; readers never take it
  std::atomic<const Table*> current{nullptr};
  // Every snapshot ever published, so that a reader holding an old one (or a
  // function pointer from it) is never left dangling. Registrations happen a
  // handful of times at start-up, so keeping them costs little.
  std::vector<std::unique_ptr<const Table>> published;  // guarded by mu
};

void Put(Table& t, std::shared_ptr<const ConcatEntry> e) {
  const Type* type = e->type;
  t.entries[type] = std::move(e);
}

template <typename T>
void PutKeepLast(Table& t) {
  Put(t, MakeEntry<T>([](const std::vector<T>& items) -> Result<T> {
        if (items.empty()) return T{};
        return items.back();
      }));
}

// The entries of this package. Called once, while the registry is built, so
// that later registrations (which may replace these) always come after them.
void AddBuiltins(Table& t) {
  Put(t, MakeEntry<std::string>([](const std::vector<std::string>& items) -> Result<std::string> {
        size_t n = 0;
        for (const std::string& s : items) n += s.size();
        std::string out;
        out.reserve(n);
        for (const std::string& s : items) out.append(s);
        return Result<std::string>(std::move(out));
      }));
  PutKeepLast<int>(t);
  PutKeepLast<int8_t>(t);
  PutKeepLast<int16_t>(t);
  PutKeepLast<Int32>(t);
  PutKeepLast<int64_t>(t);
  PutKeepLast<unsigned>(t);
  PutKeepLast<uint8_t>(t);
  PutKeepLast<uint16_t>(t);
  PutKeepLast<Uint32>(t);
  PutKeepLast<uint64_t>(t);
  PutKeepLast<Uintptr>(t);
  PutKeepLast<bool>(t);
  PutKeepLast<float>(t);
  PutKeepLast<double>(t);
  PutKeepLast<std::chrono::system_clock::time_point>(t);
  PutKeepLast<std::chrono::nanoseconds>(t);
}

Registry& Reg() {
  // Built on first use, builtins included; never destroyed, because joins may
  // run on pool threads while the process exits.
  static Registry* const r = [] {
    auto* reg = new Registry();
    auto table = std::make_unique<Table>();
    AddBuiltins(*table);
    reg->current.store(table.get(), std::memory_order_release);
    reg->published.push_back(std::move(table));
    return reg;
  }();
  return *r;
}

std::string TypeText(const Type* t) { return t ? t->String() : std::string("<nil>"); }

// A map value at `p`, in a slot of type `t`, seen as what it actually is: in
// a slot of the Any interface the held value (its type, its storage, a copy
// sharing that storage), otherwise the slot's own type and storage.
const Type* ActualType(const Type* t, const void* p) {
  return t == TypeOf<Any>() ? static_cast<const Any*>(p)->type() : t;
}
const void* ActualData(const Type* t, const void* p) {
  return t == TypeOf<Any>() ? static_cast<const Any*>(p)->data() : p;
}
Any ActualValue(const Type* t, const void* p) {
  return t == TypeOf<Any>() ? *static_cast<const Any*>(p) : Any::FromPtr(t, p);
}

// Joins values that all hold exactly `e` (any value when `e` is the Any
// interface).
Result<Any> JoinValues(const Type* e, const std::vector<Any>& items) {
  const bool iface = e == TypeOf<Any>();
  if (items.empty()) return iface ? Any() : Any::Zero(e);
  if (items.size() == 1) return items.front();
  if (const ConcatEntry* entry = Find(e)) return entry->erased(items);
  const Any* found = nullptr;
  for (const Any& a : items) {
    const bool zero = iface ? !a.has_value() : e->IsZero(a.data());
    if (zero) continue;
    if (found) return MultipleNonZeroError(e);
    found = &a;
  }
  if (found) return *found;
  return iface ? Any() : Any::Zero(e);
}

// The values of one key, by address into the input maps, and where the
// joined value goes in the result map.
struct KeyGroup {
  void* slot;
  std::vector<const void*> values;
};

struct Collector {
  const TypeOps* ops;
  void* result;
  size_t n_maps;
  // Result-map nodes do not move when the map grows (true of std::map and
  // std::unordered_map), so a slot's address identifies its key.
  std::unordered_map<void*, size_t> by_slot;
  std::vector<KeyGroup> groups;  // in the order keys were first seen
};

void CollectEntry(void* ctx, const void* key, void* value) {
  auto* c = static_cast<Collector*>(ctx);
  void* slot = c->ops->map_emplace(c->result, key);
  auto [it, inserted] = c->by_slot.emplace(slot, c->groups.size());
  if (inserted) {
    c->groups.push_back(KeyGroup{slot, {}});
    c->groups.back().values.reserve(c->n_maps);
  }
  c->groups[it->second].values.push_back(value);
}

}  // namespace

void Register(std::shared_ptr<const ConcatEntry> entry) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto next = std::make_unique<Table>(*r.current.load(std::memory_order_relaxed));
  Put(*next, std::move(entry));
  r.current.store(next.get(), std::memory_order_release);
  r.published.push_back(std::move(next));
}

const ConcatEntry* Find(const Type* t) {
  const Table* table = Reg().current.load(std::memory_order_acquire);
  auto it = table->entries.find(t);
  return it == table->entries.end() ? nullptr : it->second.get();
}

Error ElementTypeError(const Type* got, const Type* expected) {
  return Errorf("unexpected slice element type. Got %v, expected %v", TypeText(got), TypeText(expected));
}

Error MultipleNonZeroError(const Type* t) {
  return Errorf("cannot concat multiple non-zero value of type %s", TypeText(t));
}

Result<Any> JoinMaps(const Type* map_type, const std::vector<const void*>& maps) {
  if (!map_type || map_type->kind() != Kind::Map) {
    return Errorf("cannot join values of type %s as maps", TypeText(map_type));
  }
  const Type* vt = map_type->Elem();
  Any result = Any::Zero(map_type);
  Collector c{&map_type->ops(), result.mutable_data(), maps.size(), {}, {}};
  for (const void* m : maps) map_type->ops().map_for_each(m, &c, &CollectEntry);

  for (const KeyGroup& g : c.groups) {
    if (g.values.size() == 1) {
      vt->Assign(g.slot, g.values.front());
      continue;
    }
    // The first value's actual type is the element type of the list; an
    // absent value has no type and never matches.
    const Type* elem = ActualType(vt, g.values.front());
    for (size_t i = 1; i < g.values.size(); ++i) {
      const Type* got = ActualType(vt, g.values[i]);
      if (got != elem || got == nullptr) return ElementTypeError(got, elem);
    }
    Result<Any> joined = Any();
    if (elem->kind() == Kind::Map) {
      std::vector<const void*> nested;
      nested.reserve(g.values.size());
      for (const void* v : g.values) nested.push_back(ActualData(vt, v));
      joined = JoinMaps(elem, nested);
    } else {
      std::vector<Any> values;
      values.reserve(g.values.size());
      for (const void* v : g.values) values.push_back(ActualValue(vt, v));
      joined = JoinValues(elem, values);
    }
    if (!joined.ok()) return joined.error();
    if (Error err = ValueRef(vt, g.slot).Set(*joined)) return err;
  }
  return Result<Any>(std::move(result));
}

}  // namespace concat_internal

const ErasedConcatFunc* GetConcatFunc(const Type* t) {
  const ConcatEntry* e = concat_internal::Find(t);
  return e ? &e->erased : nullptr;
}

Result<Any> ConcatItemsAny(const Type* elem_type, const std::vector<Any>& items) {
  if (!elem_type) return Error::New("cannot concat values of no type");
  if (elem_type != TypeOf<Any>()) {
    for (const Any& a : items) {
      if (a.type() != elem_type) return concat_internal::ElementTypeError(a.type(), elem_type);
    }
  }
  if (elem_type->kind() == Kind::Map && !items.empty()) {
    if (items.size() == 1) return Any::FromPtr(elem_type, items.front().data());  // a new map
    std::vector<const void*> maps;
    maps.reserve(items.size());
    for (const Any& a : items) maps.push_back(a.data());
    return concat_internal::JoinMaps(elem_type, maps);
  }
  return concat_internal::JoinValues(elem_type, items);
}

}  // namespace ravo::internal
