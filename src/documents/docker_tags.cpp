/*
 * Decodes a registry tag list by reading one JSON value, turning null into an empty Tags, and
 * copying "name" and the "tags" array while rejecting any value of the wrong type.
 */
#include "documents/docker_tags.hpp"

#include <string_view>

#include "documents/json.hpp"

namespace kavrel::repository::docker::tags {

using jsonread::Json;

Result<Tags> Parse(io::Reader& r) {
  auto doc = jsonread::ReadDocument(r);
  if (!doc) return Fail(doc.error());
  Tags t;
  if (doc->is_null()) return t;
  if (!doc->is_object()) return Fail(jsonread::TypeError(*doc, "Tags", "object"));
  for (const auto& [key, value] : doc->items()) {
    if (jsonread::KeyIs(key, "name")) {
      if (auto err = jsonread::DecodeString(value, t.Name, "Tags.name")) return Fail(err);
    } else if (jsonread::KeyIs(key, "tags")) {
      // The list is cleared first, so a later "tags" key replaces an earlier one and null leaves
      // it empty; a null element stays an empty string.
      t.Tags.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) return Fail(jsonread::TypeError(value, "Tags.tags", "[]string"));
      t.Tags.resize(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto err = jsonread::DecodeString(value[i], t.Tags[i], "Tags.tags")) return Fail(err);
      }
    }
  }
  return t;
}

}  // namespace kavrel::repository::docker::tags
