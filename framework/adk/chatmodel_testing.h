// Test helpers for the chat-model agent and its ReAct graph: a chat model
// that plays a script, and a tool made from a function.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/components/tool/interface.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"

namespace ravo::adk::testing {

// Plays one answer (a list of chunks) per call, in order; a call beyond the
// script answers "done" without tool calls. Records every input and the
// tools bound last. Models made by WithTools share the script.
class ScriptedModel : public model::ToolCallingChatModel {
 public:
  using Answer = std::vector<schema::MessagePtr>;

  explicit ScriptedModel(std::vector<Answer> script) : shared_(std::make_shared<Shared>()) {
    shared_->script = std::move(script);
  }

  Result<schema::MessagePtr> Generate(const Context&, const std::vector<schema::MessagePtr>& input,
                                      const std::vector<model::Option>& = {}) override {
    return schema::ConcatMessages(next(input));
  }
  Result<schema::StreamReader<schema::MessagePtr>> Stream(const Context&, const std::vector<schema::MessagePtr>& input,
                                                          const std::vector<model::Option>& = {}) override {
    return schema::StreamReaderFromArray(next(input));
  }
  Result<std::shared_ptr<model::ToolCallingChatModel>> WithTools(std::vector<schema::ToolInfo> tools) const override {
    {
      std::lock_guard<std::mutex> lk(shared_->mu);
      shared_->tools = tools;
    }
    return std::shared_ptr<model::ToolCallingChatModel>(std::make_shared<ScriptedModel>(shared_));
  }

  std::vector<std::vector<schema::MessagePtr>> inputs() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->inputs;
  }
  std::vector<schema::ToolInfo> tools() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->tools;
  }

  struct Shared {
    std::mutex mu;
    std::vector<Answer> script;
    size_t next = 0;
    std::vector<std::vector<schema::MessagePtr>> inputs;
    std::vector<schema::ToolInfo> tools;
  };
  explicit ScriptedModel(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

 private:
  Answer next(const std::vector<schema::MessagePtr>& input) {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->inputs.push_back(input);
    if (shared_->next < shared_->script.size()) return shared_->script[shared_->next++];
    auto m = std::make_shared<schema::Message>();
    m->Role = schema::Assistant;
    m->Content = "done";
    return {m};
  }

  std::shared_ptr<Shared> shared_;
};

// A tool call of `name` with the ID and arguments.
inline schema::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  schema::ToolCall c;
  c.ID = std::move(id);
  c.Type = "function";
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

// A tool named `name` that answers with `fn`.
class FuncTool : public tool::InvokableTool {
 public:
  using Fn = std::function<Result<std::string>(const Context&, const std::string&)>;
  FuncTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}

  Result<schema::ToolInfo> Info(const Context&) override {
    schema::ToolInfo info;
    info.Name = name_;
    info.Desc = "the tool " + name_;
    return info;
  }
  Result<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                   const std::vector<tool::Option>& = {}) override {
    return fn_(ctx, args);
  }

 private:
  std::string name_;
  Fn fn_;
};

inline std::shared_ptr<FuncTool> EchoTool(std::string name) {
  return std::make_shared<FuncTool>(name, [name](const Context&, const std::string& args) -> Result<std::string> {
    return name + ":" + args;
  });
}

}  // namespace ravo::adk::testing
