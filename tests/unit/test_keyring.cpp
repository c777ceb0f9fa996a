/*
 * Checks that a Keyring loaded from fixture files accepts or refuses signatures: detached
 * signatures in armored and binary form, clearsigned messages, a keyring holding another key, and
 * files that cannot be loaded. Fixtures are read from the source tree, and tampered copies are
 * built in memory and wrapped in MemoryFile, so the keyring is handed a seekable reader either
 * way. The detached and clearsigned helpers turn the returned Error into its message, with "" for
 * acceptance, so each case compares one string.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/file.hpp"
#include "base/io.hpp"
#include "keyring/keyring.hpp"

namespace kavrel::keyring {
namespace {

// KAVREL_SOURCE_DIR must be defined when building; fixture names are appended directly, so the
// trailing slash is needed.
const std::string fixtures = std::string(KAVREL_SOURCE_DIR) + "/tests/unit/fixtures/keyring/";

// A seekable reader over bytes in memory, for tampered copies.
class MemoryFile final : public io::ReadSeeker {
 public:
  explicit MemoryFile(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Reads are clamped to what remains, so a read at the end returns 0; for example, with 10
    // bytes at position 8 and a 4096-byte buffer, n is 2 and the next read gives 0.
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Result<std::int64_t> Seek(std::int64_t offset, io::Whence whence) override {
    // The base follows Whence: 0 for Start, the current position for Current, otherwise the size.
    // Example: size 100, Seek(-10, End) gives 90.
    const std::int64_t base = whence == io::Whence::Start     ? 0
                              : whence == io::Whence::Current ? static_cast<std::int64_t>(pos_)
                                                              : static_cast<std::int64_t>(data_.size());
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A failed open is recorded as a non-fatal failure tagged with the fixture name, so the failing
// case can be identified.
std::string fixture(const std::string& name) {
  auto f = os::File::Open(fixtures + name);
  EXPECT_TRUE(f.has_value()) << name;
  return io::ReadAll(*f).value();
}

// After recording the load error's message, this returns nullptr, and callers ASSERT_TRUE the
// pointer before dereferencing it.
std::shared_ptr<const Keyring> load(const std::string& name) {
  auto kr = Keyring::Load(fixtures + name);
  EXPECT_TRUE(kr.has_value()) << (kr ? "" : kr.error().Message());
  return kr ? *kr : nullptr;
}

// "" when accepted, "bad signature" when refused, another text when it
// could not be checked.
std::string detached(const Keyring& kr, const std::string& sig, const std::string& data) {
  // Both the signature and the data go in as seekable memory readers.
  MemoryFile s(sig), d(data);
  Error err = kr.VerifyDetached(s, d);
  return err ? err.Message() : "";
}

std::string clearsigned(const Keyring& kr, const std::string& msg) {
  MemoryFile m(msg);
  Error err = kr.VerifyClearsigned(m);
  return err ? err.Message() : "";
}

// Only the first occurrence of from is replaced, and the callers pass text that the fixture
// contains.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Each case runs against the key exported both armored and binary, so each key format checks both
// signature forms.
TEST(Keyring, DetachedSignatures) {
  const std::string release = fixture("Release");
  for (const char* key : {"key.asc", "key.gpg"}) {
    auto kr = load(key);
    ASSERT_TRUE(kr);
    // The refusals cover one changed letter, one appended newline, text that is no signature, an
    // empty signature and the public key file given as a signature; each must give exactly "bad
    // signature" and no other error.
    struct Case {
      const char* name;
      std::string sig;
      std::string data;
      std::string want;
    } cases[] = {
        {"armored", fixture("Release.asc"), release, ""},
        {"binary", fixture("Release.gpg"), release, ""},
        {"changed data", fixture("Release.asc"), replaced(release, "stable", "stablE"), "bad signature"},
        {"trailing byte", fixture("Release.gpg"), release + "\n", "bad signature"},
        {"not a signature", "hello\n", release, "bad signature"},
        {"empty signature", "", release, "bad signature"},
        {"the key instead", fixture("key.asc"), release, "bad signature"},
    };
    for (const auto& c : cases) EXPECT_EQ(detached(*kr, c.sig, c.data), c.want) << key << ": " << c.name;
  }
}

// The unsigned Release passed as a clearsigned message is refused with the same text as a tampered
// one.
TEST(Keyring, ClearsignedMessages) {
  auto kr = load("key.asc");
  ASSERT_TRUE(kr);
  const std::string msg = fixture("InRelease");
  EXPECT_EQ(clearsigned(*kr, msg), "");
  EXPECT_EQ(clearsigned(*kr, replaced(msg, "Suite: stable", "Suite: stablE")), "bad signature");
  EXPECT_EQ(clearsigned(*kr, fixture("Release")), "bad signature");
}

// A keyring with another key gives "bad signature" for both kinds, not a load or parse error.
TEST(Keyring, AnotherKeyRefusesEverySignature) {
  auto kr = load("other.asc");
  ASSERT_TRUE(kr);
  EXPECT_EQ(detached(*kr, fixture("Release.asc"), fixture("Release")), "bad signature");
  EXPECT_EQ(clearsigned(*kr, fixture("InRelease")), "bad signature");
}

// A file without a key gives a message prefixed with its full path, while a missing file keeps an
// error that IsNotExist still recognizes.
TEST(Keyring, LoadRefusesFilesWithoutKeys) {
  auto none = Keyring::Load(fixtures + "Release");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), fixtures + "Release: no OpenPGP public key found");
  auto missing = Keyring::Load(fixtures + "missing.asc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
}

}  // namespace
}  // namespace kavrel::keyring
