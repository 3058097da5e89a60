#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "base/error.hpp"
#include "stream/byte_stream.hpp"

namespace stream {

// A descriptor of this system: an int on POSIX systems, a HANDLE on Windows.
using NativePipe = boost::asio::readable_pipe::native_handle_type;

// The read end `fd` of a pipe (on POSIX systems also a terminal or file) as a ByteStream that
// owns it; Close closes it. On Windows `fd` must be overlapped, as OpenPipe's read end is.
std::unique_ptr<ByteStream> NewFdStream(const boost::asio::any_io_executor& ex, NativePipe fd);

// A new pipe whose two ends are not inherited by children unless handed over on purpose. The read
// end suits NewFdStream; the write end is an ordinary blocking one, for a child's standard output
// or a plain write.
struct Pipe {
  NativePipe read;
  NativePipe write;
};
base::Result<Pipe> OpenPipe();

// Closes one end of a pipe.
void ClosePipe(NativePipe fd);

}  // namespace stream
