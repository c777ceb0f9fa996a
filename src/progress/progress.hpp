#pragma once
// What the mirror engine needs of a progress display: one Progress per batch
// of transfers, and Reader/Writer streams that count the bytes passing
// through them into it. Errors of the wrapped streams pass through
// unchanged; the display itself reports none.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/io.hpp"

namespace kavrel::progress {

// A stream's identity: a random (version 4) UUID.
using StreamId = std::array<std::uint8_t, 16>;

// Per-stream display settings. Each With* returns a changed copy and leaves
// the receiver as it was.
class Output {
 public:
  Output() = default;
  explicit Output(StreamId id) : id_(id) {}

  Output WithPrefix(std::string prefix) const;
  Output WithSuffix(std::string suffix) const;
  Output WithDisplayItemCount() const;
  Output WithoutDisplayItemCount() const;
  Output WithDisplayRate() const;
  Output WithoutDisplayRate() const;
  Output WithDisplayElapsedTime() const;
  Output WithoutDisplayElapsedTime() const;

  const StreamId& Id() const { return id_; }
  const std::string& Prefix() const { return prefix_; }
  const std::string& Suffix() const { return suffix_; }
  bool DisplayItemCount() const { return displayItemCount_; }
  bool DisplayRate() const { return displayRate_; }
  bool DisplayElapsedTime() const { return displayElapsedTime_; }

 private:
  StreamId id_{};
  std::string prefix_;
  std::string suffix_;
  bool displayItemCount_ = false;
  bool displayRate_ = false;
  bool displayElapsedTime_ = false;
};

// The display settings of one stream, and copies of them changed by one
// setting, as counted readers and writers both offer them.
class StreamSettings {
 public:
  virtual ~StreamSettings() = default;
  virtual const Output& Settings() const = 0;

  Output WithPrefix(std::string prefix) const { return Settings().WithPrefix(std::move(prefix)); }
  Output WithSuffix(std::string suffix) const { return Settings().WithSuffix(std::move(suffix)); }
  Output WithDisplayItemCount() const { return Settings().WithDisplayItemCount(); }
  Output WithoutDisplayItemCount() const { return Settings().WithoutDisplayItemCount(); }
  Output WithDisplayRate() const { return Settings().WithDisplayRate(); }
  Output WithoutDisplayRate() const { return Settings().WithoutDisplayRate(); }
  Output WithDisplayElapsedTime() const { return Settings().WithDisplayElapsedTime(); }
  Output WithoutDisplayElapsedTime() const { return Settings().WithoutDisplayElapsedTime(); }
};

// A counted byte source. The wrapped source is the caller's and must outlive
// the reads; Read without one fails.
class Reader : public io::Reader, public StreamSettings {
 public:
  virtual Reader& WithReader(io::Reader* src) = 0;
  // Sets the expected size and adds it to the display's total.
  virtual Reader& WithSize(std::int64_t n) = 0;
};

// A counted byte sink. The wrapped sink is the caller's and must outlive the
// writes; Write without one fails.
class Writer : public io::Writer, public StreamSettings {
 public:
  virtual Writer& WithWriter(io::Writer* dst) = 0;
  // Sets the expected size and adds it to the display's total.
  virtual Writer& WithSize(std::int64_t n) = 0;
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
