/*
 * Refills the get area from the reader on underflow. A read error is stored in err_ and ends the
 * stream like end of input, and each later underflow returns eof without reading again.
 */
#include "base/istream.hpp"

namespace kavrel::io {

ReaderStreamBuf::int_type ReaderStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (err_) return traits_type::eof();
  auto n = r_.Read(buf_);
  if (!n) {
    err_ = n.error();
    return traits_type::eof();
  }
  if (*n == 0) return traits_type::eof();
  setg(buf_.data(), buf_.data(), buf_.data() + *n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace kavrel::io
