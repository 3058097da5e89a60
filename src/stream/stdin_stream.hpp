#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "stream/byte_stream.hpp"

namespace stream {

// Standard input as a ByteStream. Close leaves descriptor 0 open but restores the file status
// flags the event loop changed (the shell shares them); the destructor does the same.
std::unique_ptr<ByteStream> NewStdinStream(const boost::asio::any_io_executor& ex);

}  // namespace stream
