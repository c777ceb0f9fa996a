/*
 * Decodes a deployment descriptor. Parse reads one JSON value, accepts an object or null, and
 * sends each known key to its field decoder. The two lists go through decodeList, which checks
 * that every element is an object or null before handing it to decodeSpec or decodeUnit. A
 * deployable unit reuses the DDF key table through ddf::DecodeField and keeps applicationData as
 * raw JSON text.
 */
#include "documents/odd.hpp"

namespace kavrel::qormd::odd {

namespace {

using jsonread::DecodeString;
using jsonread::DecodeStrings;
using jsonread::Json;
using jsonread::KeyIs;
using jsonread::ObjectExpected;

// Runs decodeItem on every element of a JSON array (null gives an empty list).
template <typename T, typename F>
Error decodeList(const Json& v, std::vector<T>& out, std::string_view where, F decodeItem) {
  // Cleared first, so null gives an empty list and a repeated key keeps only the last array.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Errorf("json: cannot unmarshal {} into {} of type array", v.type_name(), where);
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto err = ObjectExpected(v[i], where)) return err;
    // A null element stays a default DUSpec or DeployableUnit.
    if (v[i].is_null()) continue;
    if (auto err = decodeItem(v[i], out[i])) return err;
  }
  return {};
}

Error decodeSpec(const Json& obj, DUSpec& s) {
  for (const auto& [key, value] : obj.items()) {
    Error err;
    if (KeyIs(key, "release_datetime")) {
      err = DecodeString(value, s.ReleaseDateTime, "DUSpec.release_datetime");
    } else if (KeyIs(key, "deployment_types")) {
      err = DecodeStrings(value, s.DeploymentTypes, "DUSpec.deployment_types");
    } else if (KeyIs(key, "name")) {
      err = DecodeString(value, s.Name, "DUSpec.name");
    }
    // Keys other than these three leave err empty and are skipped.
    if (err) return err;
  }
  return {};
}

Error decodeUnit(const Json& obj, DeployableUnit& u) {
  for (const auto& [key, value] : obj.items()) {
    if (KeyIs(key, "applicationData")) {
      // dump() gives compact text for any JSON type, so a null value is stored as "null" and an
      // object keeps its key order.
      u.ApplicationData = value.dump();
      continue;
    }
    // False, meaning an unknown key, is ignored; only a type error from the shared table ends
    // decoding.
    if (auto known = ddf::DecodeField(u, key, value); !known) return known.error();
  }
  return {};
}

}  // namespace

Result<ODD> Parse(io::Reader& r) {
  auto doc = jsonread::ReadDocument(r);
  if (!doc) return Fail(doc.error());
  if (auto err = ObjectExpected(*doc, "ODD")) return Fail(err);
  ODD o;
  if (doc->is_null()) return o;
  for (const auto& [key, value] : doc->items()) {
    Error err;
    if (KeyIs(key, "name")) {
      err = DecodeString(value, o.Name, "ODD.name");
    } else if (KeyIs(key, "du_specs")) {
      err = decodeList(value, o.DUSpecs, "ODD.du_specs", decodeSpec);
    } else if (KeyIs(key, "deployableUnits")) {
      err = decodeList(value, o.DeployableUnits, "ODD.deployableUnits", decodeUnit);
    } else if (KeyIs(key, "oddFormatVersion")) {
      err = DecodeString(value, o.FormatVersion, "ODD.oddFormatVersion");
    } else if (KeyIs(key, "content_checksum")) {
      err = DecodeString(value, o.Checksum, "ODD.content_checksum");
    } else if (KeyIs(key, "build_type")) {
      err = DecodeString(value, o.BuildType, "ODD.build_type");
    }
    if (err) return Fail(err);
  }
  return o;
}

}  // namespace kavrel::qormd::odd
