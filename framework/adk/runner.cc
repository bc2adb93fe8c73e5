#include "framework/adk/runner.h"

#include "framework/adk/flow.h"
#include "framework/adk/interrupt.h"
#include "framework/adk/producer.h"
#include "framework/internal/core/resume.h"
#include "framework/internal/serialization/binary.h"
#include "platform/format.h"
#include "platform/panic.h"
#include "platform/task.h"

namespace ravo::adk {

namespace {

Error saveCheckPoint(const Context& ctx, const std::shared_ptr<core::CheckPointStore>& store, bool enableStreaming,
                     const std::string& checkPointID, const Any& data, const core::InterruptSignal* sig) {
  adkSerialization rec;
  rec.RunCtx = getRunCtx(ctx);
  rec.Info = std::make_shared<InterruptInfo>();
  rec.Info->Data = data;
  rec.EnableStreaming = enableStreaming;
  auto maps = core::SignalToPersistenceMaps(sig);
  rec.InterruptID2Address = std::move(maps.id2Addr);
  rec.InterruptID2State = std::move(maps.id2State);
  auto bytes = serialization::MarshalBinary(Any(std::move(rec)));
  if (!bytes.ok()) return Errorf("failed to encode checkpoint: %w", bytes.error());
  return store->Set(ctx, checkPointID, std::move(*bytes));
}

// The restored call context and the resume information of a checkpoint.
Result<std::pair<Context, std::shared_ptr<ResumeInfo>>> loadCheckPoint(
    const Context& ctx, const std::shared_ptr<core::CheckPointStore>& store, const std::string& checkPointID) {
  auto got = store->Get(ctx, checkPointID);
  if (!got.ok()) return Errorf("failed to get checkpoint from store: %w", got.error());
  if (!got->has_value()) return Errorf("checkpoint[%s] not exist", checkPointID);
  adkSerialization rec;
  if (Error e = serialization::UnmarshalBinary(**got, &rec)) return Errorf("failed to decode checkpoint: %w", e);
  Context c = core::PopulateInterruptState(ctx, rec.InterruptID2Address, rec.InterruptID2State);
  if (!rec.RunCtx) rec.RunCtx = std::make_shared<runContext>();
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
  AddSessionValues(c, co.sessionValues);
  auto iter = fa->Run(c, input, options);
  if (!store_) return iter;
  return pump(c, std::move(iter), co.checkPointID);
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
  auto loaded = loadCheckPoint(ctx, store_, checkPointID);
  if (!loaded.ok()) return Errorf("failed to load from checkpoint: %w", loaded.error());
  auto [c, info] = std::move(*loaded);
  AddSessionValues(c, getCommonOptions(options).sessionValues);
  if (!targets.empty()) c = core::BatchResumeWithData(c, targets);
  auto fa = toFlowAgent(c, a_);
  auto iter = fa->Resume(c, info, options);
  return pump(c, std::move(iter), checkPointID);
}

AgentEventIterator Runner::pump(const Context& ctx, AgentEventIterator iter,
                                std::optional<std::string> checkPointID) const {
  auto [out, gen] = NewAsyncIteratorPair<AgentEventPtr>();
  Go([ctx, iter = std::move(iter), gen = gen, checkPointID = std::move(checkPointID), store = store_,
      enableStreaming = enableStreaming_] {
    closeOnExit closer{gen};
    try {
      core::InterruptSignalPtr sig;
      Any data;
      for (;;) {
        auto [e, ok] = iter.Next();
        if (!ok) break;
        if (!e) continue;
        if (e->Action && e->Action->internalInterrupted) {
          if (sig) throw Panic("multiple interrupt actions should not happen in Runner");
          sig = e->Action->internalInterrupted;
          if (e->Action->Interrupted) data = e->Action->Interrupted->Data;
          auto replaced = std::make_shared<AgentEvent>();
          replaced->AgentName = e->AgentName;
          replaced->RunPath = e->RunPath;
          replaced->Output = e->Output;
          replaced->Action = std::make_shared<AgentAction>();
          replaced->Action->Interrupted = std::make_shared<InterruptInfo>();
          replaced->Action->Interrupted->Data = data;
          replaced->Action->Interrupted->InterruptContexts = core::ToInterruptContexts(sig.get(), encapsulateAddress);
          replaced->Action->internalInterrupted = sig;
          e = std::move(replaced);
        }
        gen.Send(std::move(e));
      }
      if (sig && checkPointID) {
        if (Error err = saveCheckPoint(ctx, store, enableStreaming, *checkPointID, data, sig.get())) {
          auto e = std::make_shared<AgentEvent>();
          e->Err = Errorf("failed to save checkpoint: %w", err);
          gen.Send(std::move(e));
        }
      }
    } catch (...) {
      sendPanicEvent(gen);
    }
  });
  return out;
}

}  // namespace ravo::adk
