// Arbitrary bytes given to the binary checkpoint decoder must give an error
// or a value, never a crash, a hang or a leak. Every type an agent
// checkpoint of the ticket booker holds is registered, so that inputs close
// to real checkpoints (the seeds) reach deep into the records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/framework/adk/chatmodel.h"
#include "ravo/framework/adk/interface.h"
#include "ravo/framework/adk/react.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/adk/workflow.h"
#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    ravo::schema::RegisterTypes();
    ravo::compose::RegisterCheckpointTypes();
    ravo::compose::RegisterToolsNodeTypes();
    ravo::adk::RegisterTypes();
    ravo::adk::RegisterChatModelAgentTypes();
    ravo::adk::RegisterReactTypes();
    ravo::adk::RegisterWorkflowTypes();
    ravo::examples::tool::RegisterReviewTypes();
    return true;
  }();
  (void)registered;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ravo::Any any;
  (void)ravo::serialization::UnmarshalBinary(in, &any);
  ravo::schema::MessagePtr msg;
  (void)ravo::serialization::UnmarshalBinary(in, &msg);
  ravo::adk::adkSerialization rec;
  (void)ravo::serialization::UnmarshalBinary(in, &rec);
  if (any.has_value()) (void)ravo::serialization::MarshalBinary(any);
  return 0;
}
