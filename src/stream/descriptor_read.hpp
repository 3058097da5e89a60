#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stream {

// One read of `sd` into `buf`: the bytes read, base::ErrEOF() at the end of the stream, or
// ctx.Err() as soon as `ctx` ends while the read waits (the read is cancelled then).
boost::asio::awaitable<base::Result<std::size_t>> ReadDescriptor(
    boost::asio::posix::stream_descriptor& sd, const base::Context& ctx,
    std::span<std::uint8_t> buf);

}  // namespace stream
