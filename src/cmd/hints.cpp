/*
 * Turns an error into a one-line hint by testing causes in a fixed order, where the first match
 * wins: missing credentials, a failing credential file, a server certificate that did not verify,
 * a 400 answer, and last an unwritable mirror folder. HintContextOf gathers the expanded option
 * values that these tests compare against. The tests look inside the error for typed causes with
 * find.
 */
#include "cmd/hints.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/path.hpp"
#include "base/platform.hpp"
#include "downloader/downloader.hpp"

namespace kavrel::cmd {

namespace {

// libcurl's CURLE_PEER_FAILED_VERIFICATION: the server's certificate or name did not verify.
constexpr int kPeerFailedVerification = 60;
// nginx and its kind answer a request whose client certificate they refuse with 400.
constexpr long kClientCertificateRefused = 400;

std::string expandedOption(const Command& cmd, std::string_view name) {
  auto value = cmd.GetString(name);
  // An option the command lacks, or one that cannot be read, gives an empty string, which the
  // hints treat as not set.
  return value ? env::Expand(*value) : std::string();
}

// Whether one path is the other or lies inside it.
bool related(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::string x = path::Clean(a), y = path::Clean(b);
  if (x.size() > y.size()) std::swap(x, y);
  if (!y.starts_with(x)) return false;
  // The shorter path must be a prefix that ends at a separator. With clean paths, "/srv/m" and
  // "/srv/m/pool" are related, but "/srv/m" and "/srv/mirror" are not, because the next character
  // is 'i'. The trailing-slash test covers a root such as "/".
  return y.size() == x.size() || y[x.size()] == '/' || y[x.size()] == '\\' || x.ends_with('/');
}

std::optional<std::error_code> systemCause(const Error& err) {
  if (const auto* sys = err.find<SystemError>()) return sys->Code();
  return std::nullopt;
}

bool cannotWrite(std::error_code code) {
  // These are failures that more permissions or another folder would cure; a missing path is not
  // among them.
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::read_only_file_system || code == std::errc::not_a_directory;
}

// The paths a failed file operation names.
std::vector<std::string> pathsOf(const Error& err) {
  if (const auto* p = err.find<PathError>()) return {p->Path};
  if (const auto* l = err.find<LinkError>()) return {l->Old, l->New};
  return {};
}

std::optional<std::string> credentialHint(const Error& err, const HintContext& ctx) {
  for (const auto& failed : pathsOf(err)) {
    for (const auto& [file, option] : ctx.credentialFiles) {
      if (file.empty() || path::Clean(file) != path::Clean(failed)) continue;
      // A missing file points at the option's value; any other failure on the file is treated as a
      // permissions problem.
      if (IsNotExist(err)) return fmt::format("{} does not exist: check the file name given with {}", file, option);
      return fmt::format(
          "make {} a file readable by the user running kavrel (keep it chmod 600), or name another with {}", file,
          option);
    }
  }
  return std::nullopt;
}

std::optional<std::string> mirrorFolderHint(const Error& err, const HintContext& ctx) {
  // Only "kavrel mirror" and "kavrel mirror package" set writesMirror, so other commands never get
  // this hint.
  if (!ctx.writesMirror) return std::nullopt;
  auto code = systemCause(err);
  if (!code || !cannotWrite(*code)) return std::nullopt;
  for (const auto& failed : pathsOf(err)) {
    if (related(failed, ctx.mirrorPath)) {
      return fmt::format("make {} a folder the user running kavrel can write to, or choose another with -p/--path",
                         ctx.mirrorPath);
    }
  }
  return std::nullopt;
}

}  // namespace

MissingCredentialsError::MissingCredentialsError()
    : MessageError(
          "please specify either --cacert and --cert or --deployment-data to provide authentication information") {}

HintContext HintContextOf(const Command& cmd) {
  HintContext ctx;
  ctx.mirrorPath = expandedOption(cmd, "path");
  for (const char* option : {"cacert", "cert", "deployment-data"}) {
    std::string file = expandedOption(cmd, option);
    if (!file.empty()) ctx.credentialFiles.emplace_back(file, std::string("--") + option);
  }
  ctx.configDir = env::Expand(platform::DefaultConfigDir());
  std::string command = cmd.CommandPath();
  ctx.writesMirror = command == "kavrel mirror" || command == "kavrel mirror package";
  return ctx;
}

std::optional<std::string> HintFor(const Error& err, const HintContext& ctx) {
  if (!err) return std::nullopt;
  if (err.find<MissingCredentialsError>()) {
    return fmt::format(
        "pass --deployment-data FILE.zip, or --cacert CA.pem and --cert CERT.pem, or put ca.pem "
        "and cert.pem into {}",
        ctx.configDir);
  }
  // Credential files are tested before the certificate and status checks, so a failure naming one
  // of them gets the file hint.
  if (auto hint = credentialHint(err, ctx)) return hint;
  if (const auto* t = err.find<downloader::TransportError>(); t && t->Code == kPeerFailedVerification) {
    return "the server's certificate is not signed by the authorities in --cacert (or the deployment data): use "
           "the CA file of your repository service, and check --url";
  }
  if (const auto* d = err.find<downloader::DownloadError>(); d && d->StatusCode == kClientCertificateRefused) {
    return "the server refused the client certificate: check that --cert (or the deployment data) holds your "
           "current, unexpired certificate and its key";
  }
  return mirrorFolderHint(err, ctx);
}

}  // namespace kavrel::cmd
