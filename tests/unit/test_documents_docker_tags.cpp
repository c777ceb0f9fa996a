#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/io.hpp"
#include "documents/docker_tags.hpp"

namespace kavrel::repository::docker::tags {
namespace {

Result<Tags> parse(std::string_view text) {
  io::SpanReader r(text);
  return Parse(r);
}

TEST(Tags, ParsesRegistryAnswer) {
  auto t = parse(R"({"name": "ref/web", "tags": ["1.2.3-4.5", "latest", "dev"], "more": 1}  {"second": "value"})");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Name, "ref/web");
  EXPECT_EQ(t->Tags, (std::vector<std::string>{"1.2.3-4.5", "latest", "dev"}));

  auto upper = parse(R"({"NAME": "n", "Tags": ["a"]})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->Name, "n");
  EXPECT_EQ(upper->Tags, std::vector<std::string>{"a"});

  auto none = parse(R"({"name": "n", "tags": null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Tags.empty());
}

TEST(Tags, RejectsBadInput) {
  for (const char* text : {"", "<html>404</html>", R"({"tags": "latest"})", R"({"tags": [1]})", R"({"name": {}})",
                           R"("tags")", R"({"tags": ["a")"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

}  // namespace
}  // namespace kavrel::repository::docker::tags
