#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "stream/byte_stream.hpp"

namespace stream {

// The descriptor `fd` (a pipe, terminal or file) as a ByteStream that owns it; Close closes it.
std::unique_ptr<ByteStream> NewFdStream(const boost::asio::any_io_executor& ex, int fd);

}  // namespace stream
