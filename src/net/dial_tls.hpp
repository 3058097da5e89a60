#pragma once

// Internal to src/net: the TLS client step shared by wss and https. Only the TLS units include it.

#include <string>

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>

#include "net/dial_tcp.hpp"

namespace net::detail {

namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

#if defined(_WIN32)
// Adds the certificates of Windows' store of trusted roots to `ctx`'s store.
void AddWindowsRoots(SSL_CTX* ctx);
#endif

// The system's trusted roots, loaded once.
inline ssl::context& TlsClientContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
#if defined(_WIN32)
    // OpenSSL has no default place for them on Windows; the system keeps them in its store.
    AddWindowsRoots(c.native_handle());
#else
    c.set_default_verify_paths();
#ifdef __APPLE__
    // An OpenSSL linked into the program looks for roots where it was built (Homebrew's prefix),
    // which a Mac without Homebrew does not have; macOS keeps its own bundle of them here.
    boost::system::error_code absent;
    c.load_verify_file("/etc/ssl/cert.pem", absent);
#endif
#endif
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Shakes hands over the connected `tls` with server name indication and the certificate's
// host-name check for `host`; gives up (closing the socket) when `ctx` ends.
inline asio::awaitable<base::Error> TlsHandshake(const base::Context& ctx, TlsStream& tls,
                                                 const std::string& host) {
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(host));
  auto drop = [&tls] {
    boost::system::error_code ignored;
    tls.next_layer().close(ignored);
  };
  auto hook = ctx.OnDone(drop);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
  if (ctx.Done()) co_return base::Error::Wrap("tls handshake: ", ctx.Err());
  if (ec) {
    drop();
    co_return base::Errorf("tls handshake: {}", ec.message());
  }
  co_return base::Error();
}

}  // namespace net::detail
