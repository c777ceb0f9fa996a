#pragma once
// The bridge from the run configuration to the downloader's: the credential
// files first, then the deployment archive's texts (its authorities are added
// to the file's, its client certificate replaces the file's). Fails with the
// file or certificate error before any request is made.

#include "base/error.hpp"
#include "downloader/downloader.hpp"
#include "mirror/config.hpp"

namespace kavrel::mirror {

[[nodiscard]] Result<downloader::Config> MakeDownloaderConfig(const Config& cfg);

}  // namespace kavrel::mirror
