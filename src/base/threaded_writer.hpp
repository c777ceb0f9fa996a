#pragma once
// ThreadedWriter hands what is written to another writer on a thread of its
// own, so the writing thread (a transfer receiving a large body) goes on
// while the destination digests and stores the bytes before. At most
// buffers x bufferSize bytes are in flight; a Write that finds them all
// taken waits for the destination.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::io {

class ThreadedWriter final : public Writer {
 public:
  explicit ThreadedWriter(Writer& dst, std::size_t bufferSize = 64 * 1024, std::size_t buffers = 8);
  // Drains first: dst has every byte written when the object is gone.
  ~ThreadedWriter() override;
  ThreadedWriter(const ThreadedWriter&) = delete;
  ThreadedWriter& operator=(const ThreadedWriter&) = delete;

  // Copies data into the buffers. Fails with dst's first error once one
  // happened; from then on nothing more reaches dst.
  Error Write(std::span<const char> data) override;
  // Waits until dst took every byte written so far; dst's first error.
  Error Drain();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  void run(std::stop_token st);
  // Queues the chunk being filled, if it holds anything. Needs mu_.
  void submitLocked();

  Writer& dst_;
  const std::size_t bufferSize_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<char[]>> free_;  // buffers ready to fill
  std::deque<Chunk> queued_;                   // filled, waiting for dst
  Chunk filling_;                              // the caller's current buffer
  bool busy_ = false;                          // dst is taking a chunk
  Error err_;                                  // dst's first error
  std::jthread worker_;                        // last: started after the rest
};

}  // namespace kavrel::io
