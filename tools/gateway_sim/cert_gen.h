// Generates keys and X.509 certificates for the simulator and for tests.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace kestrel::sim {

/// A certificate and its private key, both in PEM form.
struct PemPair {
  std::string certPem;
  std::string keyPem;
};

struct CertRequest {
  std::string commonName = "kestrel-gateway-sim";
  std::vector<std::string> dnsNames;  ///< subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  ///< subjectAltName IP entries
  std::string keyType = "ec";  ///< "ec" (P-256) or "rsa"
  int rsaBits = 2048;
  std::string digest = "sha256";  ///< signature hash, e.g. "sha1" for legacy certificates
  bool isCA = false;
  /// Issuer; empty: self-signed.
  const PemPair* issuer = nullptr;
};

/// Makes a fresh key and a certificate valid from an hour ago for a year,
/// signed by the issuer or by itself.
Result<PemPair> IssueCertificate(const CertRequest& request);

}  // namespace kestrel::sim
