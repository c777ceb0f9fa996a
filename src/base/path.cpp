/*
 * Normalises "/"-separated paths as text and builds on that normal form. Join, Dir and IsLocal run
 * their result through Clean, while Base and IsAbs only inspect the raw text. IsLocal and
 * JoinInside together keep a relative path from climbing out of its root.
 */
#include "base/path.hpp"

#include <vector>

namespace kavrel::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." cancels the last real part. When there is none, or the last is itself "..", it is
      // kept only in a relative path: "a/../../b" becomes "../b", while "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path with nothing left, such as "a/..", ends up empty.
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Unlike Clean, two empty sides give "" and not ".". With one side empty, the other is only
  // cleaned.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Dir(std::string_view p) {
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // "/x" has its only slash at index 0, so its folder is the root.
  if (pos == 0) return "/";
  return Clean(p.substr(0, pos));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are stripped first, so "a/b/" gives "b" and "///" reaches this test as "/".
  if (p == "/") return "/";
  auto pos = p.rfind('/');
  if (pos != std::string_view::npos) p = p.substr(pos + 1);
  return std::string(p);
}

bool IsAbs(std::string_view p) {
  if (!p.empty() && (p.front() == '/' || p.front() == '\\')) return true;
  // A drive letter ("C:..."), which on Windows roots the path.
  const bool letter = !p.empty() && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  return letter && p.size() >= 2 && p[1] == ':';
}

bool IsLocal(std::string_view p) {
  if (p.empty() || IsAbs(p)) return false;
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return false;
  // Cleaning can bring a drive letter to the front ("x/../C:y").
  std::string c = Clean(p);
  // The cleaned form is tested as well, because "a/../../b" passes the raw tests but cleans to
  // "../b".
  return !IsAbs(c) && c != ".." && !c.starts_with("../");
}

std::string JoinInside(std::string_view root, std::string_view rel) {
  // The empty string is the only failure signal, so callers must test for it.
  if (!IsLocal(rel)) return {};
  return Join(root, rel);
}

}  // namespace kavrel::path
