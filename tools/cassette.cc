/*
 * Turns recorded model exchanges from JSON text into checked turns and back, and tells how two
 * request bodies differ. Load passes a file's text to Parse, which compiles the ignore paths,
 * checks the turns in order and keeps a stripped copy of each request for comparison. Compare
 * knows nothing of ignored fields, so a received body has to go through ParseBody and
 * RemoveIgnored first to match those copies. On the way out Serialize neither scrubs nor touches
 * the disk: Scrub has to run before it, and WriteFileAtomically takes its text.
 */
#include "ravo/tools/cassette.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ravo/platform/format.h"

namespace ravo::tools::cassette {

// ---- field patterns ----

Result<Pattern> ParsePattern(const std::string& text) {
  // Each pass of the outer loop takes one name and then the brackets that follow it. "a.b[0]"
  // gives the steps a, b and index 0. As a name must come first, a pattern cannot start with "[".
  Pattern p;
  size_t i = 0;
  auto bad = [&](const char* why) { return Errorf("field pattern \"%s\": %s", text, why); };
  if (text.empty()) return bad("empty");
  while (i < text.size()) {
    size_t end = text.find_first_of(".[", i);
    if (end == std::string::npos) end = text.size();
    if (end == i) return bad("a field name is empty");
    // When there is no "]" at all, find returns npos, the largest size_t, so the test is false and
    // the name passes.
    if (text.find(']', i) < end) return bad("\"]\" without \"[\"");
    p.steps.push_back({text.substr(i, end - i), -1});
    i = end;
    while (i < text.size() && text[i] == '[') {
      size_t close = text.find(']', i);
      if (close == std::string::npos) return bad("\"[\" without \"]\"");
      std::string inner = text.substr(i + 1, close - i - 1);
      // A fresh Step has an empty key and index -1, which is already the form of "[*]"; only a
      // number changes it.
      Pattern::Step step;
      if (inner != "*") {
        // Nine digits at most keep the value within a 32-bit long, so stol cannot throw on
        // overflow.
        if (inner.empty() || inner.size() > 9 || !std::all_of(inner.begin(), inner.end(), ::isdigit))
          return bad("an index must be a number or *");
        step.index = std::stol(inner);
      }
      p.steps.push_back(step);
      i = close + 1;
    }
    // After the brackets only "." or the end may follow, so "a[0]b" fails here. The increment
    // steps over the dot, and a dot at the very end, as in "a.", is refused because no name
    // follows it.
    if (i < text.size()) {
      if (text[i] != '.') return bad("expected \".\" or \"[\"");
      if (++i == text.size()) return bad("a field name is empty");
    }
  }
  return p;
}

namespace {

// Follows the steps down from `doc` and removes what the last one names. A missing key, an index
// past the end or a value of another type ends the descent quietly, so a pattern may name fields
// that a given request lacks.
void RemoveAt(json& doc, const std::vector<Pattern::Step>& steps, size_t at) {
  const Pattern::Step& s = steps[at];
  const bool last = at + 1 == steps.size();
  if (!s.key.empty()) {
    if (!doc.is_object()) return;
    auto it = doc.find(s.key);
    if (it == doc.end()) return;
    if (last) {
      doc.erase(it);
    } else {
      RemoveAt(*it, steps, at + 1);
    }
    return;
  }
  if (!doc.is_array()) return;
  if (s.index >= 0) {
    if (static_cast<size_t>(s.index) >= doc.size()) return;
    if (last) {
      // Erasing shifts the later elements down by one, so a following pattern with an index sees
      // the shortened array.
      doc.erase(static_cast<size_t>(s.index));
    } else {
      RemoveAt(doc[static_cast<size_t>(s.index)], steps, at + 1);
    }
    return;
  }
  // A final "[*]" empties the array but leaves the array itself, so lists of different lengths
  // compare as equal while a missing list still differs from an empty one.
  if (last) {
    doc = json::array();
    return;
  }
  for (json& e : doc) RemoveAt(e, steps, at + 1);
}

}  // namespace

void RemoveIgnored(json& doc, const std::vector<Pattern>& patterns) {
  // Patterns apply in list order, each to the result of the one before. RemoveAt reads its first
  // step unconditionally, hence the test for an empty pattern.
  for (const Pattern& p : patterns) {
    if (!p.steps.empty()) RemoveAt(doc, p.steps, 0);
  }
}

// ---- comparison ----

namespace {

// Weighs a value by its scalars. An empty object or array counts as 1, so that its absence on the
// other side still adds to the difference count: {"a": [1, 2], "b": {}} gives 3.
size_t Leaves(const json& v) {
  if (v.is_object() || v.is_array()) {
    size_t n = 0;
    for (const json& e : v) n += Leaves(e);
    return std::max<size_t>(n, 1);
  }
  return 1;
}

// A null pointer means the field does not exist, unlike a JSON null, which prints as "null". The
// replace handler keeps dump from throwing on bytes that are not UTF-8. A long text becomes at
// most 77 bytes plus the three dots.
std::string Show(const json* v) {
  if (v == nullptr) return "(absent)";
  std::string s = v->dump(-1, ' ', false, json::error_handler_t::replace);
  if (s.size() > 80) {
    // Cut at a character boundary, so the text stays valid UTF-8.
    size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut) + "...";
  }
  return s;
}

// Two integers are compared without going through double, which would make 9007199254740993 equal
// to 9007199254740992. Only when at least one side is a float do both convert, so 1 equals 1.0.
bool SameNumber(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // Only equal when both fit the signed range.
      const json& u = a.is_number_unsigned() ? a : b;
      // A negative value is ruled out before the cast; otherwise -1 would wrap round and equal
      // 18446744073709551615.
      const json& s = a.is_number_unsigned() ? b : a;
      return s.get<int64_t>() >= 0 && u.get<uint64_t>() == static_cast<uint64_t>(s.get<int64_t>());
    }
    return a == b;
  }
  return a.get<double>() == b.get<double>();
}

// Compares two values in step and adds their differences to `d`. A null pointer stands for a side
// that lacks the value; at most one side may be null. `path` is one buffer shared by the whole
// recursion: each level appends its part and cuts back to `mark` before going on.
void Walk(const json* a, const json* b, std::string& path, Difference& d) {
  auto differ = [&](size_t n) {
    // Only the first difference fills in the path and the two values; later ones just raise the
    // count.
    if (d.count == 0) {
      d.path = path.empty() ? "(the whole body)" : path;
      d.recorded = Show(a);
      d.received = Show(b);
    }
    d.count += n;
  };
  if (a == nullptr || b == nullptr) return differ(Leaves(a != nullptr ? *a : *b));
  // Numbers come before the type test because signed, unsigned and float are distinct json types,
  // and 1 against 1.0 would otherwise count as a mismatch.
  if (a->is_number() && b->is_number()) {
    if (!SameNumber(*a, *b)) differ(1);
    return;
  }
  // Values of different types are not descended into; the larger side sets the count. {"a": 1,
  // "b": 2} against "x" adds 2.
  if (a->type() != b->type()) return differ(std::max(Leaves(*a), Leaves(*b)));
  const size_t mark = path.size();
  if (a->is_object()) {
    // Both maps are sorted by key: walk them side by side.
    auto ia = a->begin(), ib = b->begin();
    while (ia != a->end() || ib != b->end()) {
      // The smaller key exists on one side only and advances alone; when neither is smaller the
      // keys are equal and both advance. With keys a, c against b, c, a is absent on the right, b
      // is absent on the left, and c is compared.
      const bool takeA = ib == b->end() || (ia != a->end() && ia.key() < ib.key());
      const bool takeB = ia == a->end() || (ib != b->end() && ib.key() < ia.key());
      const std::string& key = takeA ? ia.key() : ib.key();
      path += (mark == 0 ? "" : ".") + key;
      if (takeA) {
        Walk(&*ia, nullptr, path, d);
        ++ia;
      } else if (takeB) {
        Walk(nullptr, &*ib, path, d);
        ++ib;
      } else {
        Walk(&*ia, &*ib, path, d);
        ++ia;
        ++ib;
      }
      path.resize(mark);
    }
    return;
  }
  if (a->is_array()) {
    // Elements pair up by position, so one inserted at the front shifts the rest and can make each
    // later pair differ. Running to the longer length reports the surplus as absent on the other
    // side.
    const size_t n = std::max(a->size(), b->size());
    for (size_t i = 0; i < n; ++i) {
      path += "[" + std::to_string(i) + "]";
      Walk(i < a->size() ? &(*a)[i] : nullptr, i < b->size() ? &(*b)[i] : nullptr, path, d);
      path.resize(mark);
    }
    return;
  }
  if (*a != *b) differ(1);
}

}  // namespace

Difference Compare(const json& recorded, const json& received) {
  Difference d;
  std::string path;
  Walk(&recorded, &received, path, d);
  return d;
}

json ParseBody(const std::string& body) {
  // With exceptions turned off, a failed parse yields a discarded value, and the raw text then
  // becomes a JSON string. An empty body takes this way too and becomes an empty string.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return json(body);
  return doc;
}

// ---- scrubbing ----

namespace {

void ScrubText(std::string& s, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    for (size_t pos = 0; (pos = s.find(secret, pos)) != std::string::npos;) {
      s.replace(pos, secret.size(), "[redacted]");
      // Ten is the length of "[redacted]". Resuming after the mark keeps the loop finite even for
      // a secret such as "redacted", which the mark itself contains.
      pos += 10;
    }
  }
}

}  // namespace

void Scrub(json& doc, const std::vector<std::string>& secrets) {
  if (doc.is_string()) {
    ScrubText(doc.get_ref<std::string&>(), secrets);
  } else if (doc.is_array()) {
    for (json& e : doc) Scrub(e, secrets);
  } else if (doc.is_object()) {
    // The keys of a json object cannot be changed in place, so the object is rebuilt. If two keys
    // become the same text, they share one entry and the later one in key order stays.
    json out = json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      std::string key = it.key();
      ScrubText(key, secrets);
      json value = std::move(it.value());
      Scrub(value, secrets);
      out[key] = std::move(value);
    }
    doc = std::move(out);
  }
}

// ---- files ----

namespace {

// "logs/c.json" gives "logs", "c.json" gives "." and "/c.json" gives "/", so the result can be
// opened as a folder in each case.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Errno() { return std::strerror(errno); }

}  // namespace

Error WriteFileAtomically(const std::string& path, const std::string& text) {
  // The temporary name extends the target path, which puts both in one folder: rename replaces a
  // file atomically only within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Errorf("cannot create a file beside %s: %s", path, Errno());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the write before any byte goes out; that is a retry, not a failure. A
    // short write is normal as well, and the loop goes on from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlink, since either may overwrite errno.
      Error e = Errorf("cannot write %s: %s", tmp, Errno());
      close(fd);
      unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp makes the file private; a cassette is an ordinary file.
  fchmod(fd, 0644);
  // The data has to reach the disk before the rename. In the other order, a crash could leave the
  // final name on an incomplete file.
  if (fsync(fd) != 0 || close(fd) != 0) {
    Error e = Errorf("cannot write %s: %s", tmp, Errno());
    unlink(tmp.c_str());
    return e;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errorf("cannot rename %s to %s: %s", tmp, path, Errno());
    unlink(tmp.c_str());
    return e;
  }
  // The rename is an entry in the folder, so the folder is synced for it to survive a crash. The
  // new file is already in place by now, so a failure here is not reported.
  int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return nullptr;
}

// Tries the same first step as WriteFileAtomically, a temporary file beside the target, and
// removes it at once.
Error CheckWritable(const std::string& path) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Errorf("cannot create a file beside %s: %s", path, Errno());
  close(fd);
  unlink(tmp.c_str());
  return nullptr;
}

// ---- reading ----

namespace {

const char* const kTurnFields[] = {"kind",          "request", "status", "response", "chunks",
                                   "stream_events", "error",   "body",   "end",      "chunk_delays_ms"};
const char* const kAnswers[] = {"response", "chunks", "stream_events", "error", "body"};

// What is wrong with one turn, or "".
std::string CheckTurn(const json& turn) {
  // The checks build on one another: the object test comes before any lookup, and the choice of
  // answer comes before the fields that depend on it. The first problem found is the one returned.
  if (!turn.is_object()) return "a turn must be an object";
  for (auto it = turn.begin(); it != turn.end(); ++it) {
    if (std::find_if(std::begin(kTurnFields), std::end(kTurnFields),
                     [&](const char* f) { return it.key() == f; }) == std::end(kTurnFields))
      return Sprintf("unknown field \"%s\"", it.key());
  }
  if (!turn.contains("request")) return "\"request\" is missing";
  // value() with a text default throws when the field holds another type, so the type is tested
  // first. A kind that is not a text becomes "" and fails the next check.
  const std::string kind = turn.value("kind", json("chat")).is_string() ? turn.value("kind", "chat") : "";
  if (kind != "chat" && kind != "context_chat" && kind != "context_create" && kind != "responses")
    return "\"kind\" must be one of \"chat\", \"context_chat\", \"context_create\", \"responses\"";
  if (turn.contains("status")) {
    const json& s = turn["status"];
    if (!s.is_number_integer() || s.get<int64_t>() < 100 || s.get<int64_t>() > 599)
      return "\"status\" must be an HTTP status (100 to 599)";
  }
  std::string answer;
  // `answer` holds the field already found, so a second one is refused with both names in the
  // message.
  for (const char* a : kAnswers) {
    if (!turn.contains(a)) continue;
    if (!answer.empty()) return Sprintf("\"%s\" and \"%s\" cannot both answer", answer, a);
    answer = a;
  }
  if (answer.empty())
    return "the answer is missing (one of \"response\", \"chunks\", \"stream_events\", \"error\", \"body\")";
  const bool streamed = answer == "chunks" || answer == "stream_events";
  if (streamed) {
    const json& list = turn[answer];
    if (!list.is_array()) return Sprintf("\"%s\" must be a list", answer);
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object() && !list[i].is_string())
        return Sprintf("%s[%d] must be an object or a text", answer, i);
    }
    if (turn.contains("chunk_delays_ms")) {
      const json& d = turn["chunk_delays_ms"];
      // Delays pair with elements by index, so the two lists must have equal length.
      if (!d.is_array() || d.size() != list.size())
        return Sprintf("\"chunk_delays_ms\" must be a list of %d numbers, one per element of \"%s\"",
                       list.size(), answer);
      for (const json& v : d) {
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 3600000)
          return "\"chunk_delays_ms\" must hold whole milliseconds from 0 to 3600000";
      }
    }
  } else if (turn.contains("chunk_delays_ms") || turn.contains("end")) {
    // When both fields are present, the message names "end".
    return Sprintf("\"%s\" is only for streamed answers", turn.contains("end") ? "end" : "chunk_delays_ms");
  }
  if (turn.contains("end")) {
    const json& e = turn["end"];
    if (!e.is_string() || (e != "done" && e != "none" && e != "drop"))
      return "\"end\" must be \"done\", \"none\" or \"drop\"";
  }
  return "";
}

}  // namespace

Result<Cassette> Parse(const std::string& text, const std::string& name) {
  // The parse callback follows the "turns" list, so that a cut or broken
  // document still names the turn it broke in.
  int turn = 0;  // turns begun so far
  bool in_turns = false, turns_key = false;
  // At depth 1 the callback sees the keys of the top object, at depth 2 the elements of its lists.
  // A turn is counted when it begins, so text cut inside the second turn reports turn 2. Returning
  // true keeps every parsed value.
  auto track = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (depth == 1 && ev == json::parse_event_t::key) turns_key = parsed == "turns";
    if (depth == 1 && ev == json::parse_event_t::array_start) in_turns = turns_key;
    if (depth == 1 && ev == json::parse_event_t::array_end) in_turns = false;
    if (in_turns && depth == 2 &&
        (ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start ||
         ev == json::parse_event_t::value))
      ++turn;
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, track, true);
  } catch (const json::exception& e) {
    std::string why = e.what();
    // The library's messages start with a bracketed identifier; the text after the first "] " is
    // what gets shown.
    size_t cut = why.find("] ");
    if (cut != std::string::npos) why = why.substr(cut + 2);
    if (in_turns && turn > 0) return Errorf("replay: %s: turn %d: not valid JSON: %s", name, turn, why);
    return Errorf("replay: %s: not valid JSON: %s", name, why);
  }
  if (!doc.is_object()) return Errorf("replay: %s: a cassette must be a JSON object", name);
  Cassette c;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    if (k != "base_path" && k != "ignore" && k != "any_order" && k != "turns")
      return Errorf("replay: %s: unknown field \"%s\"", name, k);
  }
  if (doc.contains("base_path")) {
    if (!doc["base_path"].is_string()) return Errorf("replay: %s: \"base_path\" must be a text", name);
    // Trailing slashes are dropped: "/v1/" becomes "/v1", and "/" becomes empty.
    c.base_path = doc["base_path"].get<std::string>();
    while (!c.base_path.empty() && c.base_path.back() == '/') c.base_path.pop_back();
  }
  if (doc.contains("any_order")) {
    if (!doc["any_order"].is_boolean())
      return Errorf("replay: %s: \"any_order\" must be true or false", name);
    c.any_order = doc["any_order"].get<bool>();
  }
  if (doc.contains("ignore")) {
    if (!doc["ignore"].is_array())
      return Errorf("replay: %s: \"ignore\" must be a list of field paths", name);
    for (const json& p : doc["ignore"]) {
      if (!p.is_string()) return Errorf("replay: %s: \"ignore\" must be a list of field paths", name);
      // `ignore` and `ignore_texts` grow together, so the same index gives a pattern and its
      // spelling. They must be complete before the turns are read, because the requests below are
      // stripped with them.
      Result<Pattern> pat = ParsePattern(p.get<std::string>());
      if (!pat.ok()) return Errorf("replay: %s: %s", name, pat.error().message());
      c.ignore.push_back(*pat);
      c.ignore_texts.push_back(p.get<std::string>());
    }
  }
  if (!doc.contains("turns") || !doc["turns"].is_array())
    return Errorf("replay: %s: \"turns\" must be a list", name);
  c.turns = std::move(doc["turns"]);
  for (size_t i = 0; i < c.turns.size(); ++i) {
    std::string why = CheckTurn(c.turns[i]);
    if (!why.empty()) return Errorf("replay: %s: turn %d: %s", name, i + 1, why);
    // Works on a copy, so the turn keeps its full request. One entry is added per turn, which
    // keeps requests[i] in line with turns[i].
    json req = c.turns[i]["request"];
    RemoveIgnored(req, c.ignore);
    c.requests.push_back(std::move(req));
  }
  return c;
}

Result<Cassette> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("replay: cannot read %s", path);
  // An empty file gives an empty text, which Parse then rejects as invalid JSON.
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str(), path);
}

std::string Serialize(const std::string& base_path, const json& turns) {
  // The json type sorts object keys, so the text starts with "any_order" whatever the order here.
  // Parse looks fields up by name and does not depend on it.
  json doc = {{"base_path", base_path}, {"ignore", json::array()}, {"any_order", false}, {"turns", turns}};
  // A body that was not JSON may hold bytes that are not UTF-8; they are
  // written as U+FFFD rather than lost with the whole file.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace ravo::tools::cassette
