#pragma once
// Shared by the fuzz targets: a reader that hands out the input in small
// chunks of varying size, so chunk boundaries fall everywhere a real stream
// could put them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/io.hpp"

namespace kavrel::fuzz {

// The fuzzer's bytes as characters; viewing object bytes as char is allowed.
inline std::span<const char> Chars(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

class ChunkReader final : public io::Reader {
 public:
  // Chunks cycle through 1..step bytes, with step taken from the input's
  // length; a length divisible by 8 gives everything at once.
  explicit ChunkReader(std::span<const char> data) : data_(data), step_(data.size() % 8) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (step_ != 0) n = std::min<std::size_t>(n, 1 + (calls_++ % step_));
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::span<const char> data_;
  std::size_t step_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

}  // namespace kavrel::fuzz
