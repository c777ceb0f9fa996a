#pragma once
// A std::streambuf that pulls from an io::Reader, for libraries that only
// read std::istream. A read error ends the stream like end of input would;
// Err() then tells the two apart, so check it after the library is done.

#include <cstddef>
#include <streambuf>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::io {

class ReaderStreamBuf : public std::streambuf {
 public:
  explicit ReaderStreamBuf(Reader& r, std::size_t bufSize = 64 * 1024) : r_(r), buf_(bufSize) {}
  ReaderStreamBuf(const ReaderStreamBuf&) = delete;
  ReaderStreamBuf& operator=(const ReaderStreamBuf&) = delete;

  // The reader's error that ended the stream, if any.
  const Error& Err() const { return err_; }

 protected:
  int_type underflow() override;

 private:
  Reader& r_;
  std::vector<char> buf_;
  Error err_;
};

}  // namespace kavrel::io
