// Cassettes: recorded model exchanges in the scripted server's scenario
// format, and the pieces the recorder and the replayer share: the canonical
// comparison of request bodies, ignored fields, the scrubbing of keys and the
// safe writing of the file.
//
// A cassette is a scenario whose turns each carry the request that was
// answered:
//
//   {
//     "base_path": "/v1",       // the path of the recorded service's base URL
//     "ignore": ["user", "messages[*].name"],
//                               // fields left out when requests are compared
//     "any_order": false,       // true: a request may take any unused turn
//     "turns": [
//       {"kind": "chat", "request": {...}, "response": {...}},
//       {"kind": "chat", "request": {...}, "chunks": [{...}, ...],
//        "chunk_delays_ms": [120, 4, ...], "end": "done"},
//       {"kind": "chat", "request": {...}, "status": 429, "error": {...}},
//       {"kind": "chat", "request": {...}, "status": 502, "body": "..."}
//     ]
//   }
//
// A turn answers with exactly one of "response" (a whole answer), "chunks"
// (a streamed chat answer: one "data:" event per element), "stream_events"
// (a streamed Responses answer: "event: <type>" and "data:" per element),
// "error" (answered as {"error": ...}) or "body" (a raw text). An element of
// "chunks" or "stream_events" that is a text is written as the event's data
// as it is (the service sent something that is not JSON). "chunk_delays_ms"
// holds, per element, the time before it arrived (the first one counted from
// the request); "end" is "done" (a "data: [DONE]" event follows), "none" (the
// stream just ends) or "drop" (the connection was cut). "status" defaults to
// 200 (500 with "error"). Everything is answered exactly as recorded: no
// field is filled in and no usage chunk is added.
//
// Requests are compared in canonical form: parsed JSON, so key order,
// whitespace and the spelling of numbers (1, 1.0, 1e0) do not matter. A body
// that is not JSON is compared as its text.
//
// Thread-safety: the functions share no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/platform/error.h"

namespace ravo::tools::cassette {

using nlohmann::json;

// A field path with "[*]" for any array index, e.g. "messages[*].content".
struct Pattern {
  struct Step {
    std::string key;  // an object key, or empty for an array step
    long index = -1;  // an array index; -1 with an empty key: any index
  };
  std::vector<Step> steps;
};

// Parses "a.b[0].c[*]"; fails on an empty step or a malformed index.
Result<Pattern> ParsePattern(const std::string& text);

// Removes every field the patterns name.
void RemoveIgnored(json& doc, const std::vector<Pattern>& patterns);

// How two documents differ.
struct Difference {
  size_t count = 0;      // differing leaves; 0 when the documents are equal
  std::string path;      // the first difference, e.g. "messages[0].content"
  std::string recorded;  // its value on each side, shortened; "(absent)"
  std::string received;
};

// Compares in canonical form; object keys are visited in sorted order, so
// "first" is well defined.
Difference Compare(const json& recorded, const json& received);

// A request body as compared: its JSON, or the text itself when it is not JSON.
json ParseBody(const std::string& body);

// Replaces every occurrence of each secret in every text (object keys too)
// with "[redacted]". Secrets shorter than four bytes are left alone: they
// would wipe out ordinary text.
void Scrub(json& doc, const std::vector<std::string>& secrets);

// Writes `text` to `path` so that a crash leaves either the old file or the
// complete new one: a temporary file in the same folder, fsync, rename, and
// fsync of the folder.
Error WriteFileAtomically(const std::string& path, const std::string& text);

// Checks that a cassette can be written at `path` (its folder exists and
// takes new files) without touching an existing cassette.
Error CheckWritable(const std::string& path);

struct Cassette {
  std::string base_path = "/v1";
  std::vector<std::string> ignore_texts;
  std::vector<Pattern> ignore;
  bool any_order = false;
  json turns = json::array();
  // Per turn, the request in the form it is compared in (ignored fields removed).
  std::vector<json> requests;
};

// Reads and checks a cassette. Errors name the file and, when one is at
// fault, the turn (counted from 1): "replay: <file>: turn 2: ...".
Result<Cassette> Load(const std::string& path);
// The same for a cassette given as text; `name` stands for the file in errors.
Result<Cassette> Parse(const std::string& text, const std::string& name);

// The cassette document of `turns`, as the recorder writes it.
std::string Serialize(const std::string& base_path, const json& turns);

}  // namespace ravo::tools::cassette
