// Addresses of the components of a run.
//
// Every component entered during a run (an agent, a compiled graph, a node, a
// tool call) adds one segment to the address it inherits from the call
// context, so that an interrupt raised deep inside a run can name exactly the
// component that raised it, and a resumed run can hand that component its
// saved state again.
#pragma once

#include <string>
#include <vector>

#include "ravo/platform/types.h"

namespace ravo::core {

// The kind of component a segment names.
RAVO_NAMED_SCALAR(AddressSegmentType, std::string);

inline const AddressSegmentType AddressSegmentAgent{"agent"};        // ID: agent name
inline const AddressSegmentType AddressSegmentRunnable{"runnable"};  // ID: graph name
inline const AddressSegmentType AddressSegmentNode{"node"};          // ID: node key
inline const AddressSegmentType AddressSegmentTool{"tool"};          // ID: tool name, SubID: call ID

struct AddressSegment {
  std::string ID;
  AddressSegmentType Type;
  // Tells apart several components of one kind and ID (calls of one tool).
  std::string SubID;
};
RAVO_DESCRIBE(AddressSegment, RAVO_FIELD(ID), RAVO_FIELD(Type), RAVO_FIELD(SubID))

// The segments from the root of the run to a component; empty at the root.
struct Address : std::vector<AddressSegment> {
  using std::vector<AddressSegment>::vector;

  // "type:id[:subid]" per segment, joined by ";" ("" for the root).
  std::string String() const;
  // Same length and byte-equal segments.
  bool Equals(const Address& other) const;
  // Whether `prefix` is a segment-wise prefix of this address.
  bool HasPrefix(const Address& prefix) const;
};

}  // namespace ravo::core
