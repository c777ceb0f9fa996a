#include <gtest/gtest.h>

#include "test_support.hpp"

#include <string>
#include <string_view>

#include "base/io.hpp"
#include "documents/ddf.hpp"
#include "documents/odd.hpp"

namespace kavrel::qormd {
namespace {

Result<odd::ODD> parseODD(std::string_view text) {
  io::SpanReader r(text);
  return odd::Parse(r);
}

// Hands out its bytes a few at a time, then fails.
class FailingReader : public io::Reader {
 public:
  Result<std::size_t> Read(std::span<char> buf) override {
    if (sent_) return Fail(NewError("connection reset"));
    sent_ = true;
    buf[0] = '{';
    return std::size_t{1};
  }

 private:
  bool sent_ = false;
};

TEST(ODD, ParsesUnitsAndSpecsWithAnyKeyCase) {
  auto o = parseODD(R"({
    "Name": "site", "oddFormatVersion": "2", "CONTENT_CHECKSUM": "abc", "build_type": "rel",
    "extra": {"ignored": [1, 2]},
    "du_specs": [{"release_datetime": "2024-01-01", "deployment_types": ["docker", "vm"], "name": "s1"}],
    "deployableUnits": [
      {"unitRef": "a/b/c", "UnitName": "web", "unitType": "docker_tag", "verison": "1.2.3",
       "sadName": "sad", "deployData": "dd", "build_datetime": "now", "name": "n",
       "applicationData": {"k": [1, "x"]}},
      {"unitRef": "r", "unitName": "db", "unitType": "rpm", "version": "9.9"}
    ]
  } trailing text is not read)");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Name, "site");
  EXPECT_EQ(o->FormatVersion, "2");
  EXPECT_EQ(o->Checksum, "abc");
  EXPECT_EQ(o->BuildType, "rel");
  ASSERT_EQ(o->DUSpecs.size(), 1u);
  EXPECT_EQ(o->DUSpecs[0].ReleaseDateTime, "2024-01-01");
  EXPECT_EQ(o->DUSpecs[0].DeploymentTypes, (std::vector<std::string>{"docker", "vm"}));
  EXPECT_EQ(o->DUSpecs[0].Name, "s1");
  ASSERT_EQ(o->DeployableUnits.size(), 2u);
  const auto& u = o->DeployableUnits[0];
  EXPECT_EQ(u.UnitRef, "a/b/c");
  EXPECT_EQ(u.UnitName, "web");
  EXPECT_EQ(u.UnitType, "docker_tag");
  EXPECT_EQ(u.Version, "1.2.3");
  EXPECT_EQ(u.SADName, "sad");
  EXPECT_EQ(u.DeployData, "dd");
  EXPECT_EQ(u.BuildDateTime, "now");
  EXPECT_EQ(u.Name, "n");
  EXPECT_EQ(u.ApplicationData, R"({"k":[1,"x"]})");
  // "version" is not the descriptor's key for the version, so it stays empty.
  EXPECT_EQ(o->DeployableUnits[1].Version, "");
  EXPECT_EQ(o->DeployableUnits[1].UnitType, "rpm");
}

TEST(ODD, NullsLeaveFieldsEmpty) {
  auto o = parseODD(R"({"name": null, "deployableUnits": [null, {"unitRef": null}], "du_specs": null})");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Name, "");
  EXPECT_EQ(o->DeployableUnits.size(), 2u);
  EXPECT_TRUE(o->DUSpecs.empty());
}

TEST(ODD, RejectsBadInput) {
  const char* cases[] = {
      "",
      "not json",
      R"({"deployableUnits": [{"unitRef": "x",)",
      R"([1, 2])",
      R"({"name": 5})",
      R"({"deployableUnits": {"unitRef": "x"}})",
      R"({"deployableUnits": ["x"]})",
      R"({"deployableUnits": [{"unitName": ["web"]}]})",
      R"({"du_specs": [{"deployment_types": "docker"}]})",
      R"({"du_specs": [{"deployment_types": [1]}]})",
  };
  for (const char* text : cases) {
    auto o = parseODD(text);
    EXPECT_FALSE(o) << text;
    if (!o) {
      EXPECT_FALSE(o.error().Message().empty()) << text;
    }
  }
  auto o = parseODD(R"({"name": 5})");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "json: cannot unmarshal number into ODD.name of type string");
}

TEST(ODD, ReaderErrorWinsOverTheJSONError) {
  FailingReader r;
  auto o = odd::Parse(r);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "connection reset");
}

TEST(DDF, ParsesOwnDocument) {
  std::string text = R"({"UNITREF": "x/y", "unitName": "u", "verison": "3", "unknown": true})";
  io::SpanReader r(text);
  auto d = ddf::Parse(r);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->UnitRef, "x/y");
  EXPECT_EQ(d->UnitName, "u");
  EXPECT_EQ(d->Version, "3");

  std::string bad = R"({"unitType": false})";
  io::SpanReader br(bad);
  EXPECT_FALSE(ddf::Parse(br));
}

}  // namespace
}  // namespace kavrel::qormd
