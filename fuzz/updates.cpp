// The update-stream reader over the input, handed out in pieces of varying size; the records it
// delivers and how it ends must not depend on where the reads split the stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json_fields.hpp"
#include "check.hpp"
#include "propresenter/updates.hpp"

namespace {

namespace asio = boost::asio;

class PieceStream : public stream::ByteStream {
 public:
  PieceStream(std::string_view data, std::uint32_t seed) : data_(data), seed_(seed) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context&,
                                                      std::span<std::uint8_t> buf) override {
    if (data_.empty()) co_return base::ErrEOF();
    std::size_t n = data_.size();
    if (seed_ != 0) {
      seed_ = seed_ * 1103515245u + 12345u;
      n = 1 + (seed_ >> 16) % 97;
    }
    n = std::min({n, data_.size(), buf.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string_view data_;
  std::uint32_t seed_;
};

struct Outcome {
  std::vector<propresenter::Update> got;
  std::string err;
  bool done = false;
};

Outcome Read(std::string_view data, std::uint32_t seed) {
  asio::io_context io;
  base::Context ctx;
  PieceStream r(data, seed);
  Outcome out;
  auto fn = [&out](propresenter::Update u) -> asio::awaitable<void> {
    out.got.push_back(std::move(u));
    co_return;
  };
  asio::co_spawn(io, propresenter::ReadUpdates(ctx, r, fn),
                 [&out](std::exception_ptr e, base::Error err) {
                   FUZZ_CHECK(!e);
                   out.err = err.message();
                   out.done = true;
                 });
  io.run();
  FUZZ_CHECK(out.done);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | (data[1] << 8) | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Outcome whole = Read(stream, 0);
  const Outcome pieces = Read(stream, seed);
  FUZZ_CHECK(whole.err == pieces.err);
  FUZZ_CHECK(whole.got == pieces.got);
  // The data of an update is JSON text as it arrived: it reads back as JSON.
  for (const auto& u : whole.got) {
    if (!u.data.empty()) FUZZ_CHECK(base::ParseJSON(u.data).ok());
  }
  return 0;
}
