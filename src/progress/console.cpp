/*
 * Implements the console progress bar. Every Reader and Writer a Bar hands out holds a shared_ptr
 * to the bar's detail::Shared, adds the bytes it moves to the done counter and its size to the
 * total, and records its state in WorkStatus. Start takes the baseline and launches a jthread that
 * redraws each period; Stop joins it and draws the final line with a line end. The line is
 * composed under drawMu_ and written outside it.
 */
#include "progress/console.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::progress::console {

namespace detail {
// What a bar shares with its streams; the streams may outlive the bar.
struct Shared {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
  WorkStatus workers;
};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

const logsetup::Logger& log() {
  static const logsetup::Logger logger = logsetup::GetLogger("kavrel.progress.console");
  return logger;
}

StreamId newId() {
  static std::atomic<StreamId> next{0};
  // Pre-increment, so the first identity is 1; the counter is process-wide, shared by all bars.
  return ++next;
}

void workDone(detail::Shared& shared, StreamId id) {
  log().Debug("stream {} complete", id);
  shared.workers.Set(id, Status::Done);
}

class StdoutWriter final : public io::Writer {
 public:
  Error Write(std::span<const char> data) override {
    // Flushed on each write so a line beginning with a carriage return shows at once; a short
    // write is an error.
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) return NewError("write standard output");
    std::fflush(stdout);
    return {};
  }
};

class Reader final : public progress::Reader {
 public:
  Reader(io::Reader* src, std::shared_ptr<detail::Shared> shared) : r_(src), shared_(std::move(shared)), id_(newId()) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!r_) return Fail(NewError("progress reader has no source"));
    auto n = r_->Read(buf);
    if (!n) return n;
    shared_->done.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    // A zero read into a non-empty buffer is end of input and marks the stream done; a zero read
    // into an empty buffer does not. Repeated end-of-input reads are harmless, since Set ignores a
    // stream already done.
    if (*n == 0 && !buf.empty()) workDone(*shared_, id_);
    return n;
  }
  Reader& WithReader(io::Reader* src) override {
    r_ = src;
    return *this;
  }
  Reader& WithSize(std::int64_t n) override {
    size_ = n;
    // Each call adds n to the total again, so sizing a stream twice counts it twice.
    shared_->total.fetch_add(n, std::memory_order_relaxed);
    return *this;
  }
  StreamId Id() const override { return id_; }

 private:
  io::Reader* r_;
  std::int64_t size_ = 0;
  std::shared_ptr<detail::Shared> shared_;
  StreamId id_;
};

class Writer final : public progress::Writer {
 public:
  Writer(io::Writer* dst, std::shared_ptr<detail::Shared> shared) : w_(dst), shared_(std::move(shared)), id_(newId()) {}

  Error Write(std::span<const char> data) override {
    if (!w_) return NewError("progress writer has no sink");
    // Bytes are counted only after the wrapped write succeeds.
    if (auto err = w_->Write(data)) return err;
    const auto n = static_cast<std::int64_t>(data.size());
    shared_->done.fetch_add(n, std::memory_order_relaxed);
    size_ -= n;
    // size_ counts down; a writer never sized starts at zero, so its first successful write marks
    // it done.
    if (size_ <= 0) workDone(*shared_, id_);
    return {};
  }
  Writer& WithWriter(io::Writer* dst) override {
    w_ = dst;
    return *this;
  }
  Writer& WithSize(std::int64_t n) override {
    size_ = n;
    shared_->total.fetch_add(n, std::memory_order_relaxed);
    return *this;
  }
  Writer& WithCountedSize(std::int64_t n) override {
    // Unlike WithSize, the total is left alone.
    size_ = n;
    return *this;
  }
  StreamId Id() const override { return id_; }

 private:
  io::Writer* w_;
  std::int64_t size_ = 0;
  std::shared_ptr<detail::Shared> shared_;
  StreamId id_;
};

}  // namespace

// upper_bound finds the first run starting after id, so only the run before it can hold id. With
// runs {1→3, 7→9}, id 8 lands on 7→9 and 8 ≤ 9, a hit; id 5 lands on 1→3 and 5 > 3, a miss.
std::map<StreamId, StreamId>::const_iterator WorkStatus::doneRun(StreamId id) const {
  auto it = done_.upper_bound(id);
  if (it == done_.begin()) return done_.end();
  --it;
  return id <= it->second ? it : done_.end();
}

void WorkStatus::addDone(StreamId id) {
  auto right = done_.find(id + 1);
  // The guard keeps id - 1 from wrapping around for an unsigned 0.
  auto left = id > 0 ? doneRun(id - 1) : done_.end();
  if (left != done_.end()) {
    // find on the run's key yields a mutable iterator, which the const_iterator from doneRun
    // cannot give.
    auto& last = done_.find(left->first)->second;
    if (right != done_.end()) {
      // Filling a gap joins both runs: {1→3, 5→6} plus 4 becomes {1→6}.
      last = right->second;
      done_.erase(right);
    } else {
      last = id;
    }
  } else if (right != done_.end()) {
    const StreamId last = right->second;
    done_.erase(right);
    // Extending a run leftwards needs a new key, so the right run is erased and reinserted from
    // id: {5→6} plus 4 becomes {4→6}.
    done_.emplace(id, last);
  } else {
    done_.emplace(id, id);
  }
  ++doneCount_;
}

void WorkStatus::removeDone(std::map<StreamId, StreamId>::const_iterator run, StreamId id) {
  const StreamId first = run->first;
  const StreamId last = run->second;
  // Erased before the emplaces because emplace does not overwrite and the left piece reuses key
  // first. Removing 4 from 1→6 leaves 1→3 and 5→6.
  done_.erase(run);
  if (first < id) done_.emplace(first, id - 1);
  if (id < last) done_.emplace(id + 1, last);
  --doneCount_;
}

void WorkStatus::Set(StreamId id, Status status) {
  std::lock_guard lock(l_);
  const auto run = doneRun(id);
  if (status == Status::Done) {
    // Done twice is ignored, so doneCount_ counts each stream once.
    if (run != done_.end()) return;
    active_.erase(id);
    addDone(id);
    return;
  }
  // A done stream set back to reading or writing leaves its run and rejoins active_.
  if (run != done_.end()) removeDone(run, id);
  active_[id] = status;
}

Status WorkStatus::Get(StreamId id) const {
  std::lock_guard lock(l_);
  if (doneRun(id) != done_.end()) return Status::Done;
  auto it = active_.find(id);
  return it == active_.end() ? Status::Reading : it->second;
}

int WorkStatus::Len() const {
  std::lock_guard lock(l_);
  // Every recorded stream, active or done.
  return static_cast<int>(active_.size()) + doneCount_;
}

int WorkStatus::Complete() const {
  std::lock_guard lock(l_);
  return doneCount_;
}

std::string FormatBytes(std::int64_t n) {
  constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  // Starts at -1 so the first division lands on KiB; the loop stops at TiB, so larger sizes stay
  // in TiB. 1536 divides once to 1.5, printed "1.50 KiB".
  int unit = -1;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", v, units[unit]);
}

std::string FormatDuration(std::chrono::seconds d, Days days) {
  // Negative durations clamp to 0s.
  std::int64_t s = std::max<std::int64_t>(d.count(), 0);
  std::string out;
  constexpr std::int64_t kDay = 24 * 3600;
  // Strictly longer than a day: 86400 s prints 24h0m0s, while 90061 s prints 1d1h1m1s.
  if (days == Days::Split && s > kDay) {
    out = fmt::format("{}d", s / kDay);
    s %= kDay;
  }
  const std::int64_t h = s / 3600;
  const std::int64_t m = s / 60 % 60;
  const std::int64_t sec = s % 60;
  if (h > 0) return out + fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return out + fmt::format("{}m{}s", m, sec);
  return out + fmt::format("{}s", sec);
}

Bar::Bar(Options options) : options_(std::move(options)), shared_(std::make_shared<detail::Shared>()) {
  if (!options_.out) options_.out = std::make_shared<StdoutWriter>();
  if (!options_.consoleWidth) options_.consoleWidth = [] { return platform::ConsoleWidth(); };
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

Bar::~Bar() {
  // Stop does nothing for a bar never started; for a started one it joins the thread and draws the
  // final line before the members go.
  Stop();
}

Bar& Bar::IncrementTotalSize(std::int64_t n) {
  shared_->total.fetch_add(n, std::memory_order_relaxed);
  return *this;
}

Bar& Bar::WithTotalSize(std::int64_t n) {
  // Replaces the total, where IncrementTotalSize adds to it.
  shared_->total.store(n, std::memory_order_relaxed);
  return *this;
}

Bar& Bar::WithWidth(int width) {
  // Negative widths clamp to 0; the initial -1 means ask the console, and width() treats any value
  // from 0 up as forced.
  forcedWidth_.store(std::max(width, 0));
  return *this;
}

std::shared_ptr<progress::Reader> Bar::Reader(io::Reader* src) {
  auto r = std::make_shared<console::Reader>(src, shared_);
  log().Debug("stream {} reading", r->Id());
  // Registered as Reading as soon as it exists, before any byte passes, so Len counts it from
  // creation.
  shared_->workers.Set(r->Id(), Status::Reading);
  return r;
}

std::shared_ptr<progress::Writer> Bar::Writer(io::Writer* dst) {
  auto w = std::make_shared<console::Writer>(dst, shared_);
  log().Debug("stream {} writing", w->Id());
  shared_->workers.Set(w->Id(), Status::Writing);
  return w;
}

const WorkStatus& Bar::Workers() const {
  return shared_->workers;
}

Bar& Bar::Start() {
  if (started_) return *this;
  {
    std::lock_guard lock(drawMu_);
    started_ = true;
    start_ = options_.now();
    lastChange_ = start_;
    // Bytes done before Start are the baseline, so the rate and time left count only what moves
    // afterwards.
    startDone_ = shared_->done.load(std::memory_order_relaxed);
    lastDone_ = startDone_;
    // Without a total there is nothing to measure a percentage or an
    // estimate against.
    totalKnown_ = shared_->total.load(std::memory_order_relaxed) != 0;
  }
  // The first line is drawn at once, before the thread's first period passes.
  draw(false);
  task_ = std::jthread([this](std::stop_token stop) { redraw(std::move(stop)); });
  return *this;
}

void Bar::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  task_.request_stop();
  // Joined before the final draw, so no periodic redraw can land after the line end.
  if (task_.joinable()) task_.join();
  draw(true);
}

void Bar::redraw(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      // The predicate is always false, so the wait ends only when the period elapses or a stop is
      // requested, which the stop_token overload of condition_variable_any wakes for.
      wake_.wait_for(lock, stop, options_.period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    draw(false);
  }
}

int Bar::width() const {
  if (int forced = forcedWidth_.load(); forced >= 0) return forced;
  // One column short of the console width, never below 0.
  return std::max(options_.consoleWidth() - 1, 0);
}

std::string Bar::Line() {
  std::lock_guard lock(drawMu_);
  return compose(stopped_);
}

void Bar::draw(bool final) {
  std::string text;
  {
    std::lock_guard lock(drawMu_);
    // The carriage return sends the cursor back so this line overwrites the last one.
    text = '\r';
    text += compose(final);
  }
  if (final) text += '\n';
  (void)options_.out->Write(std::span<const char>(text.data(), text.size()));
}

std::string Bar::compose(bool final) {
  const auto now = options_.now();
  const std::int64_t done = shared_->done.load(std::memory_order_relaxed);
  const std::int64_t total = shared_->total.load(std::memory_order_relaxed);
  // lastChange_ marks when done last moved; the estimate subtracts the stall since then.
  if (done != lastDone_) {
    lastDone_ = done;
    lastChange_ = now;
  }
  const std::int64_t counted = done - startDone_;
  using Seconds = std::chrono::duration<double>;

  const std::string counters = total > 0 ? fmt::format(" {} / {} ", FormatBytes(done), FormatBytes(total))
                                         : fmt::format(" {} / ? ", FormatBytes(done));
  std::string percent;
  if (totalKnown_ && total > 0) {
    percent = fmt::format(" {:6.2f}%", 100.0 * static_cast<double>(done) / static_cast<double>(total));
  }
  std::string rate;
  if (const double secs = Seconds(now - start_).count(); counted > 0 && secs > 0) {
    rate = fmt::format(" {}/s", FormatBytes(static_cast<std::int64_t>(static_cast<double>(counted) / secs)));
  }
  std::string timeBox;
  if (final) {
    timeBox = fmt::format(" {}", FormatDuration(std::chrono::floor<std::chrono::seconds>(now - start_), Days::AsHours));
  } else if (totalKnown_ && lastDone_ > startDone_ && total > done) {
    // Seconds per byte up to the last change, times the bytes left, less the stall since: 100
    // bytes in 10 s is 0.1 s a byte, 400 left gives 40 s, and 5 s since the last change leaves 35
    // s. Under 1 s nothing is shown.
    const double perByte = Seconds(lastChange_ - start_).count() / static_cast<double>(lastDone_ - startDone_);
    const double left = perByte * static_cast<double>(total - done) - Seconds(now - lastChange_).count();
    if (left >= 1)
      timeBox = fmt::format(" {}", FormatDuration(std::chrono::seconds(static_cast<std::int64_t>(left)), Days::Split));
  }

  const int w = width();
  std::string bar;
  // The bar gets whatever width the texts leave, less two for its brackets; with no room it is
  // left out.
  const int body = w - static_cast<int>(counters.size() + percent.size() + rate.size() + timeBox.size()) - 2;
  if (w > 0 && body > 0) {
    std::string cells(static_cast<std::size_t>(body), '-');
    if (total > 0) {
      const double frac = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
      // ceil fills a cell for any progress, and '>' replaces the last filled cell unless the bar
      // is full: body 10 at 25% gives ceil(2.5) = 3 cells, drawn "==>-------".
      const auto filled = static_cast<int>(std::min<double>(std::ceil(body * frac), body));
      std::fill_n(cells.begin(), filled, '=');
      if (filled > 0 && filled < body) cells[static_cast<std::size_t>(filled - 1)] = '>';
    } else {
      // A marker that moves with the bytes, resting at the right end.
      cells[static_cast<std::size_t>((done + body - 1) % body)] = '=';
    }
    bar = "[" + cells + "]";
  }

  std::string line = counters + bar + percent + rate + timeBox;
  // Padding to the width lets a shorter line cover a longer one drawn before it.
  if (w > 0 && static_cast<int>(line.size()) < w) line.append(static_cast<std::size_t>(w) - line.size(), ' ');
  return line;
}

}  // namespace kavrel::progress::console
