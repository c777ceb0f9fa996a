/*
 * Escapes control characters and malformed UTF-8 so that text can be printed or logged without
 * reaching a terminal as a control. A fast check returns plain printable ASCII unchanged.
 * Otherwise escape walks the bytes, copying printable ASCII and valid UTF-8 sequences as they
 * stand; utf8Length measures each sequence. The two public functions differ only in how a newline
 * is written.
 */
#include "base/escape.hpp"

#include <fmt/format.h>

namespace kavrel {

namespace {

// True only when every byte is in 0x20..0x7e, so an empty string is returned unchanged. Any tab,
// newline, DEL or byte of 0x80 or above sends the text through the full escape.
bool plainAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  // Lead bytes 0xC0 and 0xC1 fall outside every range here and give 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // 0xF0 needs a second byte of at least 0x90, and 0xF4 one below 0x90. So F4 90 80 80 gives 0,
    // and its first byte is written as \xf4.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::string escape(std::string_view s, bool keepLines) {
  if (plainAscii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      // With keepLines, a newline becomes a newline plus a tab, so no escaped text begins a line
      // at its first column.
      out += keepLines ? "\n\t" : "\\n", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c), ++i;
    } else if (std::size_t n = utf8Length(s.substr(i)); n == 0) {
      out += fmt::format("\\x{:02x}", c), ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls, CSI among them.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1])), i += 2;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  return escape(s, false);
}

std::string EscapeControlsKeepingLines(std::string_view s) {
  return escape(s, true);
}

}  // namespace kavrel
