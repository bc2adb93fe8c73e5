/*
 * Carries the state of one agent run in the call context and guards what its agents share.
 * Functions that extend the path copy the run context, change the copy and return a new context
 * holding it, so the caller's context keeps its old path while both point to one session. Recorded
 * events sit in wrappers whose mutex orders the two users of a stream: the join for readers and
 * the rebuild for the checkpoint encoding.
 */
#include "ravo/framework/adk/runctx.h"

#include <algorithm>

#include "ravo/framework/schema/concat.h"
#include "ravo/platform/eof.h"

namespace ravo::adk {

agentEventWrapper::agentEventWrapper(const agentEventWrapper& o) {
  // The copy shares the event pointer, and with it the event's stream, but has a mutex of its own.
  // Holding `o.mu` keeps a join running on `o` from setting the message while it is copied.
  std::lock_guard<std::mutex> lk(const_cast<std::mutex&>(o.mu));
  event = o.event;
  concatenatedMessage = o.concatenatedMessage;
}

agentEventWrapper& agentEventWrapper::operator=(const agentEventWrapper& o) {
  // Locking one mutex twice below would be undefined, so self-assignment leaves first. For two
  // objects, scoped_lock avoids a deadlock with a thread that assigns the other way round.
  if (this == &o) return *this;
  std::scoped_lock lk(mu, const_cast<std::mutex&>(o.mu));
  event = o.event;
  concatenatedMessage = o.concatenatedMessage;
  return *this;
}

namespace {

// The event's output, as the checkpoint encoding reads it. A streamed message
// that was already joined had its stream used up by the join, so the stream
// is first rebuilt from the joined message.
void* WrapperOutput(void* p) {
  auto* w = static_cast<agentEventWrapper*>(p);
  {
    std::lock_guard<std::mutex> lk(w->mu);
    const auto& out = w->event->Output;
    // Each call makes a new one-message stream and leaves the joined message cached, so the event
    // can be encoded again. In a newly made wrapper, as when decoding, nothing is cached and only
    // the address of the output is returned.
    if (w->concatenatedMessage && out && out->MessageOutput && out->MessageOutput->IsStreaming) {
      out->MessageOutput->MessageStream =
          schema::StreamReaderFromArray(std::vector<MessagePtr>{w->concatenatedMessage});
    }
  }
  return &w->event->Output;
}

}  // namespace

void RavoDescribe(RecordBuilder<agentEventWrapper>& b) {
  b.Add<std::string>("AgentName", [](void* p) -> void* { return &static_cast<agentEventWrapper*>(p)->event->AgentName; });
  b.Add<std::vector<RunStep>>("RunPath",
                              [](void* p) -> void* { return &static_cast<agentEventWrapper*>(p)->event->RunPath; });
  b.Add<std::shared_ptr<AgentOutput>>("Output", &WrapperOutput);
  b.Add<std::shared_ptr<AgentAction>>("Action",
                                      [](void* p) -> void* { return &static_cast<agentEventWrapper*>(p)->event->Action; });
}

// Copies the pointers, not the events: both sessions then hold the same wrappers, so a message
// joined through one is cached for the other too.
runSession::runSession(const runSession& o) {
  std::lock_guard<std::mutex> lk(o.mtx);
  Events = o.Events;
  Values = o.Values;
}

runSession& runSession::operator=(const runSession& o) {
  if (this == &o) return *this;
  std::scoped_lock lk(mtx, o.mtx);
  Events = o.Events;
  Values = o.Values;
  return *this;
}

// A full list doubles, to at least 4 places: an empty one gets room for 4, one restored with 5
// events and no spare room gets 10.
void runSession::addEvent(AgentEventPtr event) {
  auto w = std::make_shared<agentEventWrapper>(std::move(event));
  std::lock_guard<std::mutex> lk(mtx);
  // A run adds a few events to what it started with (a resumed session
  // starts exactly full): room for several at once rather than one more
  // list for each.
  if (Events.size() == Events.capacity()) Events.reserve(std::max<size_t>(4, 2 * Events.size()));
  Events.push_back(std::move(w));
}

std::vector<agentEventWrapperPtr> runSession::getEvents() const {
  std::lock_guard<std::mutex> lk(mtx);
  return Events;
}

std::map<std::string, Any> runSession::getValues() const {
  std::lock_guard<std::mutex> lk(mtx);
  return Values;
}

void runSession::addValue(const std::string& key, Any value) {
  std::lock_guard<std::mutex> lk(mtx);
  Values[key] = std::move(value);
}

void runSession::addValues(const std::map<std::string, Any>& values) {
  std::lock_guard<std::mutex> lk(mtx);
  for (const auto& [k, v] : values) Values[k] = v;
}

std::pair<Any, bool> runSession::getValue(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mtx);
  auto it = Values.find(key);
  if (it == Values.end()) return {Any(), false};
  return {it->second, true};
}

std::shared_ptr<runContext> runContext::deepCopy() const {
  auto c = std::make_shared<runContext>();
  c->RootInput = RootInput;
  c->RunPath = RunPath;
  c->Session = Session;
  return c;
}

namespace {
const ContextKey<runContextPtr> kRunCtxKey;

runContextPtr freshRunCtx() {
  auto rc = std::make_shared<runContext>();
  rc->Session = std::make_shared<runSession>();
  return rc;
}

runContextPtr copyOrFresh(const Context& ctx) {
  if (auto rc = getRunCtx(ctx)) return rc->deepCopy();
  return freshRunCtx();
}
}  // namespace

runContextPtr getRunCtx(const Context& ctx) {
  const runContextPtr* rc = Value(ctx, kRunCtxKey);
  return rc ? *rc : nullptr;
}

Context setRunCtx(const Context& ctx, runContextPtr rc) { return WithValue(ctx, kRunCtxKey, std::move(rc)); }

std::shared_ptr<runSession> getSession(const Context& ctx) {
  auto rc = getRunCtx(ctx);
  return rc ? rc->Session : nullptr;
}

Context ctxWithNewRunCtx(const Context& ctx, std::shared_ptr<AgentInput> input) {
  auto rc = freshRunCtx();
  rc->RootInput = std::move(input);
  return setRunCtx(ctx, std::move(rc));
}

std::pair<Context, runContextPtr> initRunCtx(const Context& ctx, const std::string& agentName,
                                             const std::shared_ptr<AgentInput>& input) {
  auto rc = copyOrFresh(ctx);
  rc->RunPath.emplace_back(agentName);
  // Tested after the append, so 1 means that `agentName` is the first step. With {outer} already
  // in the path, adding `inner` gives 2 and the root input stays.
  if (rc->RunPath.size() == 1 && input) rc->RootInput = input;
  return {setRunCtx(ctx, rc), rc};
}

Context updateRunPathOnly(const Context& ctx, const std::vector<std::string>& agentNames) {
  auto rc = copyOrFresh(ctx);
  for (const auto& n : agentNames) rc->RunPath.emplace_back(n);
  return setRunCtx(ctx, std::move(rc));
}

std::map<std::string, Any> GetSessionValues(const Context& ctx) {
  auto s = getSession(ctx);
  return s ? s->getValues() : std::map<std::string, Any>{};
}

void AddSessionValue(const Context& ctx, const std::string& key, Any value) {
  if (auto s = getSession(ctx)) s->addValue(key, std::move(value));
}

void AddSessionValues(const Context& ctx, const std::map<std::string, Any>& values) {
  if (auto s = getSession(ctx)) s->addValues(values);
}

Result<MessagePtr> getMessageFromWrappedEvent(const agentEventWrapperPtr& w) {
  const auto& out = w->event->Output;
  if (!out || !out->MessageOutput) return MessagePtr();
  const auto& v = out->MessageOutput;
  if (!v->IsStreaming) return v->Message;
  // Held from the cache test through the last receive and the join. A second caller waits as long
  // as the stream takes and then finds the message cached.
  std::lock_guard<std::mutex> lk(w->mu);
  if (w->concatenatedMessage) return w->concatenatedMessage;
  MessageStreamReader stream = v->MessageStream;
  // Declared after the lock and so destroyed before it: the stream is closed, on success and on
  // each error return, before another reader can get the mutex.
  struct CloseOnLeave {
    MessageStreamReader& s;
    ~CloseOnLeave() { s.Close(); }
  } closer{stream};
  std::vector<MessagePtr> chunks;
  for (;;) {
    auto item = stream.Recv();
    if (item.err == ErrEOF) break;
    // Chunks received before the error are dropped and the cache stays null, so a partial message
    // is not taken for the whole one.
    if (item.err) return item.err;
    chunks.push_back(std::move(item.chunk));
  }
  if (chunks.empty()) return Error::New("no messages in MessageVariant.MessageStream");
  // A single chunk is already the whole message and is cached as the same object, without a join.
  if (chunks.size() == 1) {
    w->concatenatedMessage = chunks[0];
    return chunks[0];
  }
  auto joined = schema::ConcatMessages(chunks);
  if (!joined.ok()) return joined.error();
  w->concatenatedMessage = *joined;
  return *joined;
}

}  // namespace ravo::adk
