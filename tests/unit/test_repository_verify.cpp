/*
 * Tests digest checking over streams and writers. CheckStream reads a Reader to its end and hashes
 * with the given kind. It compares the raw digest with the expected one and returns
 * DigestMismatchError holding both. CheckingWriter wraps a sink: writes are forwarded and hashed,
 * and Close gives the verdict, again on every call. None and MD5 are refused with
 * UnsupportedHashError before any I/O. Read errors pass through unchanged.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <string>

#include "repository/verify.hpp"

namespace kavrel::verify {
namespace {

using repository::HashKind;

// Turns a hex test constant into raw digest bytes. A bad constant fails the test and yields an
// empty string instead of crashing.
std::string Raw(std::string_view hex) {
  auto b = repository::DecodeHex(hex);
  EXPECT_TRUE(b) << hex;
  return b ? *b : std::string{};
}

// Used as the expected digest for empty input.
const std::string kEmptySha256 = Raw("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Digests of "abc" for every accepted kind.
struct Known {
  HashKind kind;
  const char* hex;
};
const Known kAbc[] = {
    {HashKind::SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashKind::SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {HashKind::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashKind::SHA384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {HashKind::SHA512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
};

// Span view over the string for the Reader and Writer interfaces.
std::span<const char> Bytes(const std::string& s) {
  return {s.data(), s.size()};
}

TEST(VerifyReader, MatchesEveryAcceptedKind) {
  const std::string abc = "abc";
  for (const auto& k : kAbc) {
    // A new reader on each pass, since CheckStream reads its source to the end.
    io::SpanReader r(Bytes(abc));
    EXPECT_OK(CheckStream(r, k.kind, Raw(k.hex))) << repository::HashKindName(k.kind);
  }
}

TEST(VerifyReader, EmptySourceAndMismatch) {
  io::SpanReader empty(std::span<const char>{});
  EXPECT_OK(CheckStream(empty, HashKind::SHA256, kEmptySha256));

  // A second reader, because the first one has been read to the end.
  io::SpanReader again(std::span<const char>{});
  Error err = CheckStream(again, HashKind::SHA256, Raw("00"));
  ASSERT_TRUE(err);
  const auto* mismatch = err.as<DigestMismatchError>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Actual, kEmptySha256);
  EXPECT_EQ(mismatch->Expected, Raw("00"));
  // Both digests are shown as lower-case hex, with the expected one first.
  EXPECT_EQ(err.Message(), "digest mismatch: expected 00 != actual " + repository::EncodeHex(kEmptySha256));
}

TEST(VerifyReader, ReadErrorsPassThrough) {
  struct Broken : io::Reader {
    Result<std::size_t> Read(std::span<char>) override { return Fail(NewError("disk gone")); }
  } broken;
  // The read fails at once, and that error is returned as it is rather than as a mismatch.
  Error err = CheckStream(broken, HashKind::SHA256, kEmptySha256);
  EXPECT_EQ(err.Message(), "disk gone");
  EXPECT_EQ(err.as<DigestMismatchError>(), nullptr);
}

TEST(VerifyMismatch, MessageIsLowerCaseHex) {
  Error err = MakeError<DigestMismatchError>(Raw("01ab"), Raw("ff00"));
  EXPECT_EQ(err.Message(), "digest mismatch: expected 01ab != actual ff00");
  Error empty = MakeError<DigestMismatchError>("", Raw("ff00"));
  EXPECT_EQ(empty.Message(), "digest mismatch: expected  != actual ff00");
}

TEST(VerifyKinds, NoneAndMD5AreRefusedBeforeAnyIO) {
  // Any Read or Write here fails the test, and the expected digest "x" is never inspected.
  struct Untouchable : io::Reader, io::Writer {
    Result<std::size_t> Read(std::span<char>) override {
      ADD_FAILURE() << "read";
      return 0;
    }
    Error Write(std::span<const char>) override {
      ADD_FAILURE() << "write";
      return {};
    }
  } untouched;
  for (HashKind kind : {HashKind::None, HashKind::MD5}) {
    Error err = CheckStream(untouched, kind, "x");
    EXPECT_EQ(err.Message(), "unsupported hash");
    EXPECT_NE(err.as<UnsupportedHashError>(), nullptr);
    auto w = CheckingWriter(untouched, kind, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "unsupported hash");
  }
}

// The expected digest is computed in one piece, then fed in chunks of 1, 7, 4096 and all bytes.
// With 7, the last write is 100000 - 7*14285 = 5 bytes.
TEST(VerifyWriter, SplitWritesGiveTheSameVerdictAndReachTheSink) {
  const std::string content(100000, 'q');
  auto whole = repository::Hasher::Create(HashKind::SHA256);
  ASSERT_TRUE(whole);
  ASSERT_OK(whole->Write(Bytes(content)));
  const std::string expected = *whole->Sum();

  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, content.size()}) {
    io::StringWriter sink;
    auto w = CheckingWriter(sink, HashKind::SHA256, expected);
    ASSERT_TRUE(w);
    for (std::size_t at = 0; at < content.size(); at += chunk) {
      ASSERT_OK((*w)->Write(Bytes(content).subspan(at, std::min(chunk, content.size() - at))));
    }
    EXPECT_OK((*w)->Close()) << chunk;
    EXPECT_OK((*w)->Close()) << "a second Close gives the same verdict";
    EXPECT_EQ(sink.out, content);
  }
}

// "abd" cannot match the digest of "abc". Close leaves the sink open, so writing to it directly
// still works.
TEST(VerifyWriter, MismatchOnCloseLeavesTheSinkUsable) {
  io::StringWriter sink;
  auto w = CheckingWriter(sink, HashKind::SHA1, Raw("a9993e364706816aba3e25717850c26c9cd0d89d"));
  ASSERT_TRUE(w);
  ASSERT_OK((*w)->Write(Bytes(std::string("abd"))));
  Error err = (*w)->Close();
  ASSERT_NE(err.as<DigestMismatchError>(), nullptr) << err.Message();
  EXPECT_EQ(err.Message().rfind("digest mismatch: expected a9993e364706816aba3e25717850c26c9cd0d89d != actual ", 0),
            0u);
  EXPECT_EQ((*w)->Close().Message(), err.Message());
  ASSERT_OK(sink.Write(Bytes(std::string("!"))));
  EXPECT_EQ(sink.out, "abd!");
}

// The sink refuses the second write, and "def" stays out of the digest. The digest of "abc" alone
// then passes on Close, while the empty digest fails with Actual equal to the digest of "abc".
TEST(VerifyWriter, AFailingSinkKeepsItsBufferFromTheDigest) {
  struct FailsSecond : io::Writer {
    Error Write(std::span<const char> data) override {
      if (++calls == 2) return NewError("no space left on device");
      out.append(data.data(), data.size());
      return {};
    }
    int calls = 0;
    std::string out;
  };
  const std::string first = "abc";
  const std::string second = "def";
  for (const auto& [expected, wantOk] : {std::pair{Raw(kAbc[2].hex), true}, std::pair{kEmptySha256, false}}) {
    FailsSecond sink;
    auto w = CheckingWriter(sink, HashKind::SHA256, expected);
    ASSERT_TRUE(w);
    ASSERT_OK((*w)->Write(Bytes(first)));
    EXPECT_EQ((*w)->Write(Bytes(second)).Message(), "no space left on device");
    Error verdict = (*w)->Close();
    EXPECT_EQ(!verdict, wantOk) << verdict.Message();
    if (!wantOk) {
      ASSERT_NE(verdict.as<DigestMismatchError>(), nullptr);
      EXPECT_EQ(verdict.as<DigestMismatchError>()->Actual, Raw(kAbc[2].hex)) << "only the first buffer";
    }
  }
}

}  // namespace
}  // namespace kavrel::verify
