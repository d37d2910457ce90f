// Implements certificate generation with OpenSSL: key, subject, alternative
// names, basic constraints and the signature.
#include "gateway_sim/cert_gen.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace kestrel::sim {
namespace {

// Issues an X.509 certificate for a freshly made key and returns both as PEM text. An issuer, if
// given, is parsed from PEM first; otherwise the new certificate and key act as their own signer.
// Names, dates and extensions are filled in before signing, because the signature covers them all.
// Keys, certificates and BIOs sit in owning pointers, so an early error return releases them.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest queued OpenSSL error and drops the others, so that a later failure does not
// pick up a stale one.
Error OpenSslFailure(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

std::string BioText(BIO* bio) {
  // The pointer leads into the BIO's own memory, so the text is copied out while the BIO is still
  // alive.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" key identifier is computed from the subject certificate's public key, so
  // IssueCertificate must set that key before it adds extensions.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<PemPair> IssueCertificate(const CertRequest& request) {
  // Any key type other than "rsa" gives a P-256 key, and rsaBits is then ignored.
  KeyPtr key(request.keyType == "rsa" ? EVP_RSA_gen(static_cast<unsigned>(request.rsaBits))
                                      : EVP_EC_gen("P-256"));
  if (!key) return OpenSslFailure("generate key");

  CertPtr issuerCert;
  KeyPtr issuerKey;
  if (request.issuer != nullptr) {
    BioPtr cb(BIO_new_mem_buf(request.issuer->certPem.data(),
                              static_cast<int>(request.issuer->certPem.size())));
    BioPtr kb(BIO_new_mem_buf(request.issuer->keyPem.data(),
                              static_cast<int>(request.issuer->keyPem.size())));
    issuerCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!issuerCert || !issuerKey) return OpenSslFailure("read issuer");
  }

  CertPtr cert(X509_new());
  // X.509 versions count from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes in DER, which would otherwise need a
  // leading zero byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                             -1, -1, 0);
  X509* signerCert = issuerCert ? issuerCert.get() : cert.get();
  // When self-signed, this copies the certificate's own subject, so the common name must already
  // be in place.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signerCert));

  std::string san;
  for (const std::string& d : request.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const std::string& ip : request.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  // The chain stops at the first extension that fails. A CA gets no extended key usage, and a
  // request without names or addresses gets no alternative name extension.
  bool ok = AddExtension(cert.get(), signerCert, NID_basic_constraints,
                         request.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExtension(cert.get(), signerCert, NID_key_usage,
                         request.isCA ? "critical,keyCertSign,cRLSign"
                                      : "critical,digitalSignature,keyEncipherment") &&
            AddExtension(cert.get(), signerCert, NID_subject_key_identifier, "hash") &&
            (request.isCA || AddExtension(cert.get(), signerCert, NID_ext_key_usage,
                                          "serverAuth")) &&
            (san.empty() || AddExtension(cert.get(), signerCert, NID_subject_alt_name, san));
  if (!ok) return OpenSslFailure("add certificate extension");
  EVP_PKEY* signer = issuerKey ? issuerKey.get() : key.get();
  const EVP_MD* digest = EVP_get_digestbyname(request.digest.c_str());
  if (digest == nullptr) return Error("unknown digest " + request.digest);
  if (X509_sign(cert.get(), signer, digest) == 0) return OpenSslFailure("sign certificate");

  BioPtr certOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(certOut.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return OpenSslFailure("write PEM");
  }
  return PemPair{BioText(certOut.get()), BioText(keyOut.get())};
}

}  // namespace kestrel::sim
