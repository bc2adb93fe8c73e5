// Component kinds and the two optional capabilities of a component.
//
// `Component` is the kind text that callbacks see in their run information
// ("ChatModel", "Tool", ...). The graph engine adds kinds of its own
// ("Graph", "Lambda", "ToolsNode", ...) as further values of the same type.
//
// A component may offer two capabilities. In C++ they are small optional
// interfaces that the component's class also derives from; whoever holds a
// component (the graph engine, the tools node) asks for them with
// `dynamic_cast` on the component object, through `GetType` and
// `IsCallbacksEnabled` below:
//
//   class MyModel : public model::ToolCallingChatModel,
//                   public components::Typer,
//                   public components::Checker {
//     std::string GetType() const override { return "MyModel"; }
//     bool IsCallbacksEnabled() const override { return true; }
//     ...
//   };
//
//   auto [type, found] = components::GetType(model);  // {"MyModel", true}
//
// `Typer` names the implementation for run information. `Checker` answering
// true means the component runs its own callbacks, so the engine must not
// wrap it with generic ones; without `Checker` the answer is false. The
// capabilities must be public bases, or the casts do not find them.
//
// Thread-safety: both capabilities are read-only questions and must be safe
// to ask from any thread.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "ravo/platform/types.h"

namespace ravo::components {

// The kind of a component, as run information names it.
RAVO_NAMED_SCALAR(Component, std::string);

inline const Component ComponentOfChatModel{"ChatModel"};
inline const Component ComponentOfChatTemplate{"ChatTemplate"};
inline const Component ComponentOfTool{"Tool"};
inline const Component ComponentOfRetriever{"Retriever"};
inline const Component ComponentOfIndexer{"Indexer"};
inline const Component ComponentOfEmbedding{"Embedding"};
inline const Component ComponentOfLoader{"Loader"};
inline const Component ComponentOfTransformer{"DocumentTransformer"};

// Names the implementation of a component ("OpenAI", a tool's name, ...).
class Typer {
 public:
  virtual ~Typer() = default;
  virtual std::string GetType() const = 0;
};

// Says whether a component runs its own callbacks.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual bool IsCallbacksEnabled() const = 0;
};

namespace components_internal {

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// The capability C of the object `component` refers to or is, or nullptr.
template <typename C, typename T>
const C* Capability(const T& component) {
  if constexpr (IsSharedPtr<T>::value) {
    return component ? Capability<C>(*component) : nullptr;
  } else if constexpr (std::is_pointer_v<T>) {
    return component ? Capability<C>(*component) : nullptr;
  } else if constexpr (std::is_polymorphic_v<T>) {
    return dynamic_cast<const C*>(&component);
  } else {
    return nullptr;
  }
}

}  // namespace components_internal

// The component's own implementation name: {name, true} when it offers
// `Typer`, else {"", false}. Accepts the component itself, a pointer or a
// shared pointer to it; an absent one gives {"", false}.
template <typename T>
std::pair<std::string, bool> GetType(const T& component) {
  if (const Typer* t = components_internal::Capability<Typer>(component)) return {t->GetType(), true};
  return {std::string(), false};
}

// Whether the component runs its own callbacks; false without `Checker`.
template <typename T>
bool IsCallbacksEnabled(const T& component) {
  const Checker* c = components_internal::Capability<Checker>(component);
  return c != nullptr && c->IsCallbacksEnabled();
}

}  // namespace ravo::components
