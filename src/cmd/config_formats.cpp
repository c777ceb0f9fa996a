// The parsers behind the configuration search: JSON with nlohmann/json, YAML
// with yaml-cpp, TOML with toml++, and two small grammars of our own for Java
// style properties files and HCL, which Debian ships no C++ parser for.

#include <cctype>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "cmd/config_search.hpp"

namespace kavrel::cmd {

namespace {

// Rejects text that is not well-formed UTF-8 by its lead bytes: a byte below 0x80 stands alone,
// while 110xxxxx, 1110xxxx and 11110xxx lead 1, 2 or 3 continuation bytes of the form 10xxxxxx.
// Any other lead byte fails.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    // A NUL byte fails even though UTF-8 allows it, so any format that passes through this check
    // refuses text with an embedded zero.
    if (c == 0) return false;
    if (c < 0x80)
      extra = 0;
    else if ((c & 0xe0) == 0xc0)
      extra = 1;
    else if ((c & 0xf0) == 0xe0)
      extra = 2;
    else if ((c & 0xf8) == 0xf0)
      extra = 3;
    else
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      // A sequence cut off by the end of the text also fails, e.g. a lone 0xc3 as the last byte.
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Only an object or a null is accepted at the top level: "[1]" or "3" are valid JSON but are
// refused.
Error parseJson(const std::string& text) {
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object() && !doc.is_null()) return NewError("json: the top level is not an object");
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("json: {}", e.what());
  }
  return {};
}

Error parseYaml(const std::string& text) {
  try {
    // LoadAll yields every document of a stream split by "---", and each one must be a mapping or
    // empty.
    for (const auto& doc : YAML::LoadAll(text)) {
      if (!doc.IsMap() && !doc.IsNull()) return NewError("yaml: the top level is not a mapping");
    }
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  return {};
}

Error parseToml(const std::string& text) {
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The position reported is where toml++ says the offending region begins.
    return Errorf("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column, e.description());
  }
  return {};
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Properties files: one key and value per logical line, lines joined by a
// trailing backslash, "#" or "!" comments. Every line is a valid entry; only
// a \uXXXX escape without four hex digits is malformed.
Error parseProperties(std::string_view text) {
  std::size_t line = 1;
  // Counts physical lines for the error message. A backslash before a line break counts that break
  // too, so the reported line stays the physical one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      if (text[i] == '\n') ++line;
      if (text[i] != 'u') continue;
      for (std::size_t k = 1; k <= 4; ++k) {
        if (i + k >= text.size() || !isHex(text[i + k])) {
          return Errorf("properties: line {}: malformed \\uxxxx escape", line);
        }
      }
      // Together with the loop's ++i, this skips the four hex digits.
      i += 4;
    }
  }
  return {};
}

// HCL: attributes ("name = value") and blocks ("name "label" { ... }") whose
// values are strings, numbers, true/false/null, lists, objects, heredocs,
// references (a.b[0]) and function calls; "#", "//" and "/* */" comments.
// Operators and conditional expressions are not part of the accepted subset.
class HclParser {
 public:
  // Only a view is held, so the text must outlive the parser; pos_ walks it once from the start
  // and never moves back.
  explicit HclParser(std::string_view s) : s_(s) {}

  // Parses the top level as a body that ends at the end of the text. On failure, the first error
  // that fail recorded becomes a message with its line and column.
  Error Parse() {
    if (!body(false)) return failure();
    return {};
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // Keeps only the first failure and the position at that moment. Callers unwind by returning
  // false, so the report points at the innermost place that gave up.
  bool fail(std::string what) {
    if (what_.empty()) {
      what_ = std::move(what);
      errorPos_ = pos_;
    }
    return false;
  }

  Error failure() const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < errorPos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Errorf("hcl: line {}, column {}: {}", line, column, what_);
  }

  // Skips blanks and comments, and line breaks too when newlines is set.
  bool skip(bool newlines) {
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!atEnd() && peek() != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  static bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

  bool identifier() {
    // A name starts with a letter or underscore and goes on with letters, digits, underscores and
    // hyphens.
    if (!identStart(peek())) return fail("expected a name");
    while (!atEnd() && identChar(peek())) ++pos_;
    return true;
  }

  bool string() {
    ++pos_;  // the opening quote
    while (!atEnd() && peek() != '"') {
      if (peek() == '\n') return fail("line break in a string");
      // Skips the character after a backslash so that an escaped quote does not end the string;
      // the escape itself is not checked.
      if (peek() == '\\') ++pos_;
      ++pos_;
    }
    if (atEnd()) return fail("unterminated string");
    ++pos_;
    return true;
  }

  bool heredoc() {
    // Passes "<<" and an optional "-", then reads the marker name; only blanks may follow the
    // marker on its line.
    pos_ += 2;
    if (peek() == '-') ++pos_;
    std::size_t start = pos_;
    if (!identifier()) return false;
    std::string_view marker = s_.substr(start, pos_ - start);
    while (!atEnd() && peek() != '\n') {
      if (peek() != ' ' && peek() != '\t' && peek() != '\r') return fail("text after a heredoc marker");
      ++pos_;
    }
    // Each pass steps over one line break and compares the next line, trimmed of surrounding
    // blanks, with the marker. On a match, pos_ is left at the end of that line.
    while (!atEnd()) {
      ++pos_;  // the line break
      std::size_t lineStart = pos_;
      auto lineEnd = s_.find('\n', pos_);
      std::string_view text =
          s_.substr(lineStart, (lineEnd == std::string_view::npos ? s_.size() : lineEnd) - lineStart);
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
      pos_ = lineEnd == std::string_view::npos ? s_.size() : lineEnd;
      if (text == marker) return true;
    }
    return fail(fmt::format("heredoc without its closing {}", marker));
  }

  bool number() {
    if (peek() == '-') ++pos_;
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("expected a value");
    while (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.') ++pos_;
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("malformed number");
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    }
    return true;
  }

  // Items of a list or call arguments up to the closing character.
  bool sequence(char closing) {
    // Steps past the opening bracket. Items may sit on separate lines, and a trailing comma before
    // the closing character is accepted.
    ++pos_;
    for (;;) {
      if (!skip(true)) return false;
      if (peek() == closing) break;
      if (!value() || !skip(true)) return false;
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != closing) {
        return fail(fmt::format("expected ',' or '{}'", closing));
      }
    }
    ++pos_;
    return true;
  }

  bool object() {
    ++pos_;
    for (;;) {
      if (!skip(true)) return false;
      if (peek() == '}') break;
      // Keys are quoted strings or names. Unlike body, an entry here may use ':' as well as '=',
      // and entries are separated by a comma or a line break.
      if (peek() == '"' ? !string() : !identifier()) return false;
      if (!skip(false)) return false;
      if (peek() != '=' && peek() != ':') return fail("expected '=' or ':' in an object");
      ++pos_;
      if (!value() || !skip(false)) return false;
      if (peek() == ',')
        ++pos_;
      else if (peek() != '\n' && peek() != '}' && !atEnd())
        return fail("expected a line break, ',' or '}'");
    }
    ++pos_;
    return true;
  }

  // A name with its traversals and calls: var.a.b, list[0], fn(x, y).
  bool reference() {
    if (!identifier()) return false;
    for (;;) {
      if (peek() == '.') {
        ++pos_;
        // A numeric step after a dot, as in list.0, is read as a number.
        if (std::isdigit(static_cast<unsigned char>(peek()))) {
          if (!number()) return false;
        } else if (!identifier()) {
          return false;
        }
      } else if (peek() == '[') {
        if (!sequence(']')) return false;
      } else if (peek() == '(') {
        if (!sequence(')')) return false;
      } else {
        return true;
      }
    }
  }

  bool value() {
    // Skipping leading line breaks here lets list and object items start on a new line; body
    // refuses a line break before an attribute's value itself.
    if (!skip(true)) return false;
    char c = peek();
    if (c == '"') return string();
    if (c == '<' && peek(1) == '<') return heredoc();
    if (c == '[') return sequence(']');
    if (c == '{') return object();
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return number();
    if (identStart(c)) return reference();
    return fail("expected a value");
  }

  // Attributes and blocks up to the end of the text, or up to the '}' of a block.
  bool body(bool inBlock) {
    for (;;) {
      if (!skip(true)) return false;
      // The end of the text closes only the top level; inside a block it means a '}' is missing.
      if (atEnd()) return inBlock ? fail("expected '}'") : true;
      if (peek() == '}') return inBlock ? true : fail("'}' without its block");
      if (!identifier() || !skip(false)) return false;
      // A lone '=' makes an attribute; "==" falls through to the block branch and fails there.
      if (peek() == '=' && peek(1) != '=') {
        ++pos_;
        if (!skip(false)) return false;
        if (atEnd() || peek() == '\n') return fail("expected a value");
        if (!value() || !skip(false)) return false;
        // Only a line break, the end of the text or, inside a block, its closing brace may follow
        // the value.
        if (!atEnd() && peek() != '\n' && !(inBlock && peek() == '}')) return fail("expected a line break");
        continue;
      }
      // Zero or more labels, quoted or bare, may stand between a block's name and its '{'.
      while (peek() == '"' || identStart(peek())) {
        if (peek() == '"' ? !string() : !identifier()) return false;
        if (!skip(false)) return false;
      }
      if (peek() != '{') return fail("expected '=' or '{'");
      ++pos_;
      // The nested body stops at its '}' without consuming it, so this level steps over it.
      if (!body(true)) return false;
      ++pos_;  // the block's '}'
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string what_;
  std::size_t errorPos_ = 0;
};

}  // namespace

// JSON goes straight to its parser, while every other known extension is checked for UTF-8 first.
// properties, props and prop all end in parseProperties. Extensions are compared exactly, so
// "JSON" has no parser.
Error ParseConfig(const std::string& extension, const std::string& text) {
  if (extension == "json") return parseJson(text);
  if (extension != "toml" && extension != "yaml" && extension != "yml" && extension != "properties" &&
      extension != "props" && extension != "prop" && extension != "hcl") {
    return Errorf("no parser for the extension \"{}\"", extension);
  }
  if (!validUtf8(text)) return NewError("not UTF-8 text");
  if (extension == "yaml" || extension == "yml") return parseYaml(text);
  if (extension == "toml") return parseToml(text);
  if (extension == "hcl") return HclParser(text).Parse();
  return parseProperties(text);
}

bool configParses(const std::string& extension, const std::string& text) {
  // An empty Error means that the text parsed.
  return !ParseConfig(extension, text);
}

}  // namespace kavrel::cmd
