/*
 * Reads environment variables and expands $NAME and ${NAME} references in text. Lookup tries
 * getenv first and, outside Windows, falls back to the folder variables built from HOME and the
 * XDG variables. expandWith does the scanning for both public functions: Expand treats an unknown
 * name as empty, while ExpandDefined stops at the first unknown name and turns it into an
 * UnsetVariableError.
 */
#include "base/env.hpp"

#include <cctype>
#include <cstdlib>

namespace kavrel::env {

namespace {
std::optional<std::string> Raw(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

#ifndef _WIN32
std::string Home() {
  return Raw("HOME").value_or("");
}

std::optional<std::string> PosixFolder(const std::string& name) {
  auto orDefault = [](const char* var, const std::string& fallback) {
    auto v = Raw(var);
    // A variable that is set but empty takes the fallback too.
    return (v && !v->empty()) ? *v : fallback;
  };
  // With HOME unset, Home() is "", so APPDATA becomes "/.config".
  if (name == "USERPROFILE") return Home();
  if (name == "APPDATA") return orDefault("XDG_CONFIG_HOME", Home() + "/.config");
  if (name == "LOCALAPPDATA") return orDefault("XDG_STATE_HOME", Home() + "/.local/state");
  return std::nullopt;
}
#endif

bool IsNameChar(char c) {
  // The cast to unsigned char keeps isalnum defined for bytes above 127.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
}  // namespace

std::optional<std::string> Lookup(const std::string& name) {
  if (auto v = Raw(name)) return v;
#ifndef _WIN32
  return PosixFolder(name);
#else
  return std::nullopt;
#endif
}

namespace {

// Expands the references of s, asking value for each variable; stops at the
// first name that value cannot give and returns it in unset.
template <typename Value>
std::string expandWith(std::string_view s, Value value, std::optional<std::string>& unset) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '$' as the last character is kept as it is.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    std::size_t end;
    if (s[i + 1] == '{') {
      auto close = s.find('}', i + 2);
      if (close == std::string_view::npos) {  // no closing brace: keep the text
        out += s.substr(i);
        break;
      }
      // "${}" passes an empty name to value.
      name = std::string(s.substr(i + 2, close - i - 2));
      end = close;
    } else {
      std::size_t j = i + 1;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      // A '$' followed by no name character is copied literally, e.g. "a$.b" stays as it is.
      if (j == i + 1) {
        out += s[i];
        continue;
      }
      name = std::string(s.substr(i + 1, j - i - 1));
      // end is the last character of the reference; the loop's ++i then steps past it.
      end = j - 1;
    }
    auto v = value(name);
    if (!v) {
      unset = std::move(name);
      // Returns only the text expanded so far; ExpandDefined discards it and reports the name
      // instead.
      return out;
    }
    out += *v;
    // For example, "x${HOME}/y" with HOME=/h gives "x/h/y".
    i = end;
  }
  return out;
}

}  // namespace

std::string Expand(std::string_view s) {
  std::optional<std::string> unset;
  return expandWith(
      s, [](const std::string& name) { return std::optional<std::string>(Lookup(name).value_or("")); }, unset);
}

Result<std::string> ExpandDefined(std::string_view s) {
  std::optional<std::string> unset;
  std::string out = expandWith(s, Lookup, unset);
  if (unset) return Fail(MakeError<UnsetVariableError>(std::move(*unset)));
  return out;
}

}  // namespace kavrel::env
