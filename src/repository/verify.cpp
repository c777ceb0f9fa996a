/*
 * Implements the checking streams. Both entry points refuse kinds outside Supported, create a
 * Hasher, and end by comparing the raw digest with the expected bytes in constant time through
 * verdict. CheckStream pulls from a reader in 256 KiB reads until one returns zero bytes.
 * CheckingWriter wraps a sink in DigestWriter, which forwards each write to the sink and then to
 * the hasher, and judges on Close.
 */
#include "repository/verify.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace kavrel::verify {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

Error unsupported() {
  return MakeError<UnsupportedHashError>();
}

Error verdict(const std::string& expected, const std::string& actual) {
  if (repository::ConstantTimeEqual(actual, expected)) return {};
  return MakeError<DigestMismatchError>(expected, actual);
}

class DigestWriter final : public io::WriteCloser {
 public:
  DigestWriter(io::Writer& w, repository::Hasher digest, std::string expected)
      : w_(w), d_(std::move(digest)), v_(std::move(expected)) {}

  // The sink is written first, so bytes it refuses never reach the digest.
  Error Write(std::span<const char> data) override {
    if (auto err = w_.Write(data)) return err;
    return d_.Write(data);
  }

  Error Close() override {
    // Sum spends the hasher, so the digest is kept to let a second Close repeat the same verdict
    // instead of failing.
    if (!actual_) {
      auto sum = d_.Sum();
      if (!sum) return sum.error();
      actual_ = std::move(*sum);
    }
    return verdict(v_, *actual_);
  }

 private:
  io::Writer& w_;
  repository::Hasher d_;
  std::string v_;
  std::optional<std::string> actual_;
};

}  // namespace

std::string DigestMismatchError::Message() const {
  return fmt::format("digest mismatch: expected {} != actual {}", repository::EncodeHex(Expected),
                     repository::EncodeHex(Actual));
}

bool Supported(repository::HashKind hash) {
  using repository::HashKind;
  switch (hash) {
    case HashKind::SHA1:
    case HashKind::SHA224:
    case HashKind::SHA256:
    case HashKind::SHA384:
    case HashKind::SHA512:
      return true;
    case HashKind::None:
    case HashKind::MD5:
      return false;
  }
  return false;
}

Error CheckStream(io::Reader& r, repository::HashKind hash, std::string_view value) {
  if (!Supported(hash)) return unsupported();
  auto digest = repository::Hasher::Create(hash);
  if (!digest) return digest.error();
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return n.error();
    // A read of zero bytes is taken as the end of the stream.
    if (*n == 0) break;
    if (auto err = digest->Write(std::span<const char>(buf.data(), *n))) return err;
  }
  auto sum = digest->Sum();
  if (!sum) return sum.error();
  return verdict(std::string(value), *sum);
}

Result<std::unique_ptr<io::WriteCloser>> CheckingWriter(io::Writer& w, repository::HashKind hash, std::string value) {
  if (!Supported(hash)) return Fail(unsupported());
  auto digest = repository::Hasher::Create(hash);
  if (!digest) return Fail(digest.error());
  return std::make_unique<DigestWriter>(w, std::move(*digest), std::move(value));
}

}  // namespace kavrel::verify
