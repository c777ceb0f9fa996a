/*
 * Decodes a JSON tags listing into Tags. readDocument reads exactly one JSON value from the reader
 * through a stream buffer, and Parse walks the top-level keys, matching "name" and "tags" without
 * regard to ASCII case and ignoring any other key. A null value leaves its field as it was. A
 * value of the wrong type fails with a message naming the JSON type found and the field.
 */
#include "repository/docker/tags/tags.hpp"

#include <istream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/istream.hpp"

namespace kavrel::repository::docker::tags {

namespace {

using Json = nlohmann::ordered_json;

// ASCII-only case-insensitive equality: "TAGS" and "Tags" both match "tags", while bytes outside
// A–Z must match exactly.
bool keyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (lower(key[i]) != lower(name[i])) return false;
  }
  return true;
}

Error typeError(const Json& v, std::string_view where, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", v.type_name(), where, want);
}

Error decodeString(const Json& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, where, "string");
  out = v.get<std::string>();
  return {};
}

Result<Json> readDocument(io::Reader& r) {
  io::ReaderStreamBuf buf(r);
  std::istream in(&buf);
  Json j;
  try {
    // The stream form reads one value and leaves whatever follows it alone.
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // A reader failure is reported ahead of the parse error it caused, so the caller sees the real
    // cause.
    if (buf.Err()) return Fail(buf.Err());
    return Fail(NewError(e.what()));
  }
  if (buf.Err()) return Fail(buf.Err());
  return j;
}

}  // namespace

Result<Tags> Parse(io::Reader& r) {
  auto doc = readDocument(r);
  if (!doc) return Fail(doc.error());
  Tags t;
  if (doc->is_null()) return t;
  if (!doc->is_object()) return Fail(typeError(*doc, "Tags", "object"));
  for (const auto& [key, value] : doc->items()) {
    if (keyIs(key, "name")) {
      if (auto err = decodeString(value, t.Name, "Tags.name")) return Fail(err);
    } else if (keyIs(key, "tags")) {
      // Clearing first means a later duplicate "tags" key replaces an earlier one, and a null
      // value leaves the list empty; a null element stays an empty string.
      t.Tags.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) return Fail(typeError(value, "Tags.tags", "[]string"));
      t.Tags.resize(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto err = decodeString(value[i], t.Tags[i], "Tags.tags")) return Fail(err);
      }
    }
  }
  return t;
}

}  // namespace kavrel::repository::docker::tags
