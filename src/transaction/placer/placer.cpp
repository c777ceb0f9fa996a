#include "transaction/placer/placer.hpp"

#include <utility>

#include "base/file.hpp"

namespace kavrel::transaction::placer {

Placer::Placer(FailFunc onFail)
    : wholeFileSystem_(os::CanSyncFileSystem()),
      onFail_(std::move(onFail)),
      thread_([this](std::stop_token st) { run(std::move(st)); }) {}

Placer::~Placer() {
  (void)Wait();
  thread_.request_stop();
  thread_.join();
}

Error Placer::Place(std::shared_ptr<atomic::StagedFile> f) {
  // Closed now, so that waiting files hold no descriptors; the flush of the
  // whole file system covers closed files too. Without that flush the file
  // stays open for Commit to flush.
  if (wholeFileSystem_) {
    if (Error err = f->CloseUnsynced(); err && !atomic::IsClosed(err)) return err;
  }
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(f));
  }
  ready_.notify_one();
  return {};
}

Error Placer::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return pending_.empty() && !busy_; });
  return first_;
}

void Placer::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, st, [this] { return !pending_.empty(); });
    if (pending_.empty()) return;  // stopped with nothing left to place
    // Everything handed over while the previous batch was flushed goes
    // into the next flush.
    auto batch = std::exchange(pending_, {});
    busy_ = true;
    lock.unlock();
    placeBatch(batch);
    lock.lock();
    busy_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

void Placer::placeBatch(const std::vector<std::shared_ptr<atomic::StagedFile>>& batch) {
  if (!wholeFileSystem_) {
    for (const auto& f : batch) {
      if (Error err = f->Commit()) fail(*f, err);
    }
    return;
  }
  // One flush per file system the batch lies on (normally one).
  std::vector<std::string> names;
  names.reserve(batch.size());
  for (const auto& f : batch) names.push_back(f->Name());
  const std::vector<Error> flushed = os::SyncFileSystemsOf(names);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (const Error& err = flushed[i]) {
      fail(*batch[i], err);
      continue;
    }
    if (Error err = batch[i]->Commit()) fail(*batch[i], err);
  }
}

void Placer::fail(const atomic::StagedFile& f, const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!first_) first_ = err;
  }
  if (onFail_) onFail_(f, err);
}

}  // namespace kavrel::transaction::placer
