/*
 * Moves bytes from the calling thread to dst through a fixed pool of buffers. Write fills a buffer
 * taken from free_ and appends it to queued_ once full. The worker thread writes each queued chunk
 * to dst and returns its buffer to free_. All of this state is guarded by mu_, and changed_ is
 * notified on every hand-over so both sides can wait on it.
 */
#include "base/threaded_writer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kavrel::io {

ThreadedWriter::ThreadedWriter(Writer& dst, std::size_t bufferSize, std::size_t buffers)
    : dst_(dst), bufferSize_(std::max<std::size_t>(bufferSize, 1)) {
  free_.reserve(buffers);
  for (std::size_t i = 0; i < std::max<std::size_t>(buffers, 1); ++i) {
    // Left uninitialised: every byte is written before it is read.
    free_.push_back(std::make_unique_for_overwrite<char[]>(bufferSize_));
  }
  // Started last, so the worker only ever sees a fully built pool.
  worker_ = std::jthread([this](std::stop_token st) { run(st); });
}

ThreadedWriter::~ThreadedWriter() {
  (void)Drain();
  // The stop is requested only after Drain, so queued chunks still reach dst; the jthread member
  // then joins the worker.
  worker_.request_stop();
  changed_.notify_all();
}

void ThreadedWriter::submitLocked() {
  if (!filling_.data || filling_.size == 0) return;
  queued_.push_back(std::move(filling_));
  filling_ = Chunk{};
  changed_.notify_all();
}

Error ThreadedWriter::Write(std::span<const char> data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    if (err_) return err_;
    if (!filling_.data) {
      changed_.wait(lock, [&] { return !free_.empty() || static_cast<bool>(err_); });
      if (err_) return err_;
      filling_.data = std::move(free_.back());
      free_.pop_back();
      filling_.size = 0;
    }
    // Copies only what fits. With 64 KiB buffers, 60 KiB filled and 10 KiB given, 4 KiB completes
    // this buffer, which is queued, and the other 6 KiB start the next one.
    const std::size_t n = std::min(data.size(), bufferSize_ - filling_.size);
    std::memcpy(filling_.data.get() + filling_.size, data.data(), n);
    filling_.size += n;
    data = data.subspan(n);
    if (filling_.size == bufferSize_) submitLocked();
  }
  // A partly filled buffer stays in filling_ until more data fills it or Drain queues it.
  return err_;
}

Error ThreadedWriter::Drain() {
  std::unique_lock lock(mu_);
  submitLocked();
  // busy_ covers the chunk the worker has already taken off the queue but not yet finished
  // writing.
  changed_.wait(lock, [&] { return (queued_.empty() && !busy_) || static_cast<bool>(err_); });
  return err_;
}

void ThreadedWriter::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, st, [&] { return !queued_.empty(); });
    // After a stop request the wait returns at once, but chunks still queued are written first.
    if (queued_.empty()) return;  // stopped with nothing left
    Chunk chunk = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    Error err;
    // After the first error, later chunks are dropped, yet their buffers still go back to free_.
    if (!err_) {
      // The lock is released during dst's write so Write can keep filling buffers meanwhile.
      lock.unlock();
      err = dst_.Write({chunk.data.get(), chunk.size});
      lock.lock();
    }
    if (err && !err_) err_ = std::move(err);
    busy_ = false;
    free_.push_back(std::move(chunk.data));
    changed_.notify_all();
  }
}

}  // namespace kavrel::io
