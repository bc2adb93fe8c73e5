// Joining a stream's chunks into one value, directed by the chunks' type.
//
// A streamed value arrives as a list of chunks of one type T. `ConcatItems`
// turns such a list back into one T:
//
//   - T a map type: the maps are joined key by key. The values of one key are
//     joined as a list of the first value's actual type (for a map of `Any`,
//     the type the value holds); every further value must have exactly that
//     type, else "unexpected slice element type. Got %v, expected %v". Values
//     that are maps are joined as maps again; other values as a list (below).
//     A key with one value keeps it. An absent value among several is an
//     element-type error. The result is always a new map.
//   - otherwise, as a list of values: one element is returned itself; when a
//     concat function is registered for T it joins the whole list; else at
//     most one element may be non-zero and is returned ("cannot concat
//     multiple non-zero value of type %s" for a second one), or T's zero
//     value when all are zero.
//
// An empty list gives T's zero value. The inputs are never changed.
//
// The concat registry maps a type descriptor to its concat function. The
// entries of this package are put in place the first time the registry is
// used, before anything else can read or write it:
//
//   text (std::string)        joined in order, the size reserved up front
//   every integer kind, bool,
//   float, double,
//   system_clock::time_point,
//   std::chrono::nanoseconds  the last element wins
//
// Higher layers add their own entries from an explicit start-up function of
// their module (the message schema registers messages and lists of
// messages). `RegisterStreamChunkConcatFunc` replaces an earlier entry for
// the same type.
//
// Thread-safety: the registry is meant to be written during start-up and only
// read afterwards. Reads take no lock: the table is an immutable snapshot
// published through an atomic pointer, and every registration publishes a new
// snapshot (taking a writers' lock) while keeping the old ones alive for the
// life of the process. A late registration is therefore memory-safe, but
// which entry a concurrent join sees is unspecified; register before the
// first join. Joining itself is a pure function of its inputs.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::internal {

// A concat function seen without its element type: every value holds the
// registered type.
using ErasedConcatFunc = std::function<Result<Any>(const std::vector<Any>&)>;

template <typename T>
using ConcatFunc = std::function<Result<T>(const std::vector<T>&)>;

// One registry entry: the function as registered (for callers that know T,
// so that their lists are passed on without conversion) and its erased form.
struct ConcatEntry {
  const Type* type = nullptr;
  std::shared_ptr<const void> typed;  // points to a ConcatFunc<T> for `type`
  ErasedConcatFunc erased;
};

namespace concat_internal {

void Register(std::shared_ptr<const ConcatEntry> entry);
const ConcatEntry* Find(const Type* t);

// The element-type error of the map join; an absent type prints as <nil>.
Error ElementTypeError(const Type* got, const Type* expected);
Error MultipleNonZeroError(const Type* t);

// Joins maps of type `map_type` given by address (each points to a value of
// that type). Returns a new map of that type.
Result<Any> JoinMaps(const Type* map_type, const std::vector<const void*>& maps);

template <typename T>
std::shared_ptr<const ConcatEntry> MakeEntry(ConcatFunc<T> fn) {
  auto entry = std::make_shared<ConcatEntry>();
  entry->type = TypeOf<T>();
  auto typed = std::make_shared<const ConcatFunc<T>>(std::move(fn));
  entry->typed = typed;
  entry->erased = [typed](const std::vector<Any>& items) -> Result<Any> {
    std::vector<T> values;
    values.reserve(items.size());
    for (const Any& a : items) {
      if constexpr (std::is_same_v<T, Any>) {
        values.push_back(a);
      } else {
        const T* p = a.As<T>();
        if (!p) return ElementTypeError(a.type(), TypeOf<T>());
        values.push_back(*p);
      }
    }
    Result<T> r = (*typed)(values);
    if (!r.ok()) return r.error();
    return Any(std::move(r).value());
  };
  return entry;
}

}  // namespace concat_internal

// Stores `fn` as the concat function of T, replacing an earlier one.
template <typename T>
void RegisterStreamChunkConcatFunc(ConcatFunc<T> fn) {
  concat_internal::Register(concat_internal::MakeEntry<T>(std::move(fn)));
}

// The erased concat function registered for `t`, or nullptr. The function
// stays valid for the life of the process.
const ErasedConcatFunc* GetConcatFunc(const Type* t);

// The concat function registered for T as registered, or nullptr.
template <typename T>
const ConcatFunc<T>* GetTypedConcatFunc() {
  const ConcatEntry* e = concat_internal::Find(TypeOf<T>());
  return e ? static_cast<const ConcatFunc<T>*>(e->typed.get()) : nullptr;
}

// Joins a list of T (see the file comment).
template <typename T>
Result<T> ConcatItems(const std::vector<T>& items) {
  const Type* t = TypeOf<T>();
  if (items.empty()) return T{};
  if (t->kind() == Kind::Map) {
    if (items.size() == 1) return T(items.front());  // a new map with the same entries
    std::vector<const void*> maps;
    maps.reserve(items.size());
    for (const T& m : items) maps.push_back(&m);
    Result<Any> r = concat_internal::JoinMaps(t, maps);
    if (!r.ok()) return r.error();
    return T(std::move(*r->template Mutable<T>()));
  }
  if (items.size() == 1) return items.front();
  if (const ConcatFunc<T>* fn = GetTypedConcatFunc<T>()) return (*fn)(items);
  const T* found = nullptr;
  for (const T& item : items) {
    if (t->IsZero(&item)) continue;
    if (found) return concat_internal::MultipleNonZeroError(t);
    found = &item;
  }
  return found ? *found : T{};
}

// Joins maps of type M given by address, without copying them first; the
// result is a new map (also for a single map).
template <typename M>
Result<M> ConcatMaps(const std::vector<const M*>& maps) {
  if (maps.empty()) return M{};
  if (maps.size() == 1) return M(*maps.front());
  std::vector<const void*> ptrs(maps.begin(), maps.end());
  Result<Any> r = concat_internal::JoinMaps(TypeOf<M>(), ptrs);
  if (!r.ok()) return r.error();
  return M(std::move(*r->template Mutable<M>()));
}

// ConcatItems for callers that know the element type only at run time: every
// item holds a value of `elem_type` (any value when `elem_type` is the
// interface type of Any, whose zero value is the absent value). An item of
// another type fails with the element-type error.
Result<Any> ConcatItemsAny(const Type* elem_type, const std::vector<Any>& items);

}  // namespace ravo::internal
