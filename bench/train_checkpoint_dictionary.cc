// Trains the zstd dictionary that the program carries for compressing its
// stored checkpoints, from checkpoints of the ticket agent at its review
// interrupt (passengers, places and phone numbers varied), and prints it as
// the source of ext/stores/compression/checkpoint_dictionary.cc:
//
//   build/bin/train_checkpoint_dictionary > ext/stores/compression/checkpoint_dictionary.cc
//
// It also reports on standard error what the dictionary gains on checkpoints
// it was not trained on. Run it again after the checkpoint encoding changes.
#include <zstd.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ravo/bench/scripted_ticket_model.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/session.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/ticket_agent.h"
#include "ravo/ext/stores/compression/checkpoint_compression.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/store/memory_store.h"

namespace {

using namespace ravo;

// The checkpoint the ticket agent writes when it stops for review of a
// booking with these arguments.
std::string CheckpointFor(const std::string& arguments) {
  const Context ctx;
  auto agent =
      examples::reviewedit::NewTicketAgent(std::make_shared<bench::ScriptedModel>(std::chrono::milliseconds(0), arguments));
  auto store = store::NewInMemoryStore();
  auto runner = adk::NewRunner(ctx, {agent, false, store});
  adk::AgentEventPtr last;
  bool booked = false;
  bench::Drain(runner->Query(ctx, examples::reviewedit::kUserQuery, {adk::WithCheckPointID("1")}), &last, &booked);
  auto got = store->Get(ctx, "1");
  return got.ok() && got->has_value() ? **got : std::string();
}

std::string Arguments(std::mt19937& rng) {
  static const char* kNames[] = {"Tovik", "Mara Lind", "Jon Ebbe", "Aiko", "Li Wei", "Sven", "Nadia Holm", "Pim"};
  static const char* kPlaces[] = {"Beijing", "Shanghai", "Oslo", "Lima", "Cairo", "Perth", "Quito", "Riga"};
  std::string phone;
  for (int i = 0; i < 7 + static_cast<int>(rng() % 5); ++i) phone.push_back(static_cast<char>('0' + rng() % 10));
  return std::string(R"({"location":")") + kPlaces[rng() % 8] + R"(","passenger_name":")" + kNames[rng() % 8] +
         R"(","passenger_phone_number":")" + phone + R"("})";
}

}  // namespace

int main() {
  std::mt19937 rng(20261226);
  std::vector<std::string> samples, held;
  for (int i = 0; i < 600; ++i) {
    std::string cp = CheckpointFor(Arguments(rng));
    if (cp.empty()) {
      std::cerr << "the ticket agent wrote no checkpoint\n";
      return 1;
    }
    (i % 6 == 5 ? held : samples).push_back(std::move(cp));
  }
  auto dict = store::TrainDictionary(samples, 8192);
  if (!dict.ok()) {
    std::cerr << dict.error().message() << "\n";
    return 1;
  }
  std::cout << "// The zstd dictionary built into the program, trained on the ticket agent's\n"
               "// checkpoints at its review interrupt by bench/train_checkpoint_dictionary\n"
               "// (generated; do not edit). Entries compressed with a dictionary this build\n"
               "// lacks read as \"written by a newer format version\", so a dictionary that\n"
               "// replaces another must keep the old one readable while stored entries use it.\n"
               "#include \"ext/stores/compression/checkpoint_compression.h\"\n\n"
               "namespace ravo::store {\n\nnamespace {\n\n"
               "// Dictionary ID "
            << store::DictionaryID(*dict) << ", " << dict->size()
            << " bytes.\nconstexpr unsigned char kDictionary[] = {";
  for (size_t i = 0; i < dict->size(); ++i) {
    if (i % 16 == 0) std::cout << "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>((*dict)[i]));
    std::cout << buf;
  }
  std::cout << "\n};\n\n}  // namespace\n\n"
               "std::string_view BuiltInDictionary() {\n"
               "  return std::string_view(reinterpret_cast<const char*>(kDictionary), sizeof kDictionary);\n"
               "}\n\n}  // namespace ravo::store\n";
  // What it gains on checkpoints it was not trained on (zstd level 3).
  size_t raw = 0, plain = 0, withDict = 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (const auto& cp : held) {
    std::string out(ZSTD_compressBound(cp.size()), '\0');
    raw += cp.size();
    plain += ZSTD_compressCCtx(cctx, out.data(), out.size(), cp.data(), cp.size(), 3);
    withDict += ZSTD_compress_usingDict(cctx, out.data(), out.size(), cp.data(), cp.size(), dict->data(), dict->size(), 3);
  }
  ZSTD_freeCCtx(cctx);
  std::cerr << held.size() << " held-out checkpoints, mean bytes: " << raw / held.size() << " raw, "
            << plain / held.size() << " zstd, " << withDict / held.size() << " zstd with the dictionary\n";
  return 0;
}
