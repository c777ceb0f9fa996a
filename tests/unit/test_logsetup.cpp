/*
 * Checks log formatting: ShortFunctionName cuts a compiler function signature down to class and
 * method, and SetupLogging sends records to a console writer and a file writer that use different
 * formats and level thresholds. Capture stores each Write call as one entry in lines, and the test
 * counts those entries as records.
 */
#include <gtest/gtest.h>

#include <regex>

#include "logsetup/logsetup.hpp"

namespace kavrel::logsetup {
namespace {

class Capture : public io::Writer {
 public:
  Error Write(std::span<const char> data) override {
    lines.emplace_back(data.data(), data.size());
    return {};
  }
  std::vector<std::string> lines;
};

struct Widget {
  // The record comes from inside a member function, so the file line's function field can be
  // checked as Widget::Run.
  void Run(const Logger& log) const { log.Info("from a method {}", 7); }
};

// Return types, namespaces, parameter lists and lambda suffixes are dropped, while a class name
// stays.
TEST(Logsetup, ShortFunctionNames) {
  EXPECT_EQ(ShortFunctionName("kavrel::Error kavrel::mirror::RemoteRepo::MirrorMetadata(std::stop_token)"),
            "RemoteRepo::MirrorMetadata");
  EXPECT_EQ(ShortFunctionName("void kavrel::mirror::dispatchWork(int)::<lambda()>"), "dispatchWork");
  EXPECT_EQ(ShortFunctionName("std::expected<int, kavrel::Error> kavrel::x::Parse(const std::string&)"), "Parse");
  EXPECT_EQ(ShortFunctionName("int main(int, char**)"), "main");
}

TEST(Logsetup, ConsoleAndFileFormatsAndLevels) {
  auto console = std::make_shared<Capture>();
  auto file = std::make_shared<Capture>();
  // With both flags false, the Debug record reaches neither writer.
  SetupLogging(console, file, false, false);
  auto log = GetLogger("kavrel.test");
  log.Debug("hidden");
  Widget{}.Run(log);
  log.Warning("careful");
  // The console line holds only the message text, while the file line adds time, function, level
  // and a three-digit sequence number.
  ASSERT_EQ(console->lines.size(), 2u);
  EXPECT_EQ(console->lines[0], "from a method 7\n");
  ASSERT_EQ(file->lines.size(), 2u);
  // The hidden DEBUG record took no sequence number.
  std::regex full(R"(\d\d:\d\d:\d\d\.\d\d\d Widget::Run \xE2\x96\xB6 INFO 001 from a method 7\n)");
  EXPECT_TRUE(std::regex_match(file->lines[0], full)) << file->lines[0];
  EXPECT_NE(file->lines[1].find(" WARN 002 careful"), std::string::npos) << file->lines[1];

  // Setting up again keeps the sequence counter, so the next shown record is 003.
  SetupLogging(console, file, true, true);
  // A message that already ends in a newline gets no second one on the console.
  log.Debug("shown\n");
  EXPECT_EQ(console->lines.back(), "shown\n");
  EXPECT_NE(file->lines.back().find(" DEBU 003 shown"), std::string::npos);
  ResetForTesting();
}

}  // namespace
}  // namespace kavrel::logsetup
