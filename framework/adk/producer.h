// What every producer task of the kit does: start on the pool or report why
// it could not, and on its way out report a caught panic as an error event and
// close its generator.
#pragma once

#include <memory>
#include <utility>

#include "ravo/framework/adk/interface.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::adk {

// Closes the generator when the task leaves, however it leaves.
struct closeOnExit {
  AgentEventGenerator gen;
  ~closeOnExit() { gen.Close(); }
};

// Sends the exception being handled as a panic error event. Call it only in a
// catch block. When the panic came from sending on a closed generator there
// is nobody left to tell, and the event is dropped.
inline void sendPanicEvent(const AgentEventGenerator& gen) {
  auto e = std::make_shared<AgentEvent>();
  e->Err = PanicErrorFromCurrentException();
  try {
    gen.Send(std::move(e));
  } catch (...) {
  }
}

// Starts `task`, the producer of `gen`. When it cannot start, `gen` gets the
// error as its last event and is closed: the iterator ends with that error
// instead of waiting for a producer that never came.
inline void startProducer(const AgentEventGenerator& gen, Task task) {
  if (Error err = Go(std::move(task))) {
    auto e = std::make_shared<AgentEvent>();
    e->Err = std::move(err);
    gen.Send(std::move(e));
    gen.Close();
  }
}

}  // namespace ravo::adk
