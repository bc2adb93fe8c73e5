/*
 * Turns text with {{...}} actions into output in three stages, each feeding the next. The lexer
 * cuts the text into items, the parser builds a tree of nodes from them by recursive descent, and
 * the executor walks that tree with a current value (dot), a stack of variables and an output
 * string. Parsing happens once. The finished tree is shared and only read afterwards, so each run
 * gets its own executor and its own state. A problem in any stage is thrown as a Failure, which
 * the public functions at the end turn into a returned error.
 */
#include "ravo/platform/utf8.h"
#include "ravo/platform/text_template.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "ravo/platform/format.h"

namespace ravo {
namespace text_template_internal {

// Character constants have no type of their own: they become Number nodes. Else and End are handed
// back by the parser's Action as markers that close a body; they are never stored in the finished
// tree.
enum class NodeType : uint8_t {
  List,
  Text,
  Action,
  If,
  Range,
  With,
  Break,
  Continue,
  Else,  // only while parsing
  End,   // only while parsing
  Pipe,
  Command,
  Field,
  Chain,
  Variable,
  Dot,
  Nil,
  Bool,
  Number,
  String,
  Identifier,
};

// One node of the parse tree. A single record with the members every kind
// needs keeps the tree small to write; which members are used depends on type.
struct Node {
  NodeType type;
  // The executor's ErrorAt derives the line and column of a message from this, so it must be an
  // offset into Tree::text.
  size_t pos = 0;                            // byte offset in the text
  std::string text;                          // Text: the text; Identifier: name; Number/String: literal
  std::vector<std::string> ident;            // Field, Variable ("$x" first), Chain: path steps
  std::vector<std::unique_ptr<Node>> nodes;  // List: items; Pipe: commands; Command: words; Chain: term
  std::unique_ptr<Node> pipe;                // Action, If, Range, With
  std::unique_ptr<Node> list, elseList;      // If, Range, With
  std::vector<std::string> decl;             // Pipe: declared or assigned variables
  bool isAssign = false;                     // Pipe: "=" rather than ":="
  Any constant;                              // Bool, Number, String

  Node(NodeType t, size_t p) : type(t), pos(p) {}
  std::string String() const;
};

// The text stays with the tree because run-time errors count lines in it. Nodes own their
// children, so dropping root frees the whole tree.
struct Tree {
  std::string name;
  std::string text;
  std::unique_ptr<Node> root;
};

namespace {
// The separator goes only between elements, so an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& v, std::string_view sep, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
}
}  // namespace

// The node as template text; used for the "at <...>" part of errors.
std::string Node::String() const {
  // The text is rebuilt from the tree, not copied from the source, so spacing and trim markers are
  // normalised: "{{- .a  |  len -}}" comes back as "{{.a | len}}".
  switch (type) {
    case NodeType::List: {
      std::string out;
      for (const auto& n : nodes) out += n->String();
      return out;
    }
    case NodeType::Text: return text;
    case NodeType::Action: return "{{" + pipe->String() + "}}";
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      const char* kw = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
      // An else-if is stored as an If inside the else list, so it prints in its long form: "{{else
      // if .b}}y{{end}}" becomes "{{else}}{{if .b}}y{{end}}{{end}}".
      std::string out = std::string("{{") + kw + " " + pipe->String() + "}}" + list->String();
      if (elseList) out += "{{else}}" + elseList->String();
      return out + "{{end}}";
    }
    case NodeType::Break: return "{{break}}";
    case NodeType::Continue: return "{{continue}}";
    case NodeType::Else: return "{{else}}";
    case NodeType::End: return "{{end}}";
    case NodeType::Pipe: {
      std::string out;
      if (!decl.empty()) out = Join(decl, ", ") + (isAssign ? " = " : " := ");
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += " | ";
        out += nodes[i]->String();
      }
      return out;
    }
    case NodeType::Command: {
      std::string out;
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ' ';
        // The tree keeps no parentheses, only a nested Pipe. They are put back here, or the words
        // of the inner pipeline would read as words of this command.
        if (nodes[i]->type == NodeType::Pipe) {
          out += "(" + nodes[i]->String() + ")";
        } else {
          out += nodes[i]->String();
        }
      }
      return out;
    }
    case NodeType::Field: return "." + Join(ident, ".");
    // The first step already carries its dollar sign, so joining gives "$x.a.b" with nothing put
    // in front.
    case NodeType::Variable: return Join(ident, ".");
    case NodeType::Chain: {
      const Node& term = *nodes[0];
      std::string out = term.type == NodeType::Pipe ? "(" + term.String() + ")" : term.String();
      for (const auto& f : ident) out += "." + f;
      return out;
    }
    case NodeType::Dot: return ".";
    case NodeType::Nil: return "nil";
    case NodeType::Bool: return constant.Get<bool>() ? "true" : "false";
    case NodeType::Number:
    case NodeType::String:
    case NodeType::Identifier: return text;
  }
  return "";
}

}  // namespace text_template_internal

namespace {

using text_template_internal::Node;
using text_template_internal::NodeType;
using text_template_internal::Tree;
using NodePtr = std::unique_ptr<Node>;

// Bounds the recursion of Control, and with it the depth of the tree that Walk, String and the
// node destructors recurse through. Each "else if" nests one level deeper, so an if with 99 of
// them fits and one more fails.
constexpr int kMaxBlockDepth = 100;
// Bounds the mutual recursion of Term and Pipeline for nested parentheses, separately from the
// block depth.
constexpr int kMaxParenDepth = 100;
// Work and size bounds of one execution, so that hostile text cannot run for
// ever or exhaust memory: every node visited and every range iteration is a
// step, and neither the output nor a printed value may grow past kMaxText.
constexpr int64_t kMaxSteps = 10000000;
// 16 shifted left by 20 bits is 16777216 bytes, or 16 MiB.
constexpr size_t kMaxText = size_t(16) << 20;

// Errors unwind the parser and the executor as this private exception; the
// entry points catch it and return its error.
struct Failure {
  Error err;
};

// ---- Lexer ----

enum class ItemType : uint8_t {
  // Its val holds a message instead of source text. The lexer stops after emitting one, so it is
  // the last item of the list.
  Error,
  Bool,
  Char,  // printable ASCII such as ','
  CharConstant,
  Assign,
  Declare,
  Eof,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  // A dividing line, not a type the lexer emits: ItemText treats every type greater than this as a
  // keyword, so new keywords must go below it and other types above it.
  Keyword,  // keywords follow
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

// val is a copy of the source text the item covers, pos its byte offset and line its line counted
// from 1. Copies let the items outlive the lexer.
struct Item {
  ItemType typ;
  size_t pos;
  std::string val;
  int line;
};

// The item as an error message shows it.
std::string ItemText(const Item& it) {
  if (it.typ == ItemType::Eof) return "EOF";
  if (it.typ == ItemType::Error) return it.val;
  if (it.typ > ItemType::Keyword) return "<" + it.val + ">";
  if (it.val.size() > 10) {
    // The first ten characters, quoted, then an ellipsis.
    size_t n = 0, chars = 0;
    // The length check above counts bytes but the cut counts characters. Continuation bytes
    // (10xxxxxx) are skipped along with their lead byte, so the cut never splits a UTF-8
    // character.
    while (n < it.val.size() && chars < 10) {
      ++n;
      while (n < it.val.size() && (static_cast<unsigned char>(it.val[n]) & 0xC0) == 0x80) ++n;
      ++chars;
    }
    return Sprintf("%q...", it.val.substr(0, n));
  }
  return Sprintf("%q", it.val);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) {
  auto u = static_cast<unsigned char>(c);
  // Every byte from 0x80 up counts as part of a name, so multi-byte UTF-8 letters pass through the
  // byte-wise scanning loops whole.
  return c == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

// "U+0040 '@'" for the character at the start of s.
std::string CharName(std::string_view s) {
  if (s.empty()) return "U+FFFFFFFF";  // end of input
  auto c = static_cast<unsigned char>(s[0]);
  uint32_t cp = c;
  size_t len = 1;
  // The lead byte picks the length, and masking with 0x3F keeps the six payload bits of each later
  // byte and drops the sign extension of char. When too few bytes remain, the branch is skipped
  // and the single byte is shown as the code.
  if (c >= 0xF0 && s.size() >= 4) {
    cp = ((c & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    len = 4;
  } else if (c >= 0xE0 && s.size() >= 3) {
    cp = ((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    len = 3;
  } else if (c >= 0xC0 && s.size() >= 2) {
    // For "é", the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, shown as "U+00E9 'é'".
    cp = ((c & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    len = 2;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  std::string out = buf;
  // Control characters are named by number only, so that they cannot disturb the message.
  if (cp >= 0x20 && cp != 0x7F) out += " '" + std::string(s.substr(0, len)) + "'";
  return out;
}

// Makes one pass over the text. The bytes from start_ up to pos_ are the item being built, and
// Emit closes it. The list ends in exactly one Eof or Error item, which the parser relies on to
// stop.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Item> Run() {
    for (;;) {
      // Each round begins with start_ equal to pos_, just behind the previous action or comment,
      // so everything up to the next "{{" is plain text.
      size_t x = in_.find("{{", pos_);
      if (x == std::string_view::npos) {
        pos_ = in_.size();
        if (pos_ > start_) Emit(ItemType::Text);
        Emit(ItemType::Eof);
        break;
      }
      // The dash counts as a trim marker only when white space follows it: "{{- 3}}" trims and
      // prints 3, while "{{-3}}" is the number -3.
      const bool trim = HasLeftTrim(x + 2);
      size_t text_end = x;
      if (trim) {
        while (text_end > start_ && IsSpace(in_[text_end - 1])) --text_end;
      }
      // Text that was only white space before a trim marker shrinks to nothing and produces no
      // item.
      if (text_end > start_) {
        pos_ = text_end;
        Emit(ItemType::Text);
      }
      // Jumping to the delimiter rather than to text_end is what drops the trimmed white space.
      start_ = x;
      pos_ = x + 2;
      const size_t after = trim ? 2 : 0;
      if (in_.substr(pos_ + after).starts_with("/*")) {
        if (!Comment(after)) break;
        continue;
      }
      Emit(ItemType::LeftDelim);
      // The delimiter item is emitted as "{{" alone. The marker is stepped over afterwards, so no
      // item contains it.
      pos_ += after;
      start_ = pos_;
      paren_ = 0;
      if (!InsideAction()) break;
    }
    // The items are moved out, so a lexer can be run only once.
    return std::move(items_);
  }

 private:
  int LineAt(size_t p) {
    // Counting resumes from the last position asked for, which keeps the cost of all items
    // together linear in the text. A request further back starts again from the first line.
    if (p < line_pos_) {
      line_pos_ = 0;
      line_ = 1;
    }
    for (; line_pos_ < p && line_pos_ < in_.size(); ++line_pos_) {
      if (in_[line_pos_] == '\n') ++line_;
    }
    return line_;
  }
  void Emit(ItemType t) {
    // start_ moves up to pos_ after the copy, so consecutive items never overlap.
    items_.push_back({t, start_, std::string(in_.substr(start_, pos_ - start_)), LineAt(start_)});
    start_ = pos_;
  }
  bool Fail(std::string msg) {
    // Returns false so that a scanning method can write "return Fail(...)" and have Run stop.
    items_.push_back({ItemType::Error, start_, std::move(msg), LineAt(start_)});
    return false;
  }
  // Both trim tests need the byte after p as well, hence the p + 1 bound. The left marker is dash
  // then space, the right one space then dash.
  bool HasLeftTrim(size_t p) const { return p + 1 < in_.size() && in_[p] == '-' && IsSpace(in_[p + 1]); }
  bool HasRightTrim(size_t p) const { return p + 1 < in_.size() && IsSpace(in_[p]) && in_[p + 1] == '-'; }
  // The bound comes first because substr throws when its start lies past the end. A start equal to
  // the size is allowed and matches nothing but an empty s.
  bool At(size_t p, std::string_view s) const { return p <= in_.size() && in_.substr(p).starts_with(s); }
  bool AtRightDelim(bool* trim) const {
    // Looks without moving pos_. The form with the trim marker, " -}}", is tried first because at
    // its first byte the plain test would see only a space.
    if (HasRightTrim(pos_) && At(pos_ + 2, "}}")) {
      *trim = true;
      return true;
    }
    *trim = false;
    return At(pos_, "}}");
  }
  bool AtTerminator() const {
    // Lists what may directly follow a name, so "$x.a" splits into a variable and a field while
    // "$x+1" is an error. End of input passes here and is reported by InsideAction as an unclosed
    // action.
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (IsSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(': return true;
      default: return At(pos_, "}}");
    }
  }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
    // start_ moves along, so the white space after a closing trim marker does not become the
    // beginning of the next text.
    start_ = pos_;
  }

  // At "{{" (and the trim marker): a comment that must end the action.
  bool Comment(size_t after) {
    pos_ += after + 2;
    size_t end = in_.find("*/", pos_);
    if (end == std::string_view::npos) return Fail("unclosed comment");
    pos_ = end + 2;
    bool trim;
    // Nothing may stand between the end of the comment and the closing delimiter except a trim
    // marker, so a comment cannot share an action with code.
    if (!AtRightDelim(&trim)) return Fail("comment ends before closing delimiter");
    pos_ += (trim ? 2 : 0) + 2;
    // No item is emitted for a comment, so the text on either side of it becomes separate Text
    // items.
    start_ = pos_;
    if (trim) SkipSpace();
    return true;
  }

  // Emits one item per round until the closing delimiter. Returns false only after Fail has
  // appended an error item.
  bool InsideAction() {
    for (;;) {
      bool trim;
      // Tested before anything else, so that the space of " -}}" is taken as part of the marker
      // and not as a Space item.
      if (AtRightDelim(&trim)) {
        if (paren_ != 0) return Fail("unclosed left paren");
        // Steps over the space and dash so that the item holds exactly "}}".
        if (trim) pos_ += 2;
        start_ = pos_;
        pos_ += 2;
        Emit(ItemType::RightDelim);
        if (trim) SkipSpace();
        return true;
      }
      if (pos_ >= in_.size()) return Fail("unclosed action");
      char c = in_[pos_++];
      if (IsSpace(c)) {
        --pos_;
        size_t spaces = 0;
        while (pos_ < in_.size() && IsSpace(in_[pos_])) {
          ++pos_;
          ++spaces;
        }
        // A space directly before "-}}" belongs to the trim marker.
        if (HasRightTrim(pos_ - 1) && At(pos_ + 1, "}}")) {
          --pos_;
          if (spaces == 1) continue;
        }
        Emit(ItemType::Space);
        continue;
      }
      switch (c) {
        case '=': Emit(ItemType::Assign); continue;
        case ':':
          // A colon has no meaning of its own in an action, only as the start of ":=".
          if (pos_ >= in_.size() || in_[pos_] != '=') return Fail("expected :=");
          ++pos_;
          Emit(ItemType::Declare);
          continue;
        case '|': Emit(ItemType::Pipe); continue;
        case '"':
          if (!Quote('"', "unterminated quoted string", ItemType::String)) return false;
          continue;
        case '\'':
          if (!Quote('\'', "unterminated character constant", ItemType::CharConstant)) return false;
          continue;
        case '`': {
          // A raw string may span lines, and a backslash in it has no effect on where it ends.
          size_t end = in_.find('`', pos_);
          if (end == std::string_view::npos) return Fail("unterminated raw quoted string");
          pos_ = end + 1;
          Emit(ItemType::RawString);
          continue;
        }
        case '$':
          if (!FieldOrVariable(ItemType::Variable)) return false;
          continue;
        case '(':
          // Parentheses are balanced here already, so an unclosed one is reported when the closing
          // delimiter is reached.
          Emit(ItemType::LeftParen);
          ++paren_;
          continue;
        case ')':
          if (--paren_ < 0) return Fail("unexpected right paren");
          Emit(ItemType::RightParen);
          continue;
        case '.':
          // A dot before a digit starts a number (".5"), before a letter a field (".a"), and
          // before a terminator it is the current value.
          if (pos_ < in_.size() && !(in_[pos_] >= '0' && in_[pos_] <= '9')) {
            if (!FieldOrVariable(ItemType::Field)) return false;
            continue;
          }
          [[fallthrough]];
        // A sign belongs to the number literal, because the language has no arithmetic operators.
        // A sign without digits still becomes a Number item and is refused by ParseNumber.
        case '+':
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          // Puts the first character back, since Number looks at the sign, the leading zero and
          // the dot itself.
          --pos_;
          if (!Number()) return false;
          continue;
        default: break;
      }
      if (IsAlnum(c)) {
        --pos_;
        if (!Identifier()) return false;
        continue;
      }
      // Other printable ASCII is passed on for the parser to judge. It has a use only for the
      // comma between variables in a declaration.
      if (static_cast<unsigned char>(c) < 0x7F && c >= 0x20) {
        Emit(ItemType::Char);
        continue;
      }
      --pos_;
      return Fail("unrecognized character in action: " + CharName(in_.substr(pos_)));
    }
  }

  // The opening quote is already consumed. A backslash takes the next character with it, so an
  // escaped quote does not end the literal. Whether the escape is a valid one is decided later by
  // Unquote. A line break is refused even after a backslash.
  bool Quote(char q, const char* unterminated, ItemType t) {
    for (;;) {
      if (pos_ >= in_.size()) return Fail(unterminated);
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return Fail(unterminated);
        ++pos_;
      } else if (c == '\n') {
        return Fail(unterminated);
      } else if (c == q) {
        break;
      }
    }
    Emit(t);
    return true;
  }

  bool FieldOrVariable(ItemType t) {
    // Nothing follows the sign: a lone "$" is still a variable, the top-level data, while a lone
    // "." becomes Dot.
    if (AtTerminator()) {
      Emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
      return true;
    }
    while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
    if (!AtTerminator()) return Fail("bad character " + CharName(in_.substr(pos_)));
    Emit(t);
    return true;
  }

  bool Identifier() {
    while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
    if (!AtTerminator()) return Fail("bad character " + CharName(in_.substr(pos_)));
    // start_ still points at the first character of the word, because the previous item ended
    // there.
    std::string_view word = in_.substr(start_, pos_ - start_);
    static const std::pair<std::string_view, ItemType> kKeywords[] = {
        {"block", ItemType::Block},
        {"break", ItemType::Break},
        {"continue", ItemType::Continue},
        {"define", ItemType::Define},
        {"else", ItemType::Else},
        {"end", ItemType::End},
        {"if", ItemType::If},
        {"nil", ItemType::Nil},
        {"range", ItemType::Range},
        {"template", ItemType::Template},
        {"with", ItemType::With},
    };
    // Only a whole word matches, so a name such as "iffy" stays an identifier.
    for (const auto& [kw, t] : kKeywords) {
      if (word == kw) {
        Emit(t);
        return true;
      }
    }
    // Unknown function names are let through; the parser's Term checks them against IsBuiltin.
    Emit(word == "true" || word == "false" ? ItemType::Bool : ItemType::Identifier);
    return true;
  }

  bool Accept(std::string_view set) {
    if (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view set) {
    while (Accept(set)) {
    }
  }
  // Finds only where the literal ends. Which digits are valid and whether the value fits is left
  // to ParseNumber.
  bool Number() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // A size of 11 identifies the decimal set, ten digits and the underscore; the hexadecimal,
    // octal and binary sets have 23, 9 and 3 characters. Only decimals take an exponent: in
    // "0x1e5" the e is a digit and is already consumed. Changing any of the sets means checking
    // this test again.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (pos_ < in_.size() && IsAlnum(in_[pos_])) {
      // Takes in the first wrong character so that the message shows it: "12ab" is reported as
      // "12a".
      ++pos_;
      return Fail(Sprintf("bad number syntax: %q", in_.substr(start_, pos_ - start_)));
    }
    Emit(ItemType::Number);
    return true;
  }

  // Only a view, so the text must stay alive and unchanged until Run returns.
  std::string_view in_;
  // start_ is the beginning of the item being built and never passes pos_, the next byte to read.
  size_t pos_ = 0, start_ = 0;
  int paren_ = 0;
  // line_ is the line number of the byte at line_pos_. LineAt moves the two together.
  size_t line_pos_ = 0;
  int line_ = 1;
  std::vector<Item> items_;
};

// ---- Constants ----


int HexVal(char c) {
  // The result is -1 for anything that is not a digit. ParseNumber uses this for every base and
  // refuses results that are not below the base.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a quoted literal ("..." or '...', escapes included, or a raw
// `...`); false when an escape is malformed.
bool Unquote(std::string_view lit, std::string* out) {
  // The literal must still have both of its quotes, as the lexer emits it; the first one selects
  // the rules.
  out->clear();
  const char q = lit.front();
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (q == '`') {
    for (char c : body) {
      // Carriage returns are dropped from raw strings, so a template saved with CRLF line ends
      // gives the same value as one with LF.
      if (c != '\r') *out += c;
    }
    return true;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    c = body[i];
    switch (c) {
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'v': *out += '\v'; break;
      case '\\': *out += '\\'; break;
      case '"':
      case '\'':
        // Only the quote that delimits the literal may be escaped: \' is malformed inside double
        // quotes, and \" inside single ones.
        if (c != q) return false;
        *out += c;
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        // i stands on the letter, so the last digit is at i + n and must lie inside the body. For
        // \x41 the body has 4 bytes, i is 1 and n is 2, and 3 < 4 passes; the value is 4 * 16 + 1
        // = 65, an "A".
        if (i + n >= body.size()) return false;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          int h = HexVal(body[i + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        // Leaves i on the last digit; the loop's own increment then moves past it.
        i += n;
        if (c == 'x') {
          *out += static_cast<char>(v);
        } else {
          // Surrogate halves and values above U+10FFFF are not characters and have no valid UTF-8
          // form.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
          AppendUTF8(*out, v);
        }
        break;
      }
      default:
        // An octal escape has exactly three digits, the first being c itself. \101 is 1 * 64 + 0 *
        // 8 + 1 = 65; \400 would be 256, which does not fit in a byte and is refused below.
        if (c >= '0' && c <= '7') {
          if (i + 2 >= body.size()) return false;
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char d = body[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return false;
          *out += static_cast<char>(v);
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

// Decodes one UTF-8 character; false when s is not exactly one.
bool SingleRune(std::string_view s, int64_t* cp) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte alone gives the length; a byte from 0x80 to 0xBF cannot start a character and
  // yields 0. Comparing with the full size refuses both a cut-off character and a second one
  // behind it.
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() != len) return false;
  // The mask keeps the payload bits of the lead byte, and each later byte adds six. For "€" (E2 82
  // AC): 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
  uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t i = 1; i < len; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  *cp = v;
  return true;
}

// An integer constant: `int` when it fits, else `int64_t`.
Any IntConstant(int64_t v) {
  // Small constants take the type int, so that they match the ordinary integers in the data; only
  // larger ones widen.
  if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
    return Any(static_cast<int>(v));
  return Any(v);
}

// The value of a number literal; false when it is not one.
bool ParseNumber(std::string_view lit, Any* out) {
  // The result is a double when the literal has a decimal point or an exponent, otherwise an int
  // or int64_t. Underscores are removed before anything else is looked at. On failure *out is left
  // as it was.
  std::string s;
  for (char c : lit) {
    if (c != '_') s += c;
  }
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    ++i;
  }
  std::string body = s.substr(i);
  if (body.empty() || body == ".") return false;
  int base = 10;
  std::string digits = body;
  bool hex = false;
  // A single "0" skips this block and stays decimal. "017" is read in base 8 from "17" and gives
  // 15, "08" fails because 8 is no octal digit, and "0x" alone fails later because no digits are
  // left.
  if (body.size() > 1 && body[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
    if (p == 'x') {
      base = 16;
      hex = true;
      digits = body.substr(2);
    } else if (p == 'o') {
      base = 8;
      digits = body.substr(2);
    } else if (p == 'b') {
      base = 2;
      digits = body.substr(2);
    } else if (body.find_first_of(".eE") == std::string::npos) {
      base = 8;  // a leading zero means octal
      digits = body.substr(1);
    }
  }
  // Hexadecimal is kept out because its digits include e. A point in a hexadecimal literal then
  // fails at HexVal.
  if (!hex && body.find_first_of(".eE") != std::string::npos) {
    char* end = nullptr;
    // strtod sets errno on failure but does not clear it on success, so an old value would look
    // like a range error.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // The whole literal must be consumed, and a value too large or too small for a double is an
    // error rather than infinity or zero.
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    *out = Any(d);
    return true;
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d = HexVal(c);
    if (d < 0 || d >= base) return false;
    // Tests v * base + d against the maximum by dividing, since the multiplication itself could
    // wrap round and go unnoticed.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // A negative value may reach one further than a positive one, so -9223372036854775808 is
  // accepted and 9223372036854775808 is not. The negation below is done on the unsigned value,
  // where wrapping is well defined.
  const uint64_t limit = neg ? uint64_t(1) << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (v > limit) return false;
  *out = IntConstant(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
  return true;
}

// The parser refuses every other name, so an unknown function is a parse error. This list and the
// branches of EvalCall must be kept in step.
bool IsBuiltin(std::string_view name) {
  static constexpr std::string_view kNames[] = {"and", "or", "not", "len", "index", "eq",      "ne",
                                                "lt",  "le", "gt",  "ge",  "print", "println", "printf"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// ---- Parser ----

class Parser {
 public:
  // The items must not be empty and must end in an Eof or Error item, because Next and Peek keep
  // returning the last one at the end. Methods hold references into items_ across calls, which
  // works because the vector never changes after this.
  Parser(std::string name, std::vector<Item> items) : name_(std::move(name)), items_(std::move(items)) {}

  NodePtr Parse() {
    auto root = std::make_unique<Node>(NodeType::List, 0);
    while (Peek().typ != ItemType::Eof) {
      NodePtr n = TextOrAction();
      // At the top level there is no open block that an end or else could close.
      if (n->type == NodeType::End || n->type == NodeType::Else) Errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    return root;
  }

 private:
  [[noreturn]] void Errorf(const std::string& msg) {
    // line_ is the line of the item most recently read or peeked at, so an error is reported where
    // the parser was looking.
    throw Failure{Error::New(Sprintf("template: %s:%d: %s", name_, line_, msg))};
  }
  [[noreturn]] void Unexpected(const Item& it, std::string_view context) {
    // Problems found by the lexer surface here, when the parser reaches the error item. If the
    // action began on an earlier line, that line is added.
    if (it.typ == ItemType::Error) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != it.line) {
        extra = Sprintf(" in action started at %s:%d", name_, action_line_);
        // Avoids saying "action" twice: "unclosed action" is followed by " started at ..." rather
        // than " in action started at ...".
        if (it.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(it.val + extra);
    }
    Errorf(Sprintf("unexpected %s in %s", ItemText(it), std::string(context)));
  }

  const Item& Next() {
    // Reading beyond the end yields the last item again, and i_ stops at the size, so a loop
    // waiting for some item meets Eof instead of leaving the vector.
    const Item& it = items_[std::min(i_, items_.size() - 1)];
    if (i_ < items_.size()) ++i_;
    line_ = it.line;
    return it;
  }
  // Takes back one item. After NextNonSpace that is the item it returned; the spaces before it
  // stay consumed.
  void Backup() { --i_; }
  const Item& Peek() {
    const Item& it = items_[std::min(i_, items_.size() - 1)];
    line_ = it.line;
    return it;
  }
  const Item& NextNonSpace() {
    for (;;) {
      const Item& it = Next();
      if (it.typ != ItemType::Space) return it;
    }
  }
  const Item& PeekNonSpace() {
    while (i_ < items_.size() && items_[i_].typ == ItemType::Space) ++i_;
    // The spaces are consumed, not just looked past, so a plain Peek or Next afterwards sees the
    // same item.
    return Peek();
  }
  const Item& Expect(ItemType t, std::string_view context) {
    const Item& it = NextNonSpace();
    if (it.typ != t) Unexpected(it, context);
    return it;
  }

  // Counts one level of nesting for as long as it is in scope. When the constructor throws, the
  // destructor does not run and the count stays raised, which does not matter because the failure
  // ends the whole parse.
  struct DepthGuard {
    DepthGuard(Parser* p, int* depth, int max, const char* msg) : depth_(depth) {
      if (++*depth_ > max) p->Errorf(msg);
    }
    ~DepthGuard() { --*depth_; }
    int* depth_;
  };

  // Returns the body together with the End or Else node that closed it. The closing node is not
  // part of the list, and the caller decides whether it was an allowed one.
  std::pair<NodePtr, NodePtr> ItemList() {
    auto list = std::make_unique<Node>(NodeType::List, PeekNonSpace().pos);
    while (PeekNonSpace().typ != ItemType::Eof) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    const Item& it = NextNonSpace();
    if (it.typ == ItemType::Text) {
      auto n = std::make_unique<Node>(NodeType::Text, it.pos);
      n->text = it.val;
      return n;
    }
    if (it.typ == ItemType::LeftDelim) {
      // Kept for Unexpected, which names the line where a multi-line action began. Zero means
      // outside an action, as real lines start at 1.
      action_line_ = it.line;
      NodePtr n = Action();
      action_line_ = 0;
      return n;
    }
    Unexpected(it, "input");
  }

  // The opening delimiter is already consumed. A leading keyword selects the form, and everything
  // else is a pipeline whose value is printed or assigned.
  NodePtr Action() {
    const Item& it = NextNonSpace();
    switch (it.typ) {
      case ItemType::Block:
      case ItemType::Define:
      case ItemType::Template: Errorf("{{" + it.val + "}} is not supported");
      case ItemType::Break:
      case ItemType::Continue: {
        const bool brk = it.typ == ItemType::Break;
        const size_t pos = it.pos;
        const Item& end = NextNonSpace();
        if (end.typ != ItemType::RightDelim) Unexpected(end, brk ? "{{break}}" : "{{continue}}");
        // Checked while parsing, so during a run a break or continue always finds a range around
        // it.
        if (range_depth_ == 0) Errorf(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        return std::make_unique<Node>(brk ? NodeType::Break : NodeType::Continue, pos);
      }
      case ItemType::Else: {
        // The keyword after else is only peeked at. Control consumes it if it fits the open block;
        // otherwise the closing delimiter must follow here.
        const Item& peek = PeekNonSpace();
        if (peek.typ == ItemType::If || peek.typ == ItemType::With) {
          return std::make_unique<Node>(NodeType::Else, peek.pos);
        }
        return std::make_unique<Node>(NodeType::Else, Expect(ItemType::RightDelim, "else").pos);
      }
      case ItemType::End:
        return std::make_unique<Node>(NodeType::End, Expect(ItemType::RightDelim, "end").pos);
      case ItemType::If: return Control(NodeType::If, "if");
      case ItemType::Range: return Control(NodeType::Range, "range");
      case ItemType::With: return Control(NodeType::With, "with");
      default: break;
    }
    // The first item belongs to the pipeline, which reads it again.
    Backup();
    auto n = std::make_unique<Node>(NodeType::Action, Peek().pos);
    n->pipe = Pipeline("command", ItemType::RightDelim);
    return n;
  }

  // if / range / with: the pipeline, the body, an optional else part and {{end}}.
  NodePtr Control(NodeType type, const char* context) {
    DepthGuard guard(this, &block_depth_, kMaxBlockDepth, "max nesting depth exceeded");
    // Variables declared in the pipeline or the body go out of scope at the end of the block. The
    // executor does the same with Mark and Pop.
    const size_t vars_mark = vars_.size();
    NodePtr pipe = Pipeline(context, ItemType::RightDelim);
    auto n = std::make_unique<Node>(type, pipe->pos);
    n->pipe = std::move(pipe);
    // Raised for the body only. The else part of a range runs outside its loop, so a break there
    // must belong to a range further out.
    if (type == NodeType::Range) ++range_depth_;
    auto [list, next] = ItemList();
    if (type == NodeType::Range) --range_depth_;
    n->list = std::move(list);
    if (next->type == NodeType::Else) {
      // "{{else if p}}" is "{{else}}{{if p}}...{{end}}" whose {{end}} is shared.
      if ((type == NodeType::If && Peek().typ == ItemType::If) ||
          (type == NodeType::With && Peek().typ == ItemType::With)) {
        Next();
        n->elseList = std::make_unique<Node>(NodeType::List, next->pos);
        // The nested call reads up to and including the shared {{end}}, so this level must not
        // look for another one.
        n->elseList->nodes.push_back(Control(type, context));
      } else {
        // A keyword that does not fit, such as "else if" in a range, also comes this way and is
        // refused by ItemList as unexpected input. A second else is refused by the check that
        // follows.
        auto [else_list, end] = ItemList();
        if (end->type != NodeType::End) Errorf("expected end; found " + end->String());
        n->elseList = std::move(else_list);
      }
    }
    vars_.resize(vars_mark);
    return n;
  }

  // Reads up to and including the item given as end, which is the closing delimiter for an action
  // and the right parenthesis for a nested pipeline. Any declarations come first, then the
  // commands.
  NodePtr Pipeline(const char* context, ItemType end) {
    auto pipe = std::make_unique<Node>(NodeType::Pipe, PeekNonSpace().pos);
    // Declarations: "$x :=", "$x =", and in a range "$i, $e :=".
    for (;;) {
      if (PeekNonSpace().typ != ItemType::Variable) break;
      // A leading variable may be a declaration or just the first operand, which only the item
      // after it can tell. The position is kept so that an operand can be read again by Command.
      const size_t at = i_;
      const std::string var = Next().val;
      const Item& next = PeekNonSpace();
      if (next.typ == ItemType::Assign || next.typ == ItemType::Declare) {
        pipe->isAssign = next.typ == ItemType::Assign;
        NextNonSpace();
        pipe->decl.push_back(var);
        // The name is recorded for "=" as well as ":=", so whether an assigned variable really
        // exists is checked by SetVar during the run.
        vars_.push_back(var);
        break;
      }
      if (next.typ == ItemType::Char && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(var);
        vars_.push_back(var);
        // In "range $i, $e := ..." the first comma finds one name and loops for the second.
        // Another comma would find two, and outside a range even the first comma is too many.
        if (std::string_view(context) == "range" && pipe->decl.size() < 2) {
          ItemType t = PeekNonSpace().typ;
          if (t == ItemType::Variable || t == ItemType::RightDelim || t == ItemType::RightParen) continue;
          Errorf("range can only initialize variables");
        }
        Errorf(Sprintf("too many declarations in %s", context));
      }
      i_ = at;  // an operand after all
      break;
    }
    for (;;) {
      const Item& it = NextNonSpace();
      if (it.typ == end) {
        if (pipe->nodes.empty()) Errorf(Sprintf("missing value for %s", context));
        // Every stage after the first receives the previous value as an argument, which a constant
        // or a dot cannot take. "{{1 | 2}}" is therefore refused at stage 2.
        for (size_t i = 1; i < pipe->nodes.size(); ++i) {
          switch (pipe->nodes[i]->nodes[0]->type) {
            case NodeType::Bool:
            case NodeType::Dot:
            case NodeType::Nil:
            case NodeType::Number:
            case NodeType::String: Errorf(Sprintf("non executable command in pipeline stage %d", i + 1));
            default: break;
          }
        }
        return pipe;
      }
      switch (it.typ) {
        case ItemType::Bool:
        case ItemType::CharConstant:
        case ItemType::Dot:
        case ItemType::Field:
        case ItemType::Identifier:
        case ItemType::Number:
        case ItemType::Nil:
        case ItemType::RawString:
        case ItemType::String:
        case ItemType::Variable:
        case ItemType::LeftParen:
          // The item starts a command, and Command must see it from its beginning.
          Backup();
          pipe->nodes.push_back(Command());
          break;
        default: Unexpected(it, context);
      }
    }
  }

  // Reads operands separated by spaces. A pipe sign ends the command and is consumed; a closing
  // item is put back, because Pipeline has to see it to finish.
  NodePtr Command() {
    auto cmd = std::make_unique<Node>(NodeType::Command, PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      if (NodePtr op = Operand()) cmd->nodes.push_back(std::move(op));
      const Item& it = Next();
      if (it.typ == ItemType::Space) continue;
      if (it.typ == ItemType::RightDelim || it.typ == ItemType::RightParen) {
        Backup();
      } else if (it.typ != ItemType::Pipe) {
        // Two operands must have a space between them, so something like "1(2)" ends here.
        Unexpected(it, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) Errorf("empty command");
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Plain Peek on purpose: in ".a.b" the second field continues the first, while in ".a .b" the
    // space makes it a separate operand.
    if (Peek().typ == ItemType::Field) {
      const size_t pos = Peek().pos;
      std::vector<std::string> fields;
      while (Peek().typ == ItemType::Field) fields.push_back(Next().val.substr(1));
      switch (node->type) {
        case NodeType::Field:
        case NodeType::Variable:
          // The position moves to the first added field, so run-time errors point there and not at
          // the start of the path.
          node->pos = pos;
          node->ident.insert(node->ident.end(), fields.begin(), fields.end());
          break;
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot: Errorf(Sprintf("unexpected . after term %q", node->String()));
        // A parenthesised pipeline or a function name has no path to extend, so the fields are
        // wrapped around it, as in "(index .m 0).name".
        default: {
          auto chain = std::make_unique<Node>(NodeType::Chain, pos);
          chain->ident = std::move(fields);
          chain->nodes.push_back(std::move(node));
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  // Returns null, with the item put back, when the next item cannot start a term; Command then
  // deals with that item.
  NodePtr Term() {
    const Item& it = NextNonSpace();
    switch (it.typ) {
      case ItemType::Identifier: {
        if (!IsBuiltin(it.val)) Errorf(Sprintf("function %q not defined", it.val));
        auto n = std::make_unique<Node>(NodeType::Identifier, it.pos);
        n->text = it.val;
        return n;
      }
      case ItemType::Dot: return std::make_unique<Node>(NodeType::Dot, it.pos);
      case ItemType::Nil: return std::make_unique<Node>(NodeType::Nil, it.pos);
      case ItemType::Variable: {
        // Only names still in scope are found, since Control removes those of finished blocks.
        if (std::find(vars_.begin(), vars_.end(), it.val) == vars_.end()) {
          Errorf(Sprintf("undefined variable %q", it.val));
        }
        auto n = std::make_unique<Node>(NodeType::Variable, it.pos);
        // The first step keeps the dollar sign, which is how VarValue looks it up; the field names
        // added later have no dot.
        n->ident.push_back(it.val);
        return n;
      }
      case ItemType::Field: {
        auto n = std::make_unique<Node>(NodeType::Field, it.pos);
        n->ident.push_back(it.val.substr(1));
        return n;
      }
      case ItemType::Bool: {
        auto n = std::make_unique<Node>(NodeType::Bool, it.pos);
        n->constant = Any(it.val == "true");
        return n;
      }
      case ItemType::CharConstant: {
        auto n = std::make_unique<Node>(NodeType::Number, it.pos);
        n->text = it.val;
        std::string s;
        int64_t cp;
        // The literal must decode to exactly one character, so '' and 'ab' are refused. The value
        // is the code of that character: 'a' is the integer 97.
        if (!Unquote(it.val, &s) || !SingleRune(s, &cp))
          Errorf(Sprintf("malformed character constant: %s", it.val));
        n->constant = IntConstant(cp);
        return n;
      }
      case ItemType::Number: {
        auto n = std::make_unique<Node>(NodeType::Number, it.pos);
        n->text = it.val;
        if (!ParseNumber(it.val, &n->constant)) Errorf(Sprintf("illegal number syntax: %q", it.val));
        return n;
      }
      case ItemType::LeftParen: {
        // The guard stays alive until the nested Pipeline has returned, so it counts the depth of
        // open parentheses.
        DepthGuard guard(this, &paren_depth_, kMaxParenDepth, "max expression depth exceeded");
        return Pipeline("parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String:
      case ItemType::RawString: {
        auto n = std::make_unique<Node>(NodeType::String, it.pos);
        n->text = it.val;
        std::string s;
        if (!Unquote(it.val, &s)) Errorf("invalid syntax");
        n->constant = Any(std::move(s));
        return n;
      }
      default: Backup(); return nullptr;
    }
  }

  std::string name_;
  std::vector<Item> items_;
  // The index of the next item to read.
  size_t i_ = 0;
  int line_ = 1;
  int action_line_ = 0;
  // Open blocks, open parentheses and enclosing range bodies at the current position.
  int block_depth_ = 0, paren_depth_ = 0, range_depth_ = 0;
  // Names in scope, innermost last. "$" stands for the whole data and is below every block's mark,
  // so it is never removed.
  std::vector<std::string> vars_{"$"};
};

// ---- Executor ----

// A value during a run: a view of the caller's data, or of a value the run
// made itself (kept alive by `own`). An invalid view is "no value".
struct Val {
  ValueRef ref;
  // Empty for the caller's data, which must therefore outlive the run. Views made with At share
  // it, so an element stays usable after the value it came from has been dropped.
  std::shared_ptr<const Any> own;

  bool valid() const { return ref.valid(); }
  Kind kind() const { return ref.kind(); }
  // A view further into this value, keeping the same storage alive.
  Val At(ValueRef r) const { return Val{r, own}; }
};

Val Own(Any a) {
  // The view is taken from the shared copy, not from the argument, which goes away when this
  // returns.
  auto p = std::make_shared<const Any>(std::move(a));
  return Val{p->View(), p};
}

// Matches only Any. Other interface types are treated as values and are not looked into.
bool IsAnyInterface(const ValueRef& r) { return r.kind() == Kind::Interface && r.type() == TypeOf<Any>(); }
// An `Any` holding nothing (a typed null inside an Any is a value).
bool IsEmptyAny(const ValueRef& r) {
  return IsAnyInterface(r) && !static_cast<const Any*>(r.ptr())->has_value();
}

// Follows references, optionals and `Any` to what they hold; stops at a nil,
// setting *isNil.
Val Indirect(Val v, bool* isNil) {
  *isNil = false;
  for (;;) {
    Kind k = v.kind();
    if (k == Kind::Pointer || k == Kind::Optional || IsAnyInterface(v.ref)) {
      // For an Any, being empty counts as nil here. One that holds a null pointer is entered, and
      // the loop stops at that pointer, so the caller still sees the type of what was nil.
      if (IsAnyInterface(v.ref) ? IsEmptyAny(v.ref) : v.ref.IsNil()) {
        *isNil = true;
        return v;
      }
      v = v.At(v.ref.Elem());
      continue;
    }
    // Some other interface is not followed; only its nil state is reported.
    if (k == Kind::Interface) *isNil = v.ref.IsNil();
    return v;
  }
}

// One level of `Any`: its content, or no value when it is empty.
Val IndirectInterface(const Val& v) {
  // Unlike Indirect, leaves pointers and optionals alone, so functions and comparisons still see
  // them as such.
  if (!IsAnyInterface(v.ref)) return v;
  if (IsEmptyAny(v.ref)) return Val{};
  return v.At(v.ref.Elem());
}

std::string ValueText(const Val& v) { return v.valid() ? FormatValue(v.ref.type(), v.ref.ptr()) : "<nil>"; }
std::string TypeText(const Val& v) { return v.valid() ? v.ref.type()->String() : "<nil>"; }

// Whether v counts as true; the second member is false when v has no truth
// value at all.
std::pair<bool, bool> Truth(const Val& v) {
  // A missing value is simply false, so a template can test for a key that is not there.
  if (!v.valid()) return {false, true};
  const ValueRef& r = v.ref;
  Kind k = r.kind();
  switch (k) {
    case Kind::Array:
    case Kind::List: return {r.Len() > 0, true};
    case Kind::Map: return {r.MapLen() > 0, true};
    case Kind::String: return {!r.Str().empty(), true};
    case Kind::Bool: return {r.Bool(), true};
    case Kind::Pointer:
    case Kind::Optional:
    // Only nil-ness counts: a pointer to false or to zero is true.
    case Kind::Interface: return {!r.IsNil(), true};
    case Kind::Struct: return {true, true};
    default: break;
  }
  if (IsSignedIntKind(k)) return {r.Int() != 0, true};
  if (IsUnsignedIntKind(k)) return {r.Uint() != 0, true};
  if (IsFloatKind(k)) return {r.Float() != 0, true};
  if (IsComplexKind(k)) return {r.Complex() != std::complex<double>(), true};
  // The remaining kinds have no notion of truth, which if and with report as an error.
  return {false, false};
}

// Drops the second member, so for and, or and not a value without a truth value counts as false.
bool IsTrue(const Val& v) { return Truth(IndirectInterface(v)).first; }

// A field by declared name, searching embedded records after the record's own.
const Field* FindField(ValueRef rec, std::string_view name, ValueRef* out) {
  // The record's own fields are tried first, so an outer name hides the same name in an embedded
  // record. Embedded records are then searched depth first, in order of declaration. *out is set
  // only when a field is found.
  const auto& fields = rec.type()->Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) {
      *out = rec.Field(i);
      return &fields[i];
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].embedded) continue;
    ValueRef inner = rec.Field(i);
    if (inner.kind() != Kind::Struct) continue;
    if (const Field* f = FindField(inner, name, out)) return f;
  }
  return nullptr;
}

// Orders map keys the way ranges visit them.
bool KeyLess(const ValueRef& a, const ValueRef& b) {
  Kind k = a.kind();
  if (k == Kind::String) return a.Str() < b.Str();
  if (IsSignedIntKind(k)) return a.Int() < b.Int();
  if (IsUnsignedIntKind(k)) return a.Uint() < b.Uint();
  if (IsFloatKind(k)) return a.Float() < b.Float();
  if (k == Kind::Bool) return !a.Bool() && b.Bool();
  // Keys of other kinds all compare as equivalent, and the stable sort then leaves them in the
  // order the map gave them.
  return false;
}

// Break and continue travel upwards as results of Walk until the nearest WalkRange takes them, so
// every scope on the way still pops its variables.
enum class Flow { Normal, Break, Continue };

// Comparisons work on these groups, so integers of different widths can be compared with each
// other. Other covers valid values that only Equal may handle, such as structs and pointers.
enum class BasicKind { Invalid, Bool, Complex, Int, Float, String, Uint, Other };

BasicKind BasicKindOf(const Val& v) {
  if (!v.valid()) return BasicKind::Invalid;
  Kind k = v.kind();
  if (k == Kind::Bool) return BasicKind::Bool;
  if (IsSignedIntKind(k)) return BasicKind::Int;
  if (IsUnsignedIntKind(k)) return BasicKind::Uint;
  if (IsFloatKind(k)) return BasicKind::Float;
  if (IsComplexKind(k)) return BasicKind::Complex;
  if (k == Kind::String) return BasicKind::String;
  return BasicKind::Other;
}

class Executor {
 public:
  // Keeps references to the tree and to the caller's map, so both must outlive the executor. One
  // object serves a single run.
  Executor(const Tree& tree, const std::map<std::string, Any>& vars, bool missingKeyError)
      : tree_(tree), missing_key_error_(missingKeyError) {
    data_.ref =
        ValueRef(TypeOf<std::map<std::string, Any>>(), const_cast<std::map<std::string, Any>*>(&vars));
    // The bottom entry of the stack, found by "$" at any depth.
    vars_.emplace_back("$", data_);
  }

  std::string Run() {
    // The output is returned only after the whole tree was walked. A failure on the way throws,
    // and the part written so far is lost.
    Walk(data_, *tree_.root);
    return std::move(out_);
  }

 private:
  [[noreturn]] void ErrorAt(const Node& node, const std::string& msg) {
    std::string_view text = tree_.text;
    // The line counts from 1 and the column is a byte offset from 0. In "ab\n{{.x.y}}" the field
    // node sits at byte 7, where ".y" begins; the last line break is at byte 2, so the error is
    // reported at 2:4.
    size_t pos = std::min(node.pos, text.size());
    std::string_view before = text.substr(0, pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    throw Failure{Error::New(Sprintf("template: %s:%d:%d: executing %q at <%s>: %s", tree_.name, line, col,
                                     tree_.name, node.String(), msg))};
  }

  // A block takes the mark before it evaluates anything and pops back to it at the end, which
  // removes every variable declared in between.
  size_t Mark() const { return vars_.size(); }
  void Pop(size_t mark) { vars_.resize(mark); }
  void SetVar(const Node& at, const std::string& name, const Val& v) {
    // Searches from the innermost entry outwards, so a shadowed variable is left alone. Writing to
    // the entry in place is what lets an assignment inside a block outlast that block.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    ErrorAt(at, "undefined variable: " + name);
  }
  Val VarValue(const Node& at, const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    ErrorAt(at, "undefined variable: " + name);
  }

  void Tick(const Node& at) {
    // Called for each node walked and again for each range iteration, so a loop with an empty body
    // still uses up the budget.
    if (++steps_ > kMaxSteps) ErrorAt(at, Sprintf("too much work: more than %d steps", kMaxSteps));
  }
  void CheckOutput(const Node& at) {
    // Checked after each append, so the output can exceed the limit by at most the piece just
    // written before the run fails.
    if (out_.size() > kMaxText) ErrorAt(at, Sprintf("output too large: more than %d bytes", kMaxText));
  }
  // A text a function made: bounded like the output it will end up in.
  Val OwnText(const Node& at, std::string s) {
    if (s.size() > kMaxText) ErrorAt(at, Sprintf("text too large: more than %d bytes", kMaxText));
    return Own(Any(std::move(s)));
  }

  // Writes what the node produces to out_ and tells the caller whether to go on. dot is the value
  // that "." and leading fields refer to.
  Flow Walk(const Val& dot, const Node& node) {
    Tick(node);
    switch (node.type) {
      case NodeType::List:
        for (const auto& n : node.nodes) {
          Flow f = Walk(dot, *n);
          // A break or continue skips the rest of the list and is passed up unchanged.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Text:
        out_ += node.text;
        CheckOutput(node);
        return Flow::Normal;
      case NodeType::Action: {
        Val v = EvalPipeline(dot, *node.pipe);
        // An action that declares or assigns a variable prints nothing. The variable stays until
        // the enclosing block pops it.
        if (node.pipe->decl.empty()) {
          Print(v);
          CheckOutput(node);
        }
        return Flow::Normal;
      }
      case NodeType::If:
      case NodeType::With: return WalkIfOrWith(dot, node);
      case NodeType::Range: return WalkRange(dot, node);
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      default: ErrorAt(node, "unknown node");
    }
  }

  void Print(Val v) {
    if (!v.valid()) {
      // What a missing key looks like in the output. ValueText, used for messages and the print
      // functions, writes "<nil>" instead.
      out_ += "<no value>";
      return;
    }
    // One level of reference is followed, so a pointer or optional prints as the value it holds. A
    // nil one is formatted as it is.
    if ((v.kind() == Kind::Pointer || v.kind() == Kind::Optional) && !v.ref.IsNil()) v = v.At(v.ref.Elem());
    out_ += FormatValue(v.ref.type(), v.ref.ptr());
  }

  Flow WalkIfOrWith(const Val& dot, const Node& node) {
    const size_t mark = Mark();
    Val v = EvalPipeline(dot, *node.pipe);
    // An Any is judged by its content, and an empty one counts as false.
    auto [truth, ok] = Truth(IndirectInterface(v));
    if (!ok) ErrorAt(*node.pipe, "if/with can't use " + ValueText(v));
    Flow f = Flow::Normal;
    if (truth) {
      // Only with makes its value the new dot, and only in the body; the else part keeps the old
      // one.
      f = Walk(node.type == NodeType::With ? v : dot, *node.list);
    } else if (node.elseList) {
      f = Walk(dot, *node.elseList);
    }
    // Reached for break and continue too, since they are plain results here.
    Pop(mark);
    return f;
  }

  Flow WalkRange(const Val& dot, const Node& node) {
    const size_t outer = Mark();
    bool isNil;
    Val v = Indirect(EvalPipeline(dot, *node.pipe), &isNil);
    // Two marks are needed. This one lies above the loop variables the pipeline just pushed, so
    // each round drops only what the body declared; outer lies below them and removes them when
    // the loop is finished.
    const size_t mark = Mark();
    const auto& decl = node.pipe->decl;
    bool any = false;
    bool stop = false;
    auto one = [&](const Val& index, const Val& elem) {
      Tick(node);
      any = true;
      if (!decl.empty()) {
        if (node.pipe->isAssign) {
          // With a single variable it receives the element; with two the first receives the index
          // or key.
          SetVar(*node.pipe, decl[0], decl.size() > 1 ? index : elem);
        } else {
          // The stack is at mark height when a round starts, so the loop variables are on top: for
          // "$i, $e" the last entry is $e and the one below it is $i. They are overwritten in
          // place, not pushed again.
          vars_[vars_.size() - 1].second = elem;
        }
      }
      if (decl.size() > 1) {
        if (node.pipe->isAssign) {
          SetVar(*node.pipe, decl[1], elem);
        } else {
          vars_[vars_.size() - 2].second = index;
        }
      }
      Flow f = Walk(elem, *node.list);
      Pop(mark);
      // Continue needs no action of its own, because the round is already over.
      if (f == Flow::Break) stop = true;
    };
    const Kind k = v.kind();
    // A missing value or an empty Any counts as an empty collection and leads to the else part.
    if (!v.valid()) {
      // Nothing to visit.
    } else if (k == Kind::List || k == Kind::Array) {
      for (size_t i = 0, n = v.ref.Len(); i < n && !stop; ++i)
        one(Own(Any(static_cast<int>(i))), v.At(v.ref.Index(i)));
    } else if (k == Kind::Map) {
      // The entries are collected and sorted first, so the same data always gives the same order
      // for string, number and bool keys, whatever order the map uses.
      std::vector<std::pair<ValueRef, ValueRef>> entries;
      v.ref.MapRange([&](ValueRef key, ValueRef value) { entries.emplace_back(key, value); });
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
      for (size_t i = 0; i < entries.size() && !stop; ++i)
        one(v.At(entries[i].first), v.At(entries[i].second));
    } else if (IsSignedIntKind(k) || IsUnsignedIntKind(k)) {
      if (decl.size() > 1)
        ErrorAt(*node.pipe, "can't use " + ValueText(v) + " to iterate over more than one variable");
      // An integer n visits 0 to n - 1, so 3 gives 0, 1, 2 and zero or a negative number gives
      // nothing. An unsigned count is capped so that the conversion cannot turn it negative.
      int64_t n = IsSignedIntKind(k) ? v.ref.Int()
                                     : static_cast<int64_t>(std::min<uint64_t>(v.ref.Uint(), INT64_MAX));
      for (int64_t i = 0; i < n && !stop; ++i) {
        Val iv = Own(IntConstant(i));
        one(iv, iv);
      }
    } else {
      // A nil pointer or optional ends here as well, because Indirect stops at it instead of
      // giving an empty collection.
      ErrorAt(node, "range can't iterate over " + ValueText(v));
    }
    Flow f = Flow::Normal;
    // Runs only when there was no iteration at all, with the dot from outside the loop.
    if (!any && node.elseList) f = Walk(dot, *node.elseList);
    Pop(outer);
    // A break or continue in the else part belongs to an enclosing range.
    return f;
  }

  Val EvalPipeline(const Val& dot, const Node& pipe) {
    Val value;
    bool have = false;
    for (const auto& cmd : pipe.nodes) {
      // The result of the previous stage goes in as a last argument. have, not the validity of
      // value, marks the first stage, because a stage may well pass on "no value".
      value = EvalCommand(dot, *cmd, have ? &value : nullptr);
      have = true;
      // The content of an Any is taken out after each stage, so the next one sees the real type.
      value = IndirectInterface(value);
    }
    // Variables are bound after evaluation, so a new variable is not visible in its own value. In
    // a range each name first gets the whole collection; WalkRange replaces that in every round.
    for (const auto& name : pipe.decl) {
      if (pipe.isAssign) {
        SetVar(pipe, name, value);
      } else {
        vars_.emplace_back(name, value);
      }
    }
    return value;
  }

  void NotAFunction(const Node& cmd, const Val* final) {
    // Extra words and a value piped in are both arguments, which only functions accept.
    if (cmd.nodes.size() > 1 || final)
      ErrorAt(*cmd.nodes[0], "can't give argument to non-function " + cmd.nodes[0]->String());
  }

  // final is the value piped in from the stage before, or null in the first stage. The first word
  // decides what the command is.
  Val EvalCommand(const Val& dot, const Node& cmd, const Val* final) {
    const Node& first = *cmd.nodes[0];
    switch (first.type) {
      case NodeType::Field: return EvalFieldChain(dot, first, first.ident, 0, &cmd, final);
      case NodeType::Chain: return EvalChain(dot, first, &cmd, final);
      case NodeType::Identifier: return EvalCall(dot, first, &cmd, final);
      case NodeType::Pipe: NotAFunction(cmd, final); return EvalPipeline(dot, first);
      case NodeType::Variable: return EvalVariable(first, &cmd, final);
      default: break;
    }
    NotAFunction(cmd, final);
    switch (first.type) {
      case NodeType::Dot: return dot;
      // A nil has no type to print or assign, so it is accepted only as an argument.
      case NodeType::Nil: ErrorAt(first, "nil is not a command");
      default: return Own(first.constant);
    }
  }

  Val EvalChain(const Val& dot, const Node& chain, const Node* cmd, const Val* final) {
    const Node& term = *chain.nodes[0];
    if (term.type == NodeType::Nil) ErrorAt(chain, "indirection through explicit nil in " + chain.String());
    // The inner term is evaluated without the command, since any arguments belong to the last
    // field of the chain.
    Val recv = EvalArg(dot, term);
    return EvalFieldChain(recv, chain, chain.ident, 0, cmd, final);
  }

  Val EvalVariable(const Node& var, const Node* cmd, const Val* final) {
    Val v = VarValue(var, var.ident[0]);
    if (var.ident.size() == 1) {
      // cmd is null when the variable is itself an argument; the words around it then belong to
      // another command.
      if (cmd) NotAFunction(*cmd, final);
      return v;
    }
    return EvalFieldChain(v, var, var.ident, 1, cmd, final);
  }

  // Follows ident[from..] starting at recv. Only the last step may see the
  // command's arguments, which fields cannot take.
  Val EvalFieldChain(Val recv, const Node& node, const std::vector<std::string>& ident, size_t from,
                     const Node* cmd, const Val* final) {
    // A field takes no arguments, so this only serves to report them, and only at the last step of
    // the path.
    const bool has_args = (cmd && cmd->nodes.size() > 1) || final;
    for (size_t i = from; i < ident.size(); ++i) {
      recv = EvalField(ident[i], node, i + 1 == ident.size() && has_args, recv);
    }
    return recv;
  }

  Val EvalField(const std::string& name, const Node& node, bool has_args, const Val& receiver) {
    if (!receiver.valid()) {
      // A missing value stays missing along the path: with no key "a", ".a.b" prints "<no value>"
      // unless missing keys are errors.
      if (missing_key_error_) ErrorAt(node, Sprintf("nil data; no entry for key %q", name));
      return Val{};
    }
    // Error messages name the type before references are followed, which is the one the template
    // author supplied.
    const Type* rt = receiver.ref.type();
    auto typ = [rt] { return rt->String(); };
    bool isNil;
    Val recv = Indirect(receiver, &isNil);
    const Kind k = recv.kind();
    if (k == Kind::Interface && isNil) ErrorAt(node, "nil pointer evaluating " + typ() + "." + name);
    switch (k) {
      case Kind::Struct: {
        ValueRef f;
        if (const Field* field = FindField(recv.ref, name, &f)) {
          if (!field->exported) ErrorAt(node, name + " is an unexported field of struct type " + typ());
          if (has_args) ErrorAt(node, name + " has arguments but cannot be invoked as function");
          // The field is viewed in place, and the storage of the record is kept alive with it.
          return recv.At(f);
        }
        break;
      }
      case Kind::Map: {
        const Type* kt = recv.ref.type()->Key();
        if (kt->kind() != Kind::String) break;
        if (has_args) ErrorAt(node, name + " is not a method but has arguments");
        // The lookup key is built in the map's own key type, so maps keyed by a distinct string
        // type work too.
        Any key = Any::Zero(kt);
        key.Edit().SetString(name);
        ValueRef r = recv.ref.MapIndex(key);
        if (!r.valid() && missing_key_error_) ErrorAt(node, Sprintf("map has no entry for key %q", name));
        return r.valid() ? recv.At(r) : Val{};
      }
      case Kind::Pointer:
      case Kind::Optional: {
        // A nil reference: an error about the nil when the field would exist.
        const Type* et = recv.ref.type()->Elem();
        // Indirect leaves a reference here only when it is nil. If the struct has no such field,
        // the general message below is more useful than one about the nil.
        if (et->kind() == Kind::Struct && !et->FieldByName(name)) break;
        if (isNil) ErrorAt(node, "nil pointer evaluating " + typ() + "." + name);
        break;
      }
      default: break;
    }
    ErrorAt(node, "can't evaluate field " + name + " in type " + typ());
  }

  // The value of one argument of a function.
  Val EvalArg(const Val& dot, const Node& n) {
    switch (n.type) {
      case NodeType::Dot: return dot;
      // Allowed here, unlike in a command, and handed on as "no value", so that "eq .x nil" can be
      // written.
      case NodeType::Nil: return Val{};
      case NodeType::Field: return EvalFieldChain(dot, n, n.ident, 0, nullptr, nullptr);
      case NodeType::Variable: return EvalVariable(n, nullptr, nullptr);
      case NodeType::Pipe: return EvalPipeline(dot, n);
      case NodeType::Identifier: return EvalCall(dot, n, nullptr, nullptr);
      case NodeType::Chain: return EvalChain(dot, n, nullptr, nullptr);
      default: return Own(n.constant);
    }
  }

  Val EvalCall(const Val& dot, const Node& fn, const Node* cmd, const Val* final) {
    const std::string& name = fn.text;
    std::vector<const Node*> args;
    if (cmd) {
      // Word 0 is the function name. Without a command the name stands as an argument itself and
      // gets no arguments.
      for (size_t i = 1; i < cmd->nodes.size(); ++i) args.push_back(cmd->nodes[i].get());
    }
    // The piped value counts as one argument: in "1 | eq 2" there are two, and the piped 1 is the
    // second.
    const size_t got = args.size() + (final ? 1 : 0);
    auto want = [&](size_t n, bool at_least) {
      if (at_least ? got < n : got != n) {
        ErrorAt(fn, Sprintf("wrong number of args for %s: want %s%d got %d", name,
                            at_least ? "at least " : "", n, got));
      }
    };
    // Arguments in order, the piped value last.
    auto eval_all = [&]() {
      std::vector<Val> vals;
      for (const Node* a : args) vals.push_back(IndirectInterface(EvalArg(dot, *a)));
      if (final) vals.push_back(*final);
      return vals;
    };

    if (name == "and" || name == "or") {
      want(1, true);
      const bool is_or = name == "or";
      // Arguments are evaluated one at a time, so those after the deciding one are never evaluated
      // and cannot fail. The result is the deciding argument itself and not a bool: 'or .name
      // "none"' gives a usable default.
      Val v;
      for (const Node* a : args) {
        v = IndirectInterface(EvalArg(dot, *a));
        // "or" stops at the first true argument and "and" at the first false one. If none decides,
        // the last argument is the result, or the piped value when there is one.
        if (IsTrue(v) == is_or) return v;
      }
      if (final) v = *final;
      return v;
    }
    if (name == "not") {
      want(1, false);
      return Own(Any(!IsTrue(eval_all()[0])));
    }
    if (name == "len") {
      want(1, false);
      bool isNil;
      Val v = Indirect(eval_all()[0], &isNil);
      // An empty Any has already become "no value" in eval_all, so it is reported as an untyped
      // nil, while a nil pointer keeps its own message.
      if (!v.valid()) CallError(fn, "len of untyped nil");
      if (isNil) CallError(fn, "len of nil pointer");
      switch (v.kind()) {
        case Kind::List:
        case Kind::Array: return Own(Any(static_cast<int>(v.ref.Len())));
        case Kind::Map: return Own(Any(static_cast<int>(v.ref.MapLen())));
        // Strings are measured in bytes, not characters.
        case Kind::String: return Own(Any(static_cast<int>(v.ref.Str().size())));
        default: CallError(fn, "len of type " + TypeText(v));
      }
    }
    if (name == "index") {
      want(1, true);
      std::vector<Val> vals = eval_all();
      Val item = vals[0];
      if (!item.valid()) CallError(fn, "index of untyped nil");
      // Each further index is applied to the result of the one before, so "index .m 1 2" means
      // m[1][2]. With no index the item itself is returned.
      for (size_t i = 1; i < vals.size(); ++i) item = Index(fn, item, vals[i]);
      return item;
    }
    if (name == "eq") {
      want(1, true);
      std::vector<Val> vals = eval_all();
      if (vals.size() < 2) CallError(fn, "missing argument for comparison");
      // The first argument is compared with each of the others, and one match is enough: "eq 1 2
      // 1" is true. The search stops there, so later arguments of unsuitable types raise no error.
      for (size_t i = 1; i < vals.size(); ++i) {
        if (Equal(fn, vals[0], vals[i])) return Own(Any(true));
      }
      return Own(Any(false));
    }
    if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
      want(2, false);
      std::vector<Val> vals = eval_all();
      bool r;
      if (name == "ne") {
        r = !Equal(fn, vals[0], vals[1]);
      } else {
        // The four orderings are derived from Less and Equal: ge is "not less", le is "less or
        // equal", and gt is "not le". Types without an order fail in Less.
        bool lt = Less(fn, vals[0], vals[1]);
        if (name == "lt") {
          r = lt;
        } else if (name == "ge") {
          r = !lt;
        } else {
          bool le = lt || Equal(fn, vals[0], vals[1]);
          r = name == "le" ? le : !le;
        }
      }
      return Own(Any(r));
    }
    if (name == "print" || name == "println") {
      std::vector<Val> vals = eval_all();
      std::string s;
      for (size_t i = 0; i < vals.size(); ++i) {
        // println separates all values, print only neighbours of which neither is a string: print
        // 1 2 "a" 3 gives "1 2a3".
        if (i > 0 &&
            (name == "println" || (vals[i - 1].kind() != Kind::String && vals[i].kind() != Kind::String))) {
          s += ' ';
        }
        s += ValueText(vals[i]);
      }
      if (name == "println") s += '\n';
      return OwnText(fn, std::move(s));
    }
    if (name == "printf") {
      want(1, true);
      std::vector<Val> vals = eval_all();
      if (vals[0].kind() != Kind::String) {
        ErrorAt(fn, "wrong type for value; expected string; got " + TypeText(vals[0]));
      }
      std::vector<FmtArg> fargs;
      for (size_t i = 1; i < vals.size(); ++i) {
        // The argument is pointed at the existing value instead of copying it, so vals must stay
        // alive until Format returns.
        FmtArg a(0);
        a.type = vals[i].ref.type();
        a.ptr = vals[i].ref.ptr();
        fargs.push_back(a);
      }
      return OwnText(fn, format_internal::Format(vals[0].ref.Str(), fargs.data(), fargs.size(), nullptr));
    }
    // The parser has already refused unknown names, so this is reached only if IsBuiltin lists a
    // name that has no branch above.
    ErrorAt(fn, Sprintf("function %q not defined", name));
  }

  [[noreturn]] void CallError(const Node& fn, const std::string& msg) {
    ErrorAt(fn, "error calling " + fn.text + ": " + msg);
  }

  Val Index(const Node& fn, const Val& item_in, const Val& index_in) {
    Val index = IndirectInterface(index_in);
    bool isNil;
    Val item = Indirect(item_in, &isNil);
    if (isNil) CallError(fn, "index of nil pointer");
    switch (item.kind()) {
      case Kind::List:
      case Kind::Array:
      case Kind::String: {
        int64_t x;
        const Kind ik = index.kind();
        if (IsSignedIntKind(ik)) {
          x = index.ref.Int();
        } else if (IsUnsignedIntKind(ik)) {
          // Capped rather than cast, so that a huge unsigned index is reported as out of range and
          // does not turn negative.
          x = static_cast<int64_t>(std::min<uint64_t>(index.ref.Uint(), INT64_MAX));
        } else if (!index.valid()) {
          CallError(fn, "cannot index slice/array with nil");
        } else {
          CallError(fn, "cannot index slice/array with type " + TypeText(index));
        }
        const size_t len = item.kind() == Kind::String ? item.ref.Str().size() : item.ref.Len();
        if (x < 0 || static_cast<uint64_t>(x) >= len) CallError(fn, Sprintf("index out of range: %d", x));
        // Indexing a string gives one byte as a number, not a character.
        if (item.kind() == Kind::String)
          return Own(Any(static_cast<uint8_t>(item.ref.Str()[static_cast<size_t>(x)])));
        return item.At(item.ref.Index(static_cast<size_t>(x)));
      }
      case Kind::Map: {
        const Type* kt = item.ref.type()->Key();
        Any key = Any::Zero(kt);
        ValueRef kr = key.Edit();
        const Kind ik = index.kind();
        if (kt->kind() == Kind::String && ik == Kind::String) {
          kr.SetString(index.ref.Str());
        } else if (IsSignedIntKind(kt->kind()) && IsSignedIntKind(ik) && !kr.OverflowInt(index.ref.Int())) {
          kr.SetInt(index.ref.Int());
        } else if (IsUnsignedIntKind(kt->kind()) && IsUnsignedIntKind(ik) &&
                   !kr.OverflowUint(index.ref.Uint())) {
          kr.SetUint(index.ref.Uint());
        } else if (kt == index.ref.type()) {
          key = index.ref.ToAny();
        } else {
          CallError(fn, "value has type " + TypeText(index) + "; should be " + kt->String());
        }
        ValueRef r = item.ref.MapIndex(key);
        if (r.valid()) return item.At(r);
        // A missing key gives the zero value of the element type here, while the field form
        // ".m.key" gives "no value".
        return Own(Any::Zero(item.ref.type()->Elem()));
      }
      default: CallError(fn, "can't index item of type " + TypeText(item));
    }
  }

  bool Equal(const Node& fn, const Val& a, const Val& b) {
    BasicKind ka = BasicKindOf(a), kb = BasicKindOf(b);
    if (ka != kb) {
      if (ka == BasicKind::Int && kb == BasicKind::Uint) {
        // The sign is tested before the cast, because -1 as an unsigned 64-bit number would equal
        // 18446744073709551615.
        return a.ref.Int() >= 0 && static_cast<uint64_t>(a.ref.Int()) == b.ref.Uint();
      }
      if (ka == BasicKind::Uint && kb == BasicKind::Int) {
        return b.ref.Int() >= 0 && a.ref.Uint() == static_cast<uint64_t>(b.ref.Int());
      }
      if (a.valid() && b.valid()) CallError(fn, "incompatible types for comparison");
      // A missing value differs from every real one without being an error, so it can be tested
      // with eq.
      return false;
    }
    switch (ka) {
      case BasicKind::Invalid: return true;
      case BasicKind::Bool: return a.ref.Bool() == b.ref.Bool();
      case BasicKind::Complex: return a.ref.Complex() == b.ref.Complex();
      case BasicKind::Float: return a.ref.Float() == b.ref.Float();
      case BasicKind::Int: return a.ref.Int() == b.ref.Int();
      case BasicKind::Uint: return a.ref.Uint() == b.ref.Uint();
      case BasicKind::String: return a.ref.Str() == b.ref.Str();
      case BasicKind::Other: break;
    }
    // Values outside the basic groups are compared for nil first, so two nils are equal even when
    // their types differ.
    const bool na = a.ref.IsNil() && a.kind() != Kind::Struct, nb = b.ref.IsNil() && b.kind() != Kind::Struct;
    if (na || nb) return na == nb;
    if (a.ref.type() != b.ref.type()) CallError(fn, "incompatible types for comparison");
    // Past this point the types are identical, so the type's own comparison can work on both
    // storages.
    return a.ref.type()->Equal(a.ref.ptr(), b.ref.ptr());
  }

  bool Less(const Node& fn, const Val& a, const Val& b) {
    BasicKind ka = BasicKindOf(a), kb = BasicKindOf(b);
    auto ordered = [](BasicKind k) {
      return k == BasicKind::Int || k == BasicKind::Uint || k == BasicKind::Float || k == BasicKind::String;
    };
    if (!ordered(ka) || !ordered(kb)) CallError(fn, "invalid type for comparison");
    if (ka != kb) {
      if (ka == BasicKind::Int && kb == BasicKind::Uint) {
        // A negative number is below every unsigned one, and testing that first keeps the cast
        // from wrapping.
        return a.ref.Int() < 0 || static_cast<uint64_t>(a.ref.Int()) < b.ref.Uint();
      }
      if (ka == BasicKind::Uint && kb == BasicKind::Int) {
        return b.ref.Int() >= 0 && a.ref.Uint() < static_cast<uint64_t>(b.ref.Int());
      }
      CallError(fn, "incompatible types for comparison");
    }
    switch (ka) {
      case BasicKind::Float: return a.ref.Float() < b.ref.Float();
      case BasicKind::Int: return a.ref.Int() < b.ref.Int();
      case BasicKind::Uint: return a.ref.Uint() < b.ref.Uint();
      // Only strings are left here, because the test above refused the groups without an order.
      default: return a.ref.Str() < b.ref.Str();
    }
  }

  const Tree& tree_;
  bool missing_key_error_;
  // The whole of the caller's map, both the first dot and the value of "$".
  Val data_;
  // The variable stack, innermost entry last. A name may occur several times, and lookups take the
  // last one.
  std::vector<std::pair<std::string, Val>> vars_;
  std::string out_;
  // Counted over the whole run and never reset, so nested loops share one budget.
  int64_t steps_ = 0;
};

}  // namespace

const std::string& TextTemplate::name() const { return tree_->name; }

Result<std::string> TextTemplate::Execute(const std::map<std::string, Any>& vars,
                                          bool missingKeyError) const {
  try {
    // A fresh executor for every call keeps runs of the same template apart; they share only the
    // tree, which is not modified.
    return Executor(*tree_, vars, missingKeyError).Run();
  } catch (const Failure& f) {
    return f.err;
  } catch (const std::bad_alloc&) {
    return Error::New(Sprintf("template: %s: out of memory", tree_->name));
  }
}

Result<TextTemplate> ParseTextTemplate(std::string_view name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  // The text is copied into the tree before lexing because the lexer works on a view of it, and
  // later runs need it for error positions.
  tree->text = std::string(text);
  try {
    tree->root = Parser(tree->name, Lexer(tree->text).Run()).Parse();
  } catch (const Failure& f) {
    return f.err;
  }
  return TextTemplate(std::move(tree));
}

Result<std::string> ExecuteTextTemplate(std::string_view name, std::string_view text,
                                        const std::map<std::string, Any>& vars, bool missingKeyError) {
  auto t = ParseTextTemplate(name, text);
  // A parse error is returned as it is, and nothing is executed.
  if (!t.ok()) return t.error();
  return t->Execute(vars, missingKeyError);
}

}  // namespace ravo
