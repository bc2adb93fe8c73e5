// The store in which graphs and the runner keep checkpoints, as bytes under a
// checkpoint ID. Implementations must be safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace ravo::core {

class CheckPointStore {
 public:
  virtual ~CheckPointStore() = default;
  // The bytes stored under `checkPointID`; nullopt when there are none.
  virtual Result<std::optional<std::string>> Get(const Context& ctx, const std::string& checkPointID) = 0;
  virtual Error Set(const Context& ctx, const std::string& checkPointID, std::string checkPoint) = 0;
};

}  // namespace ravo::core
