#include "downloader/downloader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logsetup/logsetup.hpp"
#include "temp_dir_test.hpp"
#include "test_io.hpp"

namespace kavrel::downloader {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodySize = 100000;

// A body whose every byte depends on its position.
std::string body(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// A small plain-HTTP/1.1 server on 127.0.0.1 with kept-alive connections:
//   /ok            200 "hello world"
//   /missing       404 with an error page
//   /gz            200 gzip bytes labelled Content-Encoding: gzip
//   /headers       200 with the request head as the body
//   /redirect/N    302 to /redirect/N-1; /redirect/0 answers 200 "done"
//   /slow          200 that trickles 1 KiB every 20 ms and never ends
//   /cut/K/ID      the body (ID's first request) is cut after K bytes;
//                  later requests are answered with the Range asked for
//   /cut-whole/K/ID  the same, but later requests ignore the Range (200)
//   /cut-shrunk/K/ID the same, but later answers are 200 with the first K/2 bytes only
//   /stall/K/ID    the first request's body stops after K bytes, then silence
//   /status/C/N/ID status C (with "Retry-After: 0") for ID's first N requests
//   /away          302 to the same server named "localhost"
//   http://host/p  the same, asked through the server as a proxy
// Bodies of the paths with an ID are body(kBodySize).
class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~TestServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_ = {};
    std::lock_guard lock(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    workers_.clear();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Connections() const { return connections_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop(std::stop_token) {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stopping_) {
        ::close(c);
        return;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool sendAll(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string answer(int code, std::string_view reason, std::string_view body, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
           std::string(body);
  }

  void serve(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      std::string target = head.substr(4, head.find(' ', 4) - 4);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(target);
      }
      if (target.starts_with("http://")) target = target.substr(target.find('/', 7));
      bool ok = true;
      if (target == "/ok") {
        ok = sendAll(c, answer(200, "OK", "hello world"));
      } else if (target == "/gz") {
        const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
        ok = sendAll(c, answer(200, "OK", gz, "Content-Encoding: gzip\r\n"));
      } else if (target == "/headers") {
        ok = sendAll(c, answer(200, "OK", head));
      } else if (target.starts_with("/redirect/")) {
        int n = std::stoi(target.substr(10));
        ok = n == 0
                 ? sendAll(c, answer(200, "OK", "done"))
                 : sendAll(c, answer(302, "Found", "moved", "Location: /redirect/" + std::to_string(n - 1) + "\r\n"));
      } else if (target.starts_with("/cut/") || target.starts_with("/cut-whole/") ||
                 target.starts_with("/cut-shrunk/") || target.starts_with("/stall/")) {
        const bool whole = target.starts_with("/cut-whole/");
        const bool shrunk = target.starts_with("/cut-shrunk/");
        const bool stall = target.starts_with("/stall/");
        auto rest = target.substr(target.find('/', 1) + 1);
        const std::size_t cut = std::stoul(rest.substr(0, rest.find('/')));
        const std::string full = body(kBodySize);
        if (hit(target) == 1) {
          ok = sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(full.size()) + "\r\n\r\n") &&
               sendAll(c, std::string_view(full).substr(0, cut));
          if (stall) {
            while (!stopping_) std::this_thread::sleep_for(20ms);
          }
          ok = false;
        } else if (shrunk) {
          ok = sendAll(c, answer(200, "OK", full.substr(0, cut / 2)));
        } else if (auto from = rangeStart(head); from && !whole) {
          ok = sendAll(c, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(*from) + "-" +
                              std::to_string(full.size() - 1) + "/" + std::to_string(full.size()) +
                              "\r\nContent-Length: " + std::to_string(full.size() - *from) + "\r\n\r\n" +
                              full.substr(*from));
        } else {
          ok = sendAll(c, answer(200, "OK", full));
        }
      } else if (target.starts_with("/status/")) {
        int code = std::stoi(target.substr(8));
        auto rest = target.substr(target.find('/', 8) + 1);
        int failures = std::stoi(rest);
        ok = hit(target) <= failures ? sendAll(c, answer(code, "Oops", "<html>try later</html>", "Retry-After: 0\r\n"))
                                     : sendAll(c, answer(200, "OK", body(kBodySize)));
      } else if (target == "/away") {
        ok = sendAll(c,
                     answer(302, "Found", "moved", "Location: http://localhost:" + std::to_string(port_) + "/ok\r\n"));
      } else if (target == "/slow") {
        ok = sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
        std::string chunk(1024, 'x');
        while (ok && !stopping_) {
          ok = sendAll(c, chunk);
          std::this_thread::sleep_for(20ms);
        }
        ok = false;
      } else {
        ok = sendAll(c, answer(404, "Not Found", "<html>no such page</html>"));
      }
      if (!ok) {
        ::close(c);
        return;
      }
    }
  }

  // How often target was asked for, this time included.
  int hit(const std::string& target) {
    std::lock_guard lock(mu_);
    return ++hits_[target];
  }

  static std::optional<std::size_t> rangeStart(const std::string& head) {
    auto at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(head.substr(at + 15));
  }

  int fd_ = -1;
  int port_ = 0;
  std::map<std::string, int> hits_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::string> requests_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

// Requests in these tests go straight to the test server whatever proxies
// the environment that runs them has.
const bool proxiesCleared = [] {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  return true;
}();

Config plainConfig(const std::string& url, bool debug = false) {
  auto cfg = MakeConfig(url, "", "", debug);
  EXPECT_TRUE(cfg.has_value());
  return *cfg;
}

TEST(JoinURL, AppendsWithExactlyTheSlashesGiven) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h/base", "repos/a", "https://h/base/repos/a"},
      {"https://h/base/", "repos/a", "https://h/base/repos/a"},
      {"https://h/base", "/repos/a", "https://h/base/repos/a"},
      {"https://h/base/", "/repos/a", "https://h/base//repos/a"},
      {"https://h", "entitlements.json", "https://h/entitlements.json"},
      {"https://h/b", "", "https://h/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURL(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(DownloadError, MessageAndKind) {
  Error err = MakeError<DownloadError>(404, "https://h/x");
  EXPECT_EQ(err.Message(), "Recieved a non 200 status from request: 404, https://h/x");
  ASSERT_NE(err.as<DownloadError>(), nullptr);
  EXPECT_EQ(err.as<DownloadError>()->StatusCode, 404);
  EXPECT_EQ(err.as<DownloadError>()->URL, "https://h/x");
}

TEST(Downloader, FetchesBodyAndReusesOneConnection) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  for (int i = 0; i < 3; ++i) {
    io::StringWriter w;
    ASSERT_OK(d->Get({}, "ok", w)) << i;
    EXPECT_EQ(w.out, "hello world");
  }
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Downloader, NonOkStatusIsDownloadErrorAndWritesNothing) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  io::StringWriter w;
  Error err = d->Get({}, "/missing", w);
  ASSERT_TRUE(err);
  ASSERT_NE(err.as<DownloadError>(), nullptr);
  EXPECT_EQ(err.as<DownloadError>()->StatusCode, 404);
  EXPECT_EQ(err.Message(), "Recieved a non 200 status from request: 404, " + srv.URL() + "/missing");
  EXPECT_EQ(w.out, "");
  // The error page was read off the connection, which serves the next request.
  ASSERT_OK(d->Get({}, "/ok", w));
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Downloader, CompressedBodyArrivesUnchangedAndNoEncodingIsAsked) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  io::StringWriter gz;
  ASSERT_OK(d->Get({}, "/gz", gz));
  EXPECT_EQ(gz.out.size(), 20u);
  EXPECT_EQ(gz.out.substr(0, 2), "\x1f\x8b");
  auto head = d->GetString("/headers");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->find("Accept-Encoding"), std::string::npos) << *head;
  EXPECT_NE(head->find("GET /headers HTTP/1.1"), std::string::npos) << *head;
}

TEST(Downloader, FollowsAtMostTenRedirects) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  auto body = d->GetString("/redirect/10");
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, "done");
  auto tooMany = d->GetString("/redirect/11");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_NE(tooMany.error().as<TransportError>(), nullptr) << tooMany.error().Message();
}

TEST(Downloader, StatusOfTheRequestedUrlIsReported) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL() + "/"));
  io::StringWriter w;
  Error err = d->Get({}, "/missing", w);
  ASSERT_NE(err.as<DownloadError>(), nullptr);
  EXPECT_EQ(err.as<DownloadError>()->URL, srv.URL() + "//missing");
}

TEST(Downloader, CancellationAbortsATransferInFlight) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  std::stop_source stop;
  io::StringWriter w;
  auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  Error err = d->Get(stop.get_token(), "/slow", w);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(IsCanceled(err)) << err.Message();
  EXPECT_LT(took, 3s);
  EXPECT_GT(w.out.size(), 0u);  // what arrived before the stop stays in the sink

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(IsCanceled(d->Get(stopped.get_token(), "/ok", w)));
}

TEST(Downloader, SinkErrorIsReturnedUnchanged) {
  struct FailingWriter : io::Writer {
    Error Write(std::span<const char>) override { return NewError("disk full"); }
  } w;
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  EXPECT_EQ(d->Get({}, "/ok", w).Message(), "disk full");
}

TEST(Downloader, TransportErrorsAndBadUrls) {
  int port;
  {
    TestServer srv;
    port = srv.Port();
  }
  auto d = std::make_shared<Downloader>(plainConfig("http://127.0.0.1:" + std::to_string(port)));
  io::StringWriter w;
  Error err = d->Get({}, "/ok", w);
  ASSERT_NE(err.as<TransportError>(), nullptr) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("GET http://127.0.0.1:" + std::to_string(port) + "/ok: ")) << err.Message();

  auto bad = std::make_shared<Downloader>(plainConfig("not a url"));
  EXPECT_TRUE(bad->Get({}, "x", w));
  auto ftp = std::make_shared<Downloader>(plainConfig("ftp://127.0.0.1"));
  EXPECT_TRUE(ftp->Get({}, "x", w));
}

TEST(Downloader, ConcurrentRequestsShareOneDownloader) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10; ++j) {
          io::StringWriter w;
          if (!d->Get({}, "/ok", w) && w.out == "hello world") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, 40);
  EXPECT_LE(srv.Connections(), 4);
}

TEST(Downloader, ProxyComesFromTheEnvironment) {
  TestServer srv;
  ::setenv("HTTP_PROXY", srv.URL().c_str(), 1);
  auto d = std::make_shared<Downloader>(plainConfig("http://kavrel.invalid"));
  auto body = d->GetString("/ok");
  ::setenv("NO_PROXY", "kavrel.invalid", 1);
  io::StringWriter w;
  Error direct = d->Get({}, "/ok", w);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, "hello world");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "http://kavrel.invalid/ok");
  EXPECT_NE(direct.as<TransportError>(), nullptr) << direct.Message();  // no such host without the proxy
}

TEST(Downloader, DebugLogsHeadsOnlyWhenAskedFor) {
  TestServer srv;
  auto capture = std::make_shared<testing::LockedStringWriter>();
  logsetup::SetupLogging(capture, nullptr, true, true);
  io::StringWriter w;
  ASSERT_OK(std::make_shared<Downloader>(plainConfig(srv.URL(), false))->Get({}, "/ok", w));
  EXPECT_EQ(capture->Text(), "");
  ASSERT_OK(std::make_shared<Downloader>(plainConfig(srv.URL(), true))->Get({}, "/ok", w));
  logsetup::ResetForTesting();
  EXPECT_NE(capture->Text().find("GET /ok HTTP/1.1"), std::string::npos) << capture->Text();
  EXPECT_NE(capture->Text().find("HTTP/1.1 200 OK"), std::string::npos) << capture->Text();
  EXPECT_EQ(capture->Text().find("hello world"), std::string::npos) << capture->Text();
}

Config retryingConfig(const std::string& url, int retries) {
  Config cfg = plainConfig(url);
  cfg.Retries = retries;
  cfg.RetryDelay = 1ms;
  return cfg;
}

TEST(Retries, ACutBodyGoesOnWhereItStoppedOrStartsOverWithoutRepeats) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(retryingConfig(srv.URL(), 3));
  struct Case {
    std::string path;
    const char* range;  // the Range of the second request
  } cases[] = {
      {"/cut/40000/a", "Range: bytes=40000-"},
      {"/cut-whole/40000/b", "Range: bytes=40000-"},  // answered 200: the first 40000 bytes are dropped
      {"/cut/0/c", nullptr},                          // nothing arrived: no Range
  };
  for (const auto& c : cases) {
    io::StringWriter w;
    Error err = d->Get({}, c.path, w);
    ASSERT_OK(err) << c.path;
    EXPECT_EQ(w.out, body(kBodySize)) << c.path;
  }
  auto reqs = srv.Requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "/cut/40000/a"), 2);

  // A new copy shorter than what arrived before cannot continue it.
  io::StringWriter w;
  Error err = d->Get({}, "/cut-shrunk/40000/d", w);
  ASSERT_NE(err.as<TransportError>(), nullptr) << err.Message();
  EXPECT_NE(err.Message().find("the file changed during the transfer"), std::string::npos) << err.Message();
  EXPECT_EQ(w.out, body(kBodySize).substr(0, 40000));
}

TEST(Retries, TransientStatusesAreRetriedOthersAreNot) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(retryingConfig(srv.URL(), 2));
  struct Case {
    std::string path;
    bool ok;
    long status;  // of the error when not ok
  } cases[] = {
      {"/status/503/2/a", true, 0},                                      // two failures, two retries
      {"/status/429/1/b", true, 0},    {"/status/500/3/c", false, 500},  // one failure more than the retries
      {"/status/403/1/d", false, 403},                                   // never retried
      {"/status/408/1/e", true, 0},
  };
  for (const auto& c : cases) {
    io::StringWriter w;
    Error err = d->Get({}, c.path, w);
    if (c.ok) {
      EXPECT_OK(err) << c.path;
      EXPECT_EQ(w.out, body(kBodySize)) << c.path;
    } else {
      ASSERT_NE(err.as<DownloadError>(), nullptr) << c.path << ": " << err.Message();
      EXPECT_EQ(err.as<DownloadError>()->StatusCode, c.status) << c.path;
      EXPECT_EQ(w.out, "") << c.path;
    }
  }
  auto reqs = srv.Requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "/status/403/1/d"), 1);
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "/status/500/3/c"), 3);

  auto once = std::make_shared<Downloader>(retryingConfig(srv.URL(), 0));
  io::StringWriter w;
  EXPECT_NE(once->Get({}, "/status/503/1/f", w).as<DownloadError>(), nullptr);
}

TEST(Retries, SinkErrorsAreNotRetried) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(retryingConfig(srv.URL(), 3));
  io::StringWriter w;
  io::LimitedWriter bounded(w, 10, [](std::int64_t n) { return Errorf("more than {}", n); });
  EXPECT_EQ(d->Get({}, "/status/200/0/a", bounded).Message(), "more than 10");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(Retries, AWaitEndsAtOnceWhenStopped) {
  TestServer srv;
  Config cfg = retryingConfig(srv.URL(), 3);
  cfg.RetryDelay = 30s;
  auto d = std::make_shared<Downloader>(cfg);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  io::StringWriter w;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(IsCanceled(d->Get(stop.get_token(), "/status/503/5/a", w)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Stall, ASilentBodyFailsAfterTheTimeoutAndIsResumed) {
  TestServer srv;
  Config cfg = retryingConfig(srv.URL(), 0);
  cfg.TimeoutSeconds = 1;
  auto start = std::chrono::steady_clock::now();
  io::StringWriter w;
  Error err = std::make_shared<Downloader>(cfg)->Get({}, "/stall/30000/a", w);
  ASSERT_NE(err.as<TransportError>(), nullptr) << err.Message();
  EXPECT_NE(err.Message().find("stalled: no data received for 1 s"), std::string::npos) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(w.out, body(kBodySize).substr(0, 30000));

  cfg.Retries = 1;
  io::StringWriter resumed;
  ASSERT_OK(std::make_shared<Downloader>(cfg)->Get({}, "/stall/30000/b", resumed));
  EXPECT_EQ(resumed.out, body(kBodySize));
}

TEST(Redirects, AnotherHostIsRefusedTheSameHostFollowed) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  io::StringWriter w;
  Error err = d->Get({}, "/away", w);
  ASSERT_NE(err.as<TransportError>(), nullptr) << err.Message();
  EXPECT_NE(err.Message().find("refusing a redirect to another host: http://localhost:"), std::string::npos)
      << err.Message();
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(srv.Requests().size(), 1u);
  ASSERT_OK(d->Get({}, "/redirect/2", w));
  EXPECT_EQ(w.out, "done");
}

TEST(Downloader, DebugLogNeverShowsCredentialsAndEscapesTheServersText) {
  TestServer srv;
  auto capture = std::make_shared<testing::LockedStringWriter>();
  logsetup::SetupLogging(capture, nullptr, true, true);
  const std::string proxy = "http://user:s3cret@127.0.0.1:" + std::to_string(srv.Port());
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  auto body = std::make_shared<Downloader>(plainConfig("http://kavrel.invalid", true))->GetString("/ok");
  ::unsetenv("HTTP_PROXY");
  logsetup::ResetForTesting();
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_NE(capture->Text().find("Proxy-Authorization: [hidden]"), std::string::npos) << capture->Text();
  EXPECT_EQ(capture->Text().find("s3cret"), std::string::npos) << capture->Text();
  EXPECT_EQ(capture->Text().find("dXNlcjpzM2NyZXQ"), std::string::npos) << capture->Text();  // base64 of user:s3cret
}

TEST(Downloader, DocumentsAreHeldToTheirBound) {
  TestServer srv;
  auto d = std::make_shared<Downloader>(plainConfig(srv.URL()));
  auto small = d->GetString("/status/200/0/a", kBodySize);
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  auto big = d->GetString("/status/200/0/b", kBodySize - 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), srv.URL() + "/status/200/0/b: document larger than 99999 bytes");
}

// ---------------------------------------------------------------------------
// Credentials

std::string pemOf(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// A self-signed certificate with its key, as PEM texts.
struct Pair {
  std::string cert;
  std::string key;
};

Pair makePair(bool rsa, bool traditionalKey) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  Pair p{pemOf(x), pemOf(key, traditionalKey)};
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

TEST(ParseCerts, AcceptsTheThreeKeyForms) {
  struct Case {
    const char* name;
    bool rsa;
    bool traditional;
    const char* marker;
  } cases[] = {
      {"PKCS #8 RSA", true, false, "BEGIN PRIVATE KEY"},
      {"PKCS #1 RSA", true, true, "BEGIN RSA PRIVATE KEY"},
      {"SEC 1 EC", false, true, "BEGIN EC PRIVATE KEY"},
      {"PKCS #8 EC", false, false, "BEGIN PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    Pair p = makePair(c.rsa, c.traditional);
    ASSERT_NE(p.key.find(c.marker), std::string::npos) << c.name;
    Config cfg;
    // Key first, text around the blocks: order and noise do not matter.
    EXPECT_OK(cfg.ParseCerts("", "bag attributes\n" + p.key + p.cert)) << c.name;
    EXPECT_TRUE(cfg.HasClientCert()) << c.name;
#if defined(__linux__)
    // Holding a private key, the process can no longer be core-dumped.
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0) << c.name;
#endif
    EXPECT_FALSE(cfg.HasCaCerts()) << c.name;
  }
}

TEST(ParseCerts, BrokenPairsFailAndKeepTheEarlierCertificate) {
  Pair good = makePair(false, false);
  Pair other = makePair(false, false);
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {good.cert, "failed to find a private key PEM block in the certificate input"},
      {good.key, "failed to find certificate PEM data in certificate input, but did find a private key"},
      {"no PEM here", "failed to find any PEM data in certificate input"},
      {good.cert + other.key, "private key does not match public key"},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_OK(cfg.ParseCerts("", good.cert + good.key));
    auto before = cfg.clientCert;
    Error err = cfg.ParseCerts("", c.text);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(cfg.clientCert, before);
  }
}

TEST(ParseCerts, AuthoritiesAddUpAndNeedOneCertificate) {
  Pair a = makePair(false, false);
  Pair b = makePair(false, false);
  Config cfg;
  EXPECT_OK(cfg.ParseCerts("", ""));
  EXPECT_FALSE(cfg.HasCaCerts());
  EXPECT_FALSE(cfg.HasClientCert());

  EXPECT_EQ(cfg.ParseCerts("no certificate\n" + a.key, "").Message(), "failed to parse a valid certificate");
  EXPECT_OK(cfg.ParseCerts(a.key + a.cert, ""));  // other blocks are skipped
  EXPECT_OK(cfg.ParseCerts(b.cert, ""));
  ASSERT_TRUE(cfg.HasCaCerts());
}

using NewConfigTest = kavrel::testing::TempDirTest;

TEST_F(NewConfigTest, ReadsTheFilesAndPassesTheirErrorsOn) {
  Pair p = makePair(true, false);
  kavrel::testing::Put(dir / "ca.pem", p.cert);
  kavrel::testing::Put(dir / "cert.pem", p.cert + p.key);
  kavrel::testing::Put(dir / "empty.pem", "");

  auto ok = MakeConfig("https://h", (dir / "ca.pem").string(), (dir / "cert.pem").string(), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(ok->HasCaCerts());
  EXPECT_TRUE(ok->HasClientCert());
  EXPECT_TRUE(ok->Debug);
  EXPECT_FALSE(ok->InsecureSkipVerify);
  EXPECT_EQ(ok->URL, "https://h");

  auto missing = MakeConfig("https://h", "", (dir / "nope.pem").string(), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();

  // An empty CA file holds no certificate.
  auto empty = MakeConfig("https://h", (dir / "empty.pem").string(), "", false);
  ASSERT_TRUE(empty.has_value()) << "an empty file gives an empty text, which changes nothing";
  EXPECT_FALSE(empty->HasCaCerts());
}

}  // namespace
}  // namespace kavrel::downloader
