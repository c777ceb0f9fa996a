#include "documents/entitlements.hpp"

#include <nlohmann/json.hpp>

#include <sstream>
#include <string_view>

#include "base/file.hpp"
#include "base/path.hpp"
#include "documents/json.hpp"
#include "logsetup/logsetup.hpp"
#include "transaction/atomic/atomic.hpp"

namespace kavrel::entitlements {

namespace {

// Entitlement documents are private to the mirror's owner.
constexpr unsigned kPrivateMode = 0600;

using Json = nlohmann::ordered_json;

const auto log = logsetup::GetLogger("kavrel.entitlements");

// Which of the known names a document key stands for: the exact name if
// there is one, else a name that differs only in letter case.
std::string_view matchKey(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == key) return n;
  }
  for (auto n : names) {
    if (jsonread::KeyIs(n, key)) return n;
  }
  return {};
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return Errorf("error parsing entitlements: cannot unmarshal {} into field {} of type {}", v.type_name(), field, want);
}

// A JSON string into s; null leaves s as it was.
Error decodeString(const Json& v, std::string_view field, std::string& s) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  s = v.get<std::string>();
  return {};
}

Error decodeRepo(const Json& v, Repo& repo) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "repoList", "object");
  for (const auto& [key, value] : v.items()) {
    if (matchKey(key, {"repoPath"}).empty()) continue;
    if (auto err = decodeString(value, "repoList.repoPath", repo.RepoPath)) return err;
  }
  return {};
}

Error decodeRepoList(const Json& v, std::optional<std::vector<Repo>>& list) {
  if (v.is_null()) {
    list.reset();
    return {};
  }
  if (!v.is_array()) return typeError(v, "repoList", "array");
  std::vector<Repo> repos(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto err = decodeRepo(v[i], repos[i])) return err;
  }
  list = std::move(repos);
  return {};
}

Error decode(const Json& doc, Entitlements& e) {
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Errorf("error parsing entitlements: cannot unmarshal {} into an object", doc.type_name());
  for (const auto& [key, value] : doc.items()) {
    auto name = matchKey(key, {"repoRestrictionCode", "repoList"});
    if (name == "repoRestrictionCode") {
      if (auto err = decodeString(value, name, e.RestrictionCode)) return err;
    } else if (name == "repoList") {
      if (auto err = decodeRepoList(value, e.RepoList)) return err;
    }
  }
  return {};
}

// The JSON reader's message without its "[json.exception...] " tag.
std::string readerMessage(const nlohmann::json::exception& ex) {
  std::string_view m = ex.what();
  if (m.starts_with('[')) {
    if (auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Control characters, and the characters that could end a script or
    // markup context when the file is served, as \u escapes.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 end a line in script text.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

}  // namespace

Result<std::shared_ptr<Entitlements>> ParseEntitlements(io::Reader& r) {
  auto text = io::ReadAll(r);
  if (!text) return Fail(text.error());
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Fail(EndOfInput("unexpected end of JSON input"));
  Json doc;
  try {
    // One value is read; whatever follows it is left alone.
    std::istringstream in(*text);
    in >> doc;
  } catch (const nlohmann::json::exception& ex) {
    return Fail(NewError("error parsing entitlements: " + readerMessage(ex)));
  }
  auto e = std::make_shared<Entitlements>();
  if (auto err = decode(doc, *e)) return Fail(err);
  log.Debug("parsed entitlements with {} repositories", e->RepoList ? e->RepoList->size() : 0);
  return e;
}

std::string Marshal(const Entitlements& e) {
  std::string out = "{\"repoRestrictionCode\":";
  appendQuoted(out, e.RestrictionCode);
  out += ",\"repoList\":";
  if (!e.RepoList) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < e.RepoList->size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"repoPath\":";
      appendQuoted(out, (*e.RepoList)[i].RepoPath);
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

Error Entitlements::WriteEntitlementsFile(const std::string& filename) const {
  // The folder gets rwxr-xr-x; atomic::Open creates what is still missing.
  if (auto err = os::MkdirAll(path::Dir(filename), 0755)) return err;
  const std::string text = Marshal(*this);
  // The document names the customer and its entitlements: its owner alone
  // may read it. The same text already in place is left as it is.
  if (auto in = os::File::Open(filename)) {
    io::SpanReader want(text);
    if (auto same = io::SameContent(want, *in); same && *same) return os::Chmod(filename, kPrivateMode);
  }
  auto f = transaction::atomic::Open(filename);
  if (!f) return f.error();
  f->SetCommittedMode(kPrivateMode);
  // On any failure the file's destructor deletes the temporary copy.
  if (auto err = f->Write(text)) return err;
  return f->Commit();
}

repositorypath::PathList Entitlements::GetRepositoryList() const {
  repositorypath::PathList out;
  if (!RepoList) return out;
  out.reserve(RepoList->size());
  for (const auto& r : *RepoList) out.push_back(repositorypath::Parse(r.RepoPath));
  return out;
}

}  // namespace kavrel::entitlements
