/*
 * Reads a deployment-data zip archive and keeps, as strings, the two certificate entries it knows,
 * CACertEntry and ClientCertEntry; every other entry is skipped. Failures come back as path errors
 * naming the archive or the entry. The client certificate's memory is zeroed before it is replaced
 * and when the object is destroyed.
 */
#include "deploymentdata/deploymentdata.hpp"

#include <zip.h>

#include <array>
#include <cerrno>

#include "logsetup/logsetup.hpp"

namespace kavrel::deploymentdata {

namespace {

const auto log = logsetup::GetLogger("kavrel.deploymentdata");

struct ZipClose {
  // zip_discard closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }  // read only: nothing to write back
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipClose>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// "open <path>: <reason>", with the system's error where the file itself
// could not be opened or read, so IsNotExist holds for a missing archive.
Error openError(const std::string& path, int code, int sysErr) {
  Error cause;
  // A missing archive maps to ENOENT so that callers' IsNotExist checks see it.
  if (code == ZIP_ER_NOENT) {
    cause = FromErrno(ENOENT);
  } else if ((code == ZIP_ER_OPEN || code == ZIP_ER_READ) && sysErr != 0) {
    cause = FromErrno(sysErr);
  } else {
    // Other libzip codes become the library's own message.
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    cause = NewError(zip_error_strerror(&ze));
    zip_error_fini(&ze);
  }
  return NewPathError("open", path, cause);
}

// The entry's whole uncompressed content.
Result<std::string> readStream(zip_t* z, zip_uint64_t index, const std::string& name) {
  ZipFilePtr f(zip_fopen_index(z, index, 0));
  if (!f) return Fail(NewPathError("read", name, NewError(zip_strerror(z))));
  std::string out;
  std::array<char, 16 * 1024> buf{};
  for (;;) {
    // Reads 16 KiB at a time until zip_fread returns 0 at the end of the entry; a negative count
    // is a read error.
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return Fail(NewPathError("read", name, NewError(zip_file_strerror(f.get()))));
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

void wipe(std::string& s) {
  // Writes go through a volatile pointer so the compiler cannot drop them as dead stores to a
  // string about to be freed.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

DeploymentData::~DeploymentData() {
  wipe(ClientCert);
}

Result<std::shared_ptr<DeploymentData>> Open(const std::string& archivePath) {
  int code = 0;
  // errno is cleared first so openError sees only what zip_open set.
  errno = 0;
  ZipPtr z(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
  if (!z) return Fail(openError(archivePath, code, errno));
  auto out = std::make_shared<DeploymentData>();
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // ZIP_FL_ENC_RAW returns the name bytes as stored, so entry names are matched byte for byte.
    const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return Fail(NewPathError("read", archivePath, NewError(zip_strerror(z.get()))));
    std::string name(raw);
    log.Debug("evaulating path: {}", name);
    std::string* field = nullptr;
    if (name == CACertEntry) {
      log.Debug("parsing ca cert");
      field = &out->CACert;
    } else if (name == ClientCertEntry) {
      log.Debug("parsing client cert");
      field = &out->ClientCert;
    } else {
      continue;
    }
    auto data = readStream(z.get(), index, name);
    if (!data) return Fail(data.error());
    // A duplicate entry replaces the earlier content, which is zeroed first.
    wipe(*field);
    *field = std::move(*data);
  }
  return out;
}

}  // namespace kavrel::deploymentdata
