/*
 * Checks built handlers from three sides: which timings they ask for, what a plain payload is
 * turned into, and what arrives for a streamed one. The first test calls Needed directly over a
 * table of cases; the other two go through InitCallbacks and the start, end and error functions,
 * with one handler serving several kinds. Record functions append text to logs that are compared
 * whole at the end, so content, order and absence of extra calls are checked together, and a new
 * row needs its expected text at the matching place.
 */
#include "ravo/framework/utils/callbacks/handler_helper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ravo::utils::callbacks {
namespace {

namespace cb = ::ravo::callbacks;

// Dispatch looks at the component alone, so the name and type are fixed fillers.
RunInfoPtr Info(const std::string& component) {
  return std::make_shared<cb::RunInfo>(cb::RunInfo{"name", "Type", components::Component(component)});
}

// The payload type appears just in the return type and cannot be deduced, so callers have to spell
// it out.
template <typename P>
KindFn<P> Ignore() {
  return [](const Context& ctx, const RunInfoPtr&, const P&) { return ctx; };
}

// A handler without Needed: always wanted.
class Always : public cb::Handler {
 public:
  // These bodies are not run in this file. What matters is that the class does not derive from
  // TimingChecker, which makes the cast inside Needed give null.
  Context OnEnd(const Context& ctx, const RunInfoPtr&, const cb::CallbackOutput&) override { return ctx; }
  Context OnEndWithStreamOutput(const Context& ctx, const RunInfoPtr&,
                                schema::StreamReader<cb::CallbackOutput> sr) override {
    // Keeps the ownership rule for streams: a handler that receives a reader closes it even when
    // it has no use for the items.
    sr.Close();
    return ctx;
  }
  Context OnError(const Context& ctx, const RunInfoPtr&, const Error&) override { return ctx; }
  Context OnStart(const Context& ctx, const RunInfoPtr&, const cb::CallbackInput&) override { return ctx; }
  Context OnStartWithStreamInput(const Context& ctx, const RunInfoPtr&,
                                 schema::StreamReader<cb::CallbackInput> sr) override {
    sr.Close();
    return ctx;
  }
};

// Uses two handlers: one with a full tool record, where the streamed input is the one moment
// refused, and one that mixes a partly filled record with stored handlers of both sorts, with and
// without a Needed.
TEST(HandlerTemplateTest, NeededFollowsTheRecordsOfEachKind) {
  ToolCallbackHandler tool;
  tool.OnStart = Ignore<std::shared_ptr<ravo::tool::CallbackInput>>();
  tool.OnEnd = Ignore<std::shared_ptr<ravo::tool::CallbackOutput>>();
  tool.OnError = [](const Context& ctx, const RunInfoPtr&, const Error&) { return ctx; };
  // Leaves the stream alone because it is never called here; Needed looks at whether the function
  // is set, not at what it does.
  tool.OnEndWithStreamOutput = [](const Context& ctx, const RunInfoPtr&,
                                  schema::StreamReader<std::shared_ptr<ravo::tool::CallbackOutput>>) {
    return ctx;
  };
  // Passing a record value picks the overload that moves it into a new shared record, so the
  // handler does not depend on the local variable.
  auto only_tool = NewHandlerHelper().Tool(tool).Handler();

  // The designated initializer sets the end function and leaves start and error null, which gives
  // the template rows one true and one false answer. The Lambda handler comes from the builder
  // with just an end function, and its own Needed is expected to follow that.
  auto mixed = NewHandlerHelper()
                   .Prompt({.OnEnd = Ignore<std::shared_ptr<ravo::prompt::CallbackOutput>>()})
                   .Graph(std::make_shared<Always>())
                   .Lambda(cb::NewHandlerBuilder().OnEndFn(Ignore<cb::CallbackOutput>()).Build())
                   .Handler();

  struct Case {
    const char* name;
    cb::HandlerPtr handler;
    RunInfoPtr info;
    cb::CallbackTiming timing;
    bool want;
  };
  // The rows cover the ways to get false: a moment the record type lacks, a kind without a record,
  // a null info, an unknown kind, an unset function, a stored handler that declines, and a compose
  // kind with no handler.
  const Case cases[] = {
      {"tool start", only_tool, Info("Tool"), cb::TimingOnStart, true},
      {"tool end", only_tool, Info("Tool"), cb::TimingOnEnd, true},
      {"tool error", only_tool, Info("Tool"), cb::TimingOnError, true},
      {"tool streamed end", only_tool, Info("Tool"), cb::TimingOnEndWithStreamOutput, true},
      {"tool streamed input is never needed", only_tool, Info("Tool"), cb::TimingOnStartWithStreamInput,
       false},
      {"no chat-model record", only_tool, Info("ChatModel"), cb::TimingOnStart, false},
      {"no tools-node record", only_tool, Info("ToolsNode"), cb::TimingOnEnd, false},
      {"no run information", only_tool, nullptr, cb::TimingOnStart, false},
      {"unknown kind", only_tool, Info("Passthrough"), cb::TimingOnStart, false},
      {"template end set", mixed, Info("ChatTemplate"), cb::TimingOnEnd, true},
      {"template start unset", mixed, Info("ChatTemplate"), cb::TimingOnStart, false},
      {"template has no stream moments", mixed, Info("ChatTemplate"), cb::TimingOnEndWithStreamOutput, false},
      {"graph handler without Needed", mixed, Info("Graph"), cb::TimingOnStartWithStreamInput, true},
      {"lambda handler asked", mixed, Info("Lambda"), cb::TimingOnEnd, true},
      {"lambda handler declines", mixed, Info("Lambda"), cb::TimingOnStart, false},
      {"no chain handler", mixed, Info("Chain"), cb::TimingOnStart, false},
  };
  for (const Case& tc : cases) {
    // Handler() returns the plain interface, so the checker side has to be found by a cast. ASSERT
    // stops the test at a null result, before the next line would dereference it.
    auto* checker = dynamic_cast<cb::TimingChecker*>(tc.handler.get());
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(checker->Needed(Context(), tc.info, tc.timing), tc.want) << tc.name;
  }
}

// Sends the plain values a component would work with, not ready-made callback records, so the
// conversion in the handler is part of what is tested.
TEST(HandlerTemplateTest, PlainPayloadsReachEachKindAsItsRecord) {
  std::vector<std::string> seen;
  // The record functions below hold this lambda by reference, and it holds the log by reference.
  // That works because the handler is declared later in the same scope and is destroyed first.
  auto add = [&seen](std::string s) { seen.push_back(std::move(s)); };
  auto msg = schema::UserMessage("hello");
  auto doc = std::make_shared<schema::Document>();
  doc->ID = "d1";
  const std::vector<std::shared_ptr<schema::Document>> docs{doc};

  ModelCallbackHandler model;
  // The model functions test for null because one row sends payloads that cannot be converted. The
  // functions of the other converted kinds dereference directly, so a row with a wrong payload for
  // them would crash instead of failing a comparison.
  model.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                      const std::shared_ptr<ravo::model::CallbackInput>& in) {
    add(in ? "model in " + in->Messages.at(0)->Content : "model in <nil>");
    return ctx;
  };
  model.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                    const std::shared_ptr<ravo::model::CallbackOutput>& out) {
    add(out ? "model out " + out->Message->Content : "model out <nil>");
    return ctx;
  };
  ToolCallbackHandler tool;
  tool.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                     const std::shared_ptr<ravo::tool::CallbackInput>& in) {
    add("tool in " + in->ArgumentsInJSON);
    return ctx;
  };
  tool.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                   const std::shared_ptr<ravo::tool::CallbackOutput>& out) {
    add("tool out " + out->Response);
    return ctx;
  };
  tool.OnError = [&](const Context& ctx, const RunInfoPtr&, const Error& err) {
    add("tool error " + err.message());
    return ctx;
  };
  ToolsNodeCallbackHandlers node;
  node.OnStart = [&](const Context& ctx, const RunInfoPtr&, const schema::MessagePtr& in) {
    // The input is a bare message pointer and not a record.
    add("node in " + (in ? in->Content : std::string("<nil>")));
    return ctx;
  };
  node.OnEnd = [&](const Context& ctx, const RunInfoPtr&, const std::vector<schema::MessagePtr>& out) {
    add("node out " + std::to_string(out.size()));
    return ctx;
  };
  PromptCallbackHandler prompt;
  prompt.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                       const std::shared_ptr<ravo::prompt::CallbackInput>& in) {
    add("prompt in " + std::to_string(in->Variables.size()));
    return ctx;
  };
  prompt.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                     const std::shared_ptr<ravo::prompt::CallbackOutput>& out) {
    add("prompt out " + std::to_string(out->Result.size()));
    return ctx;
  };
  RetrieverCallbackHandler retriever;
  retriever.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                          const std::shared_ptr<ravo::retriever::CallbackInput>& in) {
    add("retriever in " + in->Query);
    return ctx;
  };
  retriever.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                        const std::shared_ptr<ravo::retriever::CallbackOutput>& out) {
    add("retriever out " + out->Docs.at(0)->ID);
    return ctx;
  };
  IndexerCallbackHandler indexer;
  indexer.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                        const std::shared_ptr<ravo::indexer::CallbackInput>& in) {
    add("indexer in " + in->Docs.at(0)->ID);
    return ctx;
  };
  indexer.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                      const std::shared_ptr<ravo::indexer::CallbackOutput>& out) {
    add("indexer out " + out->IDs.at(0));
    return ctx;
  };
  EmbeddingCallbackHandler embedding;
  embedding.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                          const std::shared_ptr<ravo::embedding::CallbackInput>& in) {
    add("embedding in " + in->Texts.at(0));
    return ctx;
  };
  embedding.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                        const std::shared_ptr<ravo::embedding::CallbackOutput>& out) {
    // Logs the length of the first vector: {1, 2, 3} gives 3.
    add("embedding out " + std::to_string(out->Embeddings.at(0).size()));
    return ctx;
  };
  LoaderCallbackHandler loader;
  loader.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                       const std::shared_ptr<document::LoaderCallbackInput>& in) {
    add("loader in " + in->Source.URI);
    return ctx;
  };
  loader.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                     const std::shared_ptr<document::LoaderCallbackOutput>& out) {
    add("loader out " + out->Docs.at(0)->ID);
    return ctx;
  };
  TransformerCallbackHandler transformer;
  transformer.OnStart = [&](const Context& ctx, const RunInfoPtr&,
                            const std::shared_ptr<document::TransformerCallbackInput>& in) {
    add("transformer in " + in->Input.at(0)->ID);
    return ctx;
  };
  transformer.OnEnd = [&](const Context& ctx, const RunInfoPtr&,
                          const std::shared_ptr<document::TransformerCallbackOutput>& out) {
    add("transformer out " + out->Output.at(0)->ID);
    return ctx;
  };
  // The graph has its own log, held by shared ownership in the handler's function, so its entry
  // does not appear in the list of the typed records.
  auto graph_log = std::make_shared<std::vector<std::string>>();
  auto graph =
      cb::NewHandlerBuilder()
          .OnStartFn([graph_log](const Context& ctx, const RunInfoPtr&, const cb::CallbackInput& in) {
            // Reads the value through String() because a graph handler gets it untyped.
            graph_log->push_back("graph in " + in.String());
            return ctx;
          })
          .Build();

  // Chain and Lambda are left out on purpose of the last row, which needs a kind that nobody
  // listens to.
  auto handler = NewHandlerHelper()
                     .ChatModel(model)
                     .Tool(tool)
                     .ToolsNode(node)
                     .Prompt(prompt)
                     .Retriever(retriever)
                     .Indexer(indexer)
                     .Embedding(embedding)
                     .Loader(loader)
                     .Transformer(transformer)
                     .Graph(graph)
                     .Handler();

  struct Case {
    std::string component;
    Any in;
    Any out;
  };
  // The second row sends an int and a string to the chat model; neither is a message or a list of
  // messages, so both arrive as null. The Graph row has an empty output, and its handler has no
  // end function to see it.
  const Case cases[] = {
      {"ChatModel", Any(std::vector<schema::MessagePtr>{msg}), Any(msg)},
      {"ChatModel", Any(42), Any(std::string("not a message"))},
      {"Tool", Any(std::string(R"({"x":1})")), Any(std::string("plain result"))},
      {"ToolsNode", Any(msg), Any(std::vector<schema::MessagePtr>{msg, msg})},
      {"ChatTemplate", Any(std::map<std::string, Any>{{"a", Any(1)}}),
       Any(std::vector<schema::MessagePtr>{msg})},
      {"Retriever", Any(std::string("query")), Any(docs)},
      {"Indexer", Any(docs), Any(std::vector<std::string>{"id-1"})},
      {"Embedding", Any(std::vector<std::string>{"text"}), Any(std::vector<std::vector<double>>{{1, 2, 3}})},
      {"Loader", Any(document::Source{"file:///a"}), Any(docs)},
      {"DocumentTransformer", Any(docs), Any(docs)},
      {"Graph", Any(std::string("graph input")), Any()},
      {"Lambda", Any(std::string("nobody listens")), Any()},
  };
  for (const Case& tc : cases) {
    // Each row starts from an empty context, so the run information and handler of one row do not
    // carry over to the next.
    Context ctx = cb::InitCallbacks(Context(), Info(tc.component), {handler});
    // The end call has to use the context returned by the start call, as a real run would.
    ctx = cb::OnStart(ctx, tc.in);
    cb::OnEnd(ctx, tc.out);
  }
  // The error path is a run of its own: the start adds "tool in {}" and the error adds the last
  // entry.
  cb::OnError(cb::OnStart(cb::InitCallbacks(Context(), Info("Tool"), {handler}), std::string("{}")),
              Error::New("tool failed"));

  // Ten rows with typed records give two entries each, and the error run gives two more, 22 in
  // all. The Lambda row must leave no trace.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "model in hello",      "model out hello",       "model in <nil>",     "model out <nil>",
                R"(tool in {"x":1})",  "tool out plain result", "node in hello",      "node out 2",
                "prompt in 1",         "prompt out 1",          "retriever in query", "retriever out d1",
                "indexer in d1",       "indexer out id-1",      "embedding in text",  "embedding out 3",
                "loader in file:///a", "loader out d1",         "transformer in d1",  "transformer out d1",
                "tool in {}",          "tool error tool failed"}));
  EXPECT_EQ(*graph_log, std::vector<std::string>{"graph in graph input"});
}

// Reads a stream of T to the end.
template <typename T>
std::vector<T> ReadAll(schema::StreamReader<T> sr) {
  // Recv reports the end of the stream through err, so the loop stops there. Any other error stops
  // it too and is not told apart, so a broken stream shows up as a shorter result.
  std::vector<T> got;
  for (auto item = sr.Recv(); !item.err; item = sr.Recv()) got.push_back(item.chunk);
  sr.Close();
  return got;
}

// Checks both sides of a streamed payload: the handler must see converted items, while the caller
// must get back its own typed items, complete and unchanged.
TEST(HandlerTemplateTest, StreamedOutputsArriveAsStreamsOfTheKindsRecords) {
  std::vector<std::string> seen;
  ModelCallbackHandler model;
  model.OnEndWithStreamOutput = [&](const Context& ctx, const RunInfoPtr&,
                                    schema::StreamReader<std::shared_ptr<ravo::model::CallbackOutput>> sr) {
    // The stream is read to the end before the function returns, so the log order follows the
    // order of the blocks below.
    for (const auto& out : ReadAll(std::move(sr)))
      seen.push_back(out ? "model " + out->Message->Content : "model <nil>");
    return ctx;
  };
  ToolCallbackHandler tool;
  tool.OnEndWithStreamOutput = [&](const Context& ctx, const RunInfoPtr&,
                                   schema::StreamReader<std::shared_ptr<ravo::tool::CallbackOutput>> sr) {
    for (const auto& out : ReadAll(std::move(sr))) seen.push_back("tool " + out->Response);
    return ctx;
  };
  ToolsNodeCallbackHandlers node;
  node.OnEndWithStreamOutput = [&](const Context& ctx, const RunInfoPtr&,
                                   schema::StreamReader<std::vector<schema::MessagePtr>> sr) {
    // Logs list sizes, which makes an item that could not be converted visible as 0.
    for (const auto& out : ReadAll(std::move(sr))) seen.push_back("node " + std::to_string(out.size()));
    return ctx;
  };
  auto graph_items = std::make_shared<std::vector<std::string>>();
  auto graph = cb::NewHandlerBuilder()
                   .OnStartWithStreamInputFn([graph_items](const Context& ctx, const RunInfoPtr&,
                                                           schema::StreamReader<cb::CallbackInput> sr) {
                     // Items stay untyped for a graph handler, so the ints are compared in their
                     // text form.
                     for (const Any& a : ReadAll(std::move(sr))) graph_items->push_back(a.String());
                     return ctx;
                   })
                   .Build();
  auto handler = NewHandlerHelper().ChatModel(model).Tool(tool).ToolsNode(node).Graph(graph).Handler();

  auto a = schema::UserMessage("a");
  auto b = schema::UserMessage("b");
  {
    auto ctx = cb::InitCallbacks(Context(), Info("ChatModel"), {handler});
    auto [c, sr] = cb::OnEndWithStreamOutput(ctx, schema::StreamReaderFromArray<schema::MessagePtr>({a, b}));
    // Message pointers are compared, so this shows that the caller gets the same message objects
    // back after the handler has read its own stream.
    EXPECT_EQ(ReadAll(std::move(sr)), (std::vector<schema::MessagePtr>{a, b}));
  }
  {
    auto ctx = cb::InitCallbacks(Context(), Info("Tool"), {handler});
    auto [c, sr] = cb::OnEndWithStreamOutput(ctx, schema::StreamReaderFromArray<std::string>({"x", "y"}));
    EXPECT_EQ(ReadAll(std::move(sr)), (std::vector<std::string>{"x", "y"}));
  }
  {
    auto ctx = cb::InitCallbacks(Context(), Info("ToolsNode"), {handler});
    // The second item is not a message list. The handler sees it as an empty list, but the
    // caller's stream still has both items.
    auto [c, sr] = cb::OnEndWithStreamOutput(
        ctx, schema::StreamReaderFromArray<Any>({Any(std::vector<schema::MessagePtr>{a, b}), Any(7)}));
    EXPECT_EQ(ReadAll(std::move(sr)).size(), 2u);
  }
  {
    // Other kinds get nothing for a streamed input, graphs get the stream.
    auto ctx = cb::InitCallbacks(Context(), Info("Tool"), {handler});
    // The tool record has no function for a streamed input, so Needed gives false and the reader
    // passes through as it was.
    auto [c, sr] = cb::OnStartWithStreamInput(ctx, schema::StreamReaderFromArray<int>({1}));
    EXPECT_EQ(sr.kind(), schema::ReaderKind::kArray);  // no handler wanted it: not copied
    auto gctx = cb::InitCallbacks(Context(), Info("Graph"), {handler});
    // Here the graph handler does want the stream, so both it and the caller must receive 1 and 2.
    auto [gc, gsr] = cb::OnStartWithStreamInput(gctx, schema::StreamReaderFromArray<int>({1, 2}));
    EXPECT_EQ(ReadAll(std::move(gsr)), (std::vector<int>{1, 2}));
  }
  // Two entries come from each of the three streamed outputs; "node 0" is the Any(7) item. The
  // Tool run with a streamed input adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"model a", "model b", "tool x", "tool y", "node 2", "node 0"}));
  EXPECT_EQ(*graph_items, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace ravo::utils::callbacks
