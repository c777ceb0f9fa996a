#include "cmd/config_search.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/platform.hpp"
#include "cmd/path_option.hpp"

namespace kavrel::cmd {

namespace {

constexpr std::array<const char*, 8> kExtensions{"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    if (c == 0) return false;
    if (c < 0x80) extra = 0;
    else if ((c & 0xe0) == 0xc0) extra = 1;
    else if ((c & 0xf0) == 0xe0) extra = 2;
    else if ((c & 0xf8) == 0xf0) extra = 3;
    else return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// YAML forbids tabs in indentation.
bool yamlIndentation(std::string_view s) {
  bool lineStart = true;
  for (char c : s) {
    if (c == '\n') {
      lineStart = true;
    } else if (lineStart && c == '\t') {
      return false;
    } else if (c != ' ') {
      lineStart = false;
    }
  }
  return true;
}

// Brackets and braces pair up outside quoted strings and comments.
bool balanced(std::string_view s, bool slashComments) {
  std::vector<char> open;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
      else if (c == '\n') return false;
      continue;
    }
    if (c == '#' || (slashComments && c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '[':
      case '{':
        open.push_back(c);
        break;
      case ']':
      case '}':
        if (open.empty() || open.back() != (c == ']' ? '[' : '{')) return false;
        open.pop_back();
        break;
      default:
        break;
    }
  }
  return open.empty() && quote == 0;
}

bool readable(const std::string& p) {
  auto info = os::Stat(p);
  return info && !info->isDir;
}

std::optional<std::string> parsedFile(const std::string& p) {
  auto f = os::File::Open(p);
  if (!f) return std::nullopt;
  auto text = io::ReadAll(*f);
  if (!text) return std::nullopt;
  std::string ext = path::Base(p);
  auto dot = ext.rfind('.');
  ext = dot == std::string::npos ? "" : ext.substr(dot + 1);
  if (!configParses(ext, *text)) return std::nullopt;
  return p;
}

}  // namespace

bool configParses(const std::string& extension, const std::string& text) {
  if (extension == "json") {
    try {
      auto doc = nlohmann::json::parse(text);
      return doc.is_object() || doc.is_null();
    } catch (const nlohmann::json::parse_error&) {
      return false;
    }
  }
  if (!validUtf8(text)) return false;
  if (extension == "yaml" || extension == "yml") return yamlIndentation(text);
  if (extension == "toml") return balanced(text, false);
  if (extension == "hcl") return balanced(text, true);
  return extension == "properties" || extension == "props" || extension == "prop";
}

Result<std::optional<std::string>> findConfigFile(const Command& root) {
  if (root.Changed("config")) {
    auto given = expandPathOption(root, "config");
    if (!given) return Fail(given.error());
    if (!readable(*given)) return std::nullopt;
    return parsedFile(*given);
  }
  std::string dir = env::Expand(platform::DefaultConfigDir());
  for (const char* ext : kExtensions) {
    std::string p = path::Join(dir, std::string("kavrel.") + ext);
    if (readable(p)) return parsedFile(p);
  }
  return std::nullopt;
}

Error initConfig(const Command& root) {
  auto p = findConfigFile(root);
  if (!p) return p.error();
  if (*p) fmt::print("Using config file: {}\n", **p);
  return {};
}

}  // namespace kavrel::cmd
