// Arbitrary bytes given to the graph checkpoint decoder must give an error or
// a value, never a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::schema::RegisterTypes();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ravo::serialization::InternalSerializer s;
  ravo::Any any;
  (void)s.Unmarshal(in, &any);
  ravo::schema::MessagePtr msg;
  (void)s.Unmarshal(in, &msg);
  if (any.has_value()) (void)s.Marshal(any);
  return 0;
}
