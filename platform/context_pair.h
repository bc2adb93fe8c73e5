// Two context levels made in one allocation (internal to the platform and
// the callback manager).
//
// A component that always adds two values in a row, the lower one first, can
// make both levels at once: `WithValuePair` returns the context with the
// lower value and the one with both. The upper level's link to the lower one
// does not own it (an owning link into its own allocation would never let it
// go); whoever holds the upper level holds the allocation, and so the lower
// level and everything below it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "ravo/platform/context.h"

namespace ravo::context_internal {

// Hangs `lower` below `parent` and `upper` below `lower`, both living in the
// allocation `owner` controls; returns the contexts ending at each.
std::pair<Context, Context> LinkPair(const Context& parent, const std::shared_ptr<void>& owner, Node* lower,
                                     Node* upper);

// Whether both contexts end in the same level.
bool SameNode(const Context& a, const Context& b);

// The first context carries `a` under `ka` below `parent`, the second also
// `b` under `kb` on top of it: one allocation where two WithValue calls would
// make two.
template <typename A, typename B>
std::pair<Context, Context> WithValuePair(const Context& parent, const ContextKey<A>& ka, std::type_identity_t<A> a,
                                          const ContextKey<B>& kb, std::type_identity_t<B> b) {
  struct Pair {
    Pair(const void* kx, A x, const void* ky, B y) : lower(kx, std::move(x)), upper(ky, std::move(y)) {}
    ValueNode<A> lower;
    ValueNode<B> upper;
  };
  auto p = std::make_shared<Pair>(&ka, std::move(a), &kb, std::move(b));
  return LinkPair(parent, p, &p->lower, &p->upper);
}

}  // namespace ravo::context_internal
