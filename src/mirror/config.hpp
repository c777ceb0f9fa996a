#pragma once
// The run configuration of one command, made by its action from the options
// and only read afterwards, and Mirror, the engine's entry object that carries
// it. Nothing here can fail.

#include <cstdint>
#include <memory>
#include <string>

#include "repositorypath/repositorypath.hpp"

namespace kavrel::keyring {
class Keyring;
}

namespace kavrel::mirror {

struct Config {
  std::string Baseurl;         // base URL of the upstream repository server
  std::string Output;          // local mirror folder, environment references expanded
  bool Debug = false;          // log each HTTP request and response head
  std::string CaCertPath;      // PEM file of CA certificates, or empty
  std::string ClientCertPath;  // PEM file of the client certificate and its key, or empty
  bool Latest = false;         // only the newest version of each package counts
  bool RemoveOld = false;      // with Latest, remove older packages from the mirror
  bool InsecureSkipVerify = false;
  int Workers = 0;                           // parallel downloads and checks
  repositorypath::FilterPtr PlatformFilter;  // may be null: no platform filter
  std::string CaCertBlock;                   // PEM bytes from the deployment data archive, or empty
  std::string ClientCertBlock;               // PEM bytes (certificate and private key), or empty; never logged
  // The keys upstream signatures must verify with; null: signatures are
  // mirrored unchecked.
  std::shared_ptr<const keyring::Keyring> Keyring;
  std::string Report;          // file that gets the JSON record of a mirror run, or empty
  int Retries = 0;             // times a transient transfer failure is tried again
  int TimeoutSeconds = 0;      // a transfer without a byte for this long stalled; 0: never
  std::int64_t LimitRate = 0;  // bytes per second for the whole run; 0: no limit
};

using ConfigPtr = std::shared_ptr<const Config>;

}  // namespace kavrel::mirror
