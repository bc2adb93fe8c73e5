/*
 * Turns the records collected in a HandlerHelper into one handler that serves runs of many
 * component kinds. KindOf maps a run's component to a dispatch class; the callback then converts
 * the untyped payload to that kind's type and passes it on through Call or CallStream, or hands it
 * unconverted to the stored handler that Compose finds. When nothing takes the moment, the context
 * comes back unchanged and a streamed payload is closed. The chained setters come first and
 * Handler() copies the helper, so a setter called later does not reach a handler already built.
 */
#include "ravo/framework/utils/callbacks/handler_helper.h"

#include <utility>

namespace ravo::utils::callbacks {

namespace cb = ::ravo::callbacks;

namespace {

// The graph engine's kinds and the tools node, named here so that this
// module does not depend on the engine.
const components::Component kGraph{"Graph"};
// Graph, Chain and Lambda are compared in KindOf and are also the map keys the setters store
// under, so both sides must keep using the same constants.
const components::Component kChain{"Chain"};
const components::Component kLambda{"Lambda"};
const components::Component kToolsNode{"ToolsNode"};

// The dispatch class of a kind.
enum class Kind {
  // Also the class of a null RunInfo, which lets the callbacks switch on KindOf without a null
  // test of their own.
  kOther,
  kChatModel,
  kTool,
  kToolsNode,
  kPrompt,
  kEmbedding,
  kIndexer,
  kRetriever,
  kLoader,
  kTransformer,
  kCompose,  // Graph, Chain, Lambda
};

// Classifies by exact comparison with the component names. A kind missing from this chain gets
// kOther and its callbacks are silently skipped, so a new record type needs a line here as well as
// a case in the switches below.
Kind KindOf(const RunInfoPtr& info) {
  if (!info) return Kind::kOther;
  const components::Component& c = info->Component;
  if (c == components::ComponentOfChatModel) return Kind::kChatModel;
  if (c == components::ComponentOfTool) return Kind::kTool;
  if (c == kToolsNode) return Kind::kToolsNode;
  if (c == components::ComponentOfChatTemplate) return Kind::kPrompt;
  if (c == components::ComponentOfEmbedding) return Kind::kEmbedding;
  if (c == components::ComponentOfIndexer) return Kind::kIndexer;
  if (c == components::ComponentOfRetriever) return Kind::kRetriever;
  if (c == components::ComponentOfLoader) return Kind::kLoader;
  if (c == components::ComponentOfTransformer) return Kind::kTransformer;
  // The three share one class because their payload is not converted; Compose looks at the
  // component again to tell them apart.
  if (c == kGraph || c == kChain || c == kLambda) return Kind::kCompose;
  return Kind::kOther;
}

// Calls `fn` of a record when both are present.
template <typename R, typename F, typename P>
Context Call(const std::shared_ptr<R>& rec, F R::*fn, const Context& ctx, const RunInfoPtr& info,
             const P& payload) {
  // Both tests are needed: the record may never have been set, and a set record may leave this
  // function empty, and calling an empty std::function throws. The payload is an argument, so its
  // conversion has already run by the time either test fails.
  if (!rec || !((*rec).*fn)) return ctx;
  return ((*rec).*fn)(ctx, info, payload);
}

// The same for a streamed output; the stream is closed when nobody takes it.
template <typename R, typename F, typename P>
Context CallStream(const std::shared_ptr<R>& rec, F R::*fn, const Context& ctx, const RunInfoPtr& info,
                   schema::StreamReader<P> sr) {
  // The reader was passed by value, so this function owns it. Returning without the close would
  // drop a stream that nobody has read or closed.
  if (!rec || !((*rec).*fn)) {
    sr.Close();
    return ctx;
  }
  // From here the stored function owns the stream and has to close it.
  return ((*rec).*fn)(ctx, info, std::move(sr));
}

// A plain value of type V, or V{}.
template <typename V>
V PlainOr(const Any& a) {
  // A value of another type is not an error: for a message pointer the result is null, for a
  // message list it is empty. Any(7) read as a list therefore looks the same to the record as a
  // real empty list.
  if (const V* v = a.As<V>()) return *v;
  return V{};
}

}  // namespace

// Implements TimingChecker next to Handler so that a caller can ask beforehand which moments are
// wanted. It has to stay outside the unnamed namespace: the friend declaration in HandlerHelper
// names a class of this namespace, and a class of the same name inside the unnamed one would have
// no access to the private fields.
class HandlerTemplate final : public cb::Handler, public cb::TimingChecker {
 public:
  explicit HandlerTemplate(HandlerHelper helper) : h_(std::move(helper)) {}

  // Must agree with the callbacks below. If a record gains a function that Needed does not report,
  // a manager that asks first never makes the call.
  bool Needed(const Context& ctx, const RunInfoPtr& info, CallbackTiming timing) const override {
    if (!info) return false;
    switch (KindOf(info)) {
      case Kind::kChatModel: return h_.chatModelHandler_ && h_.chatModelHandler_->Needed(ctx, info, timing);
      case Kind::kTool: return h_.toolHandler_ && h_.toolHandler_->Needed(ctx, info, timing);
      case Kind::kToolsNode: return h_.toolsNodeHandler_ && h_.toolsNodeHandler_->Needed(ctx, info, timing);
      case Kind::kPrompt: return h_.promptHandler_ && h_.promptHandler_->Needed(ctx, info, timing);
      case Kind::kEmbedding: return h_.embeddingHandler_ && h_.embeddingHandler_->Needed(ctx, info, timing);
      case Kind::kIndexer: return h_.indexerHandler_ && h_.indexerHandler_->Needed(ctx, info, timing);
      case Kind::kRetriever: return h_.retrieverHandler_ && h_.retrieverHandler_->Needed(ctx, info, timing);
      case Kind::kLoader: return h_.loaderHandler_ && h_.loaderHandler_->Needed(ctx, info, timing);
      case Kind::kTransformer:
        return h_.transformerHandler_ && h_.transformerHandler_->Needed(ctx, info, timing);
      case Kind::kCompose: {
        const cb::HandlerPtr* stored = Compose(info);
        if (stored == nullptr) return false;
        // A stored handler that is no TimingChecker cannot be asked, so it counts as wanting every
        // timing. One that is a checker decides for itself; a lambda handler with just an end
        // function gives true for the end and false for the start.
        auto* checker = dynamic_cast<const cb::TimingChecker*>(stored->get());
        return checker == nullptr || checker->Needed(ctx, info, timing);
      }
      case Kind::kOther: return false;
    }
    // The switch has no default, so a compiler with switch warnings points out a Kind added
    // without a case. This return covers the path after the switch.
    return false;
  }

  // Converts first, then calls. A payload the converter does not recognise still reaches the
  // record's function, as a null pointer, so record functions have to expect null.
  Context OnStart(const Context& ctx, const RunInfoPtr& info, const cb::CallbackInput& input) override {
    switch (KindOf(info)) {
      case Kind::kChatModel:
        return Call(h_.chatModelHandler_, &ModelCallbackHandler::OnStart, ctx, info,
                    model::ConvCallbackInput(input));
      case Kind::kTool:
        return Call(h_.toolHandler_, &ToolCallbackHandler::OnStart, ctx, info,
                    tool::ConvCallbackInput(input));
      case Kind::kToolsNode:
        // The tools node has no callback record type of its own, so the message is taken straight
        // out of the payload, and is null if the payload holds something else.
        return Call(h_.toolsNodeHandler_, &ToolsNodeCallbackHandlers::OnStart, ctx, info,
                    PlainOr<schema::MessagePtr>(input));
      case Kind::kPrompt:
        return Call(h_.promptHandler_, &PromptCallbackHandler::OnStart, ctx, info,
                    prompt::ConvCallbackInput(input));
      case Kind::kEmbedding:
        return Call(h_.embeddingHandler_, &EmbeddingCallbackHandler::OnStart, ctx, info,
                    embedding::ConvCallbackInput(input));
      case Kind::kIndexer:
        return Call(h_.indexerHandler_, &IndexerCallbackHandler::OnStart, ctx, info,
                    indexer::ConvCallbackInput(input));
      case Kind::kRetriever:
        return Call(h_.retrieverHandler_, &RetrieverCallbackHandler::OnStart, ctx, info,
                    retriever::ConvCallbackInput(input));
      case Kind::kLoader:
        return Call(h_.loaderHandler_, &LoaderCallbackHandler::OnStart, ctx, info,
                    document::ConvLoaderCallbackInput(input));
      case Kind::kTransformer:
        return Call(h_.transformerHandler_, &TransformerCallbackHandler::OnStart, ctx, info,
                    document::ConvTransformerCallbackInput(input));
      case Kind::kCompose:
        // The stored handler sees the original untyped input, and the context it returns becomes
        // the result.
        if (const cb::HandlerPtr* stored = Compose(info)) return (*stored)->OnStart(ctx, info, input);
        return ctx;
      case Kind::kOther: return ctx;
    }
    return ctx;
  }

  // Mirrors OnStart with the output converters. The tools node differs in type here: one message
  // goes in, a list of messages comes out, and a payload of another type gives an empty list.
  Context OnEnd(const Context& ctx, const RunInfoPtr& info, const cb::CallbackOutput& output) override {
    switch (KindOf(info)) {
      case Kind::kChatModel:
        return Call(h_.chatModelHandler_, &ModelCallbackHandler::OnEnd, ctx, info,
                    model::ConvCallbackOutput(output));
      case Kind::kTool:
        return Call(h_.toolHandler_, &ToolCallbackHandler::OnEnd, ctx, info,
                    tool::ConvCallbackOutput(output));
      case Kind::kToolsNode:
        return Call(h_.toolsNodeHandler_, &ToolsNodeCallbackHandlers::OnEnd, ctx, info,
                    PlainOr<std::vector<schema::MessagePtr>>(output));
      case Kind::kPrompt:
        return Call(h_.promptHandler_, &PromptCallbackHandler::OnEnd, ctx, info,
                    prompt::ConvCallbackOutput(output));
      case Kind::kEmbedding:
        return Call(h_.embeddingHandler_, &EmbeddingCallbackHandler::OnEnd, ctx, info,
                    embedding::ConvCallbackOutput(output));
      case Kind::kIndexer:
        return Call(h_.indexerHandler_, &IndexerCallbackHandler::OnEnd, ctx, info,
                    indexer::ConvCallbackOutput(output));
      case Kind::kRetriever:
        return Call(h_.retrieverHandler_, &RetrieverCallbackHandler::OnEnd, ctx, info,
                    retriever::ConvCallbackOutput(output));
      case Kind::kLoader:
        return Call(h_.loaderHandler_, &LoaderCallbackHandler::OnEnd, ctx, info,
                    document::ConvLoaderCallbackOutput(output));
      case Kind::kTransformer:
        return Call(h_.transformerHandler_, &TransformerCallbackHandler::OnEnd, ctx, info,
                    document::ConvTransformerCallbackOutput(output));
      case Kind::kCompose:
        if (const cb::HandlerPtr* stored = Compose(info)) return (*stored)->OnEnd(ctx, info, output);
        return ctx;
      case Kind::kOther: return ctx;
    }
    return ctx;
  }

  // An error has the same type for each kind, so it is passed on without conversion.
  Context OnError(const Context& ctx, const RunInfoPtr& info, const Error& err) override {
    switch (KindOf(info)) {
      case Kind::kChatModel:
        return Call(h_.chatModelHandler_, &ModelCallbackHandler::OnError, ctx, info, err);
      case Kind::kTool: return Call(h_.toolHandler_, &ToolCallbackHandler::OnError, ctx, info, err);
      case Kind::kToolsNode:
        return Call(h_.toolsNodeHandler_, &ToolsNodeCallbackHandlers::OnError, ctx, info, err);
      case Kind::kPrompt: return Call(h_.promptHandler_, &PromptCallbackHandler::OnError, ctx, info, err);
      case Kind::kEmbedding:
        return Call(h_.embeddingHandler_, &EmbeddingCallbackHandler::OnError, ctx, info, err);
      case Kind::kIndexer: return Call(h_.indexerHandler_, &IndexerCallbackHandler::OnError, ctx, info, err);
      case Kind::kRetriever:
        return Call(h_.retrieverHandler_, &RetrieverCallbackHandler::OnError, ctx, info, err);
      case Kind::kLoader: return Call(h_.loaderHandler_, &LoaderCallbackHandler::OnError, ctx, info, err);
      case Kind::kTransformer:
        return Call(h_.transformerHandler_, &TransformerCallbackHandler::OnError, ctx, info, err);
      case Kind::kCompose:
        if (const cb::HandlerPtr* stored = Compose(info)) return (*stored)->OnError(ctx, info, err);
        return ctx;
      case Kind::kOther: return ctx;
    }
    return ctx;
  }

  // Typed records have no function for a streamed input, so just a stored graph, chain or lambda
  // handler can take the stream. The reader is moved only on that path; on the others it is still
  // held here and is closed below.
  Context OnStartWithStreamInput(const Context& ctx, const RunInfoPtr& info,
                                 schema::StreamReader<cb::CallbackInput> input) override {
    if (KindOf(info) == Kind::kCompose) {
      if (const cb::HandlerPtr* stored = Compose(info))
        return (*stored)->OnStartWithStreamInput(ctx, info, std::move(input));
    }
    input.Close();
    return ctx;
  }

  // Three typed kinds and the compose kinds can take a streamed output. The kinds with
  // three-function records, unknown kinds and a null info go to the default case and have the
  // stream closed.
  Context OnEndWithStreamOutput(const Context& ctx, const RunInfoPtr& info,
                                schema::StreamReader<cb::CallbackOutput> output) override {
    switch (KindOf(info)) {
      case Kind::kChatModel:
        // The source is moved into the converting reader before CallStream checks for a record, so
        // from here on CallStream's close is the one that counts when no function is set.
        return CallStream(h_.chatModelHandler_, &ModelCallbackHandler::OnEndWithStreamOutput, ctx, info,
                          schema::StreamReaderWithConvert(
                              std::move(output), [](Any item) { return model::ConvCallbackOutput(item); }));
      case Kind::kTool:
        return CallStream(h_.toolHandler_, &ToolCallbackHandler::OnEndWithStreamOutput, ctx, info,
                          schema::StreamReaderWithConvert(
                              std::move(output), [](Any item) { return tool::ConvCallbackOutput(item); }));
      case Kind::kToolsNode:
        return CallStream(h_.toolsNodeHandler_, &ToolsNodeCallbackHandlers::OnEndWithStreamOutput, ctx, info,
                          schema::StreamReaderWithConvert(std::move(output), [](Any item) {
                            // An item of another type becomes an empty list instead of being
                            // dropped, so a list of two messages followed by Any(7) arrives as
                            // sizes 2 and 0.
                            return PlainOr<std::vector<schema::MessagePtr>>(item);
                          }));
      case Kind::kCompose:
        if (const cb::HandlerPtr* stored = Compose(info)) {
          return (*stored)->OnEndWithStreamOutput(ctx, info, std::move(output));
        }
        // Reached with the stream not yet moved, because the move sits inside the if; the close
        // below then applies.
        break;
      default: break;
    }
    output.Close();
    return ctx;
  }

 private:
  // The info must not be null; callers ensure this by first getting kCompose from KindOf. A
  // missing entry and an entry holding a null handler both give nullptr. The returned pointer
  // refers into the map, which stays valid because h_ is const for the life of this object.
  const cb::HandlerPtr* Compose(const RunInfoPtr& info) const {
    auto it = h_.composeTemplates_.find(info->Component);
    return it == h_.composeTemplates_.end() || !it->second ? nullptr : &it->second;
  }

  // The copy holds the same shared records, not clones. Replacing a record in the original helper
  // has no effect here, but changing a record through a pointer the caller kept does.
  const HandlerHelper h_;
};

HandlerHelper NewHandlerHelper() { return HandlerHelper(); }

// Returning the helper by reference allows chaining on the temporary from NewHandlerHelper(). That
// temporary ends with the full expression, so finish the chain with Handler() or copy the helper
// instead of keeping the reference.
HandlerHelper& HandlerHelper::Prompt(std::shared_ptr<PromptCallbackHandler> h) {
  promptHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::ChatModel(std::shared_ptr<ModelCallbackHandler> h) {
  chatModelHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Embedding(std::shared_ptr<EmbeddingCallbackHandler> h) {
  embeddingHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Indexer(std::shared_ptr<IndexerCallbackHandler> h) {
  indexerHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Retriever(std::shared_ptr<RetrieverCallbackHandler> h) {
  retrieverHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Loader(std::shared_ptr<LoaderCallbackHandler> h) {
  loaderHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Transformer(std::shared_ptr<TransformerCallbackHandler> h) {
  transformerHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Tool(std::shared_ptr<ToolCallbackHandler> h) {
  toolHandler_ = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::ToolsNode(std::shared_ptr<ToolsNodeCallbackHandlers> h) {
  toolsNodeHandler_ = std::move(h);
  return *this;
}
// A null handler leaves an entry with a null value in the map instead of erasing it; Compose
// treats that as not set. The same holds for Chain and Lambda.
HandlerHelper& HandlerHelper::Graph(cb::HandlerPtr h) {
  composeTemplates_[kGraph] = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Chain(cb::HandlerPtr h) {
  composeTemplates_[kChain] = std::move(h);
  return *this;
}
HandlerHelper& HandlerHelper::Lambda(cb::HandlerPtr h) {
  composeTemplates_[kLambda] = std::move(h);
  return *this;
}

// May be called more than once; each result has its own copy of the helper's fields at that
// moment.
cb::HandlerPtr HandlerHelper::Handler() const { return std::make_shared<HandlerTemplate>(*this); }

}  // namespace ravo::utils::callbacks
