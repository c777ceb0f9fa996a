#pragma once
// The console progress line: one line on standard output summing every
// stream of a batch (bytes done / total, a bar, percentage, rate, time left
// or elapsed), redrawn every 200 ms on its own thread after a carriage
// return, padded to the console width. Counting is one atomic addition per
// read or write. The display reports no errors.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/io.hpp"
#include "progress/progress.hpp"

namespace kavrel::progress::console {

enum class Status { Reading = 0, Writing = 1, Done = 2 };

// The state of every stream of a bar, by identity, under one mutex.
class WorkStatus {
 public:
  void Set(StreamId id, Status status);
  // Reading (the zero value) for an id never recorded.
  Status Get(StreamId id) const;
  int Len() const;
  int Complete() const;
  int Remaining() const { return Len() - Complete(); }

 private:
  // The run of done streams that holds id, or done_.end().
  std::map<StreamId, StreamId>::const_iterator doneRun(StreamId id) const;
  void addDone(StreamId id);
  void removeDone(std::map<StreamId, StreamId>::const_iterator run, StreamId id);

  mutable std::mutex l_;
  std::map<StreamId, Status> active_;  // streams not done
  // Done streams as runs of consecutive identities, first to last: the
  // streams of a batch end about in the order they began, so a batch of
  // any length keeps a few runs instead of an entry per stream.
  std::map<StreamId, StreamId> done_;
  int doneCount_ = 0;
};

// What a bar draws on, replaceable in tests.
struct Options {
  std::shared_ptr<io::Writer> out;                             // null: standard output
  std::function<int()> consoleWidth;                           // null: the console's columns
  std::function<std::chrono::steady_clock::time_point()> now;  // null: the steady clock
  std::chrono::milliseconds period{200};
};

namespace detail {
struct Shared;
}

class Bar final : public Progress {
 public:
  // With the default options: total 0, drawn to standard output at the
  // console's width.
  explicit Bar(Options options = {});
  ~Bar() override;  // stops a running bar
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  Bar& IncrementTotalSize(std::int64_t n) override;
  std::shared_ptr<progress::Reader> Reader(io::Reader* src) override;
  Bar& Start() override;
  void Stop() override;
  Bar& WithTotalSize(std::int64_t n) override;
  Bar& WithWidth(int width) override;
  std::shared_ptr<progress::Writer> Writer(io::Writer* dst) override;

  const WorkStatus& Workers() const;
  // The line as it would be drawn now, without carriage return or line end.
  std::string Line();

 private:
  void redraw(std::stop_token stop);
  void draw(bool final);
  std::string compose(bool final);
  int width() const;

  Options options_;
  std::shared_ptr<detail::Shared> shared_;
  std::atomic<int> forcedWidth_{-1};
  std::mutex drawMu_;
  bool started_ = false;
  bool stopped_ = false;
  bool totalKnown_ = true;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastChange_;
  std::int64_t startDone_ = 0;
  std::int64_t lastDone_ = 0;
  std::condition_variable_any wake_;
  std::mutex wakeMu_;
  std::jthread task_;
};

// "%d B" below 1 KiB, else two decimals and the largest fitting unit of
// powers of 1024 up to TiB: "1.50 KiB".
std::string FormatBytes(std::int64_t n);
// Whole seconds as 1h2m3s, 2m0s, 59s, 0s; with Days::Split a duration longer
// than a day is preceded by its whole days and "d".
enum class Days { Split, AsHours };
std::string FormatDuration(std::chrono::seconds d, Days days);

}  // namespace kavrel::progress::console
