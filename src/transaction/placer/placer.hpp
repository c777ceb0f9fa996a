#pragma once
// Moves finished atomic files onto their final paths on a thread of its own,
// so that the threads that wrote them go on with other work while the data
// reaches storage. No file is renamed before its data is on storage: where
// the platform can flush a whole file system at once, files are closed
// unflushed, gathered while the previous flush runs, and renamed after one
// flush that covers them all; elsewhere each file is flushed and renamed by
// its own Commit. A file that cannot be flushed or renamed stays staged for
// its owner to abandon, and its error is reported.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "transaction/atomic/atomic.hpp"

namespace kavrel::transaction::placer {

class Placer {
 public:
  // Called on the placer's thread for each file that could not be placed.
  using FailFunc = std::function<void(const atomic::StagedFile&, const Error&)>;

  explicit Placer(FailFunc onFail = {});
  // Waits for the files handed over, then ends the thread.
  ~Placer();
  Placer(const Placer&) = delete;
  Placer& operator=(const Placer&) = delete;

  // Hands over f, whose content is complete: nothing else may use it until
  // Wait returns. Fails, keeping nothing, when f cannot be closed; the
  // caller then abandons it.
  Error Place(std::shared_ptr<atomic::StagedFile> f);
  // Waits until every file handed over is placed or has failed; the first
  // failure since the placer was made.
  Error Wait();

 private:
  void run(std::stop_token st);
  void placeBatch(const std::vector<std::shared_ptr<atomic::StagedFile>>& batch);
  void fail(const atomic::StagedFile& f, const Error& err);

  const bool wholeFileSystem_;
  FailFunc onFail_;
  std::mutex mu_;
  std::condition_variable_any ready_;  // pending_ gained a file
  std::condition_variable idle_;       // pending_ empty and no batch running
  std::vector<std::shared_ptr<atomic::StagedFile>> pending_;
  bool busy_ = false;
  Error first_;
  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace kavrel::transaction::placer
