/*
 * Registers the options shared by commands that reach the upstream server and turns them into one
 * mirror::Config holding the URL, the expanded mirror path, TLS flags, the platform filter,
 * transfer limits and credentials. processRemoteAccessOptions reads the plain flags and then calls
 * ParseTransferFlags, ParseCertFlags and EnsureCertificateConfig in that order, stopping at the
 * first error. ParseRate and DefaultIfExists are the parsing helpers behind the last two steps.
 */
#include "cmd/remoteoptions.hpp"

#include "base/file.hpp"
#include "base/platform.hpp"
#include "cmd/hints.hpp"
#include "cmd/mirror_lock.hpp"
#include "cmd/path_option.hpp"
#include "deploymentdata/deploymentdata.hpp"

namespace kavrel::cmd {

namespace {
// Customers point --url at their service; this placeholder never resolves.
constexpr const char* kDefaultURL = "https://repos.example.invalid";
// Defaults for --retries (extra tries after a transient failure) and --timeout (seconds without
// data before a transfer counts as stalled).
constexpr int kDefaultRetries = 3;
constexpr int kDefaultTimeout = 60;
}  // namespace

void registerRemoteAccessOptions(Command& cmd) {
  auto& f = cmd.Options();
  f.AddString("url", "", kDefaultURL, "Base URL of upstream repositories");
  f.AddString("path", "p", platform::DefaultMirrorPath(), "Path where repositories will be downloaded");
  registerWaitLockOption(cmd);
  f.AddString("platform", "", "", "Filter repositories to mirror by platform (e.g. x64-redhat-linux-6)");
  f.AddString("deployment-data", "", "", "Deployment data archive");
  f.AddString("cacert", "", platform::DefaultCACert(),
              "CA certificate for communicating with upstream repository server");
  f.AddString("cert", "", platform::DefaultClientCert(),
              "Certificate for authenticating with upstream repository server");
  f.AddBool("insecure", "k", false, "disable TLS certificate validation");
  f.AddBool("httpdebug", "", false, "Turn on debugging of http requests to log file");
  f.AddInt("retries", "", kDefaultRetries,
           "times a transfer that failed for a transient cause is tried again (0: never)");
  f.AddInt("timeout", "", kDefaultTimeout,
           "seconds without a byte received before a transfer counts as stalled (0: never)");
  // The default is the text "0", which ParseRate reads as no limit.
  f.AddString("limit-rate", "", "0",
              "maximum download rate of the whole run in bytes per second, with K, M or G (0: none)");
}

Result<std::int64_t> ParseRate(std::string_view text) {
  auto bad = [&] {
    return Fail(
        Errorf("invalid --limit-rate \"{}\": expected bytes per second, optionally with a K, M or G suffix", text));
  };
  // The suffix is taken off first: "10K" leaves digits "10" and unit 1024, giving 10240. "K" alone
  // leaves no digits and fails, as do "" and "1.5M", which fails at the '.'.
  std::string_view digits = text;
  std::int64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        unit = std::int64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        unit = std::int64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = std::int64_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  // With at most twelve digits, n stays below 10^12 during the loop.
  if (digits.empty() || digits.size() > 12) return bad();
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  return n * unit;
}

Error ParseTransferFlags(mirror::Config& cfg, const Command& cmd) {
  auto retries = cmd.GetInt("retries");
  if (!retries) return retries.error();
  // All three values are checked before any is stored, so a failure leaves cfg as it was.
  if (*retries < 0) return NewError("--retries must be 0 or more");
  auto timeout = cmd.GetInt("timeout");
  if (!timeout) return timeout.error();
  if (*timeout < 0) return NewError("--timeout must be 0 or more seconds");
  auto rateText = cmd.GetString("limit-rate");
  if (!rateText) return rateText.error();
  auto rate = ParseRate(*rateText);
  if (!rate) return rate.error();
  cfg.Retries = *retries;
  cfg.TimeoutSeconds = *timeout;
  cfg.LimitRate = *rate;
  return {};
}

Result<std::string> DefaultIfExists(const OptionSet& flags, std::string_view flag) {
  auto value = expandPathOption(flags, flag);
  if (!value) return Fail(value.error());
  const std::string& expanded = *value;
  // A path given on the command line is passed on even when missing: reading
  // it later reports the file system's error to the user.
  if (auto st = os::Stat(expanded); !st && IsNotExist(st.error()) && !flags.Changed(flag)) return std::string();
  return expanded;
}

Error ParseCertFlags(mirror::Config& cfg, const OptionSet& flags) {
  auto ca = DefaultIfExists(flags, "cacert");
  if (!ca) return ca.error();
  cfg.CaCertPath = *ca;
  if (auto cert = DefaultIfExists(flags, "cert")) cfg.ClientCertPath = *cert;
  auto archive = DefaultIfExists(flags, "deployment-data");
  if (!archive) return archive.error();
  // An empty archive path means --deployment-data was not given, or its default does not exist, so
  // the certificate blocks stay empty.
  if (!archive->empty()) {
    auto dd = deploymentdata::Open(*archive);
    if (!dd) return dd.error();
    cfg.CaCertBlock = (*dd)->CACert;
    cfg.ClientCertBlock = (*dd)->ClientCert;
  }
  return {};
}

Error EnsureCertificateConfig(const mirror::Config& cfg) {
  // Any one source is enough: a path or an archive block for either certificate passes this check.
  if (cfg.CaCertPath.empty() && cfg.ClientCertPath.empty() && cfg.CaCertBlock.empty() && cfg.ClientCertBlock.empty()) {
    return MakeError<MissingCredentialsError>();
  }
  return {};
}

Result<std::shared_ptr<mirror::Config>> processRemoteAccessOptions(Command& cmd, const Args&) {
  auto url = cmd.GetString("url");
  if (!url) return Fail(url.error());
  // The path may be found on cmd or on an ancestor, while ParseCertFlags below reads only cmd's
  // own option set.
  auto output = expandPathOption(cmd, "path");
  if (!output) return Fail(output.error());
  auto debug = cmd.GetBool("httpdebug");
  if (!debug) return Fail(debug.error());
  auto insecure = cmd.GetBool("insecure");
  if (!insecure) return Fail(insecure.error());
  auto platform = cmd.GetString("platform");
  if (!platform) return Fail(platform.error());

  auto cfg = std::make_shared<mirror::Config>();
  cfg->Baseurl = *url;
  cfg->Output = *output;
  cfg->Debug = *debug;
  cfg->InsecureSkipVerify = *insecure;
  cfg->PlatformFilter = repositorypath::MakeFilter(*platform);
  if (auto err = ParseTransferFlags(*cfg, cmd)) return Fail(err);
  if (auto err = ParseCertFlags(*cfg, cmd.Options())) return Fail(err);
  if (auto err = EnsureCertificateConfig(*cfg)) return Fail(err);
  return cfg;
}

}  // namespace kavrel::cmd
