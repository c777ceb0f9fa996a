/*
 * Tests the deb822 parser, which fills a struct from "Key: value" records through a per-type
 * Schema of field names and member pointers. Parser::Parse reads one record per call from an
 * io::Reader. It skips blank and '#' lines and joins continuation lines. It converts each value to
 * its member's type. When no record is left it returns an end-of-input error. On any other error
 * it returns a message prefixed with the failing line, and the fields stored so far stay in the
 * record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_io.hpp"
#include "test_support.hpp"

#include <string>

#include "base/io.hpp"
#include "repository/apt/deb822/deb822.hpp"

namespace kavrel::repository::apt::deb822 {
namespace {

using namespace std::chrono;

// Each member type exercises one conversion path: plain text, 64-bit and narrower integers with
// their own range checks, booleans, a list that collects one element per line, and a time.
struct Rec {
  std::string Package;
  std::string Version;
  std::string Description;
  std::int64_t InstalledSize = 0;
  std::uint32_t Count = 0;
  std::int8_t Small = 0;
  bool Essential = false;
  std::vector<std::string> Sha256;
  // Stays without a value unless a Date field is parsed, as RepeatedKeysAndUntouchedFields checks.
  Time Date;

  // Built once as a function-local static. The names are member names, and FieldIndex matches keys
  // such as "Installed-Size" against them after mapping.
  static const Schema<Rec>& Deb822Schema() {
    static const Schema<Rec> schema{
        {"Package", &Rec::Package},
        {"Version", &Rec::Version},
        {"Description", &Rec::Description},
        {"InstalledSize", &Rec::InstalledSize},
        {"Count", &Rec::Count},
        {"Small", &Rec::Small},
        {"Essential", &Rec::Essential},
        {"Sha256", &Rec::Sha256},
        {"Date", &Rec::Date},
    };
    return schema;
  }
};

// Parses every record of text; stops at the first error or end of input.
struct Outcome {
  std::vector<Rec> recs;
  Error err;  // the terminating result (end of input when all went well)
};

// Pushes the partly filled record on a real error, so a failure case holds its complete records
// plus one. End of input pushes nothing, so trailing blank lines never add an empty record.
Outcome parseAll(const std::string& text) {
  io::SpanReader r(text);
  auto p = Parser(r);
  Outcome out;
  for (;;) {
    // A fresh Rec for each call, because Parse writes only the fields it meets and leaves the rest
    // at their defaults.
    Rec rec;
    Error err = p.Parse(rec);
    if (err) {
      if (!IsEndOfInput(err)) out.recs.push_back(rec);  // partial record, for inspection
      out.err = err;
      return out;
    }
    out.recs.push_back(rec);
  }
}

// Per the table, '-' becomes '_' and '.' starts a new word, while '_' and digits do not. Only a
// word's first letter is upper-case, so "MD5Sum" and "MD5sum" both give "Md5sum".
TEST(MappedName, Table) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"Package", "Package"},
      {"Installed-Size", "Installed_Size"},
      {"Pre-Depends", "Pre_Depends"},
      {"Original-Maintainer", "Original_Maintainer"},
      {"SHA256", "Sha256"},
      {"MD5sum", "Md5sum"},
      {"MD5Sum", "Md5sum"},
      {"Valid-Until", "Valid_Until"},
      {"Acquire-By-Hash", "Acquire_By_Hash"},
      {"x_y.z", "X_y.Z"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MappedName(c.key), c.want) << c.key;
}

// Find maps the key, then compares case-sensitively, taking a field equal to the mapped name or to
// it with underscores removed. "installed-size" maps to "Installed_Size", and dropping the '_'
// reaches "InstalledSize". Two hits give -1, even when one of them is exact.
TEST(FieldIndex, ExactOrWithoutUnderscoresAndAmbiguity) {
  FieldIndex idx({"InstalledSize", "Sha256", "Pre_Depends", "PreDepends", "Md5sum"});
  EXPECT_EQ(idx.Find("Installed-Size"), 0);
  EXPECT_EQ(idx.Find("installed-size"), 0);
  EXPECT_EQ(idx.Find("SHA256"), 1);
  EXPECT_EQ(idx.Find("MD5Sum"), 4);
  EXPECT_EQ(idx.Find("Pre-Depends"), -1);    // two fields match: none
  EXPECT_EQ(idx.Find("Installedsize"), -1);  // one word: "Installedsize" is no field
  EXPECT_EQ(idx.Find("Other"), -1);
}

// Blank lines before and between records are skipped, and a last record without a final newline
// still completes.
TEST(Parse, RecordsBlankLinesAndEndOfInput) {
  auto out = parseAll("\n\nPackage: a\nVersion: 1\n\n\n\nPackage: b\nVersion: 2");
  ASSERT_TRUE(IsEndOfInput(out.err)) << out.err.Message();
  EXPECT_EQ(out.err.Message(), "EOF");
  ASSERT_EQ(out.recs.size(), 2u);
  EXPECT_EQ(out.recs[0].Package, "a");
  EXPECT_EQ(out.recs[0].Version, "1");
  EXPECT_EQ(out.recs[1].Package, "b");
  EXPECT_EQ(out.recs[1].Version, "2");

  for (const char* empty : {"", "\n\n", "# only a comment\n\n#another\n", "\r\n\r\n"}) {
    auto o = parseAll(empty);
    EXPECT_TRUE(IsEndOfInput(o.err)) << empty;
    EXPECT_TRUE(o.recs.empty()) << empty;
  }
}

// Values lose surrounding spaces, tabs and '\r'. Each continuation line loses one leading
// whitespace character, so "  ." keeps " ." and is not turned into an empty line. The lines are
// joined with '\n'. An unknown key such as X-Other is read, continuation included, and dropped.
TEST(Parse, ValuesContinuationsAndComments) {
  auto out = parseAll(
      "Package:   a b\t \r\n"
      "Installed-Size:  42 \n"
      "Description: short\n"
      "# a comment does not break the continuation\n"
      " long line one\n"
      "  .\n"
      "\tx\n"
      "X-Other: a\n"
      " b\n"
      "SHA256:\n"
      " one\n"
      " two\n"
      "Essential: Yes\n"
      "Date: Sat, 07 Dec 2019 10:15:00 UTC\n"
      "Count: 4294967295\n"
      "Small: -128\n");
  ASSERT_TRUE(IsEndOfInput(out.err)) << out.err.Message();
  ASSERT_EQ(out.recs.size(), 1u);
  const Rec& r = out.recs[0];
  EXPECT_EQ(r.Package, "a b");
  EXPECT_EQ(r.InstalledSize, 42);
  EXPECT_EQ(r.Description, "short\nlong line one\n .\nx");
  // The empty value on the key line becomes the first element.
  EXPECT_EQ(r.Sha256, (std::vector<std::string>{"", "one", "two"}));
  EXPECT_TRUE(r.Essential);
  ASSERT_TRUE(r.Date.has_value());
  EXPECT_EQ(*r.Date, sys_days{2019y / December / 7} + 10h + 15min);
  EXPECT_EQ(r.Count, 4294967295u);
  EXPECT_EQ(r.Small, -128);
}

// A repeated single-value key keeps the last value, and a repeated list key appends.
TEST(Parse, RepeatedKeysAndUntouchedFields) {
  auto out = parseAll("Package: a\nPackage: b\nSHA256: x\nSHA256: y\n");
  ASSERT_EQ(out.recs.size(), 1u);
  EXPECT_EQ(out.recs[0].Package, "b");
  EXPECT_EQ(out.recs[0].Sha256, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(out.recs[0].Version, "");
  EXPECT_FALSE(out.recs[0].Date.has_value());
}

TEST(ParseBool, Table) {
  // "yes" and "no" match in any case, but true and false only in the three casings listed, so
  // "tRUE" is rejected.
  for (const char* t : {"y", "Y", "yes", "YES", "yEs", "1", "t", "T", "TRUE", "true", "True"}) {
    auto b = ParseBool(t);
    ASSERT_TRUE(b.has_value()) << t;
    EXPECT_TRUE(*b) << t;
  }
  for (const char* f : {"n", "N", "no", "NO", "nO", "0", "f", "F", "FALSE", "false", "False"}) {
    auto b = ParseBool(f);
    ASSERT_TRUE(b.has_value()) << f;
    EXPECT_FALSE(*b) << f;
  }
  for (const char* bad : {"maybe", "", "tRUE", "yess", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

TEST(ParseInt, RangesAndSyntax) {
  EXPECT_EQ(ParseInt("+7").value(), 7);
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseInt("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "", "+", "1 2", "0x10", " 1", "1.5"}) {
    EXPECT_FALSE(ParseInt(bad).has_value()) << bad;
  }
  // ParseUint takes no sign at all, not even '+'.
  for (const char* bad : {"18446744073709551616", "-1", "+1", ""}) EXPECT_FALSE(ParseUint(bad).has_value()) << bad;
}

// The layout is "Www, DD Mon YYYY HH:MM:SS zone". The day has two digits, the hour may have one,
// and the zone is UTC, GMT or ±hhmm, which is subtracted: 11:15:00 +0100 gives 10:15 UTC.
// Impossible dates and hour 24 are refused.
TEST(ParseTime, Layouts) {
  const auto want = sys_days{2019y / December / 7} + 10h + 15min;
  struct Case {
    const char* in;
    std::optional<sys_seconds> want;
  } cases[] = {
      {"Sat, 07 Dec 2019 10:15:00 UTC", want},
      {"Sat, 07 Dec 2019 10:15:00 +0000", want},
      {"Sat, 07 Dec 2019 11:15:00 +0100", want},
      {"Sat, 07 Dec 2019 09:15:00 -0100", want},
      {"Mon, 07 Dec 2019 10:15:00 GMT", want},  // the weekday is not checked against the date
      {"Sat, 07 Dec 2019 9:15:00 +0000", want - 1h},
      {"Sat, 29 Feb 2020 00:00:00 UTC", sys_days{2020y / February / 29}},
      {"07 Dec 2019", std::nullopt},
      {"Sat, 7 Dec 2019 10:15:00 UTC", std::nullopt},
      {"Sat, 07 Dec 2019 10:15:00", std::nullopt},
      {"Sat, 07 Dec 2019 10:15:00 +00", std::nullopt},
      {"Sat, 07 Dec 2019 10:15:00 U1C", std::nullopt},
      {"Sat, 07 Dec 2019  10:15:00 UTC", std::nullopt},
      {"Sat, 07 Foo 2019 10:15:00 UTC", std::nullopt},
      {"Sat, 30 Feb 2019 10:15:00 UTC", std::nullopt},
      {"Sat, 07 Dec 2019 24:00:00 UTC", std::nullopt},
      {"Sat, 07 Dec 2019 10:15 UTC", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    if (c.want) {
      ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
      EXPECT_EQ(*t, *c.want) << c.in;
    } else {
      EXPECT_FALSE(t.has_value()) << c.in;
    }
  }
}

// A continuation under a bool, integer or date field fails on that continuation line. A
// continuation that opens a record is "unexpected continuation". A value that parses but does not
// fit a narrower member gives "value out of range".
TEST(Parse, FailureTable) {
  struct Case {
    std::string in;
    std::string message;
    std::size_t records;  // complete records before the failing one
  } cases[] = {
      {"Essential: maybe\n", "line 1: invalid boolean: \"maybe\"", 0},
      {" leading\n", "line 1: unexpected continuation", 0},
      {"Package: a\n\n leading\n", "line 3: unexpected continuation", 1},
      {"Package: a\nno colon here\n", "line 2: expected key and value", 0},
      {"Essential: yes\n more\n", "line 2: invalid continuation in field", 0},
      {"Installed-Size: 1\n 2\n", "line 2: invalid continuation in field", 0},
      {"Date: Sat, 07 Dec 2019 10:15:00 UTC\n more\n", "line 2: invalid continuation in field", 0},
      {"Installed-Size: 9223372036854775808\n", "line 1: integer out of range: \"9223372036854775808\"", 0},
      {"Installed-Size: 12kB\n", "line 1: invalid integer: \"12kB\"", 0},
      {"Count: 4294967296\n", "line 1: value out of range: \"4294967296\"", 0},
      {"Count: -1\n", "line 1: invalid unsigned integer: \"-1\"", 0},
      {"Small: 128\n", "line 1: value out of range: \"128\"", 0},
      {"Date: 07 Dec 2019\n", "line 1: invalid date: \"07 Dec 2019\"", 0},
  };
  for (const auto& c : cases) {
    auto out = parseAll(c.in);
    ASSERT_TRUE(out.err) << c.in;
    EXPECT_FALSE(IsEndOfInput(out.err)) << c.in;
    EXPECT_EQ(out.err.Message(), c.message) << c.in;
    EXPECT_EQ(out.recs.size(), c.records + 1) << c.in;
  }
}

TEST(Parse, FailureKeepsWhatWasStoredAndStreamPosition) {
  io::SpanReader r(std::string_view("Package: a\nEssential: maybe\nVersion: 2\n"));
  auto p = Parser(r);
  Rec rec;
  auto err = p.Parse(rec);
  EXPECT_EQ(err.Message(), "line 2: invalid boolean: \"maybe\"");
  EXPECT_EQ(rec.Package, "a");
  EXPECT_EQ(p.Line(), 2);
  Rec rest;
  EXPECT_OK(p.Parse(rest));
  EXPECT_EQ(rest.Version, "2");
}

// MaxLineLength counts the content without the line ending: "Package: " is 9 characters, so these
// lines are exactly at the limit. One more character fails with an unprefixed "line too long", and
// so does a line of blanks.
TEST(LineReader, LongLinesAndLineEndings) {
  const std::string maxLine(MaxLineLength, 'x');
  for (const std::string& ok : {"Package: " + maxLine.substr(9) + "\n", "Package: " + maxLine.substr(9) + "\r\n",
                                "Package: " + maxLine.substr(9)}) {
    auto out = parseAll(ok);
    EXPECT_TRUE(IsEndOfInput(out.err)) << out.err.Message();
    ASSERT_EQ(out.recs.size(), 1u);
    EXPECT_EQ(out.recs[0].Package.size(), MaxLineLength - 9);
  }
  for (const std::string& tooLong : {maxLine + "x\n", maxLine + "x", "Package: a\n" + maxLine + "xx\r\n",
                                     "Package: a\n" + std::string(10 * MaxLineLength, ' ')}) {
    auto out = parseAll(tooLong);
    EXPECT_EQ(out.err.Message(), "line too long");
  }
}

// An endless record: a key line, then continuation lines for ever.
class EndlessReader : public io::Reader {
 public:
  // Fills every buffer completely and never reports end of input. After the head it emits
  // 1024-byte blocks, each one continuation line of a space, 1022 'y' and a newline.
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = 0;
    for (; n < buf.size(); ++n, ++pos_) {
      if (pos_ < head_.size()) {
        buf[n] = head_[pos_];
        continue;
      }
      const std::size_t k = (pos_ - head_.size()) % 1024;
      buf[n] = k == 0 ? ' ' : (k == 1023 ? '\n' : 'y');
    }
    return n;
  }

 private:
  std::string head_ = "Description: x\n";
  std::size_t pos_ = 0;
};

// Parse has to stop at MaxRecordLength instead of reading for ever, and the Description it stored
// stays within that bound.
TEST(Parse, RecordSizeIsBounded) {
  EndlessReader r;
  auto p = Parser(r);
  Rec rec;
  auto err = p.Parse(rec);
  EXPECT_THAT(err.Message(), ::testing::MatchesRegex("line [0-9]+: record longer than 16777216 bytes"));
  EXPECT_LE(rec.Description.size(), MaxRecordLength);
}

TEST(LineReader, ShortReadsAndStreamErrors) {
  // One byte a read, then a failure: lines are put together across reads
  // and the read error comes back as it is.
  kavrel::testing::TrickleReader r("Package: a\r\nVersion: 1\n\nPackage: b\n", 1, NewError("disk on fire"));
  auto p = Parser(r);
  Rec a, b;
  ASSERT_OK(p.Parse(a));
  EXPECT_EQ(a.Package, "a");
  EXPECT_EQ(a.Version, "1");
  // b.Package is already stored when the read fails, and the reader's own error is returned in
  // place of a parse error.
  EXPECT_EQ(p.Parse(b).Message(), "disk on fire");
  EXPECT_EQ(b.Package, "b");
}

}  // namespace
}  // namespace kavrel::repository::apt::deb822
