/*
 * Copies the run settings into a downloader Config: files and debug first, then the archive
 * certificates, then the transfer limits. Any parse error returns early.
 */
#include "mirror/downloader_config.hpp"

namespace kavrel::mirror {

Result<downloader::Config> MakeDownloaderConfig(const Config& cfg) {
  auto d = downloader::MakeConfig(cfg.Baseurl, cfg.CaCertPath, cfg.ClientCertPath, cfg.Debug);
  if (!d) return Fail(d.error());
  TRY(d->ParseCerts(cfg.CaCertBlock, cfg.ClientCertBlock));
  d->InsecureSkipVerify = cfg.InsecureSkipVerify;
  d->Retries = cfg.Retries;
  d->TimeoutSeconds = cfg.TimeoutSeconds;
  d->LimitRate = cfg.LimitRate;
  return d;
}

}  // namespace kavrel::mirror
