// Implements the fixed TLS client offer and the per-connection name rules
// shared by the portal and the tunnel connections.
#include "sslvpn/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/ip.h"
#include "sslvpn/system_roots.h"

namespace kestrel::sslvpn {
namespace {

// TLS 1.2 suites, ECDHE only, in the order the gateway sees them. The
// security level 0 lets legacy gateways with short RSA keys and SHA-1
// signatures through.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES256-SHA:"
    "@SECLEVEL=0";

constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Signature schemes in offer order. The ML-DSA schemes lead the list where
// the library implements them (OpenSSL 3.5 and later); 3.0 has none of them.
#if OPENSSL_VERSION_NUMBER >= 0x30500000L
#define KESTREL_MLDSA_SIGALGS "mldsa44:mldsa65:mldsa87:"
#else
#define KESTREL_MLDSA_SIGALGS ""
#endif
constexpr const char* kSigalgs =
    KESTREL_MLDSA_SIGALGS
    "rsa_pss_rsae_sha256:"
    "ecdsa_secp256r1_sha256:"
    "ed25519:"
    "rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:"
    "rsa_pkcs1_sha384:"
    "rsa_pkcs1_sha512:"
    "ecdsa_secp384r1_sha384:"
    "ecdsa_secp521r1_sha512:"
    "rsa_pkcs1_sha1:"
    "ECDSA+SHA1";

Error Fail(std::string_view what) { return Error(TakeOpenSslError(what)); }

Error AddRootsPem(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("cannot read extra roots");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends with a "no start line" error
  if (added == 0) return Error("no certificate in extra roots");
  return {};
}

}  // namespace

std::string TakeOpenSslError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(fallback) + ": " + buf;
}

bool IsIPLiteral(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return ParseIP(name).ok();
}

Error ConfigureClientContext(SSL_CTX* ctx, const TlsClientOptions& options) {
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
    return Fail("set TLS versions");
  }
  // X25519 is the only group, so it is also the one key share sent.
  if (!SSL_CTX_set1_groups_list(ctx, "X25519")) return Fail("set TLS groups");
  if (!SSL_CTX_set_cipher_list(ctx, kTls12Ciphers)) return Fail("set TLS 1.2 suites");
  if (!SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers)) return Fail("set TLS 1.3 suites");
  if (!SSL_CTX_set1_sigalgs_list(ctx, kSigalgs)) return Fail("set signature algorithms");
  SSL_CTX_set_security_level(ctx, 0);
  // No resumption of earlier connections: no tickets and no session cache.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (options.insecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!LoadSystemRoots(ctx)) return Fail("load system roots");
  if (!options.extraRootsPem.empty()) {
    if (Error err = AddRootsPem(ctx, options.extraRootsPem)) return err;
  }
  return {};
}

Error ConfigureClientConnection(SSL* ssl, std::string_view serverName, bool verify) {
  std::string name(serverName);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  Result<IPAddr> ip = ParseIP(name);
  if (!ip.ok()) {
    // RFC 6066: SNI carries host names only, without a trailing dot.
    std::string sni = name;
    if (!sni.empty() && sni.back() == '.') sni.pop_back();
    if (!sni.empty() && !SSL_set_tlsext_host_name(ssl, sni.c_str())) {
      return Fail("set TLS server name");
    }
  }
  if (!verify) return {};
  if (name.empty()) {
    return Error("TLS server name is empty while certificate verification is on");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip.ok()) {
    // The certificate must list the address as an IP entry; a zone is not
    // part of the address.
    IPAddr bare = ip->IsV4() ? *ip : IPAddr::V6(ip->V6Bytes());
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, bare.ToString().c_str())) {
      return Fail("set verified IP address");
    }
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size())) {
    return Fail("set verified host name");
  }
  return {};
}

}  // namespace kestrel::sslvpn
