#pragma once
// The deployment data archive: a zip file that carries the customer's CA
// certificates and client certificate with its key. Only two entries, found
// by their exact names, are read; the PEM texts are checked later by the
// downloader. An archive that cannot be opened or read fails with the zip
// reader's error (IsNotExist for a missing file).

#include <memory>
#include <string>

#include "base/error.hpp"

namespace kavrel::deploymentdata {

inline constexpr const char* CACertEntry = "ca-certificates/QOR_CA_Certificate.pem";
inline constexpr const char* ClientCertEntry = "entitlement-certificates/entitlement_certificate.pem";

struct DeploymentData {
  std::string ClientCert;  // client certificate and private key, PEM; empty when the entry is missing
  std::string CACert;      // CA certificates, PEM; empty when the entry is missing
  ~DeploymentData();
};

// Reads the two entries of the archive at archivePath; an entry present twice
// is read twice and the later one wins.
[[nodiscard]] Result<std::shared_ptr<DeploymentData>> Open(const std::string& archivePath);

}  // namespace kavrel::deploymentdata
