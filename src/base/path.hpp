#pragma once
// Lexical path handling with "/" separators; nothing here touches the disk.

#include <string>
#include <string_view>

namespace kavrel::path {

// Shortest equivalent path: repeated "/" collapse, "." parts drop out, ".."
// removes the part before it ("/.." stays "/"), no trailing "/"; "" gives ".".
std::string Clean(std::string_view p);
// Joins the non-empty parts with "/" and cleans the result; all empty gives "".
std::string Join(std::string_view a, std::string_view b);
template <typename... Rest>
std::string Join(std::string_view a, std::string_view b, Rest&&... rest) {
  return Join(Join(a, b), std::forward<Rest>(rest)...);
}
// Everything before the last "/", cleaned ("." when there is none).
std::string Dir(std::string_view p);
// The last part after cleaning; "." for empty, "/" for the root.
std::string Base(std::string_view p);
bool IsAbs(std::string_view p);
// A relative path that stays inside its starting folder once cleaned: not
// absolute, no drive or backslash tricks, and not climbing out with "..".
bool IsLocal(std::string_view p);
// Joins a path from metadata below root; empty when rel would leave root.
std::string JoinInside(std::string_view root, std::string_view rel);

}  // namespace kavrel::path
