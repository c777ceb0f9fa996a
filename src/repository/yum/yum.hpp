#pragma once
// Yum metadata: the index repodata/repomd.xml and its gzip-compressed
// package list, as the repository model's Metadata and Package. Parsed state
// sits behind the object's own mutex; reading and decompressing happen
// before it is taken. Failures are the XML, gzip and hex readers' errors.

#include <memory>
#include <string_view>

#include "repository/repository.hpp"

namespace kavrel::repository::yum {

// A new, empty yum metadata object (no index, no package list).
std::unique_ptr<Metadata> MakeMetadata();

// The digest kind of a yum checksum type name, any letter case ("sha256",
// "SHA256"); None for a name it does not know.
HashKind HashKindOf(std::string_view name);

}  // namespace kavrel::repository::yum
