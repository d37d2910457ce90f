// What a client offered in its ClientHello, as the simulator records it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace kestrel::sim {

struct ClientHelloInfo {
  uint16_t legacyVersion = 0;
  std::vector<uint16_t> versions;        ///< supported_versions extension
  std::vector<uint16_t> groups;          ///< supported_groups extension
  std::vector<uint16_t> keyShareGroups;  ///< groups with a key share
  std::vector<uint16_t> cipherSuites;    ///< in offer order
  std::vector<uint16_t> signatureAlgorithms;
  std::optional<std::string> serverName;  ///< SNI host name, when sent
  std::vector<uint16_t> extensions;       ///< extension types in order
  bool HasExtension(uint16_t type) const;

  /// One line: "key=v1,v2 ..." with numbers in 0x%04x form.
  std::string ToLine() const;
};

/// Reads the offer inside an OpenSSL client-hello callback.
ClientHelloInfo CaptureClientHello(SSL* ssl);

}  // namespace kestrel::sim
