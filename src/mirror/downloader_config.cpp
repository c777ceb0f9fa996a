#include "mirror/downloader_config.hpp"

namespace kavrel::mirror {

Result<downloader::Config> NewDownloaderConfig(const Config& cfg) {
  auto d = downloader::NewConfig(cfg.Baseurl, cfg.CaCertPath, cfg.ClientCertPath, cfg.Debug);
  if (!d) return Fail(d.error());
  if (Error err = d->ParseCerts(cfg.CaCertBlock, cfg.ClientCertBlock)) return Fail(err);
  d->InsecureSkipVerify = cfg.InsecureSkipVerify;
  d->Retries = cfg.Retries;
  d->TimeoutSeconds = cfg.TimeoutSeconds;
  d->LimitRate = cfg.LimitRate;
  return d;
}

}  // namespace kavrel::mirror
