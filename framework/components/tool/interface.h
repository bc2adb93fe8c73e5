// Tool contracts.
//
// `BaseTool` describes itself (`Info`); `InvokableTool` runs with the JSON
// arguments a model wrote and returns the text that becomes the tool
// message's content; `StreamableTool` returns that text as a stream.
//
// The two run contracts derive virtually from `BaseTool`, so one class may
// offer both; the tools node finds which ones a tool offers with
// `dynamic_cast`. A tool may also offer the component capabilities of
// framework/components/component.h (`Typer`, `Checker`).
//
// Thread-safety: a tool may be called by several tool calls at once.
#pragma once

#include <string>
#include <vector>

#include "ravo/framework/components/tool/option.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::tool {

class BaseTool {
 public:
  virtual ~BaseTool() = default;
  virtual Result<schema::ToolInfo> Info(const Context& ctx) = 0;
};

class InvokableTool : public virtual BaseTool {
 public:
  virtual Result<std::string> InvokableRun(const Context& ctx, const std::string& argumentsInJSON,
                                           const std::vector<Option>& opts = {}) = 0;
};

class StreamableTool : public virtual BaseTool {
 public:
  // The caller must read the stream to the end or close it.
  virtual Result<schema::StreamReader<std::string>> StreamableRun(const Context& ctx,
                                                                  const std::string& argumentsInJSON,
                                                                  const std::vector<Option>& opts = {}) = 0;
};

}  // namespace ravo::tool
