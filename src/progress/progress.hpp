#pragma once
// What the mirror engine needs of a progress display: one Progress per batch
// of transfers, and Reader/Writer streams that count the bytes passing
// through them into it. Errors of the wrapped streams pass through
// unchanged; the display itself reports none.

#include <cstdint>
#include <memory>

#include "base/io.hpp"

namespace kavrel::progress {

// A stream's identity within the process: a sequence number.
using StreamId = std::uint64_t;

// What counted readers and writers share.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual StreamId Id() const = 0;
};

// A counted byte source. The wrapped source is the caller's and must outlive
// the reads; Read without one fails.
class Reader : public io::Reader, public Stream {
 public:
  virtual Reader& WithReader(io::Reader* src) = 0;
  // Sets the expected size and adds it to the display's total.
  virtual Reader& WithSize(std::int64_t n) = 0;
};

// A counted byte sink. The wrapped sink is the caller's and must outlive the
// writes; Write without one fails.
class Writer : public io::Writer, public Stream {
 public:
  virtual Writer& WithWriter(io::Writer* dst) = 0;
  // Sets the expected size and adds it to the display's total.
  virtual Writer& WithSize(std::int64_t n) = 0;
  // Sets the expected size of a stream whose bytes the display's total
  // already counts (IncrementTotalSize before Start), without adding them
  // again: a batch can then make each stream when it begins instead of all
  // of them up front.
  virtual Writer& WithCountedSize(std::int64_t n) = 0;
};

// One display for a batch. Totals are set on one thread before Start; the
// streams may be used from many threads; Stop once all of them have ended.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual Progress& IncrementTotalSize(std::int64_t n) = 0;
  // A new counted reader over src (which may be null, to be set later).
  virtual std::shared_ptr<progress::Reader> Reader(io::Reader* src) = 0;
  virtual Progress& Start() = 0;
  virtual void Stop() = 0;
  virtual Progress& WithTotalSize(std::int64_t n) = 0;
  // Forces the line width in columns instead of asking the console.
  virtual Progress& WithWidth(int width) = 0;
  // A new counted writer into dst (which may be null, to be set later).
  virtual std::shared_ptr<progress::Writer> Writer(io::Writer* dst) = 0;
};

}  // namespace kavrel::progress
