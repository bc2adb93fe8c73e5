/*
 * Turns interrupt errors into info for the caller, registers the record types for serialization
 * and reads stored records outside a run. The error side searches a cause chain for a top-level or
 * nested graph error. The record side loads bytes from a store, decodes them into a `checkpoint`
 * tree and walks the nested records by node key. The remaining helpers derive a node path from the
 * context's address and deep-copy a graph's state.
 */
#include "ravo/framework/compose/checkpoint.h"

#include <mutex>

#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/internal/serialization/copy.h"
#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/framework/schema/register.h"
#include "ravo/platform/format.h"

namespace ravo::compose {

std::string InterruptInfoText(const InterruptInfo* info) {
  if (info == nullptr) return "<nil>";
  return Sprintf("&{State:%v BeforeNodes:%v AfterNodes:%v RerunNodes:%v RerunNodesExtra:%v SubGraphs:%v "
                 "InterruptContexts:%v}",
                 info->State, info->BeforeNodes, info->AfterNodes, info->RerunNodes, info->RerunNodesExtra,
                 info->SubGraphs, info->InterruptContexts);
}

std::string interruptError::Message() const {
  return "interrupt happened, info: " + InterruptInfoText(Info.get());
}

std::string subGraphInterruptError::Message() const {
  return "interrupt happened, info: " + InterruptInfoText(Info.get());
}

std::pair<std::shared_ptr<InterruptInfo>, bool> ExtractInterruptInfo(const Error& err) {
  if (!err) return {nullptr, false};
  // The top-level type is tried first, so it wins when a chain holds both kinds.
  if (const auto* ie = As<interruptError>(err)) return {ie->Info, true};
  if (const auto* se = As<subGraphInterruptError>(err)) return {se->Info, true};
  return {nullptr, false};
}

bool isInterruptError(const Error& err) {
  if (!err) return false;
  if (ExtractInterruptInfo(err).second) return true;
  return std::get<2>(IsInterruptRerunError(err));
}

Result<std::string> InternalSerializerAdapter::Marshal(const Any& v) const {
  return serialization::InternalSerializer().Marshal(v);
}

Error InternalSerializerAdapter::Unmarshal(std::string_view data, ValueRef dst) const {
  return serialization::InternalSerializer().Unmarshal(data, dst);
}

void RegisterCheckpointTypes() {
  static std::once_flag once;
  // The initialiser below and the header's registration hook both lead here; the flag lets a later
  // call pass without registering the names again.
  std::call_once(once, [] {
    schema::RegisterName<checkpoint>("_ravo_checkpoint");
    schema::RegisterName<dagChannelRecord>("_ravo_dag_channel");
    schema::RegisterName<pregelChannelRecord>("_ravo_pregel_channel");
    schema::RegisterName<dependencyState>("_ravo_dependency_state");
    schema::RegisterName<InterruptInfo>("_ravo_compose_interrupt_info");
  });
}

namespace {
[[maybe_unused]] const bool kRegistered = (RegisterCheckpointTypes(), true);
}  // namespace

namespace graph_internal {

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& key : path) {
    // {"sub", "i2"} becomes "sub/i2"; an empty path gives an empty string.
    if (!out.empty()) out += '/';
    out += key;
  }
  return out;
}

}  // namespace graph_internal

Result<Any> GetPendingNodeInput(const Context& ctx, core::CheckPointStore& store, const std::string& checkPointID,
                                const std::vector<std::string>& path, const Serializer* serializer) {
  Result<std::optional<std::string>> got = store.Get(ctx, checkPointID);
  if (!got.ok()) return Errorf("load checkpoint from store fail: %w", got.error());
  if (!got.value().has_value()) return Errorf("checkpoint not found: %s", checkPointID);
  // A named local, because `s` may refer to it until decoding is done.
  const InternalSerializerAdapter fallback;
  const Serializer& s = serializer != nullptr ? *serializer : fallback;
  checkpointPtr at;
  if (Error err = s.Unmarshal(*got.value(), ValueRef::Of(at))) {
    return Errorf("load checkpoint from store fail: %w", err);
  }
  // Stops one short of the last key, which names the node itself: {"sub", "i2"} descends into sub
  // once, then i2 is looked up below. Comparing `i + 1` keeps an empty path from wrapping the
  // unsigned size.
  for (size_t i = 0; at && i + 1 < path.size(); ++i) {
    auto sub = at->SubGraphs.find(path[i]);
    at = sub == at->SubGraphs.end() ? nullptr : sub->second;
  }
  if (!at || path.empty()) return Any();
  auto in = at->Inputs.find(path.back());
  return in == at->Inputs.end() ? Any() : in->second;
}

namespace graph_internal {

const ContextKey<checkpointPtr> checkpointKey;
const ContextKey<StateModifier> stateModifierKey;

NodePath nodePathOf(const Context& ctx) {
  const core::Address& addr = core::CurrentAddress(ctx);
  size_t from = 0;
  // `i` is one past the segment looked at, so the unsigned index ends at 0, and `from = i` is
  // already the segment after the match: runnable:G;node:sub;node:ask gives 1 and {sub, ask}.
  // Without a graph segment the whole address is taken.
  for (size_t i = addr.size(); i > 0; --i) {
    if (addr[i - 1].Type == core::AddressSegmentRunnable) {
      from = i;
      break;
    }
  }
  NodePath p;
  for (size_t i = from; i < addr.size(); ++i) p.path.push_back(addr[i].ID);
  return p;
}

Result<Any> copyState(const Any& state) {
  if (!state.has_value()) return Any();
  Result<Any> copy = serialization::DeepCopy(state);
  if (!copy.ok()) return Errorf("failed to copy state: %w", Errorf("failed to marshal state: %w", copy.error()));
  // The copy is always a reference: a reference-typed state is copied into a
  // fresh object, any other state into a fresh value behind a new reference
  // (when the program knows that reference type; else as a plain value).
  const Type* t = state.type();
  const Type* target = t->kind() == Kind::Pointer ? t : Type::PointerTo(t);
  if (target == nullptr || target == t) return copy;
  // `out` starts as the zero value of the reference type, so Alloc has to supply an object before
  // Set can fill it.
  Any out = Any::Zero(target);
  if (Error err = ValueRef(target, out.mutable_data()).Alloc().Set(*copy)) {
    return Errorf("failed to copy state: %w", Errorf("failed to marshal state: %w", err));
  }
  return out;
}

}  // namespace graph_internal

}  // namespace ravo::compose
