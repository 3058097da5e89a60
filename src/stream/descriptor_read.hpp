#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stream {

// One read of `pipe` into `buf`: the bytes read, base::ErrEOF() at the end of the stream, or
// ctx.Err() as soon as `ctx` ends while the read waits (the read is cancelled then). On POSIX
// systems the pipe may be any descriptor the event loop can watch (a pipe, a terminal); on Windows
// it is an overlapped handle, such as the read end of stream::OpenPipe.
boost::asio::awaitable<base::Result<std::size_t>> ReadDescriptor(boost::asio::readable_pipe& pipe,
                                                                 const base::Context& ctx,
                                                                 std::span<std::uint8_t> buf);

}  // namespace stream
