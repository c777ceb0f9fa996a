#pragma once
// Small helpers for the JSON documents the upstream serves: read the first
// value of a stream, match keys without regard to letter case, and decode
// fields with "json: cannot unmarshal ..." errors instead of exceptions.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::jsonread {

using Json = nlohmann::ordered_json;

// Reads the first JSON value of r and leaves what follows unread; the
// reader's own error wins over the JSON one.
[[nodiscard]] Result<Json> ReadDocument(io::Reader& r);
// ASCII case-insensitive key match.
bool KeyIs(std::string_view key, std::string_view name);
// "json: cannot unmarshal <type> into <where> of type <want>".
Error TypeError(const Json& v, std::string_view where, std::string_view want);
// Null leaves out unchanged; any type but the wanted one is an error naming where.
Error DecodeString(const Json& v, std::string& out, std::string_view where);
Error DecodeStrings(const Json& v, std::vector<std::string>& out, std::string_view where);
// Success for an object or null.
Error ObjectExpected(const Json& v, std::string_view where);

}  // namespace kavrel::jsonread
