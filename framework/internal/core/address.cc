/*
 * Renders an address as text and compares addresses segment by segment, with equality built on the
 * prefix test.
 */
#include "ravo/framework/internal/core/address.h"

namespace ravo::core {

namespace {

bool SegmentEquals(const AddressSegment& a, const AddressSegment& b) {
  return a.Type.value == b.Type.value && a.ID == b.ID && a.SubID == b.SubID;
}

}  // namespace

std::string Address::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    const AddressSegment& s = (*this)[i];
    if (i) out += ';';
    out += s.Type.value;
    out += ':';
    out += s.ID;
    // An empty SubID adds no trailing colon: an agent named A gives "agent:A".
    if (!s.SubID.empty()) {
      out += ':';
      out += s.SubID;
    }
  }
  return out;
}

bool Address::Equals(const Address& other) const { return size() == other.size() && HasPrefix(other); }

bool Address::HasPrefix(const Address& prefix) const {
  // Keeps the loop from indexing past this address; an empty prefix matches every address.
  if (prefix.size() > size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!SegmentEquals((*this)[i], prefix[i])) return false;
  }
  return true;
}

}  // namespace ravo::core
