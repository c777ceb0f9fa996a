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

// A package over its record in the package list, which it does not own:
// the list's Listing keeps both.
class YumPackage final : public Package {
 public:
  YumPackage(const repomd::Package& record, std::string_view path) : rec_(&record), path_(path) {}

  Digest Hash() const override {
    const HashKind kind = HashKindOf(rec_->CheckSum.Type);
    if (kind == HashKind::None) return {};
    auto raw = DecodeHex(rec_->CheckSum.Value);
    if (!raw) return {};
    return Digest{kind, std::move(*raw)};
  }
  std::string_view HashKey() const override { return rec_->CheckSum.Value; }
  std::int64_t InstalledSize() const override { return rec_->Size.Installed; }
  bool Less(const Package& other) const override {
    // Mixing kinds is a programming error; a foreign package is never newer.
    const auto* o = dynamic_cast<const YumPackage*>(&other);
    if (o == nullptr) return false;
    // Epoch, version and release, as rpmutils::NEVRAcmp orders them.
    const repomd::PackageVersion& a = rec_->Version;
    const repomd::PackageVersion& b = o->rec_->Version;
    if (int c = rpmutils::Vercmp(a.Epoch, b.Epoch); c != 0) return c < 0;
    if (int c = rpmutils::Vercmp(a.Version, b.Version); c != 0) return c < 0;
    return rpmutils::Vercmp(a.Release, b.Release) < 0;
  }
  std::string_view Name() const override { return rec_->Name; }
  std::int64_t PackageSize() const override { return rec_->Size.Package; }
  std::string_view Path() const override { return path_; }

 private:
  const repomd::Package* rec_;
  std::string_view path_;  // cleaned
};

// A parsed package list and one package object per record, made once and
// shared by every list Packages hands out: a package costs its record and a
// few words, not copies of its texts.
struct Listing {
  repomd::Primary primary;
  std::vector<YumPackage> packages;  // never resized once made

  explicit Listing(repomd::Primary parsed) : primary(std::move(parsed)) {
    packages.reserve(primary.Packages.size());
    for (repomd::Package& rec : primary.Packages) {
      if (rec.Location.Path.ends_with(".ddf")) continue;
      // Fills version and release from the version text where the
      // attributes are missing, as the record's NEVRA does.
      if (rec.Version.Version.empty() && !rec.Version.Text.empty()) (void)rec.NEVRA();
      const std::string cleaned = path::Clean(rec.Location.Path);
      const std::string_view path = cleaned == rec.Location.Path ? rec.Location.Path : primary.Arena.Add(cleaned);
      packages.emplace_back(rec, path);
    }
  }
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

  Result<std::vector<ListedFile>> ExtraPaths() const override {
    return std::vector<ListedFile>{ListedFile{"repodata/repomd.xml.asc", 0, HashKind::None, {}, false},
                                   ListedFile{"repodata/repomd.xml.key", 0, HashKind::None, {}, false}};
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
    std::shared_ptr<const Listing> listing;
    {
      std::lock_guard lock(mu_);
      listing = listing_;
    }
    PackageList out;
    if (!listing) return out;
    out.reserve(listing->packages.size());
    // Each shares the ownership of the whole listing.
    for (const YumPackage& p : listing->packages) out.emplace_back(listing, &p);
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

  Error ParsePrimary(const ListedFile&, io::Reader& r) override {
    auto parsed = repomd::ParsePrimary(r);
    if (!parsed) return parsed.error();
    auto listing = std::make_shared<const Listing>(std::move(*parsed));
    std::lock_guard lock(mu_);
    listing_ = std::move(listing);
    return {};
  }

  Result<std::vector<ListedFile>> Paths() const override {
    std::shared_ptr<const repomd::RepoMD> md = index();
    std::vector<ListedFile> files;
    if (!md) return files;
    files.reserve(md->Data.size());
    for (const repomd::Data& d : md->Data) {
      auto value = DecodeHex(d.CheckSum.Value);
      if (!value) return Fail(value.error());
      files.push_back(ListedFile{std::string(d.Location.Path), d.Size, HashKindOf(d.CheckSum.Type), std::move(*value),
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
  std::shared_ptr<const Listing> listing_;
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
