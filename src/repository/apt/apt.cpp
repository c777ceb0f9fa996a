#include "repository/apt/apt.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/path.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::repository::apt {

namespace {

const logsetup::Logger& logger() {
  static const logsetup::Logger log = logsetup::GetLogger("kavrel.repository.apt");
  return log;
}

// The bounds of the yum package list: a hostile list (a gzip bomb inflating
// to gigabytes) cannot hold more records, or more kept text, than any real
// one.
constexpr std::size_t kMaxPackages = std::size_t{1} << 20;
constexpr std::size_t kMaxTextTotal = std::size_t{256} << 20;

// A package file's path from metadata must name a file inside the repository.
bool insideRepository(std::string_view p) {
  return path::IsLocal(p) && path::Clean(p) != ".";
}

struct ReleaseEntry {
  std::string value;  // raw digest
  std::int64_t size = 0;
  std::string name;
};

// Reads one line of a Release checksum field: hex digest, separator, size
// right-aligned in 16 bytes, separator, path.
Result<ReleaseEntry> parseHash(HashKind hashType, std::string_view line) {
  const std::size_t w = 2 * HashSize(hashType);
  if (line.size() < w + 18) return Fail(NewError("line too short"));
  auto value = DecodeHex(line.substr(0, w));
  if (!value) return Fail(value.error());
  std::string_view sizeField = line.substr(w + 1, 16);
  sizeField.remove_prefix(std::min(sizeField.find_first_not_of(' '), sizeField.size()));
  auto size = deb822::ParseInt(sizeField);
  if (!size) return Fail(size.error());
  if (*size < 0) return Fail(Errorf("negative size: \"{}\"", sizeField));
  return ReleaseEntry{std::move(*value), *size, std::string(line.substr(w + 18))};
}

// The package as the model sees it: only the fields the mirror uses, as
// views into texts its owner keeps, which keeps large package lists small
// in memory.
class AptPackage final : public repository::Package {
 public:
  struct Texts {
    std::string_view name, version, path, sha256;
  };
  AptPackage(const Texts& t, std::int64_t size, std::int64_t installedSize)
      : name_(t.name),
        version_(t.version),
        path_(t.path),
        sha256_(t.sha256),
        size_(size),
        installedSize_(installedSize) {}

  Digest Hash() const override {
    auto raw = DecodeHex(sha256_);
    if (!raw) return {};
    return {HashKind::SHA256, std::move(*raw)};
  }
  std::string_view HashKey() const override { return sha256_; }
  std::int64_t InstalledSize() const override { return installedSize_; }
  bool Less(const repository::Package& other) const override {
    auto* o = dynamic_cast<const AptPackage*>(&other);
    return o != nullptr && DebVerCmp(version_, o->version_) == -1;
  }
  std::string_view Name() const override { return name_; }
  std::int64_t PackageSize() const override { return size_; }
  std::string_view Path() const override { return path_; }

 private:
  std::string_view name_;
  std::string_view version_;
  std::string_view path_;  // cleaned
  std::string_view sha256_;
  std::int64_t size_;
  std::int64_t installedSize_;
};

// Texts kept as long as their store, in large blocks.
class TextStore {
 public:
  std::string_view Add(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > kBlock / 4) {
      blocks_.push_back(std::make_unique<char[]>(s.size()));
      std::memcpy(blocks_.back().get(), s.data(), s.size());
      return {blocks_.back().get(), s.size()};
    }
    if (left_ < s.size()) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      cur_ = blocks_.back().get();
      left_ = kBlock;
    }
    std::memcpy(cur_, s.data(), s.size());
    std::string_view v(cur_, s.size());
    cur_ += s.size();
    left_ -= s.size();
    return v;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

// The packages of the lists parsed so far and their texts. A package object
// stays where it is while the store lives, so the lists handed out share
// the store and stay valid while later lists add packages.
struct Store {
  TextStore texts;
  std::deque<AptPackage> packages;
};

class AptMetadata final : public repository::Metadata {
 public:
  explicit AptMetadata(std::string suite) : suite_(std::move(suite)) {}

  bool Equal(const repository::Metadata& other) const override;
  Result<std::vector<ListedFile>> ExtraPaths() const override {
    const auto sigs = Signatures();
    return std::vector<ListedFile>{ListedFile{sigs.Clearsigned, 0, HashKind::None, {}, false},
                                   ListedFile{sigs.Detached, 0, HashKind::None, {}, false}};
  }
  std::string MetadataPath() const override { return "dists/" + suite_ + "/Release"; }
  SignaturePaths Signatures() const override {
    return {"dists/" + suite_ + "/Release.gpg", "dists/" + suite_ + "/InRelease"};
  }
  bool IsHashNamed(std::string_view p) const override;
  PackageList Packages() const override;
  Error Parse(io::Reader& r) override;
  Error ParsePrimary(const ListedFile& mf, io::Reader& r) override;
  Result<std::vector<ListedFile>> Paths() const override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Release> release_;
  const std::string suite_;
  std::shared_ptr<Store> store_;
  // Each package path as written to the package last listed there.
  std::optional<std::unordered_map<std::string_view, AptPackage*>> packages_;
  std::size_t kept_ = 0;  // bytes of the texts the packages keep
};

bool AptMetadata::Equal(const repository::Metadata& other) const {
  auto* o = dynamic_cast<const AptMetadata*>(&other);
  if (o == nullptr) return false;
  std::shared_ptr<const Release> mine, theirs;
  {
    std::scoped_lock lock(mu_);
    mine = release_;
  }
  {
    std::scoped_lock lock(o->mu_);
    theirs = o->release_;
  }
  // A release without a date cannot be told apart from any other one.
  return mine && theirs && mine->Date && theirs->Date && *mine->Date == *theirs->Date;
}

Error AptMetadata::Parse(io::Reader& r) {
  auto release = std::make_shared<Release>();
  auto parser = deb822::Parser(r);
  if (auto err = parser.Parse(*release)) return WrapAs(err, "error parsing release: " + err.Message());
  std::scoped_lock lock(mu_);
  release_ = std::move(release);
  return {};
}

// The folder names of by-hash copies, by digest kind.
std::string_view byHashFolder(HashKind kind) {
  switch (kind) {
    case HashKind::MD5:
      return "MD5Sum";
    case HashKind::SHA1:
      return "SHA1";
    case HashKind::SHA256:
      return "SHA256";
    case HashKind::SHA512:
      return "SHA512";
    default:
      return {};
  }
}

bool AptMetadata::IsHashNamed(std::string_view p) const {
  // dists/<suite>/[<folder>/]by-hash/<kind>/<hex>
  const auto last = p.rfind('/');
  if (last == std::string_view::npos) return false;
  const std::string_view name = p.substr(last + 1);
  if (name.empty() || name.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  const std::string_view rest = p.substr(0, last);
  const auto kindSlash = rest.rfind('/');
  if (kindSlash == std::string_view::npos) return false;
  const std::string_view kind = rest.substr(kindSlash + 1);
  bool known = false;
  for (HashKind k : {HashKind::MD5, HashKind::SHA1, HashKind::SHA256, HashKind::SHA512}) {
    if (kind == byHashFolder(k) && name.size() == 2 * HashSize(k)) known = true;
  }
  return known && rest.substr(0, kindSlash).ends_with("/by-hash") && p.starts_with("dists/" + suite_ + "/");
}

Result<std::vector<ListedFile>> AptMetadata::Paths() const {
  std::scoped_lock lock(mu_);
  std::vector<ListedFile> files;
  if (!release_) return files;
  if (release_->Sha256.empty()) return Fail(NewError("release is missing SHA256"));
  std::vector<ListedFile> byHash;
  auto read = [&](HashKind kind, const std::vector<std::string>& lines, bool listFiles) -> Error {
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      auto listed = parseHash(kind, line);
      if (!listed) return WrapAs(listed.error(), "error parsing release: " + listed.error().Message());
      if (listed->name.find(".diff/Index") != std::string::npos) continue;
      std::string p = path::Join("dists", suite_, listed->name);
      if (!path::IsLocal(p)) return Errorf("error parsing release: path {} leaves the repository", listed->name);
      if (release_->AcquireByHash) {
        std::string copy = path::Join(path::Dir(p), "by-hash", byHashFolder(kind), EncodeHex(listed->value));
        // Only below the suite, where pruning looks for them.
        if (IsHashNamed(copy))
          byHash.push_back(ListedFile{std::move(copy), listed->size, kind, listed->value, false, true});
      }
      if (!listFiles) continue;
      // Only uncompressed lists are read; the compressed forms are only mirrored.
      const auto slash = listed->name.rfind('/');
      const bool primary =
          std::string_view(listed->name).substr(slash == std::string::npos ? 0 : slash + 1) == "Packages";
      files.push_back(ListedFile{std::move(p), listed->size, kind, std::move(listed->value), primary});
    }
    return {};
  };
  TRY(read(HashKind::SHA256, release_->Sha256, true));
  TRY(read(HashKind::SHA512, release_->Sha512, false));
  // By-hash copies come after the files they copy.
  for (auto& f : byHash) files.push_back(std::move(f));
  return files;
}

Error AptMetadata::ParsePrimary(const ListedFile& mf, io::Reader& r) {
  std::scoped_lock lock(mu_);
  if (!packages_) {
    packages_.emplace();
    store_ = std::make_shared<Store>();
  }
  auto parser = deb822::Parser(r);
  std::size_t count = 0;
  for (;;) {
    Package rec;
    Error err = parser.Parse(rec);
    if (IsEndOfInput(err)) break;
    if (err) return WrapAs(err, fmt::format("error parsing {}: {}", mf.Path, err.Message()));
    if (!insideRepository(rec.Filename)) {
      return Errorf("error parsing {}: package path \"{}\" is not inside the repository", mf.Path, rec.Filename);
    }
    if (packages_->size() >= kMaxPackages) {
      return Errorf("error parsing {}: more than {} packages", mf.Path, kMaxPackages);
    }
    kept_ += rec.Name.size() + rec.Version.size() + rec.Filename.size() + rec.Sha256.size();
    if (kept_ > kMaxTextTotal) {
      return Errorf("error parsing {}: texts longer than {} bytes in all", mf.Path, kMaxTextTotal);
    }
    TextStore& texts = store_->texts;
    const std::string cleaned = path::Clean(rec.Filename);
    const std::string_view written = texts.Add(rec.Filename);
    const AptPackage pkg({texts.Add(rec.Name), texts.Add(rec.Version),
                          cleaned == rec.Filename ? written : texts.Add(cleaned), texts.Add(rec.Sha256)},
                         rec.Size, rec.InstalledSize);
    auto [it, added] = packages_->try_emplace(written, nullptr);
    if (!added && store_.use_count() == 1) {
      // No list handed out holds the replaced package: it is overwritten,
      // so a list repeating one path does not grow the store.
      *it->second = pkg;
    } else {
      it->second = &store_->packages.emplace_back(pkg);
    }
    ++count;
  }
  logger().Debug("read {} packages from {}", count, mf.Path);
  return {};
}

PackageList AptMetadata::Packages() const {
  std::scoped_lock lock(mu_);
  PackageList out;
  if (!packages_) return out;
  out.reserve(packages_->size());
  for (const auto& [name, pkg] : *packages_) out.emplace_back(store_, pkg);
  return out;
}

}  // namespace

const deb822::Schema<Release>& Release::Deb822Schema() {
  static const deb822::Schema<Release> schema{
      {"Origin", &Release::Origin},
      {"Label", &Release::Label},
      {"Suite", &Release::Suite},
      {"Codename", &Release::Codename},
      {"Changelogs", &Release::Changelogs},
      {"Date", &Release::Date},
      {"ValidUntil", &Release::ValidUntil},
      {"AcquireByHash", &Release::AcquireByHash},
      {"Architectures", &Release::Architectures},
      {"Components", &Release::Components},
      {"Description", &Release::Description},
      {"Md5sum", &Release::Md5sum},
      {"Sha256", &Release::Sha256},
      {"Sha512", &Release::Sha512},
  };
  return schema;
}

const deb822::Schema<Package>& Package::Deb822Schema() {
  static const deb822::Schema<Package> schema{
      {"Package", &Package::Name},
      {"Version", &Package::Version},
      {"Architecture", &Package::Architecture},
      {"Essential", &Package::Essential},
      {"Maintainer", &Package::Maintainer},
      {"OriginalMaintainer", &Package::OriginalMaintainer},
      {"Size", &Package::Size},
      {"InstalledSize", &Package::InstalledSize},
      {"Section", &Package::Section},
      {"Priority", &Package::Priority},
      {"Homepage", &Package::Homepage},
      {"Description", &Package::Description},
      {"Filename", &Package::Filename},
      {"Sha256", &Package::Sha256},
      {"Sha1", &Package::Sha1},
      {"Md5sum", &Package::Md5sum},
      {"PreDepends", &Package::PreDepends},
      {"Depends", &Package::Depends},
      {"Recommends", &Package::Recommends},
      {"Suggests", &Package::Suggests},
      {"Conflicts", &Package::Conflicts},
      {"Replaces", &Package::Replaces},
  };
  return schema;
}

repository::PackagePtr MakePackage(Package rec) {
  // The record's texts, and the package's views into them.
  struct Owned {
    Package rec;
    std::string path;
    AptPackage pkg;
    explicit Owned(Package r)
        : rec(std::move(r)),
          path(path::Clean(rec.Filename)),
          pkg({rec.Name, rec.Version, path, rec.Sha256}, rec.Size, rec.InstalledSize) {}
  };
  auto owned = std::make_shared<const Owned>(std::move(rec));
  return repository::PackagePtr(owned, &owned->pkg);
}

namespace {

// Hands out the lines of a reader one at a time, without their line end.
class LineReader {
 public:
  explicit LineReader(io::Reader& r) : r_(r) {}
  // The next line; nullopt at the end of input.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return std::optional<std::string>(std::move(line));
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return std::optional<std::string>(std::move(line));
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      if (buf_.size() > kMaxLine) return Fail(NewError("line too long"));
      char chunk[16 * 1024];
      auto n = r_.Read(chunk);
      if (!n) return Fail(n.error());
      if (*n == 0) eof_ = true;
      buf_.append(chunk, *n);
    }
  }

 private:
  static constexpr std::size_t kMaxLine = 1 << 20;
  io::Reader& r_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// A line as an OpenPGP text signature sees it: without a carriage return
// or blanks at its end.
std::string_view canonical(std::string_view line) {
  const auto end = line.find_last_not_of(" \t\r");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

}  // namespace

Error CheckClearsignedText(io::Reader& clearsigned, io::Reader& text) {
  const Error notClearsigned = NewError("not a clearsigned message");
  LineReader msg(clearsigned);
  LineReader txt(text);
  auto first = msg.Next();
  if (!first) return first.error();
  if (!*first || canonical(**first) != "-----BEGIN PGP SIGNED MESSAGE-----") return notClearsigned;
  // Armor headers ("Hash: ...") end at the first empty line.
  for (;;) {
    auto h = msg.Next();
    if (!h) return h.error();
    if (!*h) return notClearsigned;
    if (canonical(**h).empty()) break;
  }
  for (;;) {
    auto m = msg.Next();
    if (!m) return m.error();
    if (!*m) return notClearsigned;
    std::string_view line = canonical(**m);
    if (line == "-----BEGIN PGP SIGNATURE-----") break;
    if (line.starts_with("- ")) line.remove_prefix(2);  // dash-escaped
    auto t = txt.Next();
    if (!t) return t.error();
    if (!*t || canonical(**t) != line) return NewError("signed text differs");
  }
  auto rest = txt.Next();
  if (!rest) return rest.error();
  if (*rest) return NewError("signed text differs");
  return {};
}

std::unique_ptr<repository::Metadata> MakeMetadata(std::string suite) {
  return std::make_unique<AptMetadata>(std::move(suite));
}

}  // namespace kavrel::repository::apt
