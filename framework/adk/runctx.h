// Run context, run path and session.
//
// Every run the runner starts carries one `runContext` in the call context:
// the input that started the run, the path of agents from the root to the
// agent working now, and a session that all agents of the run share (the
// events recorded so far and a map of named values). The runner saves the
// whole run context in its checkpoint and puts it back on resume.
//
// Ownership: an agent that extends the path works on its own copy
// (`deepCopy`: same root input and session, own path). Events kept in the
// session are copies (`copyAgentEvent`) with their own stream readers.
//
// Thread-safety: the session's `mtx` guards `Events` and `Values`; each
// event wrapper has its own mutex, held while its stream is read and joined,
// so that two readers of the history never read one stream twice.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/adk/interface.h"

namespace ravo::adk {

// A recorded event. In checkpoints it is written as the wrapped event's
// fields AgentName, RunPath, Output and Action; a streamed message that was
// already joined is written from the joined message, since its stream was
// used up by the join. The event's error is not written: the checkpoint
// encoding has no form for error values, and the history that agents build
// from the session reads only messages.
struct agentEventWrapper {
  agentEventWrapper() : event(std::make_shared<AgentEvent>()) {}
  explicit agentEventWrapper(AgentEventPtr e) : event(std::move(e)) {}
  agentEventWrapper(const agentEventWrapper& o);
  agentEventWrapper& operator=(const agentEventWrapper& o);

  AgentEventPtr event;  // never null
  std::mutex mu;
  MessagePtr concatenatedMessage;  // guarded by mu
};
using agentEventWrapperPtr = std::shared_ptr<agentEventWrapper>;
void RavoDescribe(RecordBuilder<agentEventWrapper>& b);

struct runSession {
  runSession() = default;
  runSession(const runSession& o);
  runSession& operator=(const runSession& o);

  std::vector<agentEventWrapperPtr> Events;  // in the order added
  std::map<std::string, Any> Values;
  mutable std::mutex mtx;

  void addEvent(AgentEventPtr event);
  // The list as it is now; later appends do not change it.
  std::vector<agentEventWrapperPtr> getEvents() const;
  std::map<std::string, Any> getValues() const;
  void addValue(const std::string& key, Any value);
  void addValues(const std::map<std::string, Any>& values);
  std::pair<Any, bool> getValue(const std::string& key) const;
};
RAVO_DESCRIBE(runSession, RAVO_FIELD(Events), RAVO_FIELD(Values))

struct runContext {
  std::shared_ptr<AgentInput> RootInput;
  std::vector<RunStep> RunPath;  // root first
  std::shared_ptr<runSession> Session;

  // Same root input and session, a copy of the path.
  std::shared_ptr<runContext> deepCopy() const;
};
RAVO_DESCRIBE(runContext, RAVO_FIELD(RootInput), RAVO_FIELD(RunPath), RAVO_FIELD(Session))
using runContextPtr = std::shared_ptr<runContext>;

// ---- public session operations ----

// A snapshot of the session's values; empty without a run context.
std::map<std::string, Any> GetSessionValues(const Context& ctx);
// Sets one value; ignored without a run context.
void AddSessionValue(const Context& ctx, const std::string& key, Any value);
// Sets every pair under one hold of the lock; ignored without a run context.
void AddSessionValues(const Context& ctx, const std::map<std::string, Any>& values);

// ---- used by the agents of the kit ----

runContextPtr getRunCtx(const Context& ctx);
Context setRunCtx(const Context& ctx, runContextPtr rc);
std::shared_ptr<runSession> getSession(const Context& ctx);

// A fresh run context with `input` as root input, an empty path and a new
// session.
Context ctxWithNewRunCtx(const Context& ctx, std::shared_ptr<AgentInput> input);

// A copy of the current run context (or a fresh one) with one more step for
// `agentName`; the first agent of a run also sets the root input, when given.
std::pair<Context, runContextPtr> initRunCtx(const Context& ctx, const std::string& agentName,
                                             const std::shared_ptr<AgentInput>& input);

// A copy of the current run context (or a fresh one) with one step per name
// appended; the root input is left as it is.
Context updateRunPathOnly(const Context& ctx, const std::vector<std::string>& agentNames);
template <typename... Names>
  requires(std::is_convertible_v<Names, std::string> && ...)
Context updateRunPathOnly(const Context& ctx, Names&&... agentNames) {
  return updateRunPathOnly(ctx, std::vector<std::string>{std::string(std::forward<Names>(agentNames))...});
}

// The whole message of a recorded event: none (and no error) without a
// message output; the stream is read and joined once, under the wrapper's
// mutex, and the result cached.
Result<MessagePtr> getMessageFromWrappedEvent(const agentEventWrapperPtr& w);

}  // namespace ravo::adk
