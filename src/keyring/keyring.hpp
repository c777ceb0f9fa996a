#pragma once
// The OpenPGP public keys a mirror trusts, and the checking of upstream
// signatures against them. The keys are imported into a private, temporary
// GnuPG home that lives as long as the Keyring; the checking itself is
// GnuPG's, through GPGME. A signature counts only when at least one of its
// signatures is good, made by a key of the keyring that is neither expired
// nor revoked. Failures are a SignatureError (the signature does not hold)
// or the file layer's and GPGME's errors (it could not be checked).

#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::keyring {

// A signature that does not hold: "bad signature", with GnuPG's reason in
// Detail for the debug log.
class SignatureError : public ErrorBase {
 public:
  explicit SignatureError(std::string detail) : Detail(std::move(detail)) {}
  std::string Message() const override { return "bad signature"; }
  std::string Detail;
};

class Keyring {
 public:
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  // Removes the private home.
  ~Keyring();

  // Imports the public keys of keyFile (armored or binary). Fails with the
  // open error, or "<keyFile>: no OpenPGP public key found" when the file
  // holds none.
  [[nodiscard]] static Result<std::shared_ptr<const Keyring>> Load(const std::string& keyFile);

  // Checks the detached signature sig over data.
  Error VerifyDetached(io::ReadSeeker& sig, io::ReadSeeker& data) const;
  // Checks a clearsigned message; the signed text itself is not returned.
  Error VerifyClearsigned(io::ReadSeeker& message) const;

 private:
  Keyring(std::string top, std::string home) : top_(std::move(top)), home_(std::move(home)) {}
  Error verify(io::ReadSeeker& sig, io::ReadSeeker* data) const;

  std::string top_;   // the private folder, removed with the keyring
  std::string home_;  // the GnuPG home inside it
  // One GnuPG process at a time works on the home.
  mutable std::mutex mu_;
};

}  // namespace kavrel::keyring
