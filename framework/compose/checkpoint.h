// Graph checkpoints and the interrupt errors that leave a graph.
//
// A compiled graph stops in the middle of a run when a node listed as an
// interrupt-before node is about to run, when an interrupt-after node has
// just finished, or when a node (or a graph nested as a node) raises an
// interrupt. It then writes a `checkpoint` record: the content of its
// channels, the inputs of the tasks to run next, its state, the nodes to run
// again, the records of interrupted nested graphs and the interrupt points
// below it. A top-level graph stores the record under the run's checkpoint ID
// and leaves with an error that `ExtractInterruptInfo` understands:
//
//   auto out = g->Invoke(ctx, in, {compose::WithCheckPointID("run-1")});
//   if (auto [info, ok] = compose::ExtractInterruptInfo(out.error()); ok) {
//     // show info->InterruptContexts, then resume:
//     Context rc = core::BatchResumeWithData(ctx, {{id, answer}});
//     out = g->Invoke(rc, in, {compose::WithCheckPointID("run-1")});
//   }
//
// A graph nested as a node hands its record up inside its error instead, and
// its parent keeps it in its own record under the node key.
//
// Records always hold whole values: a stream-mode run joins its streams
// before writing, and a stream-mode run that restores turns the values back
// into one-element streams, so a record written in either mode can be
// restored in the other.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/compose/graph.h"
#include "ravo/framework/compose/option.h"
#include "ravo/framework/internal/core/interrupt.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::compose {

namespace graph_internal {
// The keys of a node path joined with "/".
std::string joinPath(const std::vector<std::string>& path);
}  // namespace graph_internal

// What the caller of an interrupted graph learns.
struct InterruptInfo {
  Any State;  // a deep copy of the graph's state at the interrupt (absent without state)
  std::vector<std::string> BeforeNodes;
  std::vector<std::string> AfterNodes;
  std::vector<std::string> RerunNodes;
  // The info of each rerun node's signal, for nodes whose signal has one.
  std::map<std::string, Any> RerunNodesExtra;
  // The interrupt info of each interrupted nested graph, by node key.
  std::map<std::string, std::shared_ptr<InterruptInfo>> SubGraphs;
  // The interrupt points (root causes); filled only for the top-level graph.
  std::vector<core::InterruptCtxPtr> InterruptContexts;
};
RAVO_DESCRIBE(InterruptInfo, RAVO_FIELD(State), RAVO_FIELD(BeforeNodes), RAVO_FIELD(AfterNodes),
              RAVO_FIELD(RerunNodes), RAVO_FIELD(RerunNodesExtra), RAVO_FIELD(SubGraphs),
              RAVO_FIELD(InterruptContexts))

// The info of the first graph interrupt error in the chain of `err` (a
// top-level graph's, else a nested graph's); {nullptr, false} otherwise.
std::pair<std::shared_ptr<InterruptInfo>, bool> ExtractInterruptInfo(const Error& err);

// The input waiting for a node of the graph interrupted under `checkPointID`
// in `store`: what the node receives when the run resumes, such as the
// assistant message whose tool calls a tools node is about to run when the
// graph stopped before it. `path` is the node's key, preceded, for a node of
// a nested graph, by the keys of the graph nodes above it. The record is read
// with `serializer` (null: the default, as without WithSerializer). Absent
// when the record holds no input for that node. Errors: "checkpoint not
// found: %s" and "load checkpoint from store fail: %w".
//
//   auto in = compose::GetPendingNodeInput<schema::MessagePtr>(ctx, *store, "run-1", {"ToolsNode"});
//   if (in.ok()) show((*in)->ToolCalls);
Result<Any> GetPendingNodeInput(const Context& ctx, core::CheckPointStore& store, const std::string& checkPointID,
                                const std::vector<std::string>& path, const Serializer* serializer = nullptr);

// The same as a T: "no pending input for node %s" when there is none,
// "pending input of node %s is %s, not %s" when it has another type.
template <typename T>
Result<T> GetPendingNodeInput(const Context& ctx, core::CheckPointStore& store, const std::string& checkPointID,
                              const std::vector<std::string>& path, const Serializer* serializer = nullptr) {
  Result<Any> in = GetPendingNodeInput(ctx, store, checkPointID, path, serializer);
  if (!in.ok()) return in.error();
  const std::string node = graph_internal::joinPath(path);
  if (!in->type()) return Errorf("no pending input for node %s", node);
  const T* v = in->template As<T>();
  if (v == nullptr) return Errorf("pending input of node %s is %s, not %s", node, in->type()->String(), TypeOf<T>()->String());
  return *v;
}

// The field-named text of an interrupt info ("&{State:... BeforeNodes:[...] ...}").
std::string InterruptInfoText(const InterruptInfo* info);

// The default checkpoint serializer: the self-describing JSON record encoding.
class InternalSerializerAdapter : public Serializer {
 public:
  Result<std::string> Marshal(const Any& v) const override;
  Error Unmarshal(std::string_view data, ValueRef dst) const override;
};

// Registers the checkpoint record, the channel records, the dependency state
// and InterruptInfo for checkpoints. Runs once; also runs before main in any
// program that links the graph engine.
void RegisterCheckpointTypes();

// ---- the record (internal to the graph engine) ----

// A DAG channel's per-predecessor progress: 0 waiting, 1 ready, 2 skipped.
RAVO_NAMED_SCALAR(dependencyState, uint8_t);

struct dagChannelRecord {
  std::map<std::string, dependencyState> ControlPredecessors;
  std::map<std::string, Any> Values;  // by the predecessor that sent the value
  std::map<std::string, bool> DataPredecessors;
  bool Skipped = false;
};
RAVO_DESCRIBE(dagChannelRecord, RAVO_FIELD(ControlPredecessors), RAVO_FIELD(Values), RAVO_FIELD(DataPredecessors),
              RAVO_FIELD(Skipped))

struct pregelChannelRecord {
  std::map<std::string, Any> Values;
};
RAVO_DESCRIBE(pregelChannelRecord, RAVO_FIELD(Values))

struct checkpoint;
using checkpointPtr = std::shared_ptr<checkpoint>;

struct checkpoint {
  // Node key -> the node's channel (a reference to a dagChannelRecord or a
  // pregelChannelRecord).
  std::map<std::string, Any> Channels;
  // Node key -> the input of a task to run on resume.
  std::map<std::string, Any> Inputs;
  Any State;
  std::map<std::string, bool> SkipPreHandler;
  std::vector<std::string> RerunNodes;
  std::map<std::string, checkpointPtr> SubGraphs;
  std::map<std::string, core::Address> InterruptID2Addr;
  std::map<std::string, core::InterruptState> InterruptID2State;
};
RAVO_DESCRIBE(checkpoint, RAVO_FIELD(Channels), RAVO_FIELD(Inputs), RAVO_FIELD(State), RAVO_FIELD(SkipPreHandler),
              RAVO_FIELD(RerunNodes), RAVO_FIELD(SubGraphs), RAVO_FIELD(InterruptID2Addr),
              RAVO_FIELD(InterruptID2State))

// The error that leaves an interrupted top-level graph.
class interruptError final : public ErrorRecord {
 public:
  explicit interruptError(std::shared_ptr<InterruptInfo> info) : Info(std::move(info)) {}
  std::string Message() const override;
  std::shared_ptr<InterruptInfo> Info;
};

// The error that leaves an interrupted graph running as a node of another
// graph: its info, its record and its own signal.
class subGraphInterruptError final : public ErrorRecord {
 public:
  subGraphInterruptError(std::shared_ptr<InterruptInfo> info, checkpointPtr cp, core::InterruptSignalPtr sig)
      : Info(std::move(info)), CheckPoint(std::move(cp)), signal(std::move(sig)) {}
  std::string Message() const override;
  std::shared_ptr<InterruptInfo> Info;
  checkpointPtr CheckPoint;
  core::InterruptSignalPtr signal;
};

// Whether `err` is any kind of interrupt: a graph interrupt error, a nested
// graph's, a signal or the legacy rerun error.
bool isInterruptError(const Error& err);

namespace graph_internal {

// The record being restored, put into the context by the graph that loaded
// it and replaced for each nested-graph node by that node's sub-record (null:
// the nested graph starts fresh).
extern const ContextKey<checkpointPtr> checkpointKey;
extern const ContextKey<StateModifier> stateModifierKey;

// The keys of the node segments after the last graph segment of the current
// address: empty for a top-level graph.
NodePath nodePathOf(const Context& ctx);

// A deep copy of `state` made by encoding and decoding it, always as a
// reference ("failed to copy state: %w").
Result<Any> copyState(const Any& state);

}  // namespace graph_internal

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterCheckpointTypes)

}  // namespace ravo::compose
