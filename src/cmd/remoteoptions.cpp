#include "cmd/remoteoptions.hpp"

#include "base/platform.hpp"

namespace kavrel::cmd {

namespace {
// Customers point --url at their service; this placeholder never resolves.
constexpr const char* kDefaultURL = "https://repos.example.invalid";
}  // namespace

void registerRemoteAccessOptions(Command& cmd) {
  auto& f = cmd.PersistentFlags();
  f.AddString("url", "", kDefaultURL, "Base URL of upstream repositories");
  f.AddString("path", "p", platform::DefaultMirrorPath(), "Path where repositories will be downloaded");
  f.AddString("platform", "", "", "Filter repositories to mirror by platform (e.g. x64-redhat-linux-6)");
  f.AddString("deployment-data", "", "", "Deployment data archive");
  f.AddString("cacert", "", platform::DefaultCACert(), "CA certificate for communicating with upstream repository server");
  f.AddString("cert", "", platform::DefaultClientCert(), "Certificate for authenticating with upstream repository server");
  f.AddBool("insecure", "k", false, "disable TLS certificate validation");
  f.AddBool("httpdebug", "", false, "Turn on debugging of http requests to log file");
}

}  // namespace kavrel::cmd
