/*
 * Parses a DDF document from JSON. ReadDocument reads one value from the stream, Parse requires it
 * to be an object or null, and each key is matched without regard to ASCII case against a fixed
 * table of string members of DDF. Unknown keys are ignored, a null value leaves its member
 * unchanged, and a value of the wrong type is an error naming the member.
 */
#include "qormd/ddf/ddf.hpp"

#include <array>
#include <istream>
#include <utility>

#include "base/istream.hpp"

namespace kavrel::qormd::ddf {

namespace detail {

Result<Json> ReadDocument(io::Reader& r) {
  io::ReaderStreamBuf buf(r);
  std::istream in(&buf);
  Json j;
  try {
    // The stream form reads one value and leaves whatever follows it alone.
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // A read error from the underlying source is reported in preference to the JSON error.
    if (buf.Err()) return Fail(buf.Err());
    return Fail(NewError(e.what()));
  }
  if (buf.Err()) return Fail(buf.Err());
  return j;
}

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Only A to Z are folded; all other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(name[i])) return false;
  }
  return true;
}

namespace {
Error typeError(const Json& v, std::string_view where, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", v.type_name(), where, want);
}
}  // namespace

Error DecodeString(const Json& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, where, "string");
  out = v.get<std::string>();
  return {};
}

Error DecodeStrings(const Json& v, std::vector<std::string>& out, std::string_view where) {
  // Cleared first, so a null leaves it empty; after a bad element out keeps v.size() entries, with
  // those before the bad one decoded.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, where, "[]string");
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto err = DecodeString(v[i], out[i], where)) return err;
  }
  return {};
}

Error ObjectExpected(const Json& v, std::string_view where) {
  if (v.is_object() || v.is_null()) return {};
  return typeError(v, where, "object");
}

}  // namespace detail

namespace {

struct Field {
  std::string_view key;
  std::string DDF::*member;
};
constexpr std::array<Field, 8> kFields{{
    {"deployData", &DDF::DeployData},
    {"unitRef", &DDF::UnitRef},
    {"verison", &DDF::Version},
    {"name", &DDF::Name},
    {"build_datetime", &DDF::BuildDateTime},
    {"unitName", &DDF::UnitName},
    {"sadName", &DDF::SADName},
    {"unitType", &DDF::UnitType},
}};

}  // namespace

Result<bool> DecodeField(DDF& d, std::string_view key, const Json& value) {
  for (const auto& f : kFields) {
    if (!detail::KeyIs(key, f.key)) continue;
    // Failure messages name the member as DDF.<key>.
    if (auto err = detail::DecodeString(value, d.*f.member, "DDF." + std::string(f.key))) return Fail(err);
    return true;
  }
  return false;
}

Result<DDF> Parse(io::Reader& r) {
  auto doc = detail::ReadDocument(r);
  if (!doc) return Fail(doc.error());
  if (auto err = detail::ObjectExpected(*doc, "DDF")) return Fail(err);
  DDF d;
  // A null document gives a DDF with every member at its default.
  if (doc->is_null()) return d;
  for (const auto& [key, value] : doc->items()) {
    // Each matching key overwrites its member, so with duplicates or keys differing only in case
    // the last one read wins; false from DecodeField, for an unknown key, is not an error.
    if (auto ok = DecodeField(d, key, value); !ok) return Fail(ok.error());
  }
  return d;
}

}  // namespace kavrel::qormd::ddf
