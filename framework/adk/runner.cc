/*
 * Runs an agent and lets a run that stopped at an interrupt go on from a stored checkpoint. Run
 * starts with a new run context, TargetedResume with one restored from the store; both pass the
 * agent's events through the pump, which Run leaves out when there is no store. The pump remembers
 * the interrupt as it passes and, once the agent's events have ended, saves or deletes the
 * checkpoint. This happens inside the reader's pulls, so a reader that stops early never gets the
 * checkpoint written.
 */
#include "ravo/framework/adk/runner.h"

#include "ravo/framework/adk/flow.h"
#include "ravo/framework/adk/interrupt.h"
#include "ravo/framework/adk/producer.h"
#include "ravo/framework/internal/core/resume.h"
#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/store/checkpoint_store.h"
#include "ravo/framework/store/memory_store.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"

namespace ravo::adk {

namespace {

// What the pump keeps of the run's interrupt event for the checkpoint.
struct interruptSeen {
  // Null until an interrupt has passed; finish uses it to choose between saving and deleting.
  core::InterruptSignalPtr sig;
  Any data;
  std::string agentName;
  std::vector<RunStep> runPath;
  std::vector<core::InterruptCtxPtr> contexts;  // without parents
};

// Takes the parts of `seen` it stores: the pump writes the checkpoint once,
// as the last thing it does with them.
Error saveCheckPoint(const Context& ctx, const std::shared_ptr<core::CheckPointStore>& store, bool enableStreaming,
                     std::chrono::milliseconds ttl, const std::string& checkPointID, interruptSeen& seen) {
  adkSerialization rec;
  // This is the run context the run was started with. The agents' copies share its session, so
  // values and events added on the way are in the record.
  rec.RunCtx = getRunCtx(ctx);
  rec.Info = std::make_shared<InterruptInfo>();
  rec.Info->Data = std::move(seen.data);
  rec.EnableStreaming = enableStreaming;
  auto maps = core::SignalToPersistenceMaps(seen.sig.get());
  rec.InterruptID2Address = std::move(maps.id2Addr);
  rec.InterruptID2State = std::move(maps.id2State);
  rec.InterruptAgentName = std::move(seen.agentName);
  rec.InterruptRunPath = std::move(seen.runPath);
  rec.InterruptContexts = std::move(seen.contexts);
  auto bytes = serialization::MarshalBinary(TypeOf<adkSerialization>(), &rec);
  if (!bytes.ok()) return Errorf("failed to encode checkpoint: %w", bytes.error());
  // With a TTL of 0, or a store that has no SetWithTTL, the entry goes through the plain Set below
  // and no time limit is passed on.
  if (ttl.count() > 0) {
    if (auto expirer = std::dynamic_pointer_cast<store::CheckPointExpirer>(store)) {
      return expirer->SetWithTTL(ctx, checkPointID, std::move(*bytes), ttl);
    }
  }
  return store->Set(ctx, checkPointID, std::move(*bytes));
}

// A store that claims or deletes says that a missing entry was answered
// (or expired), not that it never was.
Error noPendingCheckPoint(const std::string& checkPointID, Error cause) {
  // The cause stays in the chain, so Is(err, ErrCheckPointNotFound) still matches; TargetedResume
  // relies on that to pass this error on unchanged.
  return Error::Wrap(Sprintf("no pending checkpoint[%s]: it was resumed to its end, has expired or was never written",
                             checkPointID),
                     std::move(cause));
}

// One of the three optional interfaces is enough. For a store with none of them, a missing entry
// is reported with the plain `not exist` message instead.
bool forgetsEntries(const std::shared_ptr<core::CheckPointStore>& store) {
  return std::dynamic_pointer_cast<store::CheckPointDeleter>(store) ||
         std::dynamic_pointer_cast<store::CheckPointClaimer>(store) ||
         std::dynamic_pointer_cast<store::CheckPointExpirer>(store);
}

// The stored checkpoint record, or the load error of TargetedResume.
Result<adkSerialization> readCheckPoint(const Context& ctx, const std::shared_ptr<core::CheckPointStore>& store,
                                        const std::string& checkPointID) {
  // The bytes are only decoded: a store that lends them is not asked for a
  // copy.
  std::shared_ptr<const std::string> lent;
  // At most one of `lent` and `copy` is set, and neither when the store has no entry. `lent`
  // shares ownership of the bytes, which keeps them alive until they are decoded.
  std::optional<std::string> copy;
  if (auto* lender = dynamic_cast<store::CheckPointLender*>(store.get())) {
    lent = lender->Lend(ctx, checkPointID);
  } else {
    auto got = store->Get(ctx, checkPointID);
    if (!got.ok()) return Errorf("failed to get checkpoint from store: %w", got.error());
    copy = std::move(*got);
  }
  if (!lent && !copy) {
    if (forgetsEntries(store)) return noPendingCheckPoint(checkPointID, store::ErrCheckPointNotFound);
    return Errorf("checkpoint[%s] not exist", checkPointID);
  }
  adkSerialization rec;
  if (Error e = serialization::UnmarshalBinaryFresh(lent ? *lent : *copy, ValueRef::Of(rec))) {
    return Errorf("failed to decode checkpoint: %w", e);
  }
  return rec;
}

// The restored call context and the resume information of a checkpoint.
Result<std::pair<Context, std::shared_ptr<ResumeInfo>>> loadCheckPoint(
    const Context& ctx, const std::shared_ptr<core::CheckPointStore>& store, const std::string& checkPointID) {
  auto read = readCheckPoint(ctx, store, checkPointID);
  if (!read.ok()) return read.error();
  adkSerialization& rec = *read;
  // The run context is later added on top of `c`, not `ctx`, so the returned context carries both;
  // going back to `ctx` there would lose the interrupt state.
  Context c = core::PopulateInterruptState(ctx, std::move(rec.InterruptID2Address), std::move(rec.InterruptID2State));
  if (!rec.RunCtx) rec.RunCtx = std::make_shared<runContext>();
  // AddSessionValues ignores a context without a session, so without this default the values given
  // on resume would be dropped silently.
  if (!rec.RunCtx->Session) rec.RunCtx->Session = std::make_shared<runSession>();
  c = setRunCtx(c, rec.RunCtx);
  auto info = std::make_shared<ResumeInfo>();
  info->EnableStreaming = rec.EnableStreaming;
  info->InterruptInfo = rec.Info;
  return std::make_pair(c, info);
}

}  // namespace

std::shared_ptr<Runner> NewRunner(const Context&, RunnerConfig conf) { return std::make_shared<Runner>(std::move(conf)); }

commonOptions getCommonOptions(const std::vector<AgentRunOption>& options) {
  return GetImplSpecificOptions(commonOptions{}, options);
}

AgentRunOption WithCheckPointID(std::string id) {
  return WrapImplSpecificOptFn<commonOptions>([id = std::move(id)](commonOptions* o) { o->checkPointID = id; });
}

// Assigns the whole map: of two such options in one list, the one applied last replaces the
// other's values instead of adding to them.
AgentRunOption WithSessionValues(std::map<std::string, Any> values) {
  return WrapImplSpecificOptFn<commonOptions>(
      [values = std::move(values)](commonOptions* o) { o->sessionValues = values; });
}

AgentRunOption WithSkipTransferMessages() {
  return WrapImplSpecificOptFn<commonOptions>([](commonOptions* o) { o->skipTransferMessages = true; });
}

AgentEventIterator Runner::Run(const Context& ctx, std::vector<MessagePtr> messages,
                               const std::vector<AgentRunOption>& options) const {
  if (!a_) return genErrorIter(Error::New("runner has no agent"));
  commonOptions co = getCommonOptions(options);
  auto fa = toFlowAgent(ctx, a_);
  auto input = std::make_shared<AgentInput>();
  input->Messages = std::move(messages);
  input->EnableStreaming = enableStreaming_;
  Context c = ctxWithNewRunCtx(ctx, input);
  // Has to come before fa->Run, so that the values are in the session when the agent starts.
  AddSessionValues(c, co.sessionValues);
  auto iter = fa->Run(c, input, options);
  // Without a store the events go out as the agent made them: turning the interrupt into public
  // contexts is done only in the pump.
  if (!store_) return iter;
  return pump(c, std::move(iter), co.checkPointID, false);
}

AgentEventIterator Runner::Query(const Context& ctx, const std::string& query,
                                 const std::vector<AgentRunOption>& options) const {
  return Run(ctx, {schema::UserMessage(query)}, options);
}

Result<AgentEventIterator> Runner::TargetedResume(const Context& ctx, const std::string& checkPointID,
                                                  const std::map<std::string, Any>& targets,
                                                  const std::vector<AgentRunOption>& options) const {
  if (!store_) return Error::New("failed to resume: store is nil");
  if (!a_) return Error::New("runner has no agent");
  // Claiming comes before reading, so while one resume holds the checkpoint a second one is turned
  // away before it loads anything or starts the agent. A store that cannot claim skips this step.
  if (auto claimer = std::dynamic_pointer_cast<store::CheckPointClaimer>(store_)) {
    Error err = claimer->Claim(ctx, checkPointID, claimLease_);
    if (Is(err, store::ErrCheckPointClaimed)) {
      return Errorf("failed to resume: checkpoint[%s] is already being resumed: %w", checkPointID, err);
    }
    if (Is(err, store::ErrCheckPointNotFound)) return noPendingCheckPoint(checkPointID, err);
    if (err) return Errorf("failed to resume: failed to claim checkpoint: %w", err);
  }
  auto loaded = loadCheckPoint(ctx, store_, checkPointID);
  if (!loaded.ok()) {
    // This error already names the checkpoint and what may have become of it, so it gets no
    // prefix. Others, such as a decoding failure, do.
    if (Is(loaded.error(), store::ErrCheckPointNotFound)) return loaded.error();
    return Errorf("failed to load from checkpoint: %w", loaded.error());
  }
  auto [c, info] = std::move(*loaded);
  // Goes into the restored session before the agent resumes: a key saved as 1 and passed here as 2
  // reads 2, and saved keys that are not passed keep their values.
  AddSessionValues(c, getCommonOptions(options).sessionValues);
  if (!targets.empty()) c = core::BatchResumeWithData(c, targets);
  auto fa = toFlowAgent(c, a_);
  auto iter = fa->Resume(c, info, options);
  // Handing on the same ID means that another interrupt in the resumed run is saved under it
  // again.
  return pump(c, std::move(iter), checkPointID, true);
}

// Reads the entry without claiming it and starts no agent, so looking does not use up the right to
// resume. The event is put together from the parts saved when the interrupt passed; its contexts
// have no parents and internalInterrupted stays unset.
Result<AgentEventPtr> Runner::PendingInterrupt(const Context& ctx, const std::string& checkPointID) const {
  if (!store_) return Error::New("failed to read pending interrupt: store is nil");
  auto got = store_->Get(ctx, checkPointID);
  if (!got.ok()) return Errorf("failed to get checkpoint from store: %w", got.error());
  if (!got->has_value()) return noPendingCheckPoint(checkPointID, store::ErrCheckPointNotFound);
  adkSerialization rec;
  // Filled as it was just declared, without a zero record copied over it.
  if (Error e = serialization::UnmarshalBinaryFresh(**got, ValueRef::Of(rec))) {
    return Errorf("failed to decode checkpoint[%s]: %w", checkPointID, e);
  }
  auto e = std::make_shared<AgentEvent>();
  e->AgentName = std::move(rec.InterruptAgentName);
  e->RunPath = std::move(rec.InterruptRunPath);
  e->Action = std::make_shared<AgentAction>();
  e->Action->Interrupted = std::make_shared<InterruptInfo>();
  if (rec.Info) e->Action->Interrupted->Data = rec.Info->Data;
  e->Action->Interrupted->InterruptContexts = std::move(rec.InterruptContexts);
  return e;
}

namespace {

// The runner's event pump, one event per step, run by whoever reads the
// runner's iterator: forwards the agent's events, turns the interrupt into
// public interrupt contexts and, once the agent's events have ended, writes
// the checkpoint (or forgets an answered one) before the reader sees the end.
struct eventPump {
  Context ctx;
  AgentEventIterator iter;
  std::optional<std::string> checkPointID;
  std::shared_ptr<core::CheckPointStore> store;
  bool enableStreaming = false;
  std::chrono::milliseconds ttl{0};
  bool resumed = false;
  interruptSeen seen;
  bool failed = false;

  // Returning without Close leaves the iterator open for another step, which is how a null event
  // is skipped. A throw from Next or forward ends in the catch: the reader gets the panic event
  // and then the end, and since finish is not run, the checkpoint is neither written nor deleted.
  void operator()(const AgentEventGenerator& gen) {
    try {
      auto [e, ok] = iter.Next();
      if (!ok) {
        finish(gen);
      } else if (e) {
        forward(gen, std::move(e));
        return;
      } else {
        return;
      }
    } catch (...) {
      sendPanicEvent(gen);
    }
    gen.Close();
  }

  // forward and finish are out of line: the agent's whole run nests below
  // the Next() call above, in a frame that need not hold what they use.
  [[gnu::noinline]] void forward(const AgentEventGenerator& gen, AgentEventPtr e) {
    // Stays set for the rest of the run: a resumed run that reported an error does not delete its
    // checkpoint.
    if (e->Err) failed = true;
    if (e->Action && e->Action->internalInterrupted) {
      // The record holds one signal. The throw is caught in operator(), which sends a panic event
      // and closes.
      if (seen.sig) throw Panic("multiple interrupt actions should not happen in Runner");
      seen.sig = e->Action->internalInterrupted;
      if (e->Action->Interrupted) seen.data = e->Action->Interrupted->Data;
      auto replaced = std::make_shared<AgentEvent>();
      replaced->AgentName = e->AgentName;
      replaced->RunPath = e->RunPath;
      replaced->Output = e->Output;
      replaced->Action = std::make_shared<AgentAction>();
      replaced->Action->Interrupted = std::make_shared<InterruptInfo>();
      replaced->Action->Interrupted->Data = seen.data;
      replaced->Action->Interrupted->InterruptContexts = core::ToInterruptContexts(seen.sig.get(), encapsulateAddress);
      replaced->Action->internalInterrupted = seen.sig;
      if (checkPointID) {
        seen.agentName = e->AgentName;
        seen.runPath = e->RunPath;
        // Each context is copied before its Parent is cut, so the event sent to the reader keeps
        // its parent links while the saved list has none.
        for (const auto& c : replaced->Action->Interrupted->InterruptContexts) {
          auto flat = std::make_shared<core::InterruptCtx>(*c);
          flat->Parent = nullptr;
          seen.contexts.push_back(std::move(flat));
        }
      }
      e = std::move(replaced);
    }
    gen.Send(std::move(e));
  }

  [[gnu::noinline]] void finish(const AgentEventGenerator& gen) {
    iter = AgentEventIterator();  // the agent's events are over
    // An interrupt is saved even if an error passed as well. Without one, only a resumed run free
    // of errors deletes; a first run that ends normally leaves the store alone.
    if (seen.sig && checkPointID) {
      if (Error err = saveCheckPoint(ctx, store, enableStreaming, ttl, *checkPointID, seen)) {
        auto e = std::make_shared<AgentEvent>();
        e->Err = Errorf("failed to save checkpoint: %w", err);
        gen.Send(std::move(e));
      }
    } else if (resumed && !seen.sig && !failed && checkPointID) {
      // The interrupt was answered and the run is over: nothing is pending.
      if (auto deleter = std::dynamic_pointer_cast<store::CheckPointDeleter>(store)) {
        if (Error err = deleter->Delete(ctx, *checkPointID)) {
          auto e = std::make_shared<AgentEvent>();
          e->Err = Errorf("failed to delete checkpoint: %w", err);
          gen.Send(std::move(e));
        }
      }
    }
  }
};

}  // namespace

AgentEventIterator Runner::pump(const Context& ctx, AgentEventIterator iter, std::optional<std::string> checkPointID,
                                bool resumed) const {
  // The pump holds its settings and the store pointer by value and does not refer back to the
  // Runner, so it can go on after the Runner is gone.
  eventPump p;
  p.ctx = ctx;
  p.iter = std::move(iter);
  p.checkPointID = std::move(checkPointID);
  p.store = store_;
  p.enableStreaming = enableStreaming_;
  p.ttl = ttl_;
  p.resumed = resumed;
  return NewPulledIterator<AgentEventPtr>(std::move(p));
}

}  // namespace ravo::adk
