#include "ravo/framework/internal/core/resume.h"

#include <memory>
#include <mutex>
#include <optional>

namespace ravo::core {
namespace {

// The per-component record, held in the context node itself. Its claim
// fields are written when it is made, and once more by PopulateInterruptState
// for the component loading a checkpoint; `mu` orders that write with
// readers.
struct AddrCtx {
  Address addr;
  mutable std::mutex mu;
  mutable std::optional<InterruptState> interruptState;
  mutable bool isResumeTarget = false;
  mutable Any resumeData;

  explicit AddrCtx(Address a) : addr(std::move(a)) {}
  AddrCtx(AddrCtx&& o) noexcept
      : addr(std::move(o.addr)),
        interruptState(std::move(o.interruptState)),
        isResumeTarget(o.isResumeTarget),
        resumeData(std::move(o.resumeData)) {}
};

// A stored interrupt point: its address and whether its state and its answer
// have been handed out in this run.
struct Point {
  Address addr;
  bool stateUsed = false;
  bool resumeDataUsed = false;
};

// The run-wide resume record. The used-flags of an ID live beside its
// address: an ID is only ever claimed at a stored address.
struct GlobalResumeInfo {
  std::mutex mu;
  std::map<std::string, Any> id2ResumeData;
  std::map<std::string, InterruptState> id2State;
  std::map<std::string, Point> id2Addr;
};

const ContextKey<AddrCtx> kAddrCtxKey;
const ContextKey<std::shared_ptr<GlobalResumeInfo>> kResumeInfoKey;

const AddrCtx* AddrOf(const Context& ctx) { return Value(ctx, kAddrCtxKey); }

std::shared_ptr<GlobalResumeInfo> ResumeOf(const Context& ctx) {
  auto* p = Value(ctx, kResumeInfoKey);
  return p ? *p : nullptr;
}

const Address& EmptyAddress() {
  static const Address* empty = new Address();
  return *empty;
}

}  // namespace

Context AppendAddressSegment(const Context& ctx, const AddressSegmentType& type, const std::string& id,
                             const std::string& subID) {
  // The address is built once, at its final size, and the record is made
  // right in its context level: claims are written there before the level is
  // linked, while nothing else can see it.
  const Address& parent = CurrentAddress(ctx);
  Address addr;
  addr.reserve(parent.size() + 1);
  addr.insert(addr.end(), parent.begin(), parent.end());
  AddressSegment& seg = addr.emplace_back();
  seg.ID = id;
  seg.Type = type;
  seg.SubID = subID;
  auto node = std::make_shared<context_internal::ValueNode<AddrCtx>>(&kAddrCtxKey, AddrCtx(std::move(addr)));
  const AddrCtx& rec = node->held;

  if (auto g = ResumeOf(ctx)) {
    // Loads of checkpoint maps and claims are serialised by the record's lock,
    // so restores running side by side never see half-merged maps.
    std::lock_guard lock(g->mu);
    // The first stored point at this address whose state is still unclaimed.
    auto it = g->id2Addr.begin();
    for (; it != g->id2Addr.end(); ++it) {
      if (!it->second.stateUsed && it->second.addr.Equals(rec.addr)) break;
    }
    if (it != g->id2Addr.end()) {
      const std::string& iid = it->first;
      Point& point = it->second;
      auto st = g->id2State.find(iid);
      rec.interruptState = st != g->id2State.end() ? st->second : InterruptState{};
      point.stateUsed = true;
      if (!point.resumeDataUsed) {
        if (auto d = g->id2ResumeData.find(iid); d != g->id2ResumeData.end()) {
          rec.resumeData = d->second;
          rec.isResumeTarget = true;
          point.resumeDataUsed = true;
        }
      }
    }
  }
  return context_internal::Link(ctx, std::move(node));
}

Address GetCurrentAddress(const Context& ctx) { return CurrentAddress(ctx); }

const Address& CurrentAddress(const Context& ctx) {
  const AddrCtx* cur = AddrOf(ctx);
  return cur ? cur->addr : EmptyAddress();
}

Result<std::set<std::string>> GetNextResumptionPoints(const Context& ctx) {
  auto g = ResumeOf(ctx);
  if (!g) return Error::New("GetNextResumptionPoints: failed to get resume info from context");
  const Address& cur = CurrentAddress(ctx);
  std::set<std::string> out;
  std::lock_guard lock(g->mu);
  for (const auto& [iid, point] : g->id2Addr) {
    const Address& addr = point.addr;
    if (addr.size() > cur.size() && addr.HasPrefix(cur)) out.insert(addr[cur.size()].ID);
  }
  return out;
}

Context BatchResumeWithData(const Context& ctx, const std::map<std::string, Any>& resumeData) {
  if (auto g = ResumeOf(ctx)) {
    std::lock_guard lock(g->mu);
    for (const auto& [k, v] : resumeData) g->id2ResumeData[k] = v;
    return ctx;
  }
  auto g = std::make_shared<GlobalResumeInfo>();
  g->id2ResumeData = resumeData;
  return WithValue(ctx, kResumeInfoKey, std::move(g));
}

Context PopulateInterruptState(const Context& ctx, std::map<std::string, Address> id2Addr,
                               std::map<std::string, InterruptState> id2State) {
  Context out = ctx;
  auto g = ResumeOf(ctx);
  if (!g) {
    g = std::make_shared<GlobalResumeInfo>();
    out = WithValue(ctx, kResumeInfoKey, g);
  }
  const AddrCtx* cur = AddrOf(ctx);
  std::lock_guard lock(g->mu);
  // The maps are taken over node by node (keys and addresses moved, not
  // copied); the first loaded point at the current component's address is
  // noted on the way.
  auto own = g->id2Addr.end();
  while (!id2Addr.empty()) {
    auto node = id2Addr.extract(id2Addr.begin());
    const bool mine = own == g->id2Addr.end() && cur && node.mapped().Equals(cur->addr);
    auto at = g->id2Addr.try_emplace(std::move(node.key())).first;
    at->second.addr = std::move(node.mapped());
    if (mine) own = at;
  }
  g->id2State = std::move(id2State);
  if (own == g->id2Addr.end()) return out;

  const std::string& iid = own->first;
  Point& point = own->second;
  std::lock_guard ownLock(cur->mu);
  if (!point.stateUsed) {
    auto st = g->id2State.find(iid);
    cur->interruptState = st != g->id2State.end() ? st->second : InterruptState{};
    point.stateUsed = true;
  }
  if (!point.resumeDataUsed) {
    auto d = g->id2ResumeData.find(iid);
    cur->isResumeTarget = true;
    cur->resumeData = d != g->id2ResumeData.end() ? d->second : Any();
    point.resumeDataUsed = true;
  }
  return out;
}

namespace resume_internal {

Claim InterruptStateOf(const Context& ctx) {
  const AddrCtx* cur = AddrOf(ctx);
  if (!cur) return {};
  std::lock_guard lock(cur->mu);
  if (!cur->interruptState) return {};
  const Any& s = cur->interruptState->State;
  return Claim{true, s.has_value(), s};
}

Claim ResumeDataOf(const Context& ctx) {
  const AddrCtx* cur = AddrOf(ctx);
  if (!cur) return {};
  std::lock_guard lock(cur->mu);
  if (!cur->isResumeTarget) return {};
  return Claim{true, cur->resumeData.has_value(), cur->resumeData};
}

}  // namespace resume_internal
}  // namespace ravo::core
