#pragma once
// HTTPS GET below the upstream service's base URL, authenticated with one TLS
// client certificate, streaming each body into the caller's sink. Credentials
// are parsed and checked when the Config is made, before any request. A
// status other than 200 is a DownloadError; transport failures are the HTTP
// layer's own errors; a stopped stop_token ends a transfer with the
// cancellation error (IsCanceled). Transient failures are tried again as the
// Config says, going on from the bytes the sink already has.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::downloader {

// "Recieved a non 200 status from request: <code>, <url>": any final status
// other than 200. URL is the requested URL, not a redirect's target.
class DownloadError : public ErrorBase {
 public:
  DownloadError(long statusCode, std::string url) : StatusCode(statusCode), URL(std::move(url)) {}
  std::string Message() const override;
  long StatusCode;
  std::string URL;
};

// A transfer that failed below HTTP (connection, TLS, proxy, too many
// redirects, a redirect to another host, a stall): "GET <url>: <the HTTP
// layer's description>". A stall reads "stalled: no data received for N s".
class TransportError : public ErrorBase {
 public:
  TransportError(std::string url, int code, std::string detail)
      : URL(std::move(url)), Code(code), Detail(std::move(detail)) {}
  std::string Message() const override { return "GET " + URL + ": " + Detail; }
  std::string URL;
  int Code;  // the libcurl result code
  std::string Detail;
};

// Parsed credentials, re-encoded as PEM for the TLS layer. The key is wiped
// from memory when the last Downloader using it goes away.
struct ClientCert;
struct CertPool;
class RateLimiter;

struct Config {
  std::string URL;             // every fetched path is appended to it
  std::string CaCertPath;      // PEM file of trusted authorities; empty for none
  std::string ClientCertPath;  // PEM file with the client certificate and its key; empty for none
  bool Debug = false;          // log request and response heads at debug level
  bool InsecureSkipVerify = false;
  // How often a transfer that failed for a transient cause (connection
  // refused or reset, TLS or proxy failure, a stall, HTTP 408, 429, 500,
  // 502, 503, 504) is tried again; 0 tries once.
  int Retries = 0;
  // The first wait before a retry; each next one doubles (up to a minute),
  // with some jitter, and a longer Retry-After from the server is honoured.
  std::chrono::milliseconds RetryDelay{1000};
  // A transfer that receives no byte for this long, or a connection and TLS
  // handshake that take longer, fails as a stall; 0 waits forever.
  int TimeoutSeconds = 0;
  // Bytes per second for all transfers of the process together; 0 for no
  // limit. Downloaders with the same limit share one budget.
  std::int64_t LimitRate = 0;

  // Reads the two files (when their paths are not empty) and ParseCerts
  // their texts. A read error is returned unchanged.
  Error ParseCertsFromFiles(const std::string& caCertPath, const std::string& clientCertPath);
  // Adds the authorities of caBlock to the trusted pool and replaces the
  // client certificate with the pair in clientBlock (every certificate block
  // is the chain, the first private-key block the key, which must belong to
  // the first certificate). On error the previous client certificate stays.
  // Empty texts change nothing.
  Error ParseCerts(std::string_view caBlock, std::string_view clientBlock);

  bool HasClientCert() const { return clientCert != nullptr; }
  // Whether a trusted pool was set up; without it the system store is used.
  bool HasCaCerts() const { return caCerts != nullptr; }

  std::shared_ptr<const ClientCert> clientCert;
  std::shared_ptr<const CertPool> caCerts;
};

// A Config from the arguments (InsecureSkipVerify false) with the two PEM
// files parsed; their errors are returned and no Config.
[[nodiscard]] Result<Config> MakeConfig(std::string url, std::string caCertPath, std::string clientCertPath,
                                        bool debug);

// The request URL for path p: base + p when base ends in "/" or p begins
// with "/", else base + "/" + p. Nothing else changes (so "b/" + "/p" keeps
// both slashes).
std::string JoinURL(std::string_view base, std::string_view p);

// Safe for concurrent use: each transfer borrows a libcurl handle from the
// downloader's pool and gives it back, so a handle (and its kept-alive
// connection) serves one request at a time and is reused by the next; DNS
// answers and TLS sessions are shared between the handles. Downloaders made
// from the same credentials and settings share one pool for the life of the
// process, so a later one goes on with an earlier one's connections.
class Downloader {
 public:
  // Cannot fail: a bad setting shows on the first request.
  explicit Downloader(Config cfg);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Fetches the base URL joined with p into w. The status is known before
  // any byte reaches w: a non-200 answer writes nothing. A sink error is
  // returned unchanged; what was written before it stays in w. A retry after
  // a transient failure asks for the rest only (a Range from the bytes w
  // already has); w never sees a byte twice, so a digest over w goes on.
  // Redirects stay on the requested host: the client certificate is never
  // shown to another one. With lastModified, the answer's Last-Modified time
  // (seconds since the epoch) is stored there; it stays empty when the
  // answer has none.
  Error Get(std::stop_token st, const std::string& p, io::Writer& w,
            std::optional<std::int64_t>* lastModified = nullptr);
  // The whole body as a string, for small documents only: a body longer
  // than maxBytes fails with "<url>: document larger than N bytes".
  [[nodiscard]] Result<std::string> GetString(const std::string& p, std::int64_t maxBytes = MaxDocumentSize);
  // GetString following st.
  [[nodiscard]] Result<std::string> GetString(std::stop_token st, const std::string& p,
                                              std::int64_t maxBytes = MaxDocumentSize);

  // The bound of a JSON document (entitlements, tag lists, declarations).
  static constexpr std::int64_t MaxDocumentSize = std::int64_t{16} << 20;

 private:
  struct Pool;
  static std::shared_ptr<Pool> sharedPool(const Config& cfg);
  Config cfg_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<RateLimiter> limiter_;  // null: no limit
};

}  // namespace kavrel::downloader
