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
  // The address is built once, at its final size.
  const Address& parent = CurrentAddress(ctx);
  Address addr;
  addr.reserve(parent.size() + 1);
  addr.insert(addr.end(), parent.begin(), parent.end());
  addr.push_back(AddressSegment{id, type, subID});
  AddrCtx rec(std::move(addr));

  if (auto g = ResumeOf(ctx)) {
    // Loads of checkpoint maps and claims are serialised by the record's lock,
    // so restores running side by side never see half-merged maps.
    std::lock_guard lock(g->mu);
    Point* matched = nullptr;
    const std::string* matchedID = nullptr;
    for (auto& [iid, point] : g->id2Addr) {
      if (!point.addr.Equals(rec.addr)) continue;
      if (point.stateUsed) continue;
      if (auto st = g->id2State.find(iid); st != g->id2State.end()) {
        rec.interruptState = st->second;
      } else {
        rec.interruptState = InterruptState{};
      }
      point.stateUsed = true;
      matched = &point;
      matchedID = &iid;
      break;
    }
    if (matched && !matched->resumeDataUsed) {
      if (auto d = g->id2ResumeData.find(*matchedID); d != g->id2ResumeData.end()) {
        rec.resumeData = d->second;
        rec.isResumeTarget = true;
        matched->resumeDataUsed = true;
      }
    }
  }
  return WithValue(ctx, kAddrCtxKey, std::move(rec));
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

Context PopulateInterruptState(const Context& ctx, const std::map<std::string, Address>& id2Addr,
                               const std::map<std::string, InterruptState>& id2State) {
  Context out = ctx;
  auto g = ResumeOf(ctx);
  if (g) {
    std::lock_guard lock(g->mu);
    for (const auto& [k, v] : id2Addr) g->id2Addr[k].addr = v;
    g->id2State = id2State;
  } else {
    g = std::make_shared<GlobalResumeInfo>();
    for (const auto& [k, v] : id2Addr) g->id2Addr.emplace_hint(g->id2Addr.end(), k, Point{v});
    g->id2State = id2State;
    out = WithValue(ctx, kResumeInfoKey, g);
  }

  const AddrCtx* cur = AddrOf(ctx);
  if (!cur) return out;
  for (const auto& [iid, addr] : id2Addr) {
    if (!addr.Equals(cur->addr)) continue;
    std::scoped_lock lock(g->mu, cur->mu);
    Point& point = g->id2Addr[iid];
    if (!point.stateUsed) {
      auto st = id2State.find(iid);
      cur->interruptState = st != id2State.end() ? st->second : InterruptState{};
      point.stateUsed = true;
    }
    if (!point.resumeDataUsed) {
      auto d = g->id2ResumeData.find(iid);
      cur->isResumeTarget = true;
      cur->resumeData = d != g->id2ResumeData.end() ? d->second : Any();
      point.resumeDataUsed = true;
    }
    break;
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
