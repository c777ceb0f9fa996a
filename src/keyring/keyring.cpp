#include "keyring/keyring.hpp"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <gpgme.h>

#include "base/dir.hpp"
#include "base/file.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::keyring {

namespace {

const logsetup::Logger& log() {
  static const logsetup::Logger logger = logsetup::GetLogger("kavrel.keyring");
  return logger;
}

struct CtxFree {
  void operator()(gpgme_ctx_t c) const { gpgme_release(c); }
};
struct DataFree {
  void operator()(gpgme_data_t d) const { gpgme_data_release(d); }
};
using Context = std::unique_ptr<std::remove_pointer_t<gpgme_ctx_t>, CtxFree>;
using Data = std::unique_ptr<std::remove_pointer_t<gpgme_data_t>, DataFree>;

Error gpgError(std::string_view what, gpgme_error_t err) {
  return Errorf("{}: {}", what, gpgme_strerror(err));
}

// GPGME must learn its version and locale once before any context exists.
Error initialise() {
  static const Error err = [] {
    if (gpgme_check_version(nullptr) == nullptr) return NewError("GPGME cannot be initialised");
    gpgme_set_locale(nullptr, LC_CTYPE, std::setlocale(LC_CTYPE, nullptr));
    if (gpgme_error_t e = gpgme_engine_check_version(GPGME_PROTOCOL_OpenPGP)) return gpgError("GnuPG", e);
    return Error{};
  }();
  return err;
}

// A context working on home only, that never reaches the network.
Result<Context> newContext(const std::string& home) {
  TRY(initialise());
  gpgme_ctx_t raw = nullptr;
  if (gpgme_error_t e = gpgme_new(&raw)) return Fail(gpgError("GPGME", e));
  Context ctx(raw);
  if (gpgme_error_t e = gpgme_set_protocol(ctx.get(), GPGME_PROTOCOL_OpenPGP)) return Fail(gpgError("GPGME", e));
  if (gpgme_error_t e = gpgme_ctx_set_engine_info(ctx.get(), GPGME_PROTOCOL_OpenPGP, nullptr, home.c_str())) {
    return Fail(gpgError("GPGME", e));
  }
  gpgme_set_offline(ctx.get(), 1);
  return ctx;
}

// GPGME data that streams from one of our readers.
ssize_t readCallback(void* handle, void* buffer, std::size_t size) {
  auto* r = static_cast<io::ReadSeeker*>(handle);
  auto n = r->Read(std::span<char>(static_cast<char*>(buffer), size));
  if (!n) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(*n);
}

off_t seekCallback(void* handle, off_t offset, int whence) {
  auto* r = static_cast<io::ReadSeeker*>(handle);
  io::Whence w = whence == SEEK_SET ? io::Whence::Start : whence == SEEK_CUR ? io::Whence::Current : io::Whence::End;
  auto pos = r->Seek(offset, w);
  if (!pos) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<off_t>(*pos);
}

gpgme_data_cbs readerCallbacks{readCallback, nullptr, seekCallback, nullptr};

// The text a clearsigned message carries is compared elsewhere; here it is
// only passed over.
ssize_t discardCallback(void*, const void*, std::size_t size) {
  return static_cast<ssize_t>(size);
}
gpgme_data_cbs discardCallbacks{nullptr, discardCallback, nullptr, nullptr};

Result<Data> readerData(io::ReadSeeker& r) {
  gpgme_data_t raw = nullptr;
  if (gpgme_error_t e = gpgme_data_new_from_cbs(&raw, &readerCallbacks, &r)) return Fail(gpgError("GPGME", e));
  return Data(raw);
}

// The reason none of the signatures holds, or empty when one does.
std::string judge(gpgme_verify_result_t result) {
  if (result == nullptr || result->signatures == nullptr) return "no signature in the data";
  std::string why;
  for (gpgme_signature_t s = result->signatures; s != nullptr; s = s->next) {
    constexpr unsigned refused =
        GPGME_SIGSUM_KEY_REVOKED | GPGME_SIGSUM_KEY_EXPIRED | GPGME_SIGSUM_SIG_EXPIRED | GPGME_SIGSUM_RED;
    if (gpg_err_code(s->status) == GPG_ERR_NO_ERROR && (s->summary & refused) == 0) return {};
    if (!why.empty()) why += "; ";
    why += fmt::format("{}: {}", s->fpr != nullptr ? s->fpr : "unknown key", gpgme_strerror(s->status));
  }
  return why;
}

}  // namespace

Keyring::~Keyring() {
  // A GnuPG process that refused its input may still be ending and drop its
  // lock file while the folder is removed: a few tries.
  Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!(err = os::RemoveAll(top_))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  log().Warning("cannot remove the keyring's folder: {}", err.Message());
}

Result<std::shared_ptr<const Keyring>> Keyring::Load(const std::string& keyFile) {
  auto file = os::File::Open(keyFile);
  if (!file) return Fail(file.error());
  auto top = os::MkdirTemp("kavrel-keyring-");
  if (!top) return Fail(top.error());
  // The home lies one level down: a GnuPG process that ends after the
  // keyring is gone cannot create it anew (it makes no parent folders).
  const std::string home = *top + "/gnupg";
  std::shared_ptr<const Keyring> kr(new Keyring(*top, home));
  TRY(os::MkdirAll(home, 0700));
  // Public keys need no agent: none is started, so none outlives the run.
  {
    auto conf = os::File::OpenFile(home + "/gpg.conf", os::WriteOnly | os::Create | os::Exclusive, 0600);
    if (!conf) return Fail(conf.error());
    constexpr std::string_view text = "no-autostart\ntrust-model always\nno-auto-check-trustdb\n";
    TRY(conf->Write(text));
    TRY(conf->Close());
  }
  auto ctx = newContext(home);
  if (!ctx) return Fail(ctx.error());
  auto data = readerData(*file);
  if (!data) return Fail(data.error());
  if (gpgme_error_t e = gpgme_op_import(ctx->get(), data->get())) return Fail(gpgError(keyFile, e));
  gpgme_import_result_t result = gpgme_op_import_result(ctx->get());
  if (result == nullptr || result->imported + result->unchanged == 0) {
    return Fail(Errorf("{}: no OpenPGP public key found", keyFile));
  }
  log().Debug("imported {} key(s) from {}", result->imported, keyFile);
  return kr;
}

Error Keyring::VerifyDetached(io::ReadSeeker& sig, io::ReadSeeker& data) const {
  return verify(sig, &data);
}

Error Keyring::VerifyClearsigned(io::ReadSeeker& message) const {
  return verify(message, nullptr);
}

Error Keyring::verify(io::ReadSeeker& sig, io::ReadSeeker* data) const {
  std::lock_guard lock(mu_);
  auto ctx = newContext(home_);
  if (!ctx) return ctx.error();
  auto sigData = readerData(sig);
  if (!sigData) return sigData.error();
  Data signedText;
  Data plain;
  if (data != nullptr) {
    auto d = readerData(*data);
    if (!d) return d.error();
    signedText = std::move(*d);
  } else {
    gpgme_data_t raw = nullptr;
    if (gpgme_error_t e = gpgme_data_new_from_cbs(&raw, &discardCallbacks, nullptr)) return gpgError("GPGME", e);
    plain.reset(raw);
  }
  gpgme_error_t e = gpgme_op_verify(ctx->get(), sigData->get(), signedText.get(), plain.get());
  if (e) {
    // GnuPG refuses data that is no signature at all: a bad one. Only a
    // missing engine or failed input is a failure to check.
    switch (gpg_err_code(e)) {
      case GPG_ERR_INV_ENGINE:
      case GPG_ERR_ENOENT:
      case GPG_ERR_ENOMEM:
      case GPG_ERR_EIO:
      case GPG_ERR_CANCELED:
        return gpgError("GnuPG", e);
      default:
        return MakeError<SignatureError>(gpgme_strerror(e));
    }
  }
  if (std::string why = judge(gpgme_op_verify_result(ctx->get())); !why.empty()) {
    return MakeError<SignatureError>(std::move(why));
  }
  return {};
}

}  // namespace kavrel::keyring
