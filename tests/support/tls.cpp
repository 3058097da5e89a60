/*
 * Builds a certificate that is its own issuer, so that a test can serve TLS with it and give
 * clients the same certificate as their trusted root. The constructor makes the key, fills in the
 * fields and signs; the two methods then only read the result, one as PEM text and one into an SSL
 * context. A failed check ends in an exception whose text names the step.
 */
#include "support/tls.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace support {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &v3, nid, value), X509_EXTENSION_free);
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  Check(ext && X509_add_ext(cert, ext.get(), -1) == 1, value);
}

}  // namespace

SelfSigned::SelfSigned() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free), cert_(X509_new(), X509_free) {
  Check(key_ && cert_, "no key");
  X509* cert = cert_.get();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key_.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // A client checks an IP address against the certificate's IP entries, never its name.
  AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  // Key identifiers, so that a certificate of the same name and another key is never taken for
  // this one's issuer.
  AddExtension(cert, NID_subject_key_identifier, "hash");
  // Copies the subject key identifier out of the certificate itself, so that extension must
  // already be there. The signature covers every field and comes last.
  AddExtension(cert, NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "not signed");
}

std::string SelfSigned::CertificatePem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(bio && PEM_write_bio_X509(bio.get(), cert_.get()) == 1, "no PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void SelfSigned::Use(boost::asio::ssl::context& ctx) const {
  Check(SSL_CTX_use_certificate(ctx.native_handle(), cert_.get()) == 1, "certificate refused");
  // OpenSSL checks the key against the certificate loaded just before.
  Check(SSL_CTX_use_PrivateKey(ctx.native_handle(), key_.get()) == 1, "key refused");
}

}  // namespace support
