/*
 * Unit tests for the base layer: writers that bound, buffer or hand data to a background thread,
 * content comparison of two readers, escaping of control bytes, path cleaning and joining,
 * environment expansion, error kinds with the TRY macros, and scope-exit guards. CountingWriter
 * and FailingAt sit at the end of a writer chain, recording what actually arrives and failing on
 * request, so each test can check which bytes got through and which error came back. The
 * environment tests call setenv and unsetenv, so they change process-wide state that the later
 * tests read.
 */
#include <gtest/gtest.h>

#include "test_io.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/escape.hpp"
#include "base/file.hpp"
#include "base/io.hpp"
#include "base/path.hpp"
#include "base/scope_exit.hpp"
#include "base/threaded_writer.hpp"

namespace kavrel {
namespace {

using testing::TrickleReader;

// Records the size of every write it gets; fails once asked to.
class CountingWriter final : public io::Writer {
 public:
  // Checked before anything is recorded, so a failed write leaves sizes and out as they were.
  Error Write(std::span<const char> data) override {
    if (failNext) return NewError("disk full");
    sizes.push_back(data.size());
    out.append(data.data(), data.size());
    return {};
  }
  std::vector<std::size_t> sizes;
  std::string out;
  bool failNext = false;
};

TEST(IO, LimitedWriterStopsAtTheBoundWithoutPassingTheExcess) {
  CountingWriter sink;
  io::LimitedWriter w(sink, 5, [](std::int64_t max) { return Errorf("over {}", max); });
  ASSERT_OK(w.Write(std::string("abc")));
  ASSERT_OK(w.Write(std::string("de")));  // exactly the bound
  // 3 + 2 = 5 bytes have passed, so one more exceeds the bound and the callback's error comes
  // back, built with max 5.
  EXPECT_EQ(w.Write(std::string("f")).Message(), "over 5");
  EXPECT_EQ(sink.out, "abcde");
  // A second limiter over the same sink, with bound 3 and nothing written yet.
  io::LimitedWriter once(sink, 3, [](std::int64_t) { return NewError("too long"); });
  EXPECT_TRUE(once.Write(std::string("abcd")));  // a write past the bound passes nothing on
  EXPECT_EQ(sink.out, "abcde");
  // One byte is within once's bound of 3, so it reaches the sink, and the sink's own error comes
  // back unchanged instead of the limiter's message.
  sink.failNext = true;
  EXPECT_EQ(once.Write(std::string("a")).Message(), "disk full");
}

TEST(EscapeControls, ControlsAndBrokenUtf8AreEscapedTextStays) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Packages/a-1.0.rpm", "Packages/a-1.0.rpm"},
      {"line\nforged INFO 001 Done", "line\\nforged INFO 001 Done"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"a\tb\rc\x7f", "a\\tb\\rc\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},  // UTF-8 stays
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m"},  // C1 control in UTF-8
      {"raw\x9b"
       "31m",
       "raw\\x9b31m"},                      // C1 byte, not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},     // truncated sequence
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
  // The line-keeping variant leaves the newline, puts a tab after it, and still escapes the ESC
  // byte.
  EXPECT_EQ(EscapeControlsKeepingLines("one\ntwo\x1b"), "one\n\ttwo\\x1b");
}

TEST(IO, BufferedWriterGathersSmallWritesAndPassesLargeOnes) {
  CountingWriter sink;
  io::BufferedWriter w(sink, 8);
  std::string expect;
  // With capacity 8: "abc" and "defgh" fill the buffer exactly and go out as 8; "ij" is held, the
  // 16-byte piece tops it up with 6 for a second 8, and its other 10 go straight on.
  for (std::string piece : {"abc", "defgh", "ij", "0123456789ABCDEF", "k"}) {
    ASSERT_OK(w.Write(piece));
    expect += piece;
  }
  // The rest of a large write after topping up the buffer passes straight on.
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{8, 8, 10}));  // "k" is held
  ASSERT_OK(w.Flush());
  ASSERT_OK(w.Flush());  // nothing left: no empty write
  EXPECT_EQ(sink.out, expect);
  // The first flush sent only the held "k".
  EXPECT_EQ(sink.sizes.back(), 1u);

  ASSERT_OK(w.Write(std::string(20, 'x')));  // empty buffer, large write: straight through
  EXPECT_EQ(sink.sizes.back(), 20u);
  // "yy" stays in the buffer, so it is the Flush that meets the failing sink and returns its
  // error.
  ASSERT_OK(w.Write(std::string("yy")));
  sink.failNext = true;
  Error err = w.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
}

// Equal bytes are equal however they arrive; a difference anywhere, also
// past the first chunk or in the length alone, is seen.
TEST(IO, SameContentTable) {
  // 200 KiB of 'x'; late differs from big only at byte 153600, far from the start.
  const std::string big(200 * 1024, 'x');
  std::string late = big;
  late[150 * 1024] = 'y';
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},          {"abc", "abc", true},
      {"abc", "abd", false},   {"abc", "abcd", false},
      {big, big, true},        {big, late, false},
      {big, big + "x", false}, {big.substr(0, 65536), big.substr(0, 65536), true},
  };
  for (const auto& c : cases) {
    // Each case runs with two step sizes for reader a, 1 MiB (more than any input here) and 7000,
    // while b is always a plain SpanReader, so the two sides deliver their bytes differently.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{7000}}) {
      TrickleReader a(c.a, step);
      io::SpanReader b(c.b);
      auto same = io::SameContent(a, b);
      // SameContent gives either the comparison or an error; with readers over memory an error
      // here fails the test.
      ASSERT_TRUE(same.has_value());
      EXPECT_EQ(*same, c.want) << c.a.size() << " vs " << c.b.size() << " step " << step;
    }
  }
}

TEST(Path, CleanTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a/b/c", "a/b/c"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"a/b/", "a/b"},
      {"/", "/"},
      {"./a/", "a"},
      {"a/..", "."},
      {"//a//b//", "/a/b"},
      {"../../x", "../../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
}

TEST(Path, JoinDirBaseAndLocal) {
  EXPECT_EQ(path::Join("a", "b/c"), "a/b/c");
  // The result is cleaned, so ".." climbs out of /m and the answer is /x.
  EXPECT_EQ(path::Join("/m", "../x"), "/x");
  EXPECT_EQ(path::Join("", "x"), "x");
  EXPECT_EQ(path::Dir("a/b/c"), "a/b");
  EXPECT_EQ(path::Dir("c"), ".");
  EXPECT_EQ(path::Base("a/b/c/"), "c");
  EXPECT_TRUE(path::IsLocal("Packages/a.rpm"));
  EXPECT_TRUE(path::IsLocal("a/../b"));
  // A colon alone does not make a path non-local; only the drive-letter forms below are refused.
  EXPECT_TRUE(path::IsLocal("*: x"));
  // Backslashes count as separators and drive prefixes are refused even when reached after
  // cleaning, as in pool/../C:x.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "..", "C:\\x", "a\\..\\..\\x", "pool/../C:x"}) {
    EXPECT_FALSE(path::IsLocal(bad)) << bad;
  }
  // A path escaping the root gives an empty string rather than a path outside it.
  EXPECT_EQ(path::JoinInside("/m/repo", "../../etc/passwd"), "");
  EXPECT_EQ(path::JoinInside("/m/repo", "p/a.rpm"), "/m/repo/p/a.rpm");
}

TEST(Env, ExpandReferences) {
  ::setenv("KAVREL_T1", "one", 1);
  ::unsetenv("KAVREL_UNSET");
  EXPECT_EQ(env::Expand("$KAVREL_T1/x"), "one/x");
  EXPECT_EQ(env::Expand("${KAVREL_T1}x"), "onex");
  // An unset variable expands to nothing, so only the reference itself disappears.
  EXPECT_EQ(env::Expand("a$KAVREL_UNSET/b"), "a/b");
  EXPECT_EQ(env::Expand("${KAVREL_UNSET}"), "");
  // A $ that is not followed by a name stays literal.
  EXPECT_EQ(env::Expand("cost $ 5"), "cost $ 5");
}

TEST(Env, ExpandDefinedRefusesUnsetVariables) {
  ::setenv("KAVREL_T1", "one", 1);
  ::setenv("KAVREL_EMPTY", "", 1);
  ::unsetenv("KAVREL_UNSET");
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("USERPROFILE");
  struct Case {
    const char* in;
    const char* want;   // expansion, or nullptr when refused
    const char* unset;  // the variable the error names
  } cases[] = {
      {"$KAVREL_T1/x", "one/x", nullptr},
      {"${KAVREL_EMPTY}/x", "/x", nullptr},      // set but empty is set
      {"$USERPROFILE/m", "/home/u/m", nullptr},  // the POSIX stand-in counts as set
      {"cost $ 5 ${", "cost $ 5 ${", nullptr},
      {"$KAVREL_UNSET/srv/mirror", nullptr, "KAVREL_UNSET"},
      {"$KAVREL_T1/${KAVREL_UNSET}/kavrel.log", nullptr, "KAVREL_UNSET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = env::ExpandDefined(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      // Where ExpandDefined succeeds, it must agree with Expand on the same input.
      EXPECT_EQ(*got, env::Expand(c.in));
      continue;
    }
    ASSERT_FALSE(got);
    // The unset name is carried by a typed error, not only inside the message text.
    auto* unset = got.error().as<env::UnsetVariableError>();
    ASSERT_NE(unset, nullptr);
    EXPECT_EQ(unset->Name, c.unset);
    EXPECT_EQ(got.error().Message(), std::string("environment variable ") + c.unset + " is not set");
  }
}

TEST(Env, PosixFolderDefaults) {
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("USERPROFILE");
  ::unsetenv("APPDATA");
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(env::Expand("$USERPROFILE/qor_repos"), "/home/u/qor_repos");
  EXPECT_EQ(env::Expand("$APPDATA/kavrel"), "/home/u/.config/kavrel");
  EXPECT_EQ(env::Expand("$LOCALAPPDATA/kavrel/kavrel.log"), "/state/kavrel/kavrel.log");
}

TEST(Error, KindsAndConditions) {
  Error ok;
  EXPECT_OK(ok);
  auto missing = os::File::Open("/nonexistent/kavrel/file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  ASSERT_NE(missing.error().as<PathError>(), nullptr);
  EXPECT_EQ(missing.error().as<PathError>()->Op, "open");
  // A path error's message reads "op path: reason".
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/kavrel/file: no such file or directory");
  Error wrapped = Wrap(Canceled(), "mirroring");
  EXPECT_TRUE(IsCanceled(wrapped));
  EXPECT_EQ(wrapped.Message(), "mirroring: context canceled");
  EXPECT_FALSE(IsCanceled(NewError("x")));
  // A full disk is found however deep the write error sits.
  Error full = Wrap(NewPathError("write", "/m/a.rpm", FromErrno(ENOSPC)), "Packages/a.rpm");
  EXPECT_TRUE(IsNoSpace(full));
  EXPECT_FALSE(IsNoSpace(missing.error()));
  // The ENOSPC cause does not also make it a not-exist error.
  EXPECT_FALSE(IsNotExist(full));
}

// TRY and TRY_ASSIGN hand the first failure up unchanged, to a caller that
// returns an Error or a Result, and go on when there is none.
Result<int> half(int n) {
  // Returned through Fail because the function's result type is Result<int>.
  if (n % 2 != 0) return Fail(Errorf("{} is odd", n));
  return n / 2;
}
Error needEven(int n) {
  // In a function returning Error, TRY passes up a failure and drops the value of a success.
  TRY(half(n));
  return {};
}
Result<int> quarter(int n) {
  // quarter(6): half(6) is 3, then half(3) fails with "3 is odd"; quarter(5) already fails at this
  // first step.
  TRY_ASSIGN(int h, half(n));
  // TRY_ASSIGN may also assign to a variable that already exists.
  TRY_ASSIGN(h, half(h));
  // An empty Error is no failure, so TRY goes on and h is returned.
  TRY(Error{});
  return h;
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_OK(needEven(4));
  EXPECT_EQ(needEven(3).Message(), "3 is odd");
  EXPECT_EQ(quarter(8).value_or(-1), 2);
  EXPECT_EQ(quarter(6).error().Message(), "3 is odd");
  EXPECT_EQ(quarter(5).error().Message(), "5 is odd");
}

TEST(ScopeExit, RunsOnEveryWayOutUnlessDismissed) {
  int undone = 0;
  auto stage = [&](bool fail) -> Error {
    // The guard runs when the lambda returns unless Dismiss was reached first, so only the failing
    // call counts.
    auto undo = ScopeExit([&] { ++undone; });
    if (fail) return NewError("failed");
    undo.Dismiss();
    return {};
  };
  EXPECT_OK(stage(false));
  EXPECT_EQ(undone, 0);
  EXPECT_FALSE(stage(true).Ok());
  EXPECT_EQ(undone, 1);
}

// A writer that fails from its nth write on and counts what it was given.
class FailingAt final : public io::Writer {
 public:
  explicit FailingAt(int n) : n_(n) {}
  Error Write(std::span<const char> data) override {
    // The counter is raised before the check, so with n = 3 the first two writes pass and every
    // later one fails.
    if (++writes_ >= n_) return NewError("disk full");
    got += data.size();
    return {};
  }
  std::size_t got = 0;

 private:
  int n_;
  int writes_ = 0;
};

TEST(IO, ThreadedWriterPassesEveryByteInOrderAndStopsAtTheFirstError) {
  std::string want;
  for (int i = 0; i < 5000; ++i) want += std::to_string(i) + ",";
  io::StringWriter out;
  {
    io::ThreadedWriter w(out, 64, 3);
    // 7-byte pieces, the last cut down to what remains.
    for (std::size_t i = 0; i < want.size(); i += 7) {
      ASSERT_OK(w.Write(std::span<const char>(want).subspan(i, std::min<std::size_t>(7, want.size() - i))));
    }
    // After Drain, the sink holds every byte written so far, in order.
    ASSERT_OK(w.Drain());
    EXPECT_EQ(out.out, want);
    // Written after Drain, so only the destructor delivers it.
    ASSERT_OK(w.Write(std::span<const char>("tail", 4)));
  }  // the destructor drains
  EXPECT_EQ(out.out, want + "tail");

  FailingAt failing(3);
  io::ThreadedWriter w(failing, 16, 2);
  const std::string block(16, 'x');
  Error err;
  // The loop stops at the first error Write reports.
  for (int i = 0; i < 100 && !err; ++i) err = w.Write(block);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(w.Drain().Message(), "disk full");
  // With FailingAt(3), two 16-byte blocks get through, 32 bytes, and Drain repeats the same error.
  EXPECT_EQ(failing.got, 32u);  // nothing reaches the writer after its error
}

}  // namespace
}  // namespace kavrel
