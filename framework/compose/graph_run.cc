/*
 * Runs a graph in steps: `plan` turns the string-keyed graph into index-based node plans, and
 * `run` loops over them. Each turn submits the ready tasks to the taskManager, collects finished
 * ones through the doneQueue, and lets runState route their outputs over branches and edges into
 * channels, whose ready inputs become the next tasks. The run ends when END's channel is ready, on
 * an error, or on an interrupt, which saves channels, pending inputs and state as a checkpoint
 * that a later run can restore. `plan` has to come before `run`, which reads the indexes it fills.
 */
#include "ravo/framework/compose/graph_run.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory_resource>
#include <mutex>

#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/compose/graph_callbacks.h"
#include "ravo/framework/compose/graph_state.h"
#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/internal/callbacks/manager.h"
#include "ravo/framework/internal/core/resume.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::compose {

namespace graph_internal {

namespace {

std::string typeText(const Type* t) { return t ? t->String() : std::string("<nil>"); }

// Position of the first match, or -1, which callers that search predecessor lists read as "no such
// edge". The search is linear, so it suits the short lists of one node.
template <typename List>
int indexOf(const List& v, int x) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == x) return static_cast<int>(i);
  }
  return -1;
}

const streamReader* streamOf(const Any& v) { return v.As<streamReader>(); }

// Any gives out a const pointer, so a copy of the handle is closed; this relies on copies of a
// handle sharing one stream. A value without a stream is left alone, which lets callers use this
// in both modes.
void closeIfStream(const Any& v) {
  if (const streamReader* s = streamOf(v)) {
    streamReader c = *s;
    c.close();
  }
}

}  // namespace

// ---- errors ----

Error newGraphRunError(const Error& cause) { return MakeError<internalError>("GraphRunError", std::vector<std::string>{}, cause); }

// The path grows from the inside out, each enclosing graph putting its own key in front. An error
// of node `b` inside the nested graph at node `a` arrives with path [b] and leaves with [a, b],
// its kind and first cause unchanged. Interrupts pass through as they are, since they are no
// failure of the node.
Error wrapGraphNodeError(const std::string& key, const Error& err) {
  if (isInterruptError(err)) return err;
  if (auto ie = AsShared<internalError>(err)) {
    std::vector<std::string> path;
    path.reserve(ie->nodePath.path.size() + 1);
    path.push_back(key);
    path.insert(path.end(), ie->nodePath.path.begin(), ie->nodePath.path.end());
    return MakeError<internalError>(ie->typ, std::move(path), ie->origError);
  }
  return MakeError<internalError>("NodeRunError", std::vector<std::string>{key}, err);
}

// ---- fan-in merge ----

namespace {

using valuesMergeFunc = std::function<Result<Any>(const std::vector<Any>&)>;

std::map<const Type*, valuesMergeFunc>& mergeFuncs() {
  static std::map<const Type*, valuesMergeFunc> table;
  return table;
}

bool hasMergeFunc(const Type* t) { return mergeFuncs().count(t) != 0 || (t != nullptr && t->kind() == Kind::Map); }

// Builds a new map and leaves the inputs unchanged. A key found in two inputs is an error, not an
// overwrite: {a:1} and {b:2} give {a:1, b:2}, while {a:1} and {a:2} fail. All inputs must have
// exactly the type of the first.
Result<Any> mergeMaps(const std::vector<Any>& vs) {
  const Type* t = vs[0].type();
  if (t == TypeOf<AnyMap>()) {
    AnyMap out;
    for (const Any& v : vs) {
      const AnyMap* m = v.As<AnyMap>();
      if (m == nullptr) {
        return Errorf("(values merge map) field type mismatch. expected: '%v', got: '%v'", typeText(t),
                      typeText(v.type()));
      }
      for (const auto& [k, x] : *m) {
        if (!out.emplace(k, x).second) return Errorf("(values merge map) duplicated key ('%v') found", k);
      }
    }
    return Any(std::move(out));
  }
  Any out = Any::Zero(t);
  void* dst = out.mutable_data();
  const Type* keyType = t->Key();
  const Type* valType = t->Elem();
  // The callback below captures nothing, so everything it needs, its error included, travels
  // through this struct.
  struct visit {
    const TypeOps* ops;
    const Type* keyType;
    const Type* valType;
    void* dst;
    Error err;
  } st{&t->ops(), keyType, valType, dst, nullptr};
  for (const Any& v : vs) {
    if (v.type() != t) {
      return Errorf("(values merge map) field type mismatch. expected: '%v', got: '%v'", typeText(t),
                    typeText(v.type()));
    }
    t->ops().map_for_each(v.data(), &st, [](void* c, const void* k, void* x) {
      auto* s = static_cast<visit*>(c);
      // The callback returns nothing and so cannot stop the walk. After the first duplicate the
      // remaining entries are passed over, and the error is picked up when the walk is done.
      if (s->err) return;
      if (s->ops->map_find(s->dst, k) != nullptr) {
        s->err = Errorf("(values merge map) duplicated key ('%v') found", Any::FromPtr(s->keyType, k).String());
        return;
      }
      void* slot = s->ops->map_emplace(s->dst, k);
      s->valType->Assign(slot, x);
    });
    if (st.err) return st.err;
  }
  return out;
}

Result<Any> mergeByType(const std::vector<Any>& vs) {
  const Type* t = vs[0].type();
  auto it = mergeFuncs().find(t);
  if (it != mergeFuncs().end()) {
    for (const Any& v : vs) {
      if (v.type() != t) {
        return Errorf("(values merge) field type mismatch. expected: '%v', got: '%v'", typeText(t),
                      typeText(v.type()));
      }
    }
    return it->second(vs);
  }
  return mergeMaps(vs);
}

}  // namespace

// Joins what several predecessors sent to one node. `vs` must not be empty, because its first
// value decides which way is taken and the others have to match it; channel::get calls this only
// with two or more values.
Result<Any> mergeValues(std::vector<Any> vs, const mergeOptions* opts) {
  const Type* t = vs[0].type();
  if (t != nullptr && (mergeFuncs().count(t) != 0 || t->kind() == Kind::Map)) return mergeByType(vs);
  if (const streamReader* first = streamOf(vs[0])) {
    const Type* chunk = first->getChunkType();
    // A stream is held to the same rule as a whole value: its chunk type must be one that can be
    // merged. This way a fan-in is accepted or refused alike in both modes.
    if (!hasMergeFunc(chunk)) return Errorf("(mergeValues | stream type) unsupported chunk type: %v", typeText(chunk));
    std::vector<streamReader> others;
    others.reserve(vs.size() - 1);
    for (size_t i = 1; i < vs.size(); ++i) {
      const streamReader* s = streamOf(vs[i]);
      if (s == nullptr) {
        return Errorf("(mergeStream) unexpected type. expect: %v, got: %v", typeText(vs[0].type()),
                      typeText(vs[i].type()));
      }
      if (s->getChunkType() != chunk) {
        return Errorf("(mergeStream) chunk type mismatch. expect: %v, got: %v", typeText(chunk),
                      typeText(s->getChunkType()));
      }
      others.push_back(*s);
    }
    streamReader head = *first;
    std::pair<streamReader, bool> merged;
    // The names line up with `vs`, so the first one belongs to `head` and the rest to `others`,
    // although `others` is one shorter.
    if (opts != nullptr && opts->streamMergeWithSourceEOF) {
      merged = head.mergeWithNames(std::move(others), opts->names);
    } else {
      merged = head.merge(std::move(others));
    }
    return Any(std::move(merged.first));
  }
  return Errorf("(mergeValues) unsupported type: %v", typeText(t));
}

// ---- option splitting ----

Result<std::map<std::string, std::vector<Any>>> extractOption(const std::map<std::string, chanCall>& nodes,
                                                              const optionList& opts) {
  // Keyed by node. An option without paths is offered to every node: one with an option type takes
  // the values if the first value's type matches, one without takes the whole Option. An option
  // with paths goes only to the nodes they name, and there a type mismatch is an error instead of
  // being passed over.
  std::map<std::string, std::vector<Any>> out;
  // Only these four fields travel down a designated path. Checkpoint IDs, the state modifier and
  // the forced new run stay with the graph that was called.
  auto forwarded = [](const Option& o, std::vector<std::shared_ptr<NodePath>> paths) {
    Option c;
    c.options = o.options;
    c.handler = o.handler;
    c.paths = std::move(paths);
    c.maxRunSteps = o.maxRunSteps;
    return c;
  };
  for (const Option& o : opts) {
    if (o.paths.empty()) {
      // Such an option holds nothing for a node; its other fields, such as the step limit or the
      // checkpoint ID, are read by `run` itself.
      if (o.options.empty()) continue;
      for (const auto& [key, call] : nodes) {
        const Type* ot = call.action->optionType;
        if (ot != nullptr) {
          // Only the first value is compared, so all values of one Option are taken to have the
          // same type.
          if (o.options[0].type() == ot) {
            std::vector<Any>& dst = out[key];
            dst.insert(dst.end(), o.options.begin(), o.options.end());
          }
        } else {
          out[key].emplace_back(o);
        }
      }
      continue;
    }
    for (const std::shared_ptr<NodePath>& p : o.paths) {
      if (!p || p->path.empty()) return Error::New("call option has designated an empty path");
      auto it = nodes.find(p->path[0]);
      if (it == nodes.end()) return Errorf("option has designated an unknown node: %s", p->String());
      const Type* ot = it->second.action->optionType;
      // Each level uses up one segment: the path [a, b] is found at node `a` and handed on as [b],
      // which the nested graph looks up in the same way. A node with an option type is a component
      // and has nothing inside to name.
      if (p->path.size() > 1) {
        if (ot != nullptr) return Errorf("cannot designate sub path of a component, path:%s", p->String());
        auto rest = std::make_shared<NodePath>(NodePath{std::vector<std::string>(p->path.begin() + 1, p->path.end())});
        out[it->first].emplace_back(forwarded(o, {std::move(rest)}));
        continue;
      }
      // Handlers on a path of one segment are not lost here, since `run` collects them separately.
      if (o.options.empty()) continue;
      if (ot == nullptr) {
        out[it->first].emplace_back(forwarded(o, {}));
      } else if (o.options[0].type() == ot) {
        std::vector<Any>& dst = out[it->first];
        dst.insert(dst.end(), o.options.begin(), o.options.end());
      } else {
        return Errorf("option type[%s] is different from which the designated node[%s] expects[%s]",
                      typeText(o.options[0].type()), p->String(), typeText(ot));
      }
    }
  }
  return out;
}

// ---- plan ----

void runner::plan() {
  // Indexes follow the key order of the map, with END and START after the nodes: for nodes a and
  // b, a is 0, b is 1, END is 2 and START is 3. `nodes` has a slot for END but none for START, so
  // startIdx must be sorted out before anything is looked up there.
  const int n = static_cast<int>(chanSubscribeTo.size());
  endIdx = n;
  startIdx = n + 1;
  nodes.resize(static_cast<size_t>(n) + 1);
  int i = 0;
  for (const auto& [key, call] : chanSubscribeTo) {
    index[key] = i;
    nodes[static_cast<size_t>(i)].key = key;
    // Points into `chanSubscribeTo`, which therefore must not lose or replace entries while the
    // plan is in use.
    nodes[static_cast<size_t>(i)].call = &call;
    ++i;
  }
  index[END] = endIdx;
  index[START] = startIdx;
  nodes[static_cast<size_t>(endIdx)].key = END;

  // Predecessor lists must be free of duplicates: channels keep one state per position and indexOf
  // finds only the first, so for [3, 3] the second slot would wait for ever. An unknown key makes
  // `at` throw.
  auto idxList = [&](const std::vector<std::string>& keys, bool dedupe) {
    std::vector<int> out;
    out.reserve(keys.size());
    for (const std::string& k : keys) {
      int x = index.at(k);
      if (dedupe && indexOf(out, x) >= 0) continue;
      out.push_back(x);
    }
    return out;
  };
  auto branchPlans = [&](const std::string& key, const std::vector<GraphBranchPtr>& bs) {
    std::vector<branchPlan> out;
    auto pre = handlerPreBranch.find(key);
    for (const GraphBranchPtr& b : bs) {
      branchPlan bp;
      bp.branch = b;
      // All ends a branch could choose are kept, so that calculateBranch can tell which ones were
      // passed over.
      for (const auto& [e, _] : b->endNodes) bp.ends.push_back(index.at(e));
      if (pre != handlerPreBranch.end() && static_cast<size_t>(b->idx) < pre->second.size()) {
        bp.preHandlers = pre->second[static_cast<size_t>(b->idx)];
      }
      out.push_back(std::move(bp));
    }
    return out;
  };

  for (nodePlan& p : nodes) {
    auto dp = dataPredecessors.find(p.key);
    if (dp != dataPredecessors.end()) p.dataPreds = idxList(dp->second, true);
    auto cp = controlPredecessors.find(p.key);
    if (cp != controlPredecessors.end()) p.controlPreds = idxList(cp->second, true);
    // `edgeHandlers` runs parallel to `dataPreds`, with null for an edge without handlers;
    // channel::get uses one position for both lists.
    for (int src : p.dataPreds) {
      const std::string& srcKey = src == startIdx ? START : nodes[static_cast<size_t>(src)].key;
      const std::vector<handlerPair>* hs = nullptr;
      auto e = handlerOnEdges.find(srcKey);
      if (e != handlerOnEdges.end()) {
        auto f = e->second.find(p.key);
        if (f != e->second.end() && !f->second.empty()) hs = &f->second;
      }
      p.edgeHandlers.push_back(hs);
    }
    auto pn = handlerPreNode.find(p.key);
    if (pn != handlerPreNode.end() && !pn->second.empty()) p.preNodeHandlers = &pn->second;
    auto mc = mergeConfigs.find(p.key);
    if (mc != mergeConfigs.end()) p.mergeConfig = mc->second;
    p.runInfo = std::make_shared<internal::callbacks::RunInfo>();
    // END is the one slot without a call. It runs nothing, and its default values come from the
    // output type of the whole graph.
    if (p.call != nullptr) {
      p.writeTo = idxList(p.call->writeTo, false);
      p.controls = idxList(p.call->controls, false);
      p.branches = branchPlans(p.key, p.call->writeToBranches);
      // The nodes a skip of this node is passed on to, see reportBranch.
      p.successors = idxList(successors[p.key], false);
      const composableRunnable& a = *p.call->action;
      p.hasOptionType = a.optionType != nullptr;
      p.isGraph = p.call->isGraph;
      p.interruptBefore = std::find(interruptBeforeNodes.begin(), interruptBeforeNodes.end(), p.key) !=
                          interruptBeforeNodes.end();
      p.interruptAfter = std::find(interruptAfterNodes.begin(), interruptAfterNodes.end(), p.key) !=
                         interruptAfterNodes.end();
      if (a.genericHelper) {
        p.zeroValue = a.genericHelper->inputZeroValue;
        p.emptyStream = a.genericHelper->inputEmptyStream;
        p.zeroStream = a.genericHelper->inputZeroStream;
      }
      if (a.nodeInfo) p.runInfo->Name = a.nodeInfo->name;
      if (a.meta) {
        p.runInfo->Type = a.meta->componentImplType;
        p.runInfo->Component = a.meta->component;
      }
    } else {
      p.zeroValue = genericHelper->outputZeroValue;
      p.emptyStream = genericHelper->outputEmptyStream;
    }
  }
  // START has no slot in `nodes`, so its routing is kept in fields of the runner; `resolve` picks
  // these when a task's node is startIdx.
  startWriteTo = idxList(inputChannels.writeTo, false);
  startControls = idxList(inputChannels.controls, false);
  startBranches = branchPlans(START, inputChannels.writeToBranches);
}

// ---- channels ----

namespace {

enum dependencyState : uint8_t { waiting = 0, ready = 1, skipped = 2 };

// The channel of one node. In DAG mode a node is ready once every control
// predecessor is done or skipped and every data predecessor has delivered;
// in Pregel mode as soon as any value is stored.
struct channel {
  const runner* r = nullptr;
  const nodePlan* p = nullptr;
  bool dag = false;
  // Waiting values with the index of their sender, in order of first arrival and at most one per
  // sender.
  std::vector<std::pair<int, Any>> values;
  // These two lists follow `controlPreds` and `dataPreds` by position and are filled in DAG mode
  // only. A data flag means "nothing more to wait for", so it is also set for a sender that was
  // skipped.
  std::vector<uint8_t> control;
  std::vector<uint8_t> dataReceived;
  bool isSkipped = false;

  void init(const runner* run, const nodePlan* plan, bool dagMode) {
    r = run;
    p = plan;
    dag = dagMode;
    if (dag) {
      control.assign(p->controlPreds.size(), waiting);
      dataReceived.assign(p->dataPreds.size(), 0);
    }
  }

  // A second value from the same sender replaces the first, whose stream is closed. In DAG mode a
  // value for a skipped node, or from a node that is no data predecessor, is closed and dropped,
  // since nothing would read it.
  void reportValue(int src, Any v) {
    if (dag) {
      if (isSkipped) {
        closeIfStream(v);
        return;
      }
      int pos = indexOf(p->dataPreds, src);
      if (pos < 0) {
        closeIfStream(v);
        return;
      }
      dataReceived[static_cast<size_t>(pos)] = 1;
    }
    for (auto& e : values) {
      if (e.first == src) {
        closeIfStream(e.second);
        e.second = std::move(v);
        return;
      }
    }
    values.emplace_back(src, std::move(v));
  }

  void reportDependency(int src) {
    if (!dag || isSkipped) return;
    int pos = indexOf(p->controlPreds, src);
    if (pos >= 0) control[static_cast<size_t>(pos)] = ready;
  }

  // Returns true when no control predecessor is left that ran or may still run, which makes this
  // node skipped too. With predecessors a and b, skipping a gives false and then skipping b gives
  // true; had b finished, the node would still run. The data flag is set because a skipped sender
  // delivers nothing and isReady would go on waiting for it.
  bool reportSkip(int src) {
    if (!dag) return false;
    int pos = indexOf(p->controlPreds, src);
    if (pos >= 0) control[static_cast<size_t>(pos)] = skipped;
    int d = indexOf(p->dataPreds, src);
    if (d >= 0) dataReceived[static_cast<size_t>(d)] = 1;
    bool all = true;
    for (uint8_t s : control) all = all && s == skipped;
    isSkipped = all;
    return isSkipped;
  }

  // Back to waiting once the input has been taken, so that the same deliveries cannot make the
  // node ready twice. A skip is not undone here.
  void reset() {
    values.clear();
    if (dag) {
      std::fill(control.begin(), control.end(), waiting);
      std::fill(dataReceived.begin(), dataReceived.end(), 0);
    }
  }

  bool isReady() const {
    if (!dag) return !values.empty();
    if (isSkipped) return false;
    // Without predecessors both loops below would pass at once and the node would count as ready
    // with nothing having reached it.
    if (control.empty() && dataReceived.empty()) return false;
    for (uint8_t s : control) {
      // A skipped predecessor counts as settled: a node with one finished and one skipped
      // predecessor runs.
      if (s == waiting) return false;
    }
    for (uint8_t r : dataReceived) {
      if (r == 0) return false;
    }
    return true;
  }

  // The channel as a checkpoint record (values as they are: streams in
  // stream mode).
  Any exportRecord() const {
    // Predecessors are written under their node keys, not their indexes, so that `load` can find
    // them again under whatever numbering the restoring graph has.
    if (dag) {
      auto rec = std::make_shared<dagChannelRecord>();
      for (size_t i = 0; i < p->controlPreds.size(); ++i) {
        rec->ControlPredecessors[r->keyOf(p->controlPreds[i])] = dependencyState(control[i]);
      }
      for (const auto& [src, v] : values) rec->Values[r->keyOf(src)] = v;
      for (size_t i = 0; i < p->dataPreds.size(); ++i) {
        rec->DataPredecessors[r->keyOf(p->dataPreds[i])] = dataReceived[i] != 0;
      }
      rec->Skipped = isSkipped;
      return Any(std::move(rec));
    }
    auto rec = std::make_shared<pregelChannelRecord>();
    for (const auto& [src, v] : values) rec->Values[r->keyOf(src)] = v;
    return Any(std::move(rec));
  }

  // Takes over the content of a checkpoint record of this channel.
  Error load(const Any& recAny) {
    // Turns a saved key back into a position. A predecessor this graph does not have is an error,
    // because the record then comes from a graph of another shape.
    auto predIndex = [&](const std::string& k, const std::vector<int>& preds, int* pos) -> Error {
      auto it = r->index.find(k);
      *pos = it == r->index.end() ? -1 : indexOf(preds, it->second);
      if (*pos < 0) return Errorf("channel[%s] from checkpoint has an unknown predecessor[%s]", p->key, k);
      return nullptr;
    };
    const std::map<std::string, Any>* vals = nullptr;
    if (dag) {
      const auto* rec = recAny.As<std::shared_ptr<dagChannelRecord>>();
      if (rec == nullptr || !*rec) {
        return Errorf("channel[%s] from checkpoint is not a dag channel: %v", p->key, typeText(recAny.type()));
      }
      for (const auto& [k, st] : (*rec)->ControlPredecessors) {
        int pos = 0;
        if (Error err = predIndex(k, p->controlPreds, &pos)) return err;
        // Predecessors the record does not mention keep the waiting state from `init`.
        control[static_cast<size_t>(pos)] = st.value;
      }
      for (const auto& [k, got] : (*rec)->DataPredecessors) {
        int pos = 0;
        if (Error err = predIndex(k, p->dataPreds, &pos)) return err;
        dataReceived[static_cast<size_t>(pos)] = got ? 1 : 0;
      }
      isSkipped = (*rec)->Skipped;
      vals = &(*rec)->Values;
    } else {
      const auto* rec = recAny.As<std::shared_ptr<pregelChannelRecord>>();
      if (rec == nullptr || !*rec) {
        return Errorf("channel[%s] from checkpoint is not a pregel channel: %v", p->key, typeText(recAny.type()));
      }
      vals = &(*rec)->Values;
    }
    values.clear();
    for (const auto& [k, v] : *vals) {
      auto it = r->index.find(k);
      if (it == r->index.end()) return Errorf("channel[%s] from checkpoint has an unknown predecessor[%s]", p->key, k);
      values.emplace_back(it->second, v);
    }
    return nullptr;
  }

  // The node's input when ready; `ok` false when not ready.
  Result<Any> get(bool isStream, bool* ok) {
    *ok = false;
    if (!isReady()) return Any();
    *ok = true;
    // Resets the channel on every way out below, errors included. A destructor runs after the
    // return value has been built, so values can be moved out in the return statements.
    struct resetter {
      channel* c;
      ~resetter() { c->reset(); }
    } guard{this};
    // Edge handlers work on each sender's value by itself, before the values are merged.
    for (auto& [src, v] : values) {
      int pos = indexOf(p->dataPreds, src);
      const std::vector<handlerPair>* hs = pos >= 0 ? p->edgeHandlers[static_cast<size_t>(pos)] : nullptr;
      if (hs == nullptr) continue;
      for (const handlerPair& h : *hs) {
        if (isStream) {
          const streamReader* s = streamOf(v);
          if (s != nullptr) v = Any(h.transform(*s));
        } else {
          Result<Any> r = h.invoke(v);
          if (!r.ok()) return r.error();
          v = std::move(r).value();
        }
      }
    }
    // Ready but empty: every data predecessor was skipped, or there are only control predecessors.
    // The node still runs, on an empty stream or the zero value of its input type.
    if (values.empty()) {
      if (isStream) return p->emptyStream ? Any(p->emptyStream()) : Any();
      return p->zeroValue ? p->zeroValue() : Any();
    }
    // A single value goes on as it is, without any type check here. A type that cannot be merged
    // is therefore no problem until two senders deliver to the same node.
    if (values.size() == 1) return std::move(values[0].second);
    std::vector<Any> vs;
    mergeOptions mo;
    mo.streamMergeWithSourceEOF = p->mergeConfig.StreamMergeWithSourceEOF;
    vs.reserve(values.size());
    mo.names.reserve(values.size());
    // `names` is filled in step with `vs`, so that each merged stream can be told by the node it
    // came from.
    for (auto& [src, v] : values) {
      vs.push_back(std::move(v));
      mo.names.push_back(src == r->startIdx ? START : r->nodes[static_cast<size_t>(src)].key);
    }
    return mergeValues(std::move(vs), &mo);
  }
};

// ---- graph cancel ----

struct doneQueue;

// Cancel requests made before a run listens are kept for it.
struct graphCancelRecord {
  // Guards both lists below.
  std::mutex mu;
  // An entry without a value is a cancel without a time limit: the run waits for its running
  // tasks, however long they take.
  std::deque<std::optional<std::chrono::milliseconds>> pending;
  // Each run whose context carries this record adds its queue, nested graphs included. The
  // pointers are weak so that the cancel function keeps no queue alive.
  std::vector<std::weak_ptr<doneQueue>> listeners;
};

const ContextKey<std::shared_ptr<graphCancelRecord>> graphCancelKey;

// ---- tasks ----

struct task {
  // A task is used by one thread at a time: the loop fills it, the node's thread works on it until
  // it is pushed to the queue, then the loop has it back. This is why the fields need no lock. A
  // task cut off by a cancel may still be running, so the loop then reads nothing but `node` from
  // it.
  Context ctx;
  int node = 0;
  composableRunnablePtr action;
  internal::callbacks::RunInfoPtr runInfo;
  std::vector<internal::callbacks::HandlerPtr> handlers;
  bool isStream = false;
  Any input, output;
  std::vector<Any> option;
  Error err;
  // Set when a nested graph that was interrupted is resumed: its pre-handler ran before the stop
  // and must not run a second time.
  bool skipPreHandler = false;
};
using taskPtr = std::shared_ptr<task>;

// Finished tasks and cancel requests, handed from node tasks (and the
// cancel function) to the loop.
// First in, first out; plain vectors (a read position for the tasks) so
// that a run whose queue stays small allocates nothing but what it fills.
struct doneQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<taskPtr> tasks;  // guarded by mu; those before `head` are taken
  size_t head = 0;             // guarded by mu
  std::vector<std::optional<std::chrono::milliseconds>> cancels;  // guarded by mu

  bool hasTask() const { return head < tasks.size(); }
  taskPtr popTask() {
    // The caller holds `mu` and has checked hasTask. Emptying the vector once the last task is
    // taken lets it reuse its room; otherwise it would grow by one slot for each task of the run.
    taskPtr t = std::move(tasks[head++]);
    if (head == tasks.size()) {
      tasks.clear();
      head = 0;
    }
    return t;
  }

  void push(taskPtr t) {
    std::lock_guard<std::mutex> lk(mu);
    tasks.push_back(std::move(t));
    // One waiter is enough to wake, since the run's own loop is the only one waiting on this
    // queue.
    cv.notify_one();
  }
  void cancel(std::optional<std::chrono::milliseconds> d) {
    std::lock_guard<std::mutex> lk(mu);
    cancels.push_back(d);
    cv.notify_one();
  }
};

// One call shape for nodes and for their pre- and post-processors in both modes. In stream mode an
// input that holds no stream is passed as a default-constructed reader.
Result<Any> runWrapper(const composableRunnable& r, bool isStream, const Context& ctx, const Any& input,
                       const std::vector<Any>& opts) {
  if (!isStream) return r.i(ctx, input, opts);
  const streamReader* s = streamOf(input);
  Result<streamReader> out = r.t(ctx, s ? *s : streamReader(), opts);
  if (!out.ok()) return out.error();
  return Any(std::move(out).value());
}

// Leaves either `output` or `err` in the task. Exceptions end here because the push that follows
// has to happen: without it the loop would count the task as running and wait for ever.
void execute(task& t) {
  Context ctx = t.ctx;
  // Handlers designated for this node by a call option are added to those of the context. Without
  // any, the context's handlers are used again under this node's run information.
  if (!t.handlers.empty()) {
    ctx = internal::callbacks::AppendHandlers(ctx, t.runInfo, t.handlers);
  } else {
    ctx = internal::callbacks::ReuseHandlers(ctx, t.runInfo);
  }
  try {
    Result<Any> r = runWrapper(*t.action, t.isStream, ctx, t.input, t.option);
    if (r.ok()) {
      t.output = std::move(r).value();
    } else {
      t.err = r.error();
    }
  } catch (...) {
    t.output = Any();
    t.err = PanicErrorFromCurrentException();
  }
  // Let go as soon as the node is done, not when the loop gets round to the task.
  t.input = Any();
}

// A panic error whose value is `prefix` plus the caught panic's value.
Error handlerPanic(const char* prefix) {
  // Works only inside a catch block, as it reads the exception in flight. The stack is taken over
  // from that exception, so it still shows where the handler failed.
  Error p = PanicErrorFromCurrentException();
  const PanicError* pe = As<PanicError>(p);
  std::string value = pe ? pe->value() : p.message();
  std::string stack = pe ? pe->stack() : std::string();
  return MakeError<PanicError>(Sprintf("%s%v", prefix, value), stack, Errorf("%s%v", prefix, value));
}

// `completed` also holds tasks that ended in an error. `cutoff` holds those still running when the
// time limit of a cancel passed.
struct waitResult {
  std::vector<taskPtr> completed;
  bool canceled = false;
  std::vector<taskPtr> cutoff;
};

// Starts the tasks and collects them again. Its methods are called from the run's loop, so only
// the doneQueue needs a lock. Each submitted task reaches the queue once, whether it ran, failed
// in its pre-processor or got no thread, and `num_` depends on that. With `needAll` a wait covers
// the whole step, without it a wait ends with the first finished task.
class taskManager {
 public:
  taskManager(const runner& r, bool isStream, bool needAll, std::shared_ptr<graphCancelRecord> cancel)
      : r_(r), isStream_(isStream), needAll_(needAll), done_(std::make_shared<doneQueue>()),
        running_(r.nodes.size()), cancel_(std::move(cancel)) {
    if (cancel_) {
      // Listening and taking over earlier requests happen under one lock, so a cancel lands either
      // in `pending` before or in the queue after, and is not missed in between. The queue's own
      // lock is not needed yet: the cancel function reaches the queue only while holding this same
      // lock.
      std::lock_guard<std::mutex> lk(cancel_->mu);
      cancel_->listeners.push_back(done_);
      for (auto& d : cancel_->pending) done_->cancels.push_back(d);
      cancel_->pending.clear();
    }
  }
  ~taskManager() {
    if (cancel_) {
      std::lock_guard<std::mutex> lk(cancel_->mu);
      auto& ls = cancel_->listeners;
      // The weak pointer alone would not do: a task still running keeps the queue alive, and a
      // later cancel would count as delivered to a run that is over instead of being kept for the
      // next one. Entries whose queue is already gone are removed along the way.
      ls.erase(std::remove_if(ls.begin(), ls.end(),
                              [this](const std::weak_ptr<doneQueue>& w) {
                                auto s = w.lock();
                                return !s || s == done_;
                              }),
               ls.end());
    }
  }

  void submit(std::vector<taskPtr>& tasks) {
    // Read before the new tasks are counted: it tells whether tasks of an earlier step are still
    // running.
    const bool idle = num_ == 0;
    std::vector<taskPtr>& remaining = remaining_;
    remaining.clear();
    // Pre-processors run one after another on the loop's thread, before any task of this batch
    // starts. A failed one sends its task through the queue as finished, so that the loop meets it
    // like a failed node.
    for (taskPtr& t : tasks) {
      running_[static_cast<size_t>(t->node)] = t;
      ++num_;
      const chanCall* call = r_.nodes[static_cast<size_t>(t->node)].call;
      if (call->preProcessor && !t->skipPreHandler) {
        Error err;
        try {
          Result<Any> out = runWrapper(*call->preProcessor, isStream_, t->ctx, t->input, {});
          if (out.ok()) {
            t->input = std::move(out).value();
          } else {
            err = Errorf("run node[%s] pre processor fail: %w", r_.nodes[static_cast<size_t>(t->node)].key, out.error());
          }
        } catch (...) {
          err = handlerPanic("panic in pre handler: ");
        }
        if (err) {
          t->err = err;
          done_->push(t);
          continue;
        }
      }
      remaining.push_back(t);
    }
    if (remaining.empty()) return;
    // One task may run on the loop's own thread, which saves a thread, if the loop can afford to
    // be blocked: no cancel to listen for, no older task that might finish first, and either a
    // lone task or a step that is awaited as a whole. With three such tasks, the second and third
    // get threads first and the first then runs here beside them.
    const bool inlineFirst = idle && !cancel_ && (remaining.size() == 1 || needAll_);
    for (size_t i = inlineFirst ? 1 : 0; i < remaining.size(); ++i) {
      taskPtr t = remaining[i];
      // The task keeps its own reference to the queue, so it may outlast the manager and still
      // have somewhere to report to.
      std::shared_ptr<doneQueue> done = done_;
      if (Error err = Go([t, done]() mutable {
            execute(*t);
            done->push(std::move(t));
          })) {
        // No thread for the node: it fails like a node whose run failed.
        t->err = std::move(err);
        t->input = Any();
        done_->push(std::move(t));
      }
    }
    if (inlineFirst) {
      execute(*remaining[0]);
      done_->push(remaining[0]);
    }
    remaining.clear();
  }

  // Waits for the step's tasks into `res` (emptied first, its buffers
  // reused).
  void wait(waitResult& res) {
    res.completed.clear();
    res.cutoff.clear();
    res.canceled = false;
    if (needAll_) {
      waitAll(res);
      return;
    }
    bool cut = false;
    taskPtr t = waitOne(&cut);
    if (cut) {
      takeAllRunning(res.cutoff);
    } else if (t) {
      res.completed.push_back(t);
      // After a cancel no further step follows, so the remaining tasks are collected in this same
      // call.
      if (canceled_) waitAll(res);
    }
    res.canceled = canceled_;
  }

  // Waits for every task still in flight and returns them.
  waitResult waitRest() {
    waitResult res;
    waitAll(res);
    return res;
  }

  // Waits for every task still in flight; results are dropped.
  void drain() {
    waitResult ignored;
    waitAll(ignored);
  }

 private:
  void waitAll(waitResult& res) {
    for (;;) {
      bool cut = false;
      taskPtr t = waitOne(&cut);
      if (cut) {
        takeAllRunning(res.cutoff);
        break;
      }
      // Null without a cut means that nothing is in flight any more.
      if (!t) break;
      res.completed.push_back(std::move(t));
    }
    res.canceled = canceled_;
  }

  // The tasks themselves go on running; the manager just stops counting them. Moving a pointer out
  // leaves its slot empty, and with `num_` at zero later waits return at once, so what these tasks
  // still push is not read.
  void takeAllRunning(std::vector<taskPtr>& out) {
    for (taskPtr& t : running_) {
      if (t) out.push_back(std::move(t));
    }
    num_ = 0;
  }

  taskPtr waitOne(bool* cut) {
    *cut = false;
    if (num_ == 0) return nullptr;
    taskPtr t;
    {
      std::unique_lock<std::mutex> lk(done_->mu);
      for (;;) {
        // Finished tasks come first, before cancel requests and the deadline. A result that is
        // already in the queue is therefore taken even when the time limit has just passed.
        if (done_->hasTask()) {
          t = done_->popTask();
          break;
        }
        // Only the first request of a run has an effect. Its time limit starts when the loop reads
        // it: 500 ms read at time t puts the deadline at t + 500 ms. Without a limit the loop goes
        // on waiting for the tasks. Going round again checks the new deadline at once, so a limit
        // of zero cuts immediately.
        if (cancel_ && !canceled_ && !done_->cancels.empty()) {
          std::optional<std::chrono::milliseconds> d = done_->cancels.front();
          done_->cancels.erase(done_->cancels.begin());
          canceled_ = true;
          if (d) deadline_ = Context::Clock::now() + *d;
          continue;
        }
        if (deadline_) {
          if (Context::Clock::now() >= *deadline_) {
            *cut = true;
            return nullptr;
          }
          // Woken for a task, a cancel, the deadline or for no reason at all; the loop checks each
          // case again.
          done_->cv.wait_until(lk, *deadline_);
        } else {
          done_->cv.wait(lk);
        }
      }
    }
    --num_;
    running_[static_cast<size_t>(t->node)].reset();
    const chanCall* call = r_.nodes[static_cast<size_t>(t->node)].call;
    // Runs on the loop's thread and after the queue's lock is released, so post-processors of one
    // run do not overlap and other tasks can report meanwhile. A failed task has no output to
    // process.
    if (!t->err && call->postProcessor) {
      try {
        Result<Any> out = runWrapper(*call->postProcessor, isStream_, t->ctx, t->output, {});
        if (out.ok()) {
          t->output = std::move(out).value();
        } else {
          t->err = Errorf("run node[%s] post processor fail: %w", r_.nodes[static_cast<size_t>(t->node)].key, out.error());
        }
      } catch (...) {
        t->err = handlerPanic("panic in post handler: ");
      }
    }
    return t;
  }

  const runner& r_;
  bool isStream_;
  bool needAll_;
  // Tasks submitted and not yet handed back.
  uint32_t num_ = 0;
  std::shared_ptr<doneQueue> done_;
  // By node index. What is left here when a deadline passes is the cut-off list.
  std::vector<taskPtr> running_;
  std::shared_ptr<graphCancelRecord> cancel_;
  std::vector<taskPtr> remaining_;  // submit's scratch list
  // Stays set for the rest of the run once a cancel has been read.
  bool canceled_ = false;
  std::optional<Context::TimePoint> deadline_;
};

// ---- one run ----

class runState {
  // The run's own lists all come from `arena_`, which starts in a buffer of
  // the runState: for a graph of a few nodes (the chat-model agent's takes
  // under 600 bytes) they take nothing more from the heap. Lists are cleared
  // and refilled, never shrunk, so little is left unused. The buffer is an
  // allocation of its own, apart from the runState (itself on the heap, see
  // run): both stay small enough for the allocator's fast path, which one
  // block of both would not.
  static constexpr size_t kArenaBytes = 768;
  // Declared before `arena_`, which in turn comes before the lists. Members are destroyed in
  // reverse order, so the lists go first and the memory under them last.
  const std::unique_ptr<std::byte[]> arenaBuf_{new std::byte[kArenaBytes]};
  // When the buffer is full, further blocks come from the default memory resource. The arena gives
  // nothing back before it is destroyed, so a list that had to grow leaves its old room unused.
  std::pmr::monotonic_buffer_resource arena_{arenaBuf_.get(), kArenaBytes};

  template <typename T>
  using list = std::pmr::vector<T>;
  using valueList = list<std::pair<int, Any>>;

 public:
  // The inner lists of `incoming_` also use the arena, because a pmr vector hands its allocator on
  // to elements that can take one. The vectors inside each channel are plain ones and use the
  // heap.
  runState(const runner& r, bool isStream)
      : r_(r), isStream_(isStream), chans_(r.nodes.size(), &arena_), incoming_(r.nodes.size(), &arena_),
        isCandidate_(r.nodes.size(), 0, &arena_) {
    for (size_t i = 0; i < r.nodes.size(); ++i) chans_[i].init(&r, &r.nodes[i], r.dagChannels);
    // The step lists are cleared and refilled every step; sized once here.
    const size_t n = r.nodes.size();
    touched_.reserve(n);
    newDeps_.reserve(n);
    candidates_.reserve(n);
    scan_.reserve(n);
  }

  // With `ended` set, `endValue` is the result of the graph and no tasks have been made.
  struct nextStep {
    std::vector<taskPtr> tasks;
    bool ended = false;
    Any endValue;
  };

  // Routes the outputs of `completed` and turns the ready nodes into tasks.
  Error calculateNextTasks(const Context& ctx, const std::vector<taskPtr>& completed, nextStep* out) {
    // Every output is routed before any channel is read. A node fed by two tasks of this step thus
    // gets both values in one merged input.
    for (const taskPtr& t : completed) {
      if (Error err = resolve(ctx, *t)) return err;
    }
    valueList& readyNodes = ready_;
    readyNodes.clear();
    // `ready_` is kept for the whole run, so its values are dropped on every way out; otherwise
    // they would hold on to inputs and streams until the next step.
    struct clearer {
      valueList& v;
      ~clearer() { v.clear(); }
    } clearLater{readyNodes};
    if (Error err = updateAndGet(&readyNodes)) return Errorf("failed to update and get channels: %w", err);
    for (auto& [idx, v] : readyNodes) {
      // END being ready ends the run even if other nodes are ready too. Their inputs will not be
      // read, so their streams are closed.
      if (idx == r_.endIdx) {
        out->ended = true;
        out->endValue = std::move(v);
        for (auto& [other, ov] : readyNodes) {
          if (other != r_.endIdx) closeIfStream(ov);
        }
        return nullptr;
      }
    }
    out->tasks.reserve(readyNodes.size());
    for (auto& [idx, v] : readyNodes) {
      Result<taskPtr> t = makeTask(ctx, idx, std::move(v));
      if (!t.ok()) return Errorf("failed to create tasks: %w", t.error());
      out->tasks.push_back(std::move(t).value());
    }
    return nullptr;
  }

  // A task of node `idx` with `input`, in the node's own context: its
  // address entered (which hands it a saved state on resume) and, for a
  // nested graph, its sub-checkpoint.
  Result<taskPtr> makeTask(const Context& ctx, int idx, Any input) {
    const nodePlan& p = r_.nodes[static_cast<size_t>(idx)];
    if (p.call == nullptr) return Errorf("node[%s] has not been registered", p.key);
    auto t = std::make_shared<task>();
    t->ctx = core::AppendAddressSegment(p.isGraph ? forwardCheckPoint(ctx, p.key) : ctx,
                                        core::AddressSegmentNode, p.key);
    t->node = idx;
    t->action = p.call->action;
    t->runInfo = p.runInfo;
    t->isStream = isStream_;
    t->input = std::move(input);
    // Copied, not moved: in a loop the same node gets another task later and needs its options
    // again.
    if (!nodeOpts_.empty()) t->option = nodeOpts_[static_cast<size_t>(idx)];
    if (!nodeHandlers_.empty()) t->handlers = nodeHandlers_[static_cast<size_t>(idx)];
    return t;
  }

  // Routes the outputs of `completed` into the channels without taking any
  // input out of them (a step that ends in an interrupt).
  Error resolveForInterrupt(const Context& ctx, const std::vector<taskPtr>& completed) {
    for (const taskPtr& t : completed) {
      if (Error err = resolve(ctx, *t)) return Errorf("failed to resolve completed tasks in interrupt: %w", err);
    }
    // The values now sit in the channels, where exportChannels finds them.
    applyIncoming();
    return nullptr;
  }

  // Every channel (END included) as a checkpoint record.
  std::map<std::string, Any> exportChannels() const {
    std::map<std::string, Any> out;
    for (size_t i = 0; i < chans_.size(); ++i) out.emplace(r_.nodes[i].key, chans_[i].exportRecord());
    return out;
  }

  Error loadChannels(const std::map<std::string, Any>& recs) {
    for (const auto& [key, rec] : recs) {
      auto it = r_.index.find(key);
      // START has an index but no channel, so a record that names it is refused like one with an
      // unknown key.
      if (it == r_.index.end() || it->second == r_.startIdx) {
        return Errorf("channel[%s] from checkpoint is not registered", key);
      }
      if (Error err = chans_[static_cast<size_t>(it->second)].load(rec)) return err;
    }
    // A restored channel may already be full although nothing has reached it in this run. The next
    // update therefore looks at every channel, not just at the marked ones.
    checkAll_ = true;
    return nullptr;
  }

  std::vector<std::vector<Any>> nodeOpts_;
  std::vector<std::vector<internal::callbacks::HandlerPtr>> nodeHandlers_;

 private:
  void addDep(int dest, int src) { newDeps_.emplace_back(dest, src); }
  void addValue(int dest, int src, Any v) {
    valueList& in = incoming_[static_cast<size_t>(dest)];
    // The first value puts the destination on the list, so it is there once per step however many
    // values follow.
    if (in.empty()) touched_.push_back(dest);
    // One sender can reach a node twice, for example through a branch and a direct edge. The later
    // value stays and the earlier one's stream is closed.
    for (auto& e : in) {
      if (e.first == src) {
        closeIfStream(e.second);
        e.second = std::move(v);
        return;
      }
    }
    in.emplace_back(src, std::move(v));
  }

  // Sends one output on: `controls` get a finished predecessor, `writeTo` gets the value, and
  // nodes chosen by a branch get both. Everything is only collected here; the channels change in
  // applyIncoming. Skips are the exception, as reportBranch passes them to the channels at once.
  Error resolve(const Context& ctx, task& t) {
    const bool isStart = t.node == r_.startIdx;
    const nodePlan* p = isStart ? nullptr : &r_.nodes[static_cast<size_t>(t.node)];
    const std::vector<int>& controls = isStart ? r_.startControls : p->controls;
    const std::vector<int>& writeTo = isStart ? r_.startWriteTo : p->writeTo;
    const std::vector<branchPlan>& branches = isStart ? r_.startBranches : p->branches;
    const std::string& key = isStart ? START : p->key;

    for (int c : controls) addDep(c, t.node);
    streamReader rest;
    std::vector<Any> branchInputs;
    if (isStream_) {
      const streamReader* s = streamOf(t.output);
      rest = s ? *s : streamReader();
      if (!branches.empty()) {
        // A stream can be read once, so each branch gets a copy and the last copy is kept for the
        // receivers: two branches make three copies.
        std::vector<streamReader> cs = rest.copy(static_cast<int>(branches.size()) + 1);
        rest = cs.back();
        cs.pop_back();
        for (auto& c : cs) branchInputs.emplace_back(std::move(c));
      }
    }
    // The chosen successors go into a list kept for the whole run, so that
    // routing a branch allocates nothing after the first step.
    list<int>& chosen = chosen_;
    chosen.clear();
    if (!branches.empty()) {
      if (!isStream_) branchInputs.assign(branches.size(), t.output);
      if (Error err = calculateBranch(ctx, t.node, key, branches, branchInputs, chosen)) {
        // The copy meant for the receivers has no reader after this error.
        if (isStream_) rest.close();
        return Errorf("calculate next step fail, node: %s, error: %w", key, err);
      }
    }
    for (int k : chosen) addDep(k, t.node);
    // Counts a node twice if it is both chosen and written to. With `chosen` [4] and `writeTo` [2,
    // 4] three copies are made, and the second one for node 4 replaces the first in addValue.
    const size_t nd = chosen.size() + writeTo.size();
    if (isStream_) {
      if (nd == 0) {
        rest.close();
        return nullptr;
      }
      std::vector<streamReader> cs = rest.copy(static_cast<int>(nd));
      size_t i = 0;
      for (int k : chosen) addValue(k, t.node, Any(std::move(cs[i++])));
      for (int k : writeTo) addValue(k, t.node, Any(std::move(cs[i++])));
    } else {
      for (int k : chosen) addValue(k, t.node, t.output);
      for (int k : writeTo) addValue(k, t.node, t.output);
    }
    // The receivers have what they need. The loop keeps finished tasks for one more step for its
    // error text, and they should not hold the output that long.
    t.output = Any();
    return nullptr;
  }

  // Appends the nodes the branches chose to `chosen`.
  Error calculateBranch(const Context& ctx, int node, const std::string& key, const std::vector<branchPlan>& branches,
                        std::vector<Any>& inputs, list<int>& chosen) {
    if (inputs.size() < branches.size()) return Error::New("calculate next input length is shorter than branches");
    // Ends that some branch did not choose. Whether they are skipped is known only after the last
    // branch, since another one may still choose them.
    list<int>& candidates = branchScratch_;
    candidates.clear();
    for (size_t i = 0; i < branches.size(); ++i) {
      const branchPlan& b = branches[i];
      Any in = std::move(inputs[i]);
      for (const handlerPair& h : b.preHandlers) {
        if (isStream_) {
          const streamReader* s = streamOf(in);
          if (s) in = Any(h.transform(*s));
        } else {
          Result<Any> r = h.invoke(in);
          if (!r.ok()) {
            return Errorf("branch[%s]-[%d] pre handler fail: %w", key, b.branch->idx, r.error());
          }
          in = std::move(r).value();
        }
      }
      Result<std::vector<std::string>> keys = std::vector<std::string>{};
      if (isStream_) {
        const streamReader* s = streamOf(in);
        keys = b.branch->collect(ctx, s ? *s : streamReader());
        if (!keys.ok()) {
          // The branches after this one will not run, so their copies are closed here.
          for (size_t j = i + 1; j < inputs.size(); ++j) closeIfStream(inputs[j]);
          return Errorf("branch collect run error: %w", keys.error());
        }
      } else {
        keys = b.branch->invoke(ctx, in);
        if (!keys.ok()) return Errorf("branch invoke run error: %w", keys.error());
      }
      for (const std::string& k : keys.value()) {
        auto it = r_.index.find(k);
        if (it == r_.index.end()) return Errorf("unknown node: %s", k);
        chosen.push_back(it->second);
      }
      // Say one branch with ends b and c chooses b, and another with ends c and d chooses c. The
      // candidates are then c and d, the chosen nodes b and c, and only d is skipped.
      for (int e : b.ends) {
        if (std::find(keys.value().begin(), keys.value().end(), r_.nodes[static_cast<size_t>(e)].key) ==
            keys.value().end()) {
          candidates.push_back(e);
        }
      }
    }
    // The skipped ends, each once, kept in place of the candidates.
    size_t skipped = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const int c = candidates[i];
      if (indexOf(chosen, c) >= 0) continue;
      if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(skipped), c) !=
          candidates.begin() + static_cast<std::ptrdiff_t>(skipped)) {
        continue;
      }
      // `skipped` does not get ahead of `i`, so no candidate is overwritten before it has been
      // looked at.
      candidates[skipped++] = c;
    }
    candidates.resize(skipped);
    reportBranch(node, candidates);
    return nullptr;
  }

  void reportBranch(int node, const list<int>& skippedKeys) {
    // Channels in Pregel mode know no skip: a node that gets no value just does not run.
    if (!r_.dagChannels) return;
    list<int>& queue = queueScratch_;
    queue.clear();
    for (int k : skippedKeys) {
      // Marked even if the node is not skipped by this. The branch may have been the last thing it
      // was waiting for, and then it is ready now.
      markCandidate(k);
      if (chans_[static_cast<size_t>(k)].reportSkip(node)) queue.push_back(k);
    }
    // The queue grows while it is read. A node whose control predecessors are all skipped is
    // skipped as well and passes this on: if b is the only predecessor of c, skipping b also skips
    // c, and then the nodes after c in the same way.
    for (size_t i = 0; i < queue.size(); ++i) {
      int k = queue[i];
      if (k == r_.endIdx) continue;
      for (int s : r_.nodes[static_cast<size_t>(k)].successors) {
        markCandidate(s);
        if (chans_[static_cast<size_t>(s)].reportSkip(k)) queue.push_back(s);
      }
    }
  }

  // Hands a nested-graph node its part of the record being restored: its
  // sub-record, taken out of the record, or an explicit "none" so that the
  // nested graph starts fresh rather than reading its parent's record.
  static Context forwardCheckPoint(const Context& ctx, const std::string& key) {
    const checkpointPtr* rec = Value(ctx, checkpointKey);
    if (rec == nullptr || !*rec) return ctx;
    auto it = (*rec)->SubGraphs.find(key);
    if (it == (*rec)->SubGraphs.end()) return WithValue(ctx, checkpointKey, checkpointPtr());
    // The record is shared through the context, so taking the part out changes it for later tasks
    // as well: if the node runs again in a loop, it finds no part and starts fresh.
    checkpointPtr sub = std::move(it->second);
    (*rec)->SubGraphs.erase(it);
    return WithValue(ctx, checkpointKey, std::move(sub));
  }

  // A channel can only become ready when something reached it (a value, a
  // finished predecessor, a skipped one); only those are looked at.
  void markCandidate(int d) {
    uint8_t& m = isCandidate_[static_cast<size_t>(d)];
    if (m == 0) {
      m = 1;
      candidates_.push_back(d);
    }
  }

  void applyIncoming() {
    // Marked before the lists are emptied below, since updateAndGet looks only at marked channels.
    for (int d : touched_) markCandidate(d);
    for (const auto& dep : newDeps_) markCandidate(dep.first);
    for (int d : touched_) {
      valueList& in = incoming_[static_cast<size_t>(d)];
      channel& ch = chans_[static_cast<size_t>(d)];
      for (auto& [src, v] : in) {
        // A chosen node is sent the value even if its edge carries control only. Such a value has
        // no reader and is closed; the dependency below still counts.
        if (indexOf(ch.p->dataPreds, src) < 0) {
          closeIfStream(v);
          continue;
        }
        ch.reportValue(src, std::move(v));
      }
      in.clear();
    }
    touched_.clear();
    // Each channel sees its finished predecessors in the order they finished.
    for (const auto& [d, src] : newDeps_) {
      channel& ch = chans_[static_cast<size_t>(d)];
      // The reverse case: an edge that carries data only has no state among the control
      // predecessors.
      if (indexOf(ch.p->controlPreds, src) >= 0) ch.reportDependency(src);
    }
    newDeps_.clear();
  }

  Error updateAndGet(valueList* readyNodes) {
    applyIncoming();
    // The swap keeps the buffers of both lists in use, and leaves `candidates_` free to collect
    // for the next update.
    scan_.swap(candidates_);
    candidates_.clear();
    if (checkAll_) {
      checkAll_ = false;
      scan_.clear();
      for (size_t i = 0; i < chans_.size(); ++i) scan_.push_back(static_cast<int>(i));
    } else {
      // Ready nodes come out in index order, as they would in a full scan, whatever order their
      // predecessors finished in.
      std::sort(scan_.begin(), scan_.end());
    }
    // Must be undone for everything just taken off the list, or markCandidate would ignore these
    // channels from now on.
    for (int c : scan_) isCandidate_[static_cast<size_t>(c)] = 0;
    for (int c : scan_) {
      const size_t i = static_cast<size_t>(c);
      bool ok = false;
      Result<Any> v = chans_[i].get(isStream_, &ok);
      if (!v.ok()) return Errorf("get value from ready channel[%s] fail: %w", r_.nodes[i].key, v.error());
      // Nothing is lost by dropping the channel from the list: it is marked again when the next
      // value, finished predecessor or skip reaches it.
      if (!ok) continue;
      Any value = std::move(v).value();
      // These handlers see the merged input. They run after the edge handlers and before the
      // node's pre-processor, which `submit` calls.
      if (const std::vector<handlerPair>* hs = r_.nodes[i].preNodeHandlers) {
        for (const handlerPair& h : *hs) {
          if (isStream_) {
            const streamReader* s = streamOf(value);
            if (s) value = Any(h.transform(*s));
          } else {
            Result<Any> r = h.invoke(value);
            if (!r.ok()) return r.error();
            value = std::move(r).value();
          }
        }
      }
      readyNodes->emplace_back(static_cast<int>(i), std::move(value));
    }
    return nullptr;
  }

  const runner& r_;
  bool isStream_;
  list<channel> chans_;
  // By destination: the values of this step, waiting for applyIncoming.
  list<valueList> incoming_;
  list<int> touched_{&arena_};
  list<std::pair<int, int>> newDeps_{&arena_};  // (channel, finished predecessor), this step
  // Channels to look at in the next update, and whether all must be (after
  // a restore).
  list<int> candidates_{&arena_}, scan_{&arena_};
  valueList ready_{&arena_};  // calculateNextTasks' scratch list
  // resolve's, calculateBranch's and reportBranch's scratch lists.
  list<int> chosen_{&arena_}, branchScratch_{&arena_}, queueScratch_{&arena_};
  // One flag per channel, set while it is listed in `candidates_`, so that it is listed once.
  list<uint8_t> isCandidate_;
  bool checkAll_ = false;
};

std::string keysText(const runner& r, const std::vector<taskPtr>& ts) {
  std::string out = "[";
  for (size_t i = 0; i < ts.size(); ++i) {
    if (i > 0) out += ", ";
    out += r.nodes[static_cast<size_t>(ts[i]->node)].key;
  }
  return out + "]";
}

// ---- checkpoints ----

// What the tasks of one step ask for: nested graphs that stopped, nodes to
// run again, nodes to stop before or after, and the signals raised below.
struct interruptTempInfo {
  std::map<std::string, std::shared_ptr<const subGraphInterruptError>> subGraphInterrupts;
  std::vector<std::string> interruptRerunNodes, interruptBeforeNodes, interruptAfterNodes;
  std::map<std::string, Any> interruptRerunExtra;
  std::vector<core::InterruptSignalPtr> signals;

  // These two choose how the run stops. If both hold, the rerun case is taken, because its record
  // can also hold the inputs of tasks that are still to start.
  bool stopsForRerun() const { return !subGraphInterrupts.empty() || !interruptRerunNodes.empty(); }
  bool stopsBeforeOrAfter() const { return !interruptBeforeNodes.empty() || !interruptAfterNodes.empty(); }
};

void addUnique(std::vector<std::string>& v, const std::string& k) {
  if (std::find(v.begin(), v.end(), k) == v.end()) v.push_back(k);
}

bool contains(const std::vector<std::string>& v, const std::string& k) {
  return std::find(v.begin(), v.end(), k) != v.end();
}

// What one run knows about its checkpoint.
struct checkpointRun {
  const runner& r;
  bool isStream = false;
  bool nested = false;  // runs as a node of another graph: hands its record up
  NodePath path;
  // Null when there is nothing to store; the interrupt is then reported without a stored record.
  const std::string* writeID = nullptr;  // held by the run's options
  std::shared_ptr<internalState> ownState;  // this graph's own state, when it has one

  Any state() const { return ownState ? ownState->state : Any(); }
};

// Sorts the finished tasks of a step into the interrupt collection; any
// error that is no interrupt ends the run as that node's error.
Error resolveInterruptCompletedTasks(const runner& r, interruptTempInfo& tmp, const std::vector<taskPtr>& completed) {
  for (const taskPtr& t : completed) {
    const nodePlan& p = r.nodes[static_cast<size_t>(t->node)];
    if (!t->err) {
      // The output is still in the task at this point: the caller has it routed before the record
      // is written.
      if (p.interruptAfter) addUnique(tmp.interruptAfterNodes, p.key);
      continue;
    }
    // Looked at before the plain signals: this error also brings the nested graph's record, which
    // has to go into ours and which the next case would drop.
    if (auto se = AsShared<subGraphInterruptError>(t->err)) {
      tmp.subGraphInterrupts[p.key] = se;
      if (se->signal) tmp.signals.push_back(se->signal);
      continue;
    }
    if (auto sig = core::FindSignal(t->err)) {
      addUnique(tmp.interruptRerunNodes, p.key);
      // Information given with the request is shown to the caller under the node's key.
      if (sig->Info.has_value()) tmp.interruptRerunExtra[p.key] = sig->Info;
      tmp.signals.push_back(std::const_pointer_cast<core::InterruptSignal>(sig));
      continue;
    }
    if (Is(t->err, InterruptAndRerun)) {
      // The older rerun request carries no signal; one is made at the node's
      // address so that the interrupt point is known to the caller.
      addUnique(tmp.interruptRerunNodes, p.key);
      tmp.signals.push_back(core::Interrupt(t->ctx, Any(), Any()));
      continue;
    }
    // A real failure outweighs the interrupts of the same step: the collection is left as it is
    // and the run ends with this error, without a record.
    return wrapGraphNodeError(p.key, t->err);
  }
  return nullptr;
}

// The stream converter of what a node produces (`output`) or receives: START
// produces the graph's input and END receives the graph's output.
const streamConvertPair* convertPairOf(const runner& r, const std::string& key, bool output) {
  // The two ends are crossed: the producer side of START is the graph's input type, and the
  // receiving side of END its output type.
  const std::string& graphSide = output ? START : END;
  if (key == graphSide) {
    if (!r.genericHelper) return nullptr;
    return output ? &r.genericHelper->inputStreamConvertPair : &r.genericHelper->outputStreamConvertPair;
  }
  auto it = r.index.find(key);
  // Rules out the other two combinations, END as a producer and START as a receiver. Both
  // converters turn the null into an error.
  if (it == r.index.end() || it->second >= r.endIdx) return nullptr;
  const nodePlan& p = r.nodes[static_cast<size_t>(it->second)];
  if (p.call == nullptr || !p.call->action->genericHelper) return nullptr;
  const genericHelper& h = *p.call->action->genericHelper;
  return output ? &h.outputStreamConvertPair : &h.inputStreamConvertPair;
}

// The pointer leads into the shared channel record, so changes made through it change the record
// itself. Any other content gives null.
std::map<std::string, Any>* channelValues(Any& rec) {
  if (auto* d = rec.As<std::shared_ptr<dagChannelRecord>>(); d != nullptr && *d) return &(*d)->Values;
  if (auto* p = rec.As<std::shared_ptr<pregelChannelRecord>>(); p != nullptr && *p) return &(*p)->Values;
  return nullptr;
}

// Applies `conv` to every value of the record: channel values keyed by the
// node that sent them, inputs by the node that receives them.
template <typename Conv>
Error convertRecordValues(const runner& r, checkpoint& cp, const Conv& conv) {
  for (auto& [key, ch] : cp.Channels) {
    std::map<std::string, Any>* vals = channelValues(ch);
    if (vals == nullptr) continue;
    for (auto& [src, v] : *vals) {
      if (Error err = conv(convertPairOf(r, src, true), src, v)) return err;
    }
  }
  for (auto& [key, v] : cp.Inputs) {
    if (Error err = conv(convertPairOf(r, key, false), key, v)) return err;
  }
  return nullptr;
}

// Streams joined into whole values, so that the record can be stored.
Error convertForWrite(const runner& r, checkpoint& cp) {
  return convertRecordValues(r, cp, [](const streamConvertPair* pair, const std::string& key, Any& v) -> Error {
    if (pair == nullptr || !pair->concatStream) {
      return Errorf("checkpoint conv stream fail, node[%s] have not been registered", key);
    }
    const streamReader* sr = streamOf(v);
    if (sr == nullptr) return Errorf("checkpoint conv stream fail, value of [%s] isn't stream", key);
    // A whole value needs every chunk, so this takes as long as the stream's producer does.
    Result<Any> whole = pair->concatStream(*sr);
    if (!whole.ok()) return whole.error();
    v = std::move(whole).value();
    return nullptr;
  });
}

// Whole values turned back into one-element streams for a stream-mode run.
Error convertForRestore(const runner& r, checkpoint& cp) {
  return convertRecordValues(r, cp, [](const streamConvertPair* pair, const std::string& key, Any& v) -> Error {
    if (pair == nullptr || !pair->restoreStream) {
      return Errorf("checkpoint restore stream fail, node[%s] have not been registered", key);
    }
    Result<streamReader> sr = pair->restoreStream(v);
    if (!sr.ok()) return sr.error();
    v = Any(std::move(sr).value());
    return nullptr;
  });
}

// The last step of every interrupt: a nested graph hands its record up, a
// top-level graph stores it under the write ID and reports the interrupt
// points.
Error finishInterrupt(const Context& ctx, const checkpointRun& cr, checkpointPtr cp, std::shared_ptr<InterruptInfo> info,
                      core::InterruptSignalPtr sig) {
  // Comes before both ways out. A nested record is placed in its parent's `SubGraphs`, and the
  // parent converts only its own channels and inputs, so each graph has to convert its own part.
  if (cr.isStream) {
    if (Error err = convertForWrite(cr.r, *cp)) return newGraphRunError(Errorf("failed to convert checkpoint: %w", err));
  }
  // The store is not touched here: the record travels up inside the error, and the graph at the
  // top stores everything in one piece.
  if (cr.nested) return MakeError<subGraphInterruptError>(std::move(info), std::move(cp), std::move(sig));
  if (cr.writeID) {
    Result<std::string> bytes = cr.r.serializer->Marshal(Any(cp));
    Error err = bytes.ok() ? cr.r.checkPointStore->Set(ctx, *cr.writeID, std::move(bytes).value()) : bytes.error();
    if (err) return newGraphRunError(Errorf("failed to set checkpoint: %w, checkPointID: %s", err, *cr.writeID));
  }
  // Filled in only after the record was stored, so a caller that sees these interrupt points can
  // rely on the record when an ID was given.
  info->InterruptContexts = core::ToInterruptContexts(sig.get());
  return MakeError<interruptError>(std::move(info));
}

// What both kinds of interrupt put into the record (the channels, the inputs
// of the tasks in `next`, the state and the interrupt maps), the info and the
// graph's own signal, whose info is a deep copy of the state. The node lists,
// the rerun extras and the signals of `tmp` are taken over: nothing reads
// them afterwards.
Result<std::pair<std::shared_ptr<InterruptInfo>, core::InterruptSignalPtr>> interruptBasics(
    const Context& ctx, const checkpointRun& cr, const runState& st, interruptTempInfo& tmp,
    const std::vector<taskPtr>& next, checkpoint& cp) {
  // Reads the channels as they are now, so everything that finished must have been routed before.
  cp.Channels = st.exportChannels();
  // These tasks were made but not started. Their inputs have already left the channels, so without
  // this the record would lose them.
  for (const taskPtr& t : next) cp.Inputs[cr.r.nodes[static_cast<size_t>(t->node)].key] = t->input;
  cp.State = cr.state();
  auto info = std::make_shared<InterruptInfo>();
  info->State = cp.State;
  info->BeforeNodes = std::move(tmp.interruptBeforeNodes);
  info->AfterNodes = std::move(tmp.interruptAfterNodes);
  info->RerunNodes = std::move(tmp.interruptRerunNodes);
  info->RerunNodesExtra = std::move(tmp.interruptRerunExtra);
  Result<Any> copy = copyState(cr.state());
  if (!copy.ok()) return copy.error();
  core::InterruptSignalPtr sig = core::Interrupt(ctx, std::move(copy).value(), Any(), std::move(tmp.signals));
  core::PersistenceMaps maps = core::SignalToPersistenceMaps(sig.get());
  cp.InterruptID2Addr = std::move(maps.id2Addr);
  cp.InterruptID2State = std::move(maps.id2State);
  return std::make_pair(std::move(info), std::move(sig));
}

// Stops before or after nodes: the record holds the channels and the inputs
// of the next tasks.
Error handleInterrupt(const Context& ctx, const checkpointRun& cr, const runState& st, interruptTempInfo& tmp,
                      const std::vector<taskPtr>& next) {
  auto cp = std::make_shared<checkpoint>();
  auto basics = interruptBasics(ctx, cr, st, tmp, next, *cp);
  if (!basics.ok()) return newGraphRunError(basics.error());
  auto [info, sig] = std::move(basics).value();
  return finishInterrupt(ctx, cr, std::move(cp), std::move(info), std::move(sig));
}

// Stops because nodes asked to run again or nested graphs stopped: the other
// finished tasks are routed first, so that the record holds their outputs.
// `next` are tasks already made from earlier outputs of the step; their
// inputs are kept so that nothing routed to them is lost.
Error handleInterruptWithSubGraphAndRerunNodes(const Context& ctx, const checkpointRun& cr, runState& st,
                                               interruptTempInfo& tmp, const std::vector<taskPtr>& tasks,
                                               const std::vector<taskPtr>& next) {
  auto cp = std::make_shared<checkpoint>();
  // Sorted before interruptBasics is called, because that moves the list of rerun nodes out of
  // `tmp`.
  std::vector<std::string> subKeys, rerunKeys;
  std::vector<taskPtr> others;
  for (const taskPtr& t : tasks) {
    const std::string& key = cr.r.nodes[static_cast<size_t>(t->node)].key;
    if (tmp.subGraphInterrupts.count(key) != 0) {
      subKeys.push_back(key);
      // Its pre-handler ran before the nested graph stopped, and what it did to the state is
      // saved. A node that merely asked to run again gets no such mark and goes through its
      // pre-handler once more.
      cp->SkipPreHandler[key] = true;
    } else if (contains(tmp.interruptRerunNodes, key)) {
      rerunKeys.push_back(key);
    } else {
      others.push_back(t);
    }
  }
  // Has to come before interruptBasics, which exports the channels: the outputs of the finished
  // tasks must be in them by then.
  if (Error err = st.resolveForInterrupt(ctx, others)) return newGraphRunError(err);
  auto basics = interruptBasics(ctx, cr, st, tmp, next, *cp);
  if (!basics.ok()) return newGraphRunError(basics.error());
  auto [info, sig] = std::move(basics).value();
  for (const std::string& key : subKeys) {
    // Still in place, as interruptBasics leaves the nested interrupts in `tmp` alone.
    const auto& se = tmp.subGraphInterrupts.at(key);
    cp->RerunNodes.push_back(key);
    cp->SubGraphs[key] = se->CheckPoint;
    info->SubGraphs[key] = se->Info;
  }
  for (const std::string& key : rerunKeys) cp->RerunNodes.push_back(key);
  return finishInterrupt(ctx, cr, std::move(cp), std::move(info), std::move(sig));
}

// Loads a record: channels, state (changed by the state modifier, or
// replaced by resume data aimed at the graph itself) and the tasks to run.
Result<std::vector<taskPtr>> restoreFromCheckPoint(Context& ctx, checkpointRun& cr, runState& st,
                                                   const StateModifier* modifier, checkpoint& cp) {
  const runner& r = cr.r;
  if (cr.isStream) {
    // Before loadChannels, which copies the values out of the record: the channels of a
    // stream-mode run must hold streams.
    if (Error err = convertForRestore(r, cp)) return Errorf("restore checkpoint fail: %w", err);
  }
  if (Error err = st.loadChannels(cp.Channels)) return Errorf("restore checkpoint fail: %w", err);
  if (cp.State.has_value()) {
    if (modifier != nullptr && *modifier) {
      // Gets the state inside the record, so that a change made by the modifier is what the lines
      // below install.
      if (Error err = (*modifier)(ctx, cr.path, cp.State)) return Errorf("state modifier fail: %w", err);
    }
    Any state = cp.State;
    auto [isTarget, hasData, data] = core::GetResumeContext<Any>(ctx);
    if (isTarget && hasData) state = data;
    if (cr.ownState) {
      cr.ownState->state = std::move(state);
    } else {
      auto s = std::make_shared<internalState>();
      s->state = std::move(state);
      // `ctx` belongs to the caller, so the tasks made below and those of later steps all find the
      // restored state in it.
      ctx = WithValue(ctx, stateKey, s);
      cr.ownState = std::move(s);
    }
  }
  std::map<std::string, Any> inputs = std::move(cp.Inputs);
  cp.Inputs.clear();
  // The record holds no input for a node that has to run again, since that input was used up by
  // the first attempt. The entry made here is replaced by the zero value of the node's input type.
  for (const std::string& key : cp.RerunNodes) {
    auto it = r.index.find(key);
    if (it == r.index.end() || it->second >= r.endIdx) {
      return Errorf("restore tasks fail: %w", Errorf("channel[%s] from checkpoint is not registered", key));
    }
    const nodePlan& p = r.nodes[static_cast<size_t>(it->second)];
    // The same input in both modes: the zero value, in stream mode as one
    // chunk, so that a node (or its pre-handler) that joins its input stream
    // into a value gets the zero value rather than an empty stream.
    if (cr.isStream) {
      inputs[key] = p.zeroStream ? Any(p.zeroStream()) : Any(streamReader());
    } else {
      inputs[key] = p.zeroValue ? p.zeroValue() : Any();
    }
  }
  std::vector<taskPtr> tasks;
  tasks.reserve(inputs.size());
  // Tasks are made in key order. For a nested graph makeTask also takes its part out of the
  // record, so this has to happen while the record is still in the context.
  for (auto& [key, in] : inputs) {
    auto it = r.index.find(key);
    if (it == r.index.end() || it->second >= r.endIdx) {
      return Errorf("restore tasks fail: %w", Errorf("channel[%s] from checkpoint is not registered", key));
    }
    Result<taskPtr> t = st.makeTask(ctx, it->second, std::move(in));
    if (!t.ok()) return Errorf("restore tasks fail: %w", t.error());
    auto skip = cp.SkipPreHandler.find(key);
    t.value()->skipPreHandler = skip != cp.SkipPreHandler.end() && skip->second;
    tasks.push_back(std::move(t).value());
  }
  return tasks;
}


}  // namespace

Result<Any> runner::invoke(const Context& ctx, const Any& input, const optionList& opts) const {
  return run(ctx, false, input, opts);
}

Result<streamReader> runner::transform(const Context& ctx, streamReader input, const optionList& opts) const {
  Result<Any> r = run(ctx, true, Any(std::move(input)), opts);
  if (!r.ok()) return r.error();
  const streamReader* s = streamOf(r.value());
  // A result that holds no stream gives an empty reader rather than an error.
  if (s == nullptr) return streamReader();
  return *s;
}

// Reports every run to the callbacks as one start followed by either one end or one error. `body`
// and the start callback share `ctx` and `input` by reference: the callback may replace both, and
// the final report uses the context as the run left it. An error met before the start callback,
// such as a bad option, still gets its start reported first.
Result<Any> runner::run(const Context& callCtx, bool isStream, Any input, const optionList& opts) const {
  Context ctx = callCtx;
  bool started = false;
  // Once routed, the input belongs to the nodes it went to.
  bool routed = false;
  auto startCallback = [&]() {
    auto [c, in] = onGraphStart(ctx, std::move(input), isStream);
    ctx = std::move(c);
    input = std::move(in);
    started = true;
  };

  // The body of the run; the finisher below reports its outcome.
  auto body = [&]() -> Result<Any> {
    // On the heap: the run's own lists and their buffer would otherwise sit
    // in this frame, under which every node of the run nests.
    const auto state = std::make_unique<runState>(*this, isStream);
    runState& st = *state;
    std::shared_ptr<graphCancelRecord> cancel;
    if (const auto* rec = Value(ctx, graphCancelKey)) cancel = *rec;
    // Eager mode takes finished tasks one by one, otherwise a step ends when all its tasks are
    // done.
    taskManager tm(*this, isStream, !eager, cancel);
    // Tasks still running when the run returns (eager mode) finish on their
    // own; their results are dropped.

    int maxSteps = options.maxRunSteps;
    for (const Option& o : opts) {
      // The last option with a positive limit wins. Zero or less means that the option does not
      // set one.
      if (o.maxRunSteps > 0) {
        if (dag) return newGraphRunError(Error::New("cannot set max run steps in dag"));
        maxSteps = o.maxRunSteps;
      }
    }
    if (!dag && maxSteps < 1) return newGraphRunError(Error::New("max run steps limit must be at least 1"));

    if (!opts.empty()) {
      Result<std::map<std::string, std::vector<Any>>> split = extractOption(chanSubscribeTo, opts);
      if (!split.ok()) return newGraphRunError(Errorf("graph extract option fail: %w", split.error()));
      if (!split.value().empty()) {
        st.nodeOpts_.resize(nodes.size());
        // The keys come from `chanSubscribeTo`, which `plan` has numbered, so `at` finds each of
        // them.
        for (auto& [key, vs] : split.value()) st.nodeOpts_[static_cast<size_t>(index.at(key))] = std::move(vs);
      }
      // Every node an option designates gets its handlers, once per option
      // even when several of its paths name the same node.
      std::vector<int> designated;
      for (const Option& o : opts) {
        if (o.handler.empty()) continue;
        designated.clear();
        for (const std::shared_ptr<NodePath>& p : o.paths) {
          // Longer paths are left out because extractOption hands them on, handlers included, to
          // the nested graph, where they are one segment shorter.
          if (!p || p->path.size() != 1) continue;
          auto it = index.find(p->path[0]);
          if (it == index.end() || it->second >= endIdx) continue;
          if (std::find(designated.begin(), designated.end(), it->second) != designated.end()) continue;
          designated.push_back(it->second);
          if (st.nodeHandlers_.empty()) st.nodeHandlers_.resize(nodes.size());
          std::vector<internal::callbacks::HandlerPtr>& hs = st.nodeHandlers_[static_cast<size_t>(it->second)];
          hs.insert(hs.end(), o.handler.begin(), o.handler.end());
        }
      }
    }

    // Which record to load and where to write.
    // The IDs stay in the options, which outlive the run.
    const std::string* checkPointID = nullptr;
    const std::string* writeToID = nullptr;
    const StateModifier* modifier = nullptr;
    bool forceNewRun = false;
    for (const Option& o : opts) {
      if (o.checkPointID) checkPointID = &*o.checkPointID;
      if (o.writeToCheckPointID) writeToID = &*o.writeToCheckPointID;
      if (o.stateModifier) modifier = &*o.stateModifier;
      forceNewRun = o.forceNewRun;
    }
    if ((checkPointID || writeToID) && !checkPointStore) {
      return newGraphRunError(Error::New("receive checkpoint id but have not set checkpoint store"));
    }
    checkpointRun cr{*this, isStream, false, NodePath{}, nullptr, nullptr};
    // An interrupted run goes back under the ID it was loaded from, unless another one to write to
    // is given.
    cr.writeID = writeToID ? writeToID : checkPointID;
    cr.path = nodePathOf(ctx);
    cr.nested = !cr.path.path.empty();

    checkpointPtr record;
    // Two pointers deep: no value in the context means that no parent has restored anything, while
    // a stored null is the parent's explicit order to start fresh.
    const checkpointPtr* forwarded = cr.nested ? Value(ctx, checkpointKey) : nullptr;
    if (forwarded != nullptr) {
      // A record handed down by the parent graph (null: start fresh).
      record = *forwarded;
      if (const StateModifier* sm = Value(ctx, stateModifierKey)) modifier = sm;
    } else {
      // A top-level graph never restores from a record of a graph around
      // it; its nested graphs must not see that record either.
      if (!cr.nested && Value(ctx, checkpointKey) != nullptr) ctx = WithValue(ctx, checkpointKey, checkpointPtr());
      if (checkPointID && !forceNewRun) {
        Result<std::optional<std::string>> got = checkPointStore->Get(ctx, *checkPointID);
        if (!got.ok()) return newGraphRunError(Errorf("load checkpoint from store fail: %w", got.error()));
        if (got.value().has_value()) {
          auto rec = std::make_shared<checkpoint>();
          if (Error err = serializer->Unmarshal(*got.value(), ValueRef::Of(rec))) {
            return newGraphRunError(Errorf("load checkpoint from store fail: %w", err));
          }
          if (!rec) return newGraphRunError(Errorf("load checkpoint from store fail: %w", Error::New("empty record")));
          // Put into the context so that nested graphs can apply the modifier to their own saved
          // state.
          if (modifier != nullptr) ctx = WithValue(ctx, stateModifierKey, *modifier);
          ctx = WithValue(ctx, checkpointKey, rec);
          // The maps are moved out of the record, so this must come before `rec` itself is given
          // away in the next line.
          ctx = core::PopulateInterruptState(ctx, std::move(rec->InterruptID2Addr), std::move(rec->InterruptID2State));
          record = std::move(rec);
          cr.path = NodePath{};
        }
      }
    }

    // A fresh run makes its state; a restored one takes the record's as it
    // is (restoreFromCheckPoint installs it), so the generator is not called.
    if (runCtx && (!record || !record->State.has_value())) {
      ctx = runCtx(ctx);
      // `runCtx` has to leave the state under this key. The run keeps a pointer to the same
      // object, so an interrupt saves what the nodes have made of it.
      cr.ownState = *Value(ctx, stateKey);
    }

    // The keys of tasks about to run that are to stop before.
    auto addBefore = [&](interruptTempInfo& tmp, const std::vector<taskPtr>& ts) {
      for (const taskPtr& t : ts) {
        const nodePlan& p = nodes[static_cast<size_t>(t->node)];
        if (p.interruptBefore) addUnique(tmp.interruptBeforeNodes, p.key);
      }
    };

    runState::nextStep next;
    if (record) {
      startCallback();
      // The call's input is not used by a restored run.
      closeIfStream(input);
      routed = true;
      Result<std::vector<taskPtr>> restored = restoreFromCheckPoint(ctx, cr, st, modifier, *record);
      if (!restored.ok()) return newGraphRunError(restored.error());
      next.tasks = std::move(restored).value();
      // The record stays in the Context for the nested graphs, which take
      // only their sub-records from it; what this run restored is let go.
      record->Channels.clear();
      record->State.Reset();
      record->SkipPreHandler.clear();
      record->RerunNodes.clear();
      // Nothing was waiting to start, so what is left to do is in the channels. An update without
      // finished tasks looks through all of them, as loadChannels has asked for.
      if (next.tasks.empty()) {
        if (Error err = st.calculateNextTasks(ctx, {}, &next)) {
          return newGraphRunError(Errorf("calculate next tasks fail: %w", err));
        }
        if (next.ended) return std::move(next.endValue);
      }
    } else {
      startCallback();
      // The input comes in as the output of a made-up START task and so takes the same way through
      // branches and edges as the output of any node.
      auto startTask = std::make_shared<task>();
      startTask->node = startIdx;
      startTask->output = input;
      routed = true;
      if (Error err = st.calculateNextTasks(ctx, {startTask}, &next)) {
        return newGraphRunError(Errorf("calculate next tasks fail: %w", err));
      }
      if (next.ended) return std::move(next.endValue);
      // Scoped here, so that its room in the frame is shared with the steps'.
      interruptTempInfo first;
      // Checked for a fresh run only. The tasks of a restored one may have stopped before their
      // node already, and a second check would stop them there again on each resume.
      addBefore(first, next.tasks);
      if (!first.interruptBeforeNodes.empty()) return handleInterrupt(ctx, cr, st, first, next.tasks);
    }
    if (next.tasks.empty()) return newGraphRunError(Error::New("no tasks to execute after graph start"));

    auto asRerun = [&](interruptTempInfo& tmp, const std::vector<taskPtr>& cut) {
      for (const taskPtr& t : cut) addUnique(tmp.interruptRerunNodes, nodes[static_cast<size_t>(t->node)].key);
    };

    std::vector<taskPtr> lastCompleted;
    waitResult w;
    for (int step = 0;; ++step) {
      // Looked at once per turn. In eager mode tasks of earlier steps may still be running, and
      // they are waited for before the run gives up.
      if (ctx.Done()) {
        tm.drain();
        return newGraphRunError(Errorf("context has been canceled: %w", ctx.Err()));
      }
      // With a limit of 3, turns 0, 1 and 2 run and the next one fails here before it starts
      // anything. The check is made only outside DAG mode.
      if (!dag && step >= maxSteps) return newGraphRunError(ErrExceedMaxSteps);
      tm.submit(next.tasks);
      next.tasks.clear();
      tm.wait(w);
      interruptTempInfo tmp;
      if (w.canceled) {
        // Stopped from outside: tasks cut off by the time limit run again on
        // resume; without any, the run stops after the tasks that finished.
        asRerun(tmp, w.cutoff);
        if (w.cutoff.empty()) {
          for (const taskPtr& t : w.completed) addUnique(tmp.interruptAfterNodes, nodes[static_cast<size_t>(t->node)].key);
        }
      }
      // Before anything is routed, so that a failed task ends the run and a stopped one cannot
      // pass an output on.
      if (Error err = resolveInterruptCompletedTasks(*this, tmp, w.completed)) return err;
      if (tmp.stopsForRerun()) {
        // In eager mode other tasks may still be running. Their outputs belong in the record as
        // well, so the run waits for them before it is written.
        waitResult rest = tm.waitRest();
        asRerun(tmp, rest.cutoff);
        if (Error err = resolveInterruptCompletedTasks(*this, tmp, rest.completed)) return err;
        // Stopped, finished and cut-off tasks all go into one list; the handler sorts them by what
        // `tmp` says about their nodes.
        std::vector<taskPtr> all = std::move(w.completed);
        all.insert(all.end(), rest.completed.begin(), rest.completed.end());
        all.insert(all.end(), w.cutoff.begin(), w.cutoff.end());
        all.insert(all.end(), rest.cutoff.begin(), rest.cutoff.end());
        return handleInterruptWithSubGraphAndRerunNodes(ctx, cr, st, tmp, all, {});
      }
      // Nothing finished because nothing was running: the last outputs made no node ready and END
      // was not reached.
      if (w.completed.empty()) {
        return newGraphRunError(Errorf("no tasks to execute, last completed nodes: %v", keysText(*this, lastCompleted)));
      }
      if (Error err = st.calculateNextTasks(ctx, w.completed, &next)) {
        return newGraphRunError(Errorf("failed to calculate next tasks: %w", err));
      }
      // In eager mode other tasks may still be running at this point; the result does not wait for
      // them.
      if (next.ended) return std::move(next.endValue);
      addBefore(tmp, next.tasks);
      if (tmp.stopsBeforeOrAfter()) {
        waitResult rest = tm.waitRest();
        asRerun(tmp, rest.cutoff);
        if (Error err = resolveInterruptCompletedTasks(*this, tmp, rest.completed)) return err;
        if (tmp.stopsForRerun()) {
          // The tasks in `w.completed` are left out because calculateNextTasks has already routed
          // them; doing it twice would deliver their outputs again. What they led to is covered by
          // the channels and by the inputs of `next.tasks`.
          std::vector<taskPtr> late = std::move(rest.completed);
          late.insert(late.end(), rest.cutoff.begin(), rest.cutoff.end());
          return handleInterruptWithSubGraphAndRerunNodes(ctx, cr, st, tmp, late, next.tasks);
        }
        // Late finishers are routed too, and the tasks this makes are saved with the others
        // instead of being started.
        if (!rest.completed.empty()) {
          runState::nextStep more;
          if (Error err = st.calculateNextTasks(ctx, rest.completed, &more)) {
            return newGraphRunError(Errorf("failed to calculate next tasks: %w", err));
          }
          if (more.ended) return std::move(more.endValue);
          addBefore(tmp, more.tasks);
          next.tasks.insert(next.tasks.end(), more.tasks.begin(), more.tasks.end());
        }
        return handleInterrupt(ctx, cr, st, tmp, next.tasks);
      }
      // Kept for the error text above. The swap hands the old buffer to the next wait.
      lastCompleted.swap(w.completed);
    }
  };

  Result<Any> res = body();
  if (!started) startCallback();
  if (!res.ok()) {
    // Until it is routed the input belongs to this function, so after an early error nobody else
    // would close its stream.
    if (isStream && !routed) closeIfStream(input);
    auto [c, err] = onGraphError(ctx, res.error());
    return err;
  }
  // In stream mode the graph's end is reported while the stream may still be producing; the caller
  // gets the reader that came back from the callbacks.
  auto [c, out] = onGraphEnd(ctx, std::move(res).value(), isStream);
  return out;
}

}  // namespace graph_internal

std::pair<Context, GraphCancelFunc> WithGraphCancel(const Context& ctx) {
  auto rec = std::make_shared<graph_internal::graphCancelRecord>();
  Context c = WithValue(ctx, graph_internal::graphCancelKey, rec);
  GraphCancelFunc f = [rec](std::optional<std::chrono::milliseconds> timeout) {
    // The record's lock is taken before a queue's lock. The taskManager does not hold both at
    // once, so the two cannot block each other.
    std::lock_guard<std::mutex> lk(rec->mu);
    bool delivered = false;
    for (auto& w : rec->listeners) {
      if (auto q = w.lock()) {
        // Each listening run gets the request, so an outer graph and the nested graphs running in
        // it each apply the limit for themselves.
        q->cancel(timeout);
        delivered = true;
      }
    }
    // Nobody is listening yet, or the last run is over. The next run that starts with this context
    // takes the request over and is canceled as soon as it waits.
    if (!delivered) rec->pending.push_back(timeout);
  };
  return {std::move(c), std::move(f)};
}

}  // namespace ravo::compose
