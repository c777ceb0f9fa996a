/*
 * Wraps nlohmann's stream parser behind a Reader and gives the document decoders their shared
 * steps: case-blind key matching, string decoding and one form of error text. Each helper returns
 * an Error instead of throwing, so callers chain them with early returns.
 */
#include "documents/json.hpp"

#include <istream>

#include "base/istream.hpp"

namespace kavrel::jsonread {

Result<Json> ReadDocument(io::Reader& r) {
  io::ReaderStreamBuf buf(r);
  std::istream in(&buf);
  Json j;
  try {
    // The stream form reads one value and leaves whatever follows it alone.
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // A failed read can surface as a parse exception, so the buffer's recorded error replaces the
    // parser's message.
    if (buf.Err()) return Fail(buf.Err());
    return Fail(NewError(e.what()));
  }
  if (buf.Err()) return Fail(buf.Err());
  return j;
}

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  // Only A to Z are folded and all other bytes must match exactly, so "Tags" matches "tags" while
  // "tag" fails on length first.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (lower(key[i]) != lower(name[i])) return false;
  }
  return true;
}

Error TypeError(const Json& v, std::string_view where, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", v.type_name(), where, want);
}

Error DecodeString(const Json& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, where, "string");
  out = v.get<std::string>();
  return {};
}

Error DecodeStrings(const Json& v, std::vector<std::string>& out, std::string_view where) {
  // Cleared first, so null gives an empty list; a null element stays an empty string.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, where, "[]string");
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto err = DecodeString(v[i], out[i], where)) return err;
  }
  return {};
}

Error ObjectExpected(const Json& v, std::string_view where) {
  if (v.is_object() || v.is_null()) return {};
  return TypeError(v, where, "object");
}

}  // namespace kavrel::jsonread
