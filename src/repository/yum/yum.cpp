#include "repository/yum/yum.hpp"

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "base/path.hpp"
#include "repomd/repomd.hpp"
#include "rpmutils/rpmutils.hpp"

namespace kavrel::repository::yum {

namespace {

constexpr std::string_view metadataPath = "repodata/repomd.xml";

struct HashName {
  std::string_view name;
  HashKind kind;
};
constexpr std::array hashMap = {
    HashName{"md5", HashKind::MD5},       HashName{"sha", HashKind::SHA1},      HashName{"sha1", HashKind::SHA1},
    HashName{"sha256", HashKind::SHA256}, HashName{"sha384", HashKind::SHA384}, HashName{"sha512", HashKind::SHA512},
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lowerB[i]) return false;
  }
  return true;
}

class YumPackage final : public Package {
 public:
  explicit YumPackage(repomd::Package record)
      : path_(path::Clean(record.Location.Path)),
        hashType_(record.CheckSum.Type),
        hashValue_(record.CheckSum.Value),
        nevra_(record.NEVRA()),
        installedSize_(record.Size.Installed),
        packageSize_(record.Size.Package) {}

  Digest Hash() const override {
    const HashKind kind = HashKindOf(hashType_);
    if (kind == HashKind::None) return {};
    auto raw = DecodeHex(hashValue_);
    if (!raw) return {};
    return Digest{kind, std::move(*raw)};
  }
  const std::string& HashKey() const override { return hashValue_; }
  std::int64_t InstalledSize() const override { return installedSize_; }
  bool Less(const Package& other) const override {
    // Mixing kinds is a programming error; a foreign package is never newer.
    const auto* o = dynamic_cast<const YumPackage*>(&other);
    return o != nullptr && rpmutils::NEVRAcmp(nevra_, o->nevra_) < 0;
  }
  const std::string& Name() const override { return nevra_.Name; }
  std::int64_t PackageSize() const override { return packageSize_; }
  const std::string& Path() const override { return path_; }

 private:
  std::string path_;
  std::string hashType_;
  std::string hashValue_;
  rpmutils::NEVRA nevra_;
  std::int64_t installedSize_;
  std::int64_t packageSize_;
};

class YumMetadata final : public Metadata {
 public:
  bool Equal(const Metadata& other) const override {
    const auto* o = dynamic_cast<const YumMetadata*>(&other);
    if (o == nullptr) return false;
    // Only the own object is locked; the other's index is taken as a shared
    // reference under its own lock, so two objects never wait on each other.
    std::shared_ptr<const repomd::RepoMD> mine;
    {
      std::lock_guard lock(mu_);
      mine = md_;
    }
    std::shared_ptr<const repomd::RepoMD> theirs = o == this ? mine : o->index();
    return mine && theirs && mine->Revision == theirs->Revision;
  }

  Result<std::vector<File>> ExtraPaths() const override {
    return std::vector<File>{File{"repodata/repomd.xml.asc", 0, HashKind::None, {}, false},
                             File{"repodata/repomd.xml.key", 0, HashKind::None, {}, false}};
  }

  std::string MetadataPath() const override { return std::string(metadataPath); }

  SignaturePaths Signatures() const override { return {"repodata/repomd.xml.asc", {}}; }

  // createrepo names its files "<hex digest>-<type>.<ext>" beside the index.
  bool IsHashNamed(std::string_view p) const override {
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos || p.substr(0, slash) != "repodata") return false;
    const std::string_view base = p.substr(slash + 1);
    const auto dash = base.find('-');
    if (dash == std::string_view::npos || dash < 32 || dash + 1 == base.size()) return false;
    return base.substr(0, dash).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }

  PackageList Packages() const override {
    std::shared_ptr<const repomd::Primary> primary;
    {
      std::lock_guard lock(mu_);
      primary = primary_;
    }
    PackageList out;
    if (!primary) return out;
    out.reserve(primary->Packages.size());
    for (const repomd::Package& p : primary->Packages) {
      if (p.Location.Path.ends_with(".ddf")) continue;
      out.push_back(std::make_shared<const YumPackage>(p));
    }
    return out;
  }

  Error Parse(io::Reader& r) override {
    auto parsed = repomd::ParseRepoMD(r);
    if (!parsed) return parsed.error();
    auto md = std::make_shared<const repomd::RepoMD>(std::move(*parsed));
    std::lock_guard lock(mu_);
    md_ = std::move(md);
    return {};
  }

  Error ParsePrimary(const File&, io::Reader& r) override {
    auto parsed = repomd::ParsePrimary(r);
    if (!parsed) return parsed.error();
    auto primary = std::make_shared<const repomd::Primary>(std::move(*parsed));
    std::lock_guard lock(mu_);
    primary_ = std::move(primary);
    return {};
  }

  Result<std::vector<File>> Paths() const override {
    std::shared_ptr<const repomd::RepoMD> md = index();
    std::vector<File> files;
    if (!md) return files;
    files.reserve(md->Data.size());
    for (const repomd::Data& d : md->Data) {
      auto value = DecodeHex(d.CheckSum.Value);
      if (!value) return Fail(value.error());
      files.push_back(File{std::string(d.Location.Path), d.Size, HashKindOf(d.CheckSum.Type), std::move(*value),
                           d.Type == "primary"});
    }
    return files;
  }

 private:
  std::shared_ptr<const repomd::RepoMD> index() const {
    std::lock_guard lock(mu_);
    return md_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const repomd::RepoMD> md_;
  std::shared_ptr<const repomd::Primary> primary_;
};

}  // namespace

HashKind HashKindOf(std::string_view name) {
  for (const HashName& h : hashMap) {
    if (equalFold(name, h.name)) return h.kind;
  }
  return HashKind::None;
}

std::unique_ptr<Metadata> MakeMetadata() {
  return std::make_unique<YumMetadata>();
}

}  // namespace kavrel::repository::yum
