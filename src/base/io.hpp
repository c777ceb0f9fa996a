#pragma once
// Byte streams. A Read that returns 0 with no error is the end of input.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kavrel::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means end of input.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::span<const char> data) = 0;
};

enum class Whence { Start, Current, End };

class Seeker {
 public:
  virtual ~Seeker() = default;
  [[nodiscard]] virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadSeeker : public Reader, public Seeker {};
class WriteCloser : public Writer, public Closer {};

// Copies src into dst through a buffer of bufSize bytes; returns the byte count.
[[nodiscard]] Result<std::int64_t> Copy(Writer& dst, Reader& src, std::size_t bufSize = 256 * 1024);

// Reads src to its end into a string. Only for small documents.
[[nodiscard]] Result<std::string> ReadAll(Reader& src);

// Whether a and b hold the same bytes, compared as they stream (nothing is
// held whole). Read errors are returned unchanged.
[[nodiscard]] Result<bool> SameContent(Reader& a, Reader& b);

// A reader over bytes held by the caller.
class SpanReader : public Reader {
 public:
  explicit SpanReader(std::span<const char> data) : data_(data) {}
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::span<const char> data_;
  std::size_t pos_ = 0;
};

// A writer that appends to a string.
class StringWriter : public Writer {
 public:
  Error Write(std::span<const char> data) override {
    out.append(data.data(), data.size());
    return {};
  }
  std::string out;
};

// Gathers small writes into one buffer before passing them on, for a sink
// where every write is a system call. Writes as large as the buffer pass
// straight through. Flush passes on what is held; nothing is passed on
// implicitly, also not on destruction. w's errors are returned unchanged.
// The buffer is allocated, uninitialised, on the first write that needs it:
// a small body written through a large buffer costs no more than its size.
class BufferedWriter : public Writer {
 public:
  BufferedWriter(Writer& w, std::size_t size) : w_(w), size_(size) {}
  Error Write(std::span<const char> data) override;
  Error Flush();

 private:
  Writer& w_;
  std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t held_ = 0;
};

// Passes writes on to w while the bytes in all stay within max; the write
// that would go past it passes nothing on and fails with tooLong(max), so
// an endless body stops at its bound. w's errors are returned unchanged.
class LimitedWriter : public Writer {
 public:
  LimitedWriter(Writer& w, std::int64_t max, std::function<Error(std::int64_t max)> tooLong)
      : w_(w), max_(max), tooLong_(std::move(tooLong)) {}
  Error Write(std::span<const char> data) override;
  std::int64_t Written() const { return n_; }

 private:
  Writer& w_;
  std::int64_t max_;
  std::function<Error(std::int64_t)> tooLong_;
  std::int64_t n_ = 0;
};

}  // namespace kavrel::io
