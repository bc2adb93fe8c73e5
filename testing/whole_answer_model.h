// A base for chat models of tests and benchmarks that answer whole: the
// stream of an answer is the one message Generate returns, or its error.
#pragma once

#include <vector>

#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/schema/stream.h"

namespace ravo::testing {

class WholeAnswerModel : public model::ToolCallingChatModel {
 public:
  Result<schema::StreamReader<schema::MessagePtr>> Stream(const Context& ctx,
                                                          const std::vector<schema::MessagePtr>& in,
                                                          const std::vector<model::Option>& opts) override {
    auto m = Generate(ctx, in, opts);
    if (!m.ok()) return m.error();
    return schema::StreamReaderFromArray<schema::MessagePtr>({*m});
  }
};

}  // namespace ravo::testing
