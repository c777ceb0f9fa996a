#pragma once
// Readers and writers over memory that the unit tests share.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::testing {

// Hands out at most step bytes per read, as a pipe or socket may, to cross
// every chunk boundary. At the end it reads nothing, or fails with atEnd
// when one is given.
class TrickleReader final : public io::Reader {
 public:
  explicit TrickleReader(std::string data, std::size_t step = 1, Error atEnd = {})
      : data_(std::move(data)), step_(step), atEnd_(std::move(atEnd)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size() && atEnd_) return Fail(atEnd_);
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  Error atEnd_;
  std::size_t pos_ = 0;
};

// Gathers what is written to it, also from several threads at once.
class LockedStringWriter final : public io::Writer {
 public:
  Error Write(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    out_.append(data.data(), data.size());
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::string out_;
};

}  // namespace kavrel::testing
