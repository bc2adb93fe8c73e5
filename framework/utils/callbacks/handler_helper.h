// One handler from per-kind handler records.
//
// Most observers care about a few component kinds and want each kind's own
// callback record rather than a value of any type. `HandlerHelper` collects
// one record per kind and `Handler()` turns them into one callbacks::Handler:
//
//   auto h = utils::callbacks::NewHandlerHelper()
//                .ChatModel({.OnEnd = [](const Context& ctx, const RunInfoPtr& info,
//                                        const std::shared_ptr<model::CallbackOutput>& out) {
//                  ...;
//                  return ctx;
//                }})
//                .Tool({.OnEnd = ...})
//                .Handler();
//
// The handler dispatches on `RunInfo::Component`:
//   - "ChatModel", "Tool", "ToolsNode": the four-function records (start,
//     end, error, end with a streamed output); "ChatTemplate", "Embedding",
//     "Indexer", "Retriever", "Loader", "DocumentTransformer": the
//     three-function records (start, end, error). The payload is converted to
//     the kind's record first (the record itself, or the kind's plain input
//     or output wrapped into a new record; anything else arrives as nullptr).
//     "ToolsNode" gets the input message and the output message list as they
//     are. A streamed output arrives as a stream of the kind's output records.
//   - "Graph", "Chain", "Lambda": forwarded unchanged to the Handler stored
//     for the kind (streamed inputs too).
//   - any other kind: nothing is called.
// `Needed` answers true exactly for the moments some stored function or
// handler covers, so the manager skips the handler everywhere else.
//
// Thread-safety: the built handler only reads the helper's copy; it is safe
// for concurrent calls as long as the stored functions are.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/component.h"
#include "ravo/framework/components/document/callback_extra.h"
#include "ravo/framework/components/embedding/callback_extra.h"
#include "ravo/framework/components/indexer/callback_extra.h"
#include "ravo/framework/components/model/callback_extra.h"
#include "ravo/framework/components/prompt/callback_extra.h"
#include "ravo/framework/components/retriever/callback_extra.h"
#include "ravo/framework/components/tool/callback_extra.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"

namespace ravo::utils::callbacks {

using ::ravo::callbacks::CallbackTiming;
using ::ravo::callbacks::RunInfoPtr;

// A function of one moment for payload type P.
template <typename P>
using KindFn = std::function<Context(const Context&, const RunInfoPtr&, const P&)>;
template <typename P>
using KindStreamFn = std::function<Context(const Context&, const RunInfoPtr&, schema::StreamReader<P>)>;
using ErrorFn = std::function<Context(const Context&, const RunInfoPtr&, const Error&)>;

// The record of a kind with start, end, error and a streamed end. `Needed`
// is true for a moment exactly when its function is set; a streamed input is
// never needed.
template <typename In, typename Out>
struct StreamingKindHandler {
  KindFn<In> OnStart = nullptr;
  KindFn<Out> OnEnd = nullptr;
  KindStreamFn<Out> OnEndWithStreamOutput = nullptr;
  ErrorFn OnError = nullptr;

  bool Needed(const Context&, const RunInfoPtr&, CallbackTiming timing) const {
    switch (timing.value) {
      case 0: return static_cast<bool>(OnStart);
      case 1: return static_cast<bool>(OnEnd);
      case 2: return static_cast<bool>(OnError);
      case 4: return static_cast<bool>(OnEndWithStreamOutput);
      default: return false;
    }
  }
};

// The record of a kind with start, end and error only.
template <typename In, typename Out>
struct KindHandler {
  KindFn<In> OnStart = nullptr;
  KindFn<Out> OnEnd = nullptr;
  ErrorFn OnError = nullptr;

  bool Needed(const Context&, const RunInfoPtr&, CallbackTiming timing) const {
    switch (timing.value) {
      case 0: return static_cast<bool>(OnStart);
      case 1: return static_cast<bool>(OnEnd);
      case 2: return static_cast<bool>(OnError);
      default: return false;
    }
  }
};

using ModelCallbackHandler =
    StreamingKindHandler<std::shared_ptr<model::CallbackInput>, std::shared_ptr<model::CallbackOutput>>;
using ToolCallbackHandler =
    StreamingKindHandler<std::shared_ptr<tool::CallbackInput>, std::shared_ptr<tool::CallbackOutput>>;
// The tools node: its input message, its output message list.
using ToolsNodeCallbackHandlers = StreamingKindHandler<schema::MessagePtr, std::vector<schema::MessagePtr>>;

using PromptCallbackHandler =
    KindHandler<std::shared_ptr<prompt::CallbackInput>, std::shared_ptr<prompt::CallbackOutput>>;
using EmbeddingCallbackHandler =
    KindHandler<std::shared_ptr<embedding::CallbackInput>, std::shared_ptr<embedding::CallbackOutput>>;
using IndexerCallbackHandler =
    KindHandler<std::shared_ptr<indexer::CallbackInput>, std::shared_ptr<indexer::CallbackOutput>>;
using RetrieverCallbackHandler =
    KindHandler<std::shared_ptr<retriever::CallbackInput>, std::shared_ptr<retriever::CallbackOutput>>;
using LoaderCallbackHandler = KindHandler<std::shared_ptr<document::LoaderCallbackInput>,
                                          std::shared_ptr<document::LoaderCallbackOutput>>;
using TransformerCallbackHandler = KindHandler<std::shared_ptr<document::TransformerCallbackInput>,
                                               std::shared_ptr<document::TransformerCallbackOutput>>;

class HandlerHelper {
 public:
  // Each setter stores its record (replacing an earlier one) and returns
  // the helper. A null reference removes the record.
  HandlerHelper& Prompt(std::shared_ptr<PromptCallbackHandler> h);
  HandlerHelper& ChatModel(std::shared_ptr<ModelCallbackHandler> h);
  HandlerHelper& Embedding(std::shared_ptr<EmbeddingCallbackHandler> h);
  HandlerHelper& Indexer(std::shared_ptr<IndexerCallbackHandler> h);
  HandlerHelper& Retriever(std::shared_ptr<RetrieverCallbackHandler> h);
  HandlerHelper& Loader(std::shared_ptr<LoaderCallbackHandler> h);
  HandlerHelper& Transformer(std::shared_ptr<TransformerCallbackHandler> h);
  HandlerHelper& Tool(std::shared_ptr<ToolCallbackHandler> h);
  HandlerHelper& ToolsNode(std::shared_ptr<ToolsNodeCallbackHandlers> h);

  // The same, from a record value.
  HandlerHelper& Prompt(PromptCallbackHandler h) {
    return Prompt(std::make_shared<PromptCallbackHandler>(std::move(h)));
  }
  HandlerHelper& ChatModel(ModelCallbackHandler h) {
    return ChatModel(std::make_shared<ModelCallbackHandler>(std::move(h)));
  }
  HandlerHelper& Embedding(EmbeddingCallbackHandler h) {
    return Embedding(std::make_shared<EmbeddingCallbackHandler>(std::move(h)));
  }
  HandlerHelper& Indexer(IndexerCallbackHandler h) {
    return Indexer(std::make_shared<IndexerCallbackHandler>(std::move(h)));
  }
  HandlerHelper& Retriever(RetrieverCallbackHandler h) {
    return Retriever(std::make_shared<RetrieverCallbackHandler>(std::move(h)));
  }
  HandlerHelper& Loader(LoaderCallbackHandler h) {
    return Loader(std::make_shared<LoaderCallbackHandler>(std::move(h)));
  }
  HandlerHelper& Transformer(TransformerCallbackHandler h) {
    return Transformer(std::make_shared<TransformerCallbackHandler>(std::move(h)));
  }
  HandlerHelper& Tool(ToolCallbackHandler h) {
    return Tool(std::make_shared<ToolCallbackHandler>(std::move(h)));
  }
  HandlerHelper& ToolsNode(ToolsNodeCallbackHandlers h) {
    return ToolsNode(std::make_shared<ToolsNodeCallbackHandlers>(std::move(h)));
  }

  // Store a handler for the graph engine's own kinds, called unchanged.
  HandlerHelper& Graph(::ravo::callbacks::HandlerPtr h);
  HandlerHelper& Chain(::ravo::callbacks::HandlerPtr h);
  HandlerHelper& Lambda(::ravo::callbacks::HandlerPtr h);

  // A handler over a copy of the helper as it is now.
  ::ravo::callbacks::HandlerPtr Handler() const;

 private:
  friend class HandlerTemplate;

  std::shared_ptr<PromptCallbackHandler> promptHandler_;
  std::shared_ptr<ModelCallbackHandler> chatModelHandler_;
  std::shared_ptr<EmbeddingCallbackHandler> embeddingHandler_;
  std::shared_ptr<IndexerCallbackHandler> indexerHandler_;
  std::shared_ptr<RetrieverCallbackHandler> retrieverHandler_;
  std::shared_ptr<LoaderCallbackHandler> loaderHandler_;
  std::shared_ptr<TransformerCallbackHandler> transformerHandler_;
  std::shared_ptr<ToolCallbackHandler> toolHandler_;
  std::shared_ptr<ToolsNodeCallbackHandlers> toolsNodeHandler_;
  std::map<components::Component, ::ravo::callbacks::HandlerPtr> composeTemplates_;
};

// A helper with no records and no compose handlers.
HandlerHelper NewHandlerHelper();

}  // namespace ravo::utils::callbacks
