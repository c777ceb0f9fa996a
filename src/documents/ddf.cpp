/*
 * Maps descriptor keys to DDF string fields through a fixed table of pointers to members. Parse
 * reads one JSON value, accepts an object or null, and hands every key to DecodeField, which the
 * unit records of the deployment descriptor also call.
 */
#include "documents/ddf.hpp"

#include <array>
#include <istream>
#include <utility>

namespace kavrel::qormd::ddf {

using jsonread::DecodeString;
using jsonread::DecodeStrings;
using jsonread::KeyIs;
using jsonread::ObjectExpected;
using jsonread::ReadDocument;

namespace {

struct Field {
  std::string_view key;
  std::string DDF::*member;
};
// Each of the eight keys sets one DDF field, matched without regard to case, so "Name" and "NAME"
// both set Name.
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
    if (!KeyIs(key, f.key)) continue;
    if (auto err = DecodeString(value, d.*f.member, "DDF." + std::string(f.key))) return Fail(err);
    return true;
  }
  return false;
}

Result<DDF> Parse(io::Reader& r) {
  auto doc = ReadDocument(r);
  if (!doc) return Fail(doc.error());
  if (auto err = ObjectExpected(*doc, "DDF")) return Fail(err);
  DDF d;
  if (doc->is_null()) return d;
  for (const auto& [key, value] : doc->items()) {
    // A key outside the table gives false and is skipped; only a type error stops the loop.
    if (auto ok = DecodeField(d, key, value); !ok) return Fail(ok.error());
  }
  return d;
}

}  // namespace kavrel::qormd::ddf
