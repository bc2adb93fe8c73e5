// Arbitrary bytes given to the agent checkpoint decoder must give an error or
// a value, never a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/internal/serialization/binary.h"
#include "framework/schema/message.h"
#include "framework/schema/register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::schema::RegisterTypes();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ravo::Any any;
  (void)ravo::serialization::UnmarshalBinary(in, &any);
  ravo::schema::MessagePtr msg;
  (void)ravo::serialization::UnmarshalBinary(in, &msg);
  if (any.has_value()) (void)ravo::serialization::MarshalBinary(any);
  return 0;
}
