#include "drivers/entitled.hpp"

#include <algorithm>

#include "base/dir.hpp"
#include "base/path.hpp"
#include "documents/entitlements.hpp"
#include "downloader/downloader.hpp"
#include "drivers/local_list.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/downloader_config.hpp"
#include "transaction/atomic/atomic.hpp"

namespace kavrel::mirror {

namespace {

const auto log = logsetup::GetLogger("kavrel.mirror");

// A run killed while it staged a local copy leaves the staged file behind;
// the next call removes such leftovers before staging anew.
void removeStaleCopies(const std::string& dir) {
  auto entries = os::ReadDir(dir);
  if (!entries) return;  // a folder that is not there yet holds nothing stale
  for (const auto& e : *entries) {
    if (!e.info.isRegular || !transaction::atomic::IsLeftoverName(e.name)) continue;
    if (Error err = os::Remove(path::Join(dir, e.name))) log.Debug("cannot remove a stale copy: {}", err.Message());
  }
}

// Streams the declarations byte for byte into a staged file that replaces
// the local copy only once the whole body has arrived, and only when it
// differs. Like the entitlements, only the owner may read it.
Error fetchLocationGroups(std::stop_token st, downloader::Downloader& d, const std::string& local) {
  constexpr unsigned privateMode = 0600;
  auto f = transaction::atomic::Open(local);
  if (!f) return f.error();
  f->SetCommittedMode(privateMode);
  io::LimitedWriter capped(*f, downloader::Downloader::MaxDocumentSize, [](std::int64_t max) {
    return Errorf("{}: document larger than {} bytes", LocationGroupsFile, max);
  });
  TRY(d.Get(std::move(st), std::string("/") + LocationGroupsFile, capped));
  if (auto in = os::File::Open(local)) {
    (void)f->Seek(0, io::Whence::Start);
    if (auto same = io::SameContent(*f, *in); same && *same) {
      (void)f->Abandon();
      return os::Chmod(local, privateMode);
    }
  }
  return f->Commit();
}

}  // namespace

Result<repositorypath::PathList> GetRepositoryList(const Config& cfg, std::string_view limitRepoType,
                                                   std::stop_token st) {
  auto dlcfg = MakeDownloaderConfig(cfg);
  if (!dlcfg) return Fail(dlcfg.error());
  auto d = std::make_shared<downloader::Downloader>(std::move(*dlcfg));

  // The document is small (and held to a bound): it is parsed from memory.
  auto body = d->GetString(st, std::string("/") + EntitlementsFile);
  if (!body) return Fail(body.error());
  io::SpanReader r(*body);
  auto e = entitlements::ParseEntitlements(r);
  if (!e) return Fail(e.error());
  removeStaleCopies(cfg.Output.empty() ? std::string(".") : cfg.Output);
  TRY((*e)->WriteEntitlementsFile(path::Join(cfg.Output, EntitlementsFile)));

  TRY(fetchLocationGroups(st, *d, path::Join(cfg.Output, LocationGroupsFile)));

  return filterRepoList(cfg, limitRepoType, (*e)->GetRepositoryList());
}

}  // namespace kavrel::mirror
