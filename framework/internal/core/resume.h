// Resume context: handing saved states and the user's answers back to the
// components that interrupted.
//
// Each component entered during a run gets an address record in the call
// context (`AppendAddressSegment`). A resumed run also carries one run-wide
// resume record, created by the first of `PopulateInterruptState` (the maps
// of a loaded checkpoint) and `BatchResumeWithData` (the user's answers keyed
// by interrupt ID). When a component is entered at an address stored for an
// interrupt ID, it receives that ID's state and, when the user answered it,
// the answer; each at most once per run.
//
// Thread-safe: the run-wide record takes its lock for every claim and load;
// address records are made fresh per entry.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "ravo/framework/internal/core/interrupt.h"

namespace ravo::core {

// A context for the component (type, id, subID) entered below the current
// one, claiming its state and answer when the run is a resume.
Context AppendAddressSegment(const Context& ctx, const AddressSegmentType& type, const std::string& id,
                             const std::string& subID = "");

// The address of the innermost component of `ctx` (empty when none).
Address GetCurrentAddress(const Context& ctx);
// The same without a copy; the reference stays valid as long as `ctx` (or a
// context derived from it) lives.
const Address& CurrentAddress(const Context& ctx);

// The IDs of the child segments below the current address on the way to
// stored interrupt points.
Result<std::set<std::string>> GetNextResumptionPoints(const Context& ctx);

// Adds the user's answers (interrupt ID to data); a later answer for the same
// ID replaces an earlier one.
Context BatchResumeWithData(const Context& ctx, const std::map<std::string, Any>& resumeData);

// Loads a checkpoint's persistence maps, and claims for the current component
// the state (and answer) stored at its own address. The maps are taken over:
// pass them with std::move when they are not needed afterwards.
Context PopulateInterruptState(const Context& ctx, std::map<std::string, Address> id2Addr,
                               std::map<std::string, InterruptState> id2State);

namespace resume_internal {
struct Claim {
  bool present = false;    // there is an address record with the claim
  bool has_value = false;  // the claimed value is present
  Any value;
};
Claim InterruptStateOf(const Context& ctx);
Claim ResumeDataOf(const Context& ctx);

template <typename T>
std::tuple<bool, bool, T> Typed(const Claim& c) {
  if (!c.present) return {false, false, T{}};
  if (!c.has_value) return {true, false, T{}};
  if constexpr (std::is_same_v<T, Any>) {
    return {true, true, c.value};
  } else {
    if (const T* v = c.value.As<T>()) return {true, true, *v};
    return {true, false, T{}};
  }
}
}  // namespace resume_internal

// (wasInterrupted, hasState, state) of the current component.
template <typename T>
std::tuple<bool, bool, T> GetInterruptState(const Context& ctx) {
  return resume_internal::Typed<T>(resume_internal::InterruptStateOf(ctx));
}

// (isResumeTarget, hasData, data) of the current component.
template <typename T>
std::tuple<bool, bool, T> GetResumeContext(const Context& ctx) {
  return resume_internal::Typed<T>(resume_internal::ResumeDataOf(ctx));
}

}  // namespace ravo::core
