#include "downloader/downloader.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/env.hpp"
#include "base/escape.hpp"
#include "base/file.hpp"
#include "base/platform.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::downloader {

namespace {

const auto log = logsetup::GetLogger("kavrel.downloader");

constexpr const char* userAgent = "kavrel";
// Larger reads mean fewer callbacks and sink writes for big packages.
constexpr std::int64_t kBufferSize = 128 * 1024;

// ---------------------------------------------------------------------------
// OpenSSL handles

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", what, buf.data());
}

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY"...) and its DER bytes,
// wiped when dropped since it may be a key.
struct PemBlock {
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  PemBlock(PemBlock&&) noexcept = default;
  PemBlock& operator=(PemBlock&&) noexcept = default;
  ~PemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
  std::string type;
  bool encrypted = false;
  std::string der;
};

// Every PEM block of text in order; text between blocks is skipped.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PemBlock b;
    b.type = name;
    b.encrypted = header != nullptr && std::strstr(header, "ENCRYPTED") != nullptr;
    b.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    out.push_back(std::move(b));
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool isPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || (type.size() > 12 && type.ends_with(" PRIVATE KEY"));
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(NewError(opensslError("encoding certificate")));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(NewError(opensslError("encoding private key")));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(len));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

struct ClientCert {
  ClientCert() = default;
  ClientCert(const ClientCert&) = delete;
  ClientCert& operator=(const ClientCert&) = delete;
  ~ClientCert() { OPENSSL_cleanse(keyPem.data(), keyPem.size()); }
  std::string chainPem;  // the leaf first, then the rest of the chain
  std::string keyPem;
};

struct CertPool {
  std::string pem;  // every trusted certificate, re-encoded
  int count = 0;
};

namespace {

Result<std::shared_ptr<const ClientCert>> parseKeyPair(std::string_view text) {
  auto blocks = pemBlocks(text);
  if (blocks.empty()) return Fail(NewError("failed to find any PEM data in certificate input"));
  auto out = std::make_shared<ClientCert>();
  X509Ptr leaf;
  bool sawKey = false;
  PkeyPtr key;
  for (const auto& b : blocks) {
    if (b.type == "CERTIFICATE") {
      X509Ptr cert = parseCertificate(b.der);
      if (!cert) return Fail(NewError(opensslError("failed to parse certificate")));
      auto pem = certPem(cert.get());
      if (!pem) return Fail(pem.error());
      out->chainPem += *pem;
      if (!leaf) leaf = std::move(cert);
    } else if (!sawKey && isPrivateKeyType(b.type)) {
      sawKey = true;
      if (b.encrypted || b.type == "ENCRYPTED PRIVATE KEY")
        return Fail(NewError("encrypted private keys are not supported"));
      const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
      if (!key) return Fail(NewError(opensslError("failed to parse private key")));
    }
  }
  if (!leaf) {
    if (sawKey) {
      return Fail(NewError("failed to find certificate PEM data in certificate input, but did find a private key"));
    }
    return Fail(NewError("failed to find certificate PEM data in certificate input"));
  }
  if (!key) return Fail(NewError("failed to find a private key PEM block in the certificate input"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(NewError("private key does not match public key"));
  }
  // From here on the process holds a private key: a core dump would write
  // it to disk.
  platform::ForbidCoreDumps();
  auto pem = keyPem(key.get());
  if (!pem) return Fail(pem.error());
  out->keyPem = std::move(*pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  return std::shared_ptr<const ClientCert>(std::move(out));
}

Result<std::string> readFile(const std::string& path) {
  auto f = os::File::Open(path);
  if (!f) return Fail(f.error());
  return io::ReadAll(*f);
}

// Adds the certificate blocks of pemData to cfg's trusted pool; "failed to
// parse a valid certificate" when there is none.
Error appendRoots(Config& cfg, std::string_view pemData) {
  auto pool = std::make_shared<CertPool>();
  if (cfg.caCerts) *pool = *cfg.caCerts;
  int added = 0;
  for (const auto& b : pemBlocks(pemData)) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(b.der);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    auto pem = certPem(cert.get());
    if (!pem) return pem.error();
    pool->pem += *pem;
    ++added;
  }
  pool->count += added;
  // The pool exists from the first call on, even when nothing was added, so
  // a bad authority text never falls back to the system store.
  cfg.caCerts = std::move(pool);
  if (added == 0) return NewError("failed to parse a valid certificate");
  return {};
}

}  // namespace

Error Config::ParseCerts(std::string_view caBlock, std::string_view clientBlock) {
  if (!caBlock.empty()) {
    if (auto err = appendRoots(*this, caBlock)) return err;
  }
  if (!clientBlock.empty()) {
    auto pair = parseKeyPair(clientBlock);
    if (!pair) return pair.error();
    clientCert = std::move(*pair);
  }
  return {};
}

Error Config::ParseCertsFromFiles(const std::string& caCertPath, const std::string& clientCertPath) {
  std::string ca;
  if (!caCertPath.empty()) {
    auto data = readFile(caCertPath);
    if (!data) return data.error();
    ca = std::move(*data);
  }
  if (clientCertPath.empty()) return ParseCerts(ca, {});
  auto client = readFile(clientCertPath);
  if (!client) return client.error();
  Error err = ParseCerts(ca, *client);
  OPENSSL_cleanse(client->data(), client->size());
  return err;
}

Result<Config> MakeConfig(std::string url, std::string caCertPath, std::string clientCertPath, bool debug) {
  Config cfg;
  cfg.URL = std::move(url);
  cfg.CaCertPath = std::move(caCertPath);
  cfg.ClientCertPath = std::move(clientCertPath);
  cfg.Debug = debug;
  if (auto err = cfg.ParseCertsFromFiles(cfg.CaCertPath, cfg.ClientCertPath)) return Fail(err);
  return cfg;
}

std::string DownloadError::Message() const {
  // "Recieved" is misspelt on purpose: scripts match this text as it stands.
  return fmt::format("Recieved a non 200 status from request: {}, {}", StatusCode, URL);
}

std::string JoinURL(std::string_view base, std::string_view p) {
  std::string out(base);
  if (!base.ends_with('/') && !p.starts_with('/')) out += '/';
  out += p;
  return out;
}

// ---------------------------------------------------------------------------
// libcurl

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A share object whose DNS cache and TLS sessions every handle of one
// Downloader uses, guarded by one mutex per kind of shared data.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh_) curl_share_cleanup(sh_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->mu_[index(data)].unlock(); }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
  CURLSH* sh_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

// One easy handle and its error buffer; it keeps its connection alive
// between the requests made through it.
struct Handle {
  CurlPtr easy;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

template <typename T>
Error setOpt(CURL* h, CURLoption opt, T value) {
  CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK) return Errorf("setting HTTP option {}: {}", static_cast<int>(opt), curl_easy_strerror(rc));
  return {};
}

Error setBlob(CURL* h, CURLoption opt, const std::string& data) {
  curl_blob blob{};
  blob.data = const_cast<char*>(data.data());
  blob.len = data.size();
  blob.flags = CURL_BLOB_COPY;
  return setOpt(h, opt, &blob);
}

// Waits until deadline or until st is stopped; false when stopped.
bool sleepUntil(const std::stop_token& st, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, st, deadline, [] { return false; });
}

}  // namespace

// One download budget for every transfer that shares it: each delivered
// chunk takes the next free slot of len/rate seconds and is passed on only
// when its slot has ended, so the bytes passed on by any moment never exceed
// rate times the time since the first one. An idle budget saves nothing up.
class RateLimiter {
 public:
  explicit RateLimiter(std::int64_t rate) : rate_(static_cast<double>(rate)) {}
  // Waits for the slot of len bytes; false when st was stopped meanwhile.
  bool Take(const std::stop_token& st, std::size_t len) {
    using namespace std::chrono;
    const auto slot = duration_cast<steady_clock::duration>(duration<double>(static_cast<double>(len) / rate_));
    steady_clock::time_point end;
    {
      std::lock_guard lock(mu_);
      next_ = std::max(next_, steady_clock::now()) + slot;
      end = next_;
    }
    return sleepUntil(st, end);
  }

  // The budget of the process for rate, made on first use.
  static std::shared_ptr<RateLimiter> For(std::int64_t rate) {
    if (rate <= 0) return nullptr;
    static std::mutex mu;
    static auto* budgets = new std::map<std::int64_t, std::shared_ptr<RateLimiter>>();
    std::lock_guard lock(mu);
    auto& b = (*budgets)[rate];
    if (!b) b = std::make_shared<RateLimiter>(rate);
    return b;
  }

 private:
  double rate_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

namespace {

// The state of one request, seen by the callbacks. A request may go on
// from byte offset of the body (a Range was asked for): a 206 answer must
// start exactly there, a 200 answer starts over and its first offset bytes,
// which the sink already has, are dropped. Dropping them is simpler than
// asking every sink to start over, and the sink (a digest among them) still
// sees each byte of the body once and in order.
struct Transfer {
  CURL* h = nullptr;
  io::Writer* sink = nullptr;
  std::stop_token st;
  RateLimiter* limiter = nullptr;
  std::int64_t offset = 0;     // the Range asked for starts here
  std::int64_t skip = 0;       // bytes of a 200 body still to drop
  std::int64_t delivered = 0;  // body bytes the sink has, over every request
  bool rangeChecked = false;
  bool badRange = false;
  bool rangeRefused = false;  // the server cannot resume: later requests start over
  Error sinkErr;
  bool canceled = false;
  std::string headIn;
};

// Whether the 206 answer to a ranged request starts at the offset asked for.
bool rangeStartsAt(CURL* h, std::int64_t offset) {
  curl_header* hdr = nullptr;
  if (curl_easy_header(h, "Content-Range", 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK) return false;
  std::string_view v(hdr->value);
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  return v.starts_with(std::to_string(offset) + "-");
}

std::size_t onWrite(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t len = size * nmemb;
  if (t->st.stop_requested()) {
    t->canceled = true;
    return 0;
  }
  // Only the body of a final 200 (or of the 206 asked for) reaches the
  // sink; an error page or the body of a redirect is read and dropped so
  // the connection stays usable.
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  std::span<const char> body(data, len);
  if (status == 206 && t->offset > 0) {
    if (!t->rangeChecked) {
      t->rangeChecked = true;
      if (!rangeStartsAt(t->h, t->offset)) {
        t->badRange = true;
        return 0;
      }
    }
  } else if (status != 200) {
    return len;
  } else if (t->skip > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(t->skip, static_cast<std::int64_t>(len)));
    t->skip -= static_cast<std::int64_t>(n);
    body = body.subspan(n);
    if (body.empty()) return len;
  }
  if (t->limiter != nullptr && !t->limiter->Take(t->st, body.size())) {
    t->canceled = true;
    return 0;
  }
  if (auto err = t->sink->Write(body)) {
    t->sinkErr = std::move(err);
    return 0;
  }
  t->delivered += static_cast<std::int64_t>(body.size());
  return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->st.stop_requested()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// A head as it may be logged: credential headers keep their name only, and
// every line is escaped, so what the server sent cannot forge a record or
// drive a terminal.
std::string loggableHead(std::string_view head) {
  std::string out;
  head = trimLineEnd(head);
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = trimLineEnd(head.substr(0, end));
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
    if (!out.empty()) out += '\n';
    if (startsWithNoCase(line, "authorization:") || startsWithNoCase(line, "proxy-authorization:")) {
      out.append(line.substr(0, line.find(':') + 1));
      out += " [hidden]";
      continue;
    }
    out += EscapeControls(line);
  }
  return out;
}

// Request and response heads only: bodies and TLS data never reach the log.
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    log.Debug("{}", loggableHead(text));
  } else if (type == CURLINFO_HEADER_IN) {
    t->headIn.append(text);
    if (text == "\r\n" || text == "\n") {
      log.Debug("{}", loggableHead(t->headIn));
      t->headIn.clear();
    }
  }
  return 0;
}

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = env::Lookup(n); v && !v->empty()) return *v;
  }
  return {};
}

// Failures worth another try: the connection, the proxy or the TLS session
// broke, or nothing arrived in time. Refused credentials and certificates
// the server or we do not trust fail the same way every time.
bool transientCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool transientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlParts {
  std::string scheme, host;
};

std::optional<UrlParts> urlParts(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  auto part = [&](CURLUPart which, unsigned flags, std::string& into) {
    char* s = nullptr;
    if (curl_url_get(u.get(), which, &s, flags) != CURLUE_OK) return false;
    into = s;
    curl_free(s);
    return true;
  };
  if (!part(CURLUPART_SCHEME, 0, out.scheme)) return std::nullopt;
  (void)part(CURLUPART_HOST, 0, out.host);  // none for some schemes; the request fails then
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The outcome of one attempt: an error, and whether it may pass on a retry.
struct Attempt {
  Error err;
  bool transient = false;
  std::chrono::seconds retryAfter{0};  // what the server asked for, if it did
};

}  // namespace

struct Downloader::Pool {
  Share share;  // declared first: it outlives every handle
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
};

namespace {

Error configureHandle(CURL* h, const Config& cfg, CURLSH* share, char* errbuf) {
  const std::pair<CURLoption, long> flags[] = {
      {CURLOPT_NOSIGNAL, 1L},
      {CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)},
      // Redirects are followed by hand, each one checked (see follow).
      {CURLOPT_FOLLOWLOCATION, 0L},
      {CURLOPT_SSL_VERIFYPEER, cfg.InsecureSkipVerify ? 0L : 1L},
      {CURLOPT_SSL_VERIFYHOST, cfg.InsecureSkipVerify ? 0L : 2L},
      {CURLOPT_VERBOSE, cfg.Debug ? 1L : 0L},
      // The answer's Last-Modified time, for mirrored files to carry.
      {CURLOPT_FILETIME, 1L},
  };
  for (auto [opt, v] : flags) {
    if (auto err = setOpt(h, opt, v)) return err;
  }
  if (auto err = setOpt(h, CURLOPT_ERRORBUFFER, errbuf)) return err;
  if (auto err = setOpt(h, CURLOPT_PROTOCOLS_STR, "http,https")) return err;
  if (auto err = setOpt(h, CURLOPT_USERAGENT, userAgent)) return err;
  if (share) {
    if (auto err = setOpt(h, CURLOPT_SHARE, share)) return err;
  }
  if (cfg.Debug) {
    if (auto err = setOpt(h, CURLOPT_DEBUGFUNCTION, &onDebug)) return err;
  }
  if (cfg.clientCert) {
    if (auto err = setBlob(h, CURLOPT_SSLCERT_BLOB, cfg.clientCert->chainPem)) return err;
    if (auto err = setOpt(h, CURLOPT_SSLCERTTYPE, "PEM")) return err;
    if (auto err = setBlob(h, CURLOPT_SSLKEY_BLOB, cfg.clientCert->keyPem)) return err;
    if (auto err = setOpt(h, CURLOPT_SSLKEYTYPE, "PEM")) return err;
  }
  if (cfg.caCerts) {
    // Only the configured authorities: drop the built-in bundle and folder.
    if (auto err = setBlob(h, CURLOPT_CAINFO_BLOB, cfg.caCerts->pem)) return err;
    if (auto err = setOpt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr))) return err;
    if (auto err = setOpt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr))) return err;
  }
  return {};
}

}  // namespace

namespace {

void addField(EVP_MD_CTX* ctx, std::string_view field) {
  const auto len = static_cast<std::uint64_t>(field.size());
  EVP_DigestUpdate(ctx, &len, sizeof len);
  EVP_DigestUpdate(ctx, field.data(), field.size());
}

// A digest of everything configureHandle sets from a Config (the secret key
// only enters through the digest), or empty when it cannot be made.
std::string poolKey(const Config& cfg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  addField(ctx.get(), cfg.InsecureSkipVerify ? "insecure" : "verify");
  addField(ctx.get(), cfg.Debug ? "debug" : "quiet");
  addField(ctx.get(), cfg.caCerts ? "pool" : "system");
  if (cfg.caCerts) addField(ctx.get(), cfg.caCerts->pem);
  addField(ctx.get(), cfg.clientCert ? "cert" : "nocert");
  if (cfg.clientCert) {
    addField(ctx.get(), cfg.clientCert->chainPem);
    addField(ctx.get(), cfg.clientCert->keyPem);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

}  // namespace

// A handle is configured once from the credentials and settings and never
// from anything else, so it may serve any downloader whose Config has the
// same: the pools are kept by a digest of those, and live as long as the
// process (a run makes one downloader for the entitlement documents and one
// per repository, all with the same credentials). The registry is never
// destroyed, so no handle is cleaned up after the TLS library at exit.
std::shared_ptr<Downloader::Pool> Downloader::sharedPool(const Config& cfg) {
  globalInit();
  std::string key = poolKey(cfg);
  if (key.empty()) return std::make_shared<Pool>();
  static std::mutex mu;
  static auto* pools = new std::map<std::string, std::shared_ptr<Pool>>();
  std::lock_guard lock(mu);
  auto& pool = (*pools)[key];
  if (!pool) pool = std::make_shared<Pool>();
  return pool;
}

Downloader::Downloader(Config cfg)
    : cfg_(std::move(cfg)), pool_(sharedPool(cfg_)), limiter_(RateLimiter::For(cfg_.LimitRate)) {}

Downloader::~Downloader() = default;

Result<std::string> Downloader::GetString(const std::string& p, std::int64_t maxBytes) {
  return GetString(std::stop_token{}, p, maxBytes);
}

Result<std::string> Downloader::GetString(std::stop_token st, const std::string& p, std::int64_t maxBytes) {
  io::StringWriter w;
  io::LimitedWriter capped(w, maxBytes, [&](std::int64_t max) {
    return Errorf("{}: document larger than {} bytes", EscapeControls(JoinURL(cfg_.URL, p)), max);
  });
  if (auto err = Get(std::move(st), p, capped)) return Fail(err);
  return std::move(w.out);
}

namespace {

// The wait before retry number n (from 0): RetryDelay doubled n times, at
// most a minute, between 80 % and 120 % of that so that workers that failed
// together do not come back together; a longer Retry-After wins, up to a
// minute too.
std::chrono::milliseconds retryWait(std::chrono::milliseconds first, int n, std::chrono::seconds retryAfter) {
  using namespace std::chrono;
  constexpr milliseconds cap = minutes(1);
  milliseconds base = first;
  for (int i = 0; i < n && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  thread_local std::minstd_rand rnd(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  auto wait =
      duration_cast<milliseconds>(duration<double, std::milli>(static_cast<double>(base.count()) * jitter(rnd)));
  return std::max(wait, std::min(duration_cast<milliseconds>(retryAfter), cap));
}

// One request for url, following redirects on the same host: the client
// certificate is a setting of the handle, so following a redirect to
// another host would show it there. Such a redirect fails instead; so does
// one from https to http.
Attempt request(const Config& cfg, Handle& handle, Transfer& t, const std::string& url, const UrlParts& parts) {
  CURL* h = handle.easy.get();
  t.offset = t.rangeRefused ? 0 : t.delivered;
  t.skip = t.delivered;
  t.rangeChecked = false;
  t.badRange = false;
  t.canceled = false;
  const std::string range = t.offset > 0 ? fmt::format("{}-", t.offset) : std::string();
  if (Error err = setOpt(h, CURLOPT_RANGE, range.empty() ? static_cast<const char*>(nullptr) : range.c_str())) {
    return {err};
  }
  std::string target = url;
  CURLcode rc = CURLE_OK;
  long status = 0;
  for (int redirects = 0;; ++redirects) {
    if (Error err = setOpt(h, CURLOPT_URL, target.c_str())) return {err};
    handle.errbuf[0] = '\0';
    rc = curl_easy_perform(h);
    status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || !isRedirect(status)) break;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) break;
    if (redirects == 10) {
      return {MakeError<TransportError>(url, static_cast<int>(CURLE_TOO_MANY_REDIRECTS),
                                        "Maximum (10) redirects followed")};
    }
    auto next = urlParts(location);
    if (!next || next->host != parts.host) {
      return {MakeError<TransportError>(url, static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL),
                                        "refusing a redirect to another host: " + EscapeControls(location))};
    }
    if (parts.scheme == "https" && next->scheme != "https") {
      return {MakeError<TransportError>(url, static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL),
                                        "refusing a redirect from https to " + EscapeControls(next->scheme))};
    }
    target = location;
  }

  if (rc == CURLE_OK) {
    if (status == 200 && t.skip > 0) {
      // A fresh copy shorter than what the sink already has: it changed
      // upstream, and what the sink holds cannot be taken back.
      return {MakeError<TransportError>(
          url, static_cast<int>(CURLE_PARTIAL_FILE),
          fmt::format("the file changed during the transfer: {} bytes were received before, the new copy is shorter",
                      t.delivered))};
    }
    if (status == 200 || (status == 206 && t.offset > 0)) return {};
    Attempt a{MakeError<DownloadError>(status, url), transientStatus(status)};
    if (status == 416 && t.offset > 0) {
      t.rangeRefused = true;
      a.transient = true;
    }
    if (a.transient) {
      curl_off_t after = 0;
      if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0) {
        a.retryAfter = std::chrono::seconds(after);
      }
    }
    return a;
  }
  if (t.sinkErr) return {std::exchange(t.sinkErr, Error{})};
  if (t.canceled || rc == CURLE_ABORTED_BY_CALLBACK) return {Canceled()};
  if (t.badRange) {
    t.rangeRefused = true;
    return {MakeError<TransportError>(url, static_cast<int>(rc), "the server resumed at another byte than asked for"),
            true};
  }
  std::string detail = handle.errbuf[0] != '\0' ? std::string(handle.errbuf.data()) : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT && cfg.TimeoutSeconds > 0) {
    curl_off_t connected = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &connected);
    detail = connected == 0 ? fmt::format("stalled: no connection within {} s", cfg.TimeoutSeconds)
                            : fmt::format("stalled: no data received for {} s", cfg.TimeoutSeconds);
  }
  return {MakeError<TransportError>(url, static_cast<int>(rc), std::move(detail)), transientCode(rc)};
}

}  // namespace

Error Downloader::Get(std::stop_token st, const std::string& p, io::Writer& w,
                      std::optional<std::int64_t>* lastModified) {
  if (lastModified != nullptr) lastModified->reset();
  const std::string url = JoinURL(cfg_.URL, p);
  if (st.stop_requested()) return Canceled();

  {
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) return NewError("out of memory");
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
      return Errorf("parse \"{}\": {}", url, curl_url_strerror(uc));
    }
  }
  auto parts = urlParts(url);
  if (!parts) return Errorf("parse \"{}\": no scheme", url);

  std::unique_ptr<Handle> handle;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      handle = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!handle) {
    handle = std::make_unique<Handle>();
    handle->easy.reset(curl_easy_init());
    if (!handle->easy) return NewError("cannot create an HTTP handle");
    if (auto err = configureHandle(handle->easy.get(), cfg_, pool_->share.get(), handle->errbuf.data())) return err;
  }
  // The handle goes back for the next request, with its connection. One
  // whose transfer failed below HTTP is dropped instead: libcurl can keep
  // state of a failed transfer in the handle (its receive buffer among
  // them), and a later request on it then fails to set its options.
  struct GiveBack {
    Pool& pool;
    std::unique_ptr<Handle>& handle;
    bool keep = true;
    ~GiveBack() {
      if (!keep) return;
      std::lock_guard lock(pool.mu);
      pool.idle.push_back(std::move(handle));
    }
  } giveBack{*pool_, handle};
  CURL* h = handle->easy.get();

  Transfer t;
  t.h = h;
  t.sink = &w;
  t.st = st;
  t.limiter = limiter_.get();
  // Proxies are read from the environment for every request; setting them
  // explicitly (empty for none) keeps libcurl from reading other variables.
  const std::string proxy =
      parts->scheme == "https" ? firstEnv({"HTTPS_PROXY", "https_proxy"}) : firstEnv({"HTTP_PROXY", "http_proxy"});
  const std::string noProxy = firstEnv({"NO_PROXY", "no_proxy"});
  const long timeout = cfg_.TimeoutSeconds;
  Error err;
  auto set = [&](auto opt, auto value) {
    if (!err) err = setOpt(h, opt, value);
  };
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, noProxy.empty() ? static_cast<const char*>(nullptr) : noProxy.c_str());
  set(CURLOPT_WRITEFUNCTION, &onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_DEBUGDATA, static_cast<void*>(&t));
  set(CURLOPT_LOW_SPEED_LIMIT, timeout > 0 ? 1L : 0L);
  set(CURLOPT_LOW_SPEED_TIME, timeout);
  set(CURLOPT_CONNECTTIMEOUT, timeout);
  // Under a rate limit a worker waits for each chunk's slot without reading
  // its socket: small chunks keep those waits short, well within the
  // server's patience, and the pacing even.
  set(CURLOPT_BUFFERSIZE,
      static_cast<long>(limiter_ ? std::clamp(cfg_.LimitRate / 16, std::int64_t{1024}, kBufferSize) : kBufferSize));
  if (st.stop_possible()) {
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    set(CURLOPT_NOPROGRESS, 0L);
  } else {
    set(CURLOPT_NOPROGRESS, 1L);
  }
  if (err) return err;

  for (int attempt = 0;; ++attempt) {
    Attempt a = request(cfg_, *handle, t, url, *parts);
    if (!a.err) {
      curl_off_t filetime = -1;
      if (lastModified != nullptr && curl_easy_getinfo(h, CURLINFO_FILETIME_T, &filetime) == CURLE_OK &&
          filetime >= 0) {
        *lastModified = static_cast<std::int64_t>(filetime);
      }
      return {};
    }
    if (!a.transient || attempt >= cfg_.Retries) {
      giveBack.keep = a.err.as<DownloadError>() != nullptr;
      return a.err;
    }
    auto wait = retryWait(cfg_.RetryDelay, attempt, a.retryAfter);
    log.Warning("{}; retry {} of {} in {:.1f} s", EscapeControls(a.err.Message()), attempt + 1, cfg_.Retries,
                static_cast<double>(wait.count()) / 1000.0);
    if (!sleepUntil(st, std::chrono::steady_clock::now() + wait)) return Canceled();
  }
}

}  // namespace kavrel::downloader
