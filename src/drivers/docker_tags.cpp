/*
 * Lists image references for the docker units in the upstream's qormd docker repositories.
 * ListDockerTags hands a RemoteUpstream to detail::listDockerTags. That function takes the host
 * from Baseurl and walks the repository list. For each matching repository, listRepo reads the
 * primary.odd descriptor, fetches every docker_tag unit's tag list below docker/v2, and turns the
 * version tags into host/ref/name:version-release references. All references go into one output
 * vector in order. The listing logic reaches the network only through the DockerUpstream and
 * DockerRepo interfaces, and each fetched document is capped at MaxDocumentSize.
 */
#include "drivers/docker_tags.hpp"

#include <algorithm>
#include <map>

#include <curl/curl.h>

#include "base/escape.hpp"
#include "base/path.hpp"
#include "documents/docker_tags.hpp"
#include "documents/odd.hpp"
#include "downloader/downloader.hpp"
#include "drivers/entitled.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/errors.hpp"
#include "mirror/remote.hpp"
#include "rpmutils/rpmutils.hpp"

namespace kavrel::mirror {

namespace {

// The logger is built once, on the first call, and shared by every later call.
const logsetup::Logger& log() {
  static const logsetup::Logger logger = logsetup::GetLogger("kavrel.mirror");
  return logger;
}

// Owns one parsed URL handle.
class CurlURL {
 public:
  // curl_url() can return null when out of memory; callers must check get() before use.
  CurlURL() : h_(curl_url()) {}
  ~CurlURL() {
    if (h_) curl_url_cleanup(h_);
  }
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  CurlURL(CurlURL&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  // Swapping hands the old handle to o, whose destructor frees it.
  CurlURL& operator=(CurlURL&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  CURLU* get() const { return h_; }

 private:
  CURLU* h_;
};

// Digits, then "." or the end: one run of [0-9]+ followed by sep (or the end when sep is 0).
bool digitRun(std::string_view s, std::size_t& i, char sep) {
  std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return false;
  if (sep == '\0') return i == s.size();
  if (i == s.size() || s[i] != sep) return false;
  ++i;
  return true;
}

// Debug text for a matchVersionTag result: "[]" when the tag did not match, else "[[tag version
// release]]".
std::string matchText(std::string_view tag, const std::optional<std::pair<std::string, std::string>>& m) {
  if (!m) return "[]";
  return fmt::format("[[{} {} {}]]", tag, m->first, m->second);
}

// A registry name part that stays one plain path below docker/v2: the
// descriptor comes from upstream and must not steer the request elsewhere.
bool safeRegistryName(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '/';
    if (!ok) return false;
  }
  // Rejects "." and ".." segments so path::Join cannot climb out of docker/v2; each segment is
  // checked, including the last.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The text after the last "/", a trailing "/" ignored.
std::string lastElement(std::string_view ref) {
  while (!ref.empty() && ref.back() == '/') ref.remove_suffix(1);
  // For example, "a/b/" gives "b"; a ref with no slash is returned whole.
  auto pos = ref.rfind('/');
  return std::string(pos == std::string_view::npos ? ref : ref.substr(pos + 1));
}

Result<std::string> fetch(detail::DockerRepo& repo, const std::string& p) {
  log().Debug("fetching {}", p);
  io::StringWriter w;
  // The cap makes an oversized body fail with an escaped path in the message instead of growing
  // the string without bound.
  io::LimitedWriter capped(w, downloader::Downloader::MaxDocumentSize, [&](std::int64_t max) {
    return Errorf("{}: document larger than {} bytes", EscapeControls(p), max);
  });
  if (auto err = repo.Get(p, capped)) return Fail(err);
  return std::move(w.out);
}

struct UnitTags {
  std::vector<rpmutils::NEVRA> versions;
  bool latest = false;
};

// "latest" only sets a flag, and tags not of the form matchVersionTag accepts are skipped. Only
// Version and Release are filled in, so NEVRAcmp orders by those alone, ascending.
UnitTags sortTags(const std::vector<std::string>& tags) {
  UnitTags u;
  for (const auto& tag : tags) {
    log().Debug("tag: {}", tag);
    if (tag == "latest") {
      u.latest = true;
      continue;
    }
    auto m = detail::matchVersionTag(tag);
    log().Debug("{}", matchText(tag, m));
    if (!m) {
      log().Debug("Skipping docker tag {}", tag);
      continue;
    }
    rpmutils::NEVRA n;
    n.Version = m->first;
    n.Release = m->second;
    u.versions.push_back(std::move(n));
  }
  // Stable, so tags that rank the same keep the registry's order.
  std::stable_sort(u.versions.begin(), u.versions.end(),
                   [](const rpmutils::NEVRA& a, const rpmutils::NEVRA& b) { return rpmutils::NEVRAcmp(a, b) < 0; });
  return u;
}

Error listRepo(const Config& cfg, detail::DockerRepo& repo, const std::string& host, std::vector<std::string>& out) {
  auto body = fetch(repo, repo.GetPath("primary.odd"));
  if (!body) return body.error();
  io::SpanReader r(*body);
  auto descriptor = qormd::odd::Parse(r);
  if (!descriptor) return descriptor.error();

  // Keyed by unit reference and name run together; the first entry wins.
  std::map<std::string, qormd::odd::DeployableUnit> units;
  for (auto& unit : descriptor->DeployableUnits) {
    if (unit.UnitType != "docker_tag") continue;
    units.try_emplace(unit.UnitRef + unit.UnitName, std::move(unit));
  }
  log().Debug("found {} docker units", units.size());

  for (const auto& [key, unit] : units) {
    log().Debug("found docker image unit {}", unit.UnitName);
    std::string ref = lastElement(unit.UnitRef);
    // One unsafe name fails the whole listing, not just this unit.
    if (!safeRegistryName(ref) || !safeRegistryName(unit.UnitName)) {
      return Errorf("invalid docker unit {}/{}: not a registry repository name", ref, unit.UnitName);
    }
    auto listBody = fetch(repo, path::Join("docker", "v2", ref, unit.UnitName, "tags", "list"));
    if (!listBody) return listBody.error();
    io::SpanReader lr(*listBody);
    auto list = repository::docker::tags::Parse(lr);
    if (!list) return list.error();

    UnitTags t = sortTags(list->Tags);
    // A unit with no version tags adds nothing, even when it has a "latest" tag.
    if (t.versions.empty()) continue;
    auto reference = [&](const rpmutils::NEVRA& n) {
      return fmt::format("{}/{}/{}:{}-{}", host, ref, unit.UnitName, n.Version, n.Release);
    };
    // With cfg.Latest, only the highest version is listed, because back() is the largest after the
    // ascending sort; the "latest" tag is left out.
    if (cfg.Latest) {
      out.push_back(reference(t.versions.back()));
      continue;
    }
    for (const auto& n : t.versions) out.push_back(reference(n));
    if (t.latest) out.push_back(fmt::format("{}/{}/{}:latest", host, ref, unit.UnitName));
  }
  return {};
}

class RemoteDockerRepo : public detail::DockerRepo {
 public:
  explicit RemoteDockerRepo(std::unique_ptr<RemoteRepo> repo) : repo_(std::move(repo)) {}
  std::string GetPath(std::string_view p) const override { return repo_->GetPath(p); }
  // An empty stop_token means this transfer cannot be cancelled.
  Error Get(const std::string& p, io::Writer& w) override { return repo_->Client()->Get({}, p, w); }

 private:
  std::unique_ptr<RemoteRepo> repo_;
};

class RemoteUpstream : public detail::DockerUpstream {
 public:
  Result<repositorypath::PathList> RepositoryList(const Config& cfg) override { return GetRepositoryList(cfg, ""); }
  Result<std::unique_ptr<detail::DockerRepo>> OpenRepo(const Config& cfg, const std::string& repoPath,
                                                       const std::string& repoType) override {
    auto repo = RemoteRepo::Create(cfg, repoPath, repoType);
    if (!repo) return Fail(repo.error());
    return std::make_unique<RemoteDockerRepo>(std::move(*repo));
  }
};

}  // namespace

namespace detail {

// Accepts exactly digits.digits.digits-digits.digits. For "1.2.3-4.5", releaseStart is 6, which
// yields ("1.2.3", "4.5"); "1.2.3-4" and "v1.2.3-4.5" yield nullopt.
std::optional<std::pair<std::string, std::string>> matchVersionTag(std::string_view tag) {
  std::size_t i = 0;
  if (!digitRun(tag, i, '.') || !digitRun(tag, i, '.') || !digitRun(tag, i, '-')) return std::nullopt;
  std::size_t releaseStart = i;
  if (!digitRun(tag, i, '.') || !digitRun(tag, i, '\0')) return std::nullopt;
  return std::pair{std::string(tag.substr(0, releaseStart - 1)), std::string(tag.substr(releaseStart))};
}

Result<std::string> urlHost(const std::string& url) {
  CurlURL u;
  if (!u.get()) return Fail(NewError("out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets a URL with any scheme parse, so only its syntax is checked here.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(Errorf("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  char* host = nullptr;
  if (auto rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK) {
    // A URL without a host gives an empty host, not an error, so references then start with "/".
    if (rc == CURLUE_NO_HOST) return std::string{};
    return Fail(Errorf("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  std::string h(host);
  curl_free(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

Result<std::vector<std::string>> listDockerTags(const Config& cfg, DockerUpstream& up) {
  // The host is resolved before the repository list is fetched, so a malformed Baseurl fails
  // without any request.
  auto host = urlHost(cfg.Baseurl);
  if (!host) return Fail(host.error());
  auto repos = up.RepositoryList(cfg);
  if (!repos) return Fail(repos.error());

  std::vector<std::string> out;
  for (const auto& rp : *repos) {
    if (rp->Type != "qormd" || rp->SubType != "docker") continue;
    log().Debug("parsing repository {}", rp->Path);
    auto repo = up.OpenRepo(cfg, rp->Path, rp->Type);
    if (!repo) {
      // Only a repository type error is skipped with a warning; any other open or listing error
      // stops the whole run and discards the references gathered so far.
      if (repo.error().as<InvalidRepositoryTypeError>()) {
        log().Warning("skipping {} due to {}", rp->Path, repo.error().Message());
        continue;
      }
      return Fail(repo.error());
    }
    if (auto err = listRepo(cfg, **repo, *host, out)) return Fail(err);
  }
  return out;
}

}  // namespace detail

Result<std::vector<std::string>> ListDockerTags(const Config& cfg) {
  RemoteUpstream up;
  return detail::listDockerTags(cfg, up);
}

}  // namespace kavrel::mirror
