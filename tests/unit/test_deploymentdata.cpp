#include "deploymentdata/deploymentdata.hpp"

#include <gtest/gtest.h>

#include <zip.h>
#include "temp_dir_test.hpp"
#include "test_support.hpp"

#include <filesystem>
#include <utility>
#include <vector>

namespace kavrel::deploymentdata {
namespace {

class DeploymentDataTest : public kavrel::testing::TempDirTest {
 protected:
  // A zip archive at dir/name holding the entries in order.
  std::string makeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = (dir / name).string();
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& [entry, data] : entries) {
      zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
      EXPECT_GE(zip_file_add(z, entry.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << entry;
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }
};

TEST_F(DeploymentDataTest, ReadsTheTwoEntriesByExactName) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string ca;
    std::string cert;
  } cases[] = {
      {{{"README", "x"}, {CACertEntry, "CA PEM"}, {ClientCertEntry, "CERT PEM"}}, "CA PEM", "CERT PEM"},
      {{{CACertEntry, "only the CA"}}, "only the CA", ""},
      {{{"ca-certificates/qor_ca_certificate.pem", "wrong case"},
        {"entitlement-certificates/", ""},
        {"other/entitlement-certificates/entitlement_certificate.pem", "wrong folder"}},
       "",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = makeZip("case" + std::to_string(n++) + ".zip", c.entries);
    auto dd = Open(path);
    ASSERT_TRUE(dd.has_value()) << dd.error().Message();
    EXPECT_EQ((*dd)->CACert, c.ca);
    EXPECT_EQ((*dd)->ClientCert, c.cert);
  }
}

TEST_F(DeploymentDataTest, ArchiveErrors) {
  auto missing = Open((dir / "nope.zip").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("nope.zip"), std::string::npos);

  kavrel::testing::Put(dir / "text.zip", "PK this is not a zip archive at all, just some text that is long enough");
  auto notZip = Open((dir / "text.zip").string());
  ASSERT_FALSE(notZip.has_value());
  EXPECT_EQ(notZip.error().Message(), "open " + (dir / "text.zip").string() + ": Not a zip archive");

  std::filesystem::create_directories(dir / "folder.zip");
  EXPECT_FALSE(Open((dir / "folder.zip").string()).has_value());
}

}  // namespace
}  // namespace kavrel::deploymentdata
