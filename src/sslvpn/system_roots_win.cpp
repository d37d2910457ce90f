// Implements LoadSystemRoots with the certificates of Windows' ROOT store
// (the current user's view of it, which includes the machine's roots).
// <wincrypt.h> comes before OpenSSL's headers, which undefine its
// conflicting names.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "sslvpn/system_roots.h"

namespace kestrel::sslvpn {

bool LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  X509_STORE* verify = SSL_CTX_get_cert_store(ctx);
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is no root of ours
    X509_STORE_add_cert(verify, x);  // a duplicate is not an error worth stopping for
    X509_free(x);
  }
  CertCloseStore(store, 0);
  return true;
}

}  // namespace kestrel::sslvpn
