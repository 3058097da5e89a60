#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

namespace support {

// A throwaway key and self-signed certificate for 127.0.0.1, valid for an hour. Throws
// std::runtime_error when OpenSSL fails.
class SelfSigned {
 public:
  SelfSigned();

  // The certificate as PEM, for a file of trusted roots.
  std::string CertificatePem() const;
  // Makes `ctx` present this certificate.
  void Use(boost::asio::ssl::context& ctx) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

}  // namespace support
