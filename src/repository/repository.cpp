/*
 * Implements the shared repository helpers: digest kinds mapped to names, sizes and OpenSSL
 * digests, and Hasher, a move-only writer that owns an OpenSSL digest context from Create until
 * Sum or destruction. It also provides hex coding and the disk-side operations. UpToDate uses
 * Hasher and ConstantTimeEqual to check a local file against its ListedFile, and ParseMetadataFile
 * and ParsePrimaryFiles open files under a root and feed them to a Metadata. NewestVersions groups
 * packages by name and keeps each group's newest ties using Package::Less.
 */
#include "repository/repository.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/path.hpp"

namespace kavrel::repository {

std::string_view HashKindName(HashKind kind) {
  switch (kind) {
    case HashKind::None:
      return "none";
    case HashKind::MD5:
      return "MD5";
    case HashKind::SHA1:
      return "SHA-1";
    case HashKind::SHA224:
      return "SHA-224";
    case HashKind::SHA256:
      return "SHA-256";
    case HashKind::SHA384:
      return "SHA-384";
    case HashKind::SHA512:
      return "SHA-512";
  }
  return "unknown";
}

// Lengths are the fixed output sizes of the algorithms, e.g. SHA-256 gives 32 bytes, which
// EncodeHex turns into 64 digits.
std::size_t HashSize(HashKind kind) {
  switch (kind) {
    case HashKind::None:
      return 0;
    case HashKind::MD5:
      return 16;
    case HashKind::SHA1:
      return 20;
    case HashKind::SHA224:
      return 28;
    case HashKind::SHA256:
      return 32;
    case HashKind::SHA384:
      return 48;
    case HashKind::SHA512:
      return 64;
  }
  return 0;
}

namespace {

// The OpenSSL digest of this kind; null for None.
const EVP_MD* EvpDigest(HashKind kind) {
  switch (kind) {
    case HashKind::None:
      return nullptr;
    case HashKind::MD5:
      return EVP_md5();
    case HashKind::SHA1:
      return EVP_sha1();
    case HashKind::SHA224:
      return EVP_sha224();
    case HashKind::SHA256:
      return EVP_sha256();
    case HashKind::SHA384:
      return EVP_sha384();
    case HashKind::SHA512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

// Hasher::Context is never defined: it stands for EVP_MD_CTX, so the public
// header needs no OpenSSL header.
EVP_MD_CTX* evp(Hasher::Context* c) {
  return reinterpret_cast<EVP_MD_CTX*>(c);
}

Result<Hasher> Hasher::Create(HashKind kind) {
  const EVP_MD* md = EvpDigest(kind);
  if (md == nullptr) return Fail(Errorf("no digest of kind {}", HashKindName(kind)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Fail(NewError("cannot allocate a digest context"));
  // The context is wrapped before initialisation so that if EVP_DigestInit_ex fails, h's
  // destructor releases it on the early return.
  Hasher h(kind, reinterpret_cast<Context*>(ctx));
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) return Fail(Errorf("cannot start a {} digest", HashKindName(kind)));
  return h;
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(evp(ctx_));
}

// The moved-from hasher keeps a null context, so its Write and Sum report a finished digest and
// its destructor has no context of its own to release.
Hasher::Hasher(Hasher&& other) noexcept : kind_(other.kind_), ctx_(std::exchange(other.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(evp(ctx_));
    kind_ = other.kind_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Error Hasher::Write(std::span<const char> data) {
  if (ctx_ == nullptr) return NewError("digest already finished");
  if (EVP_DigestUpdate(evp(ctx_), data.data(), data.size()) != 1)
    return Errorf("{} digest update failed", HashKindName(kind_));
  return {};
}

Result<std::string> Hasher::Sum() {
  if (ctx_ == nullptr) return Fail(NewError("digest already finished"));
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int n = 0;
  const int ok = EVP_DigestFinal_ex(evp(ctx_), buf.data(), &n);
  // The context is released whether or not finalising succeeded, so any later Sum or Write reports
  // a finished digest instead of reusing it.
  EVP_MD_CTX_free(evp(std::exchange(ctx_, nullptr)));
  if (ok != 1) return Fail(Errorf("{} digest final failed", HashKindName(kind_)));
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty pair returns before CRYPTO_memcmp, so the data pointers of empty views are never
  // passed to it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> DecodeHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  std::size_t i = 0;
  // Whole pairs are decoded first: "1aF" yields the byte 0x1a, leaving the lone "F" at offset 2
  // for the check below.
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0) return Fail(Errorf("invalid hex byte {:#04x} at offset {}", static_cast<unsigned char>(hex[i]), i));
    if (lo < 0) {
      return Fail(Errorf("invalid hex byte {:#04x} at offset {}", static_cast<unsigned char>(hex[i + 1]), i + 1));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The leftover character is checked before the length, so "1aG" names the bad byte at offset 2
  // while "1aF" reports an odd length.
  if (i < hex.size()) {
    if (hexValue(hex[i]) < 0) {
      return Fail(Errorf("invalid hex byte {:#04x} at offset {}", static_cast<unsigned char>(hex[i]), i));
    }
    return Fail(NewError("odd length hex string"));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first: the byte 0x3f becomes "3" then "f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

bool UpToDate(const ListedFile& rf, io::ReadSeeker& df) {
  auto length = df.Seek(0, io::Whence::End);
  if (!length || *length != rf.Size) return false;
  // With no digest known, a matching length is enough, but the result still requires the rewind to
  // succeed.
  if (rf.Hash == HashKind::None) return static_cast<bool>(df.Seek(0, io::Whence::Start));
  if (!df.Seek(0, io::Whence::Start)) return false;
  auto hasher = Hasher::Create(rf.Hash);
  if (!hasher) return false;
  // The file is streamed through the hasher in 64 KiB chunks rather than read whole.
  if (!io::Copy(*hasher, df, 64 * 1024)) return false;
  auto sum = hasher->Sum();
  if (!sum || !ConstantTimeEqual(*sum, rf.HashValue)) return false;
  return static_cast<bool>(df.Seek(0, io::Whence::Start));
}

namespace {

std::string localPath(const std::string& root, const std::string& rel) {
  return path::Join(root, rel);
}

}  // namespace

Error ParseMetadataFile(Metadata& md, const std::string& root) {
  auto f = os::File::Open(localPath(root, md.MetadataPath()));
  if (!f) return f.error();
  return md.Parse(*f);
}

Error ParsePrimaryFiles(Metadata& md, const std::string& root) {
  auto files = md.Paths();
  if (!files) return files.error();
  // Only primary entries are opened, in the order Paths returns them; the first failure returns
  // and earlier lists stay parsed.
  for (const ListedFile& mf : *files) {
    if (!mf.Primary) continue;
    auto f = os::File::Open(localPath(root, mf.Path));
    if (!f) return f.error();
    // A file only read has nothing to lose at close; its destructor closes it.
    TRY(md.ParsePrimary(mf, *f));
  }
  return {};
}

PackageList NewestVersions(const PackageList& packages) {
  std::unordered_map<std::string_view, PackageList> groups;
  std::vector<std::string_view> names;
  for (const PackagePtr& p : packages) {
    // The key views the package's own name, which lives as long as the package held in the group.
    // names records each name once, on first sight, so the output follows the order in which names
    // first appear.
    auto [it, added] = groups.try_emplace(p->Name());
    if (added) names.push_back(it->first);
    it->second.push_back(p);
  }
  PackageList result;
  result.reserve(groups.size());
  for (const std::string_view name : names) {
    PackageList& group = groups[name];
    // stable_sort stays within bounds even when an ordering read from
    // untrusted metadata is not a strict weak order.
    std::stable_sort(group.begin(), group.end(), [](const PackagePtr& a, const PackagePtr& b) { return a->Less(*b); });
    // After sorting, the last element is a newest, and every package not older than it ties with
    // it. Example: versions 1, 2, 2 sort to 1, 2, 2, and both 2s are kept.
    const PackagePtr& best = group.back();
    for (const PackagePtr& p : group) {
      if (!p->Less(*best)) result.push_back(p);
    }
  }
  return result;
}

}  // namespace kavrel::repository
