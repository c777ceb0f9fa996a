#pragma once
// Streams that check a digest while the bytes pass, without a second pass or
// holding the content: CheckStream digests a source to its end, CheckingWriter digests
// what it passes to a sink and gives the verdict on Close. A wrong digest is
// a DigestMismatchError; the kinds none and MD5 are refused with
// UnsupportedHashError before anything is read or written.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"
#include "repository/repository.hpp"

namespace kavrel::verify {

// The digest of a stream differs from the expected one (raw bytes both).
class DigestMismatchError : public ErrorBase {
 public:
  DigestMismatchError(std::string expected, std::string actual)
      : Expected(std::move(expected)), Actual(std::move(actual)) {}
  // "digest mismatch: expected <hex> != actual <hex>"
  std::string Message() const override;
  std::string Expected;
  std::string Actual;
};

// A digest kind the streams refuse: "unsupported hash".
class UnsupportedHashError : public ErrorBase {
 public:
  std::string Message() const override { return "unsupported hash"; }
};

// Digests everything r delivers up to its end and compares it in constant
// time with value. Success means the digests match; otherwise a read error
// of r unchanged, UnsupportedHashError or DigestMismatchError.
Error CheckStream(io::Reader& r, repository::HashKind hash, std::string_view value);

// A stream that passes every write to w and then to the digest; Close gives
// the verdict (again the same on a second Close) and never closes or flushes
// w, which the caller keeps owning and must keep alive. A write that w
// refuses returns w's error and is not digested. Fails with
// UnsupportedHashError.
[[nodiscard]] Result<std::unique_ptr<io::WriteCloser>> CheckingWriter(io::Writer& w, repository::HashKind hash,
                                                                      std::string value);

// Whether the streams accept this kind: SHA-1 and the SHA-2 family.
bool Supported(repository::HashKind hash);

}  // namespace kavrel::verify
