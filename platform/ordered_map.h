// `OrderedMap<K, V>`: a map that remembers the order in which keys were
// first inserted.
//
// Some outputs must list entries in the order a program built them, not in
// key order: the properties of a JSON Schema object, for instance, follow
// the fields of the record they describe. OrderedMap keeps its entries in a
// list (insertion order) with a key index beside it (lookup in O(log n)).
//
//   - `Set` of a new key appends; `Set` of a present key replaces the value
//     in place and keeps the position. `operator[]` appends a zero value when
//     the key is absent.
//   - `erase` removes an entry; the others keep their relative order.
//   - Iteration visits entries in order as `std::pair<const K, V>`; keys
//     cannot be changed through an iterator. Iterators and references stay
//     valid until their entry is erased (also across moves of the map).
//   - `operator==` compares the entries pairwise, in order, with V's `==`.
//
// The type layer sees an OrderedMap as a map (kind Map, key K, value V): it
// can be read and written through `ValueRef`, and its deep equality
// (`Type::Equal`, `DeepEqual` of an `Any`) compares entries by key, as for
// any map, ignoring order. It is not entered in the structural table, so a
// decoder that builds a map type from descriptors alone gets a `std::map`.
//
// JSON: an OrderedMap with string keys writes its object members in its own
// order (the generic writer would sort them) and reads them in text order; a
// repeated key keeps its first position and takes the last value; `null`
// empties the map. Entries already present before reading are kept.
//
// `ForEachJSONMember` and `ForEachJSONElement` split a JSON object or array
// into its members in text order; records with their own JSON form use them
// where they need key order or unknown keys.
//
// Thread-safety: like the standard containers (concurrent reads are fine).
#pragma once

#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravo/platform/error.h"
#include "ravo/platform/json.h"
#include "ravo/platform/types.h"

namespace ravo {

template <typename K, typename V>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<std::pair<K, V>> init) {
    for (const auto& [k, v] : init) Set(k, v);
  }
  OrderedMap(const OrderedMap& o) : entries_(o.entries_) { Reindex(); }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) *this = OrderedMap(o);
    return *this;
  }
  // Moving a std::list keeps its nodes, so the index stays valid.
  OrderedMap(OrderedMap&& o) noexcept : entries_(std::move(o.entries_)), index_(std::move(o.index_)) {
    o.entries_.clear();
    o.index_.clear();
  }
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    if (this != &o) {
      entries_ = std::move(o.entries_);
      index_ = std::move(o.index_);
      o.entries_.clear();
      o.index_.clear();
    }
    return *this;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    index_.clear();
    entries_.clear();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Lookup takes anything the key's `std::less<>` compares with K (for
  // string keys, a string_view or a literal).
  template <typename Q>
  iterator find(const Q& key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : it->second;
  }
  template <typename Q>
  const_iterator find(const Q& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : const_iterator(it->second);
  }
  iterator find(const K& key) { return find<K>(key); }
  const_iterator find(const K& key) const { return find<K>(key); }
  template <typename Q>
  bool contains(const Q& key) const {
    return index_.find(key) != index_.end();
  }

  // The value under `key`, or nullptr.
  template <typename Q>
  V* Get(const Q& key) {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }
  template <typename Q>
  const V* Get(const Q& key) const {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }

  // Stores `value` under `key`: a new key goes to the end, a present one
  // keeps its place. Reports whether the key was new.
  bool Set(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      return false;
    }
    entries_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(entries_.end()));
    return true;
  }

  // The value under `key`; a zero value is appended when it is absent.
  V& operator[](const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return it->second->second;
    entries_.emplace_back(key, V{});
    index_.emplace(key, std::prev(entries_.end()));
    return entries_.back().second;
  }

  // Removes the entry under `key`; returns how many were removed (0 or 1).
  size_t erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    entries_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  // Removes the entry at `pos`; returns the next position.
  iterator erase(const_iterator pos) {
    index_.erase(index_.find(pos->first));
    return entries_.erase(pos);
  }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }

  // The keys in order.
  std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(entries_.size());
    for (const auto& e : entries_) keys.push_back(e.first);
    return keys;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (!(x->first == y->first) || !(x->second == y->second)) return false;
    }
    return true;
  }

 private:
  void Reindex() {
    index_.clear();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->first, it);
  }

  std::list<value_type> entries_;
  std::map<K, iterator, std::less<>> index_;
};

// Calls fn(key, value text) for every member of the JSON object `text`, in
// text order; `null` has no members. Stops at the first error fn returns.
// Fails for text that is not well-formed JSON or not an object or null, with
// the texts of the JSON reader ("json: cannot unmarshal %s into value of
// type %s", naming `what` as the type).
Error ForEachJSONMember(std::string_view text, std::string_view what,
                        const std::function<Error(const std::string& key, std::string_view value)>& fn);
// The same for the elements of a JSON array.
Error ForEachJSONElement(std::string_view text, std::string_view what,
                         const std::function<Error(std::string_view value)>& fn);

// The members of the JSON object `text` by key, as texts inside `text` (the
// last of a repeated key wins); null has none. Another kind of value, or text
// that is not well-formed JSON, is an error.
Error JSONObjectMembers(std::string_view text, std::string_view what, std::map<std::string, std::string_view>* out);

// The JSON object `object` with `members` set: a key already there keeps its
// place and takes the new value, new keys follow in the given order. The
// values are JSON texts and are written as they are; so are the members kept.
Result<std::string> SetJSONMembers(std::string_view object, std::string_view what,
                                   const std::vector<std::pair<std::string, std::string>>& members);

// The JSON kind of the value that `text` holds: "object", "array",
// "string", "number", "bool" or "null" (after leading white space).
std::string_view JSONKindOf(std::string_view text);

namespace types_internal {
template <typename K, typename V>
struct IsMap<OrderedMap<K, V>> : std::true_type {
  using key = K;
  using mapped = V;
  static constexpr bool ordered = false;  // keeps it out of the structural table
};
}  // namespace types_internal

template <typename V>
struct JSONSelf<OrderedMap<std::string, V>> {
  static Error Marshal(const OrderedMap<std::string, V>& m, std::string* out) {
    out->push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      auto key = MarshalJSON(k);
      if (!key.ok()) return key.error();
      auto value = MarshalJSON(v);
      if (!value.ok()) return value.error();
      if (!first) out->push_back(',');
      first = false;
      *out += *key;
      out->push_back(':');
      *out += *value;
    }
    out->push_back('}');
    return nullptr;
  }
  static Error Unmarshal(std::string_view text, OrderedMap<std::string, V>* m) {
    if (JSONKindOf(text) == "null") {
      m->clear();
      return nullptr;
    }
    return ForEachJSONMember(text, TypeOf<OrderedMap<std::string, V>>()->String(),
                             [m](const std::string& key, std::string_view value) -> Error {
                               V v{};
                               if (Error err = UnmarshalJSON(value, &v)) return err;
                               m->Set(key, std::move(v));
                               return nullptr;
                             });
  }
};

}  // namespace ravo
