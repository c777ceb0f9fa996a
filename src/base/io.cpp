/*
 * Builds stream helpers on Reader and Writer. Copy pumps one buffer from a reader into a writer,
 * and ReadAll uses it to fill a StringWriter. SameContent compares two readers chunk by chunk.
 * SpanReader serves caller-held bytes, BufferedWriter gathers small writes until Flush or a full
 * buffer, and LimitedWriter refuses any write that would exceed its bound.
 */
#include "base/io.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kavrel::io {

Result<std::int64_t> Copy(Writer& dst, Reader& src, std::size_t bufSize) {
  std::vector<char> buf(bufSize);
  std::int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    // A read of 0 ends the copy. total then holds every byte passed to dst.
    if (*n == 0) return total;
    if (auto err = dst.Write(std::span<const char>(buf.data(), *n))) return Fail(err);
    total += static_cast<std::int64_t>(*n);
  }
}

Result<std::string> ReadAll(Reader& src) {
  StringWriter w;
  if (auto n = Copy(w, src, 64 * 1024); !n) return Fail(n.error());
  return std::move(w.out);
}

namespace {
// Fills buf from r as far as r goes: short reads are not the end of input.
Result<std::size_t> readFull(Reader& r, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}
}  // namespace

Result<bool> SameContent(Reader& a, Reader& b) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> bufA(kChunk), bufB(kChunk);
  for (;;) {
    auto na = readFull(a, bufA);
    if (!na) return Fail(na.error());
    auto nb = readFull(b, bufB);
    if (!nb) return Fail(nb.error());
    // readFull fills both chunks, so different short-read patterns of a and b cannot look like a
    // difference. A chunk shorter than kChunk means both readers reached their end.
    if (*na != *nb || std::memcmp(bufA.data(), bufB.data(), *na) != 0) return false;
    if (*na < kChunk) return true;
  }
}

Result<std::size_t> SpanReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error BufferedWriter::Write(std::span<const char> data) {
  while (!data.empty()) {
    // With nothing held, data of at least size_ bytes skips the buffer. With size_ 4096, for
    // example, a 10000-byte write goes to w_ in one call.
    if (held_ == 0 && data.size() >= size_) return w_.Write(data);
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(size_);
    const std::size_t n = std::min(data.size(), size_ - held_);
    std::memcpy(buf_.get() + held_, data.data(), n);
    held_ += n;
    data = data.subspan(n);
    if (held_ == size_) {
      TRY(Flush());
    }
  }
  return {};
}

Error BufferedWriter::Flush() {
  if (held_ == 0) return {};
  Error err = w_.Write(std::span<const char>(buf_.get(), held_));
  // held_ is cleared even when the write fails, so the held bytes are dropped.
  held_ = 0;
  return err;
}

Error LimitedWriter::Write(std::span<const char> data) {
  // With max 100 and 90 written, a 20-byte write fails, passes nothing on, and leaves n_ at 90.
  if (static_cast<std::int64_t>(data.size()) > max_ - n_) return tooLong_(max_);
  n_ += static_cast<std::int64_t>(data.size());
  return w_.Write(data);
}

}  // namespace kavrel::io
