/*
 * Splits a URL into what a client needs to connect and to write its request, accepting just the
 * two schemes the caller names. Ports default to 443 or 80, and a fragment is dropped.
 */
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "base/text.hpp"
#include "net/shared.hpp"

namespace net::detail {

base::Result<Endpoint> ParseEndpoint(const std::string& url, std::string_view plain,
                                     std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Errorf("bad URL: {}", parsed.error().message());
  const boost::urls::url_view u = *parsed;
  Endpoint ep;
  // Schemes match without regard to case.
  ep.tls = u.scheme_id() == boost::urls::string_to_scheme(secure);
  if (!ep.tls && u.scheme_id() != boost::urls::string_to_scheme(plain)) {
    return base::Errorf("unsupported scheme {}", base::Quote(u.scheme()));
  }
  ep.host = u.host_address();
  if (ep.host.empty()) return base::Errorf("bad URL: no host");
  ep.port = u.has_port() ? std::string(u.port()) : (ep.tls ? "443" : "80");
  // Keeps what `host` loses: for "[::1]:8080" the host is "::1", while the authority retains
  // brackets and port.
  ep.authority = u.encoded_host_and_port();
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

}  // namespace net::detail
