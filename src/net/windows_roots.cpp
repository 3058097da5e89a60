// Windows' trusted roots for OpenSSL; other systems have a place OpenSSL knows.
#if defined(_WIN32)

#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace net::detail {

void AddWindowsRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is refused, which is fine
    X509_free(x);
  }
  ::CertCloseStore(roots, 0);
}

}  // namespace net::detail

#else

// Nothing to add: the POSIX systems' roots are where OpenSSL looks by default.

#endif
