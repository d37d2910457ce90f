// Implements ClientHello capture: decodes the extensions the simulator's
// tests look at from OpenSSL's client-hello callback.
#include "gateway_sim/client_hello.h"

#include <algorithm>

#include "base/big_endian.h"
#include "base/format.h"

namespace kestrel::sim {
namespace {

// Decodes a client's raw TLS offer into a ClientHelloInfo and formats that as one log line.
// CaptureClientHello asks OpenSSL for each part, and extension bodies go through Reader, which
// checks the bytes left before it moves. OpenSSL lends these bytes only for the duration of the
// client-hello callback, so the capture has to run there and copies out what it keeps.
constexpr unsigned kServerName = 0, kGroups = 10, kSigalgs = 13, kVersions = 43, kKeyShare = 51;

// A cursor over borrowed bytes. A read that does not fit returns false and moves nothing, so reads
// can be chained with &&.
struct Reader {
  const unsigned char* p;
  size_t n;
  bool U8(size_t& v) {
    if (n < 1) return false;
    v = p[0];
    p += 1, n -= 1;
    return true;
  }
  bool U16(size_t& v) {
    if (n < 2) return false;
    v = LoadBE16(p);
    p += 2, n -= 2;
    return true;
  }
  bool Skip(size_t k) {
    if (n < k) return false;
    p += k, n -= k;
    return true;
  }
};

bool Extension(SSL* ssl, unsigned type, Reader& r) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &len) != 1) return false;
  r = Reader{data, len};
  return true;
}

// A list of 16-bit values behind a length of `lenBytes` bytes.
std::vector<uint16_t> U16List(Reader r, int lenBytes) {
  std::vector<uint16_t> out;
  size_t len = 0;
  // A length larger than the bytes left gives an empty list. With lenBytes 1, the bytes 04 03 04
  // 03 03 give 0x0304 and 0x0303.
  if (!(lenBytes == 1 ? r.U8(len) : r.U16(len)) || len > r.n) return out;
  Reader list{r.p, len};
  size_t v = 0;
  while (list.U16(v)) out.push_back(static_cast<uint16_t>(v));
  return out;
}

std::string Join(const std::vector<uint16_t>& values) {
  std::string out;
  for (uint16_t v : values) out += (out.empty() ? "" : ",") + Hex04(v);
  return out;
}

}  // namespace

bool ClientHelloInfo::HasExtension(uint16_t type) const {
  return std::find(extensions.begin(), extensions.end(), type) != extensions.end();
}

std::string ClientHelloInfo::ToLine() const {
  return "legacy_version=" + Hex04(legacyVersion) + " versions=" + Join(versions) +
         " groups=" + Join(groups) + " key_shares=" + Join(keyShareGroups) +
         " ciphers=" + Join(cipherSuites) + " sigalgs=" + Join(signatureAlgorithms) +
         " sni=" + (serverName ? Quote(*serverName) : "-") + " extensions=" + Join(extensions);
}

ClientHelloInfo CaptureClientHello(SSL* ssl) {
  ClientHelloInfo info;
  info.legacyVersion = static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl));

  const unsigned char* ciphers = nullptr;
  size_t cipherLen = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  // The bound i + 1 keeps both bytes of a pair in range.
  for (size_t i = 0; i + 1 < cipherLen; i += 2) {
    info.cipherSuites.push_back(LoadBE16(ciphers + i));
  }

  int* types = nullptr;
  size_t typeCount = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &typeCount) == 1) {
    for (size_t i = 0; i < typeCount; ++i) info.extensions.push_back(static_cast<uint16_t>(types[i]));
    // The get1 call hands over an allocated array that the caller must free.
    OPENSSL_free(types);
  }

  Reader r{nullptr, 0};
  if (Extension(ssl, kVersions, r)) info.versions = U16List(r, 1);
  if (Extension(ssl, kGroups, r)) info.groups = U16List(r, 2);
  if (Extension(ssl, kSigalgs, r)) info.signatureAlgorithms = U16List(r, 2);
  if (Extension(ssl, kKeyShare, r)) {
    size_t total = 0;
    if (r.U16(total) && total <= r.n) {
      Reader list{r.p, total};
      size_t group = 0, len = 0;
      // Each entry is a group, a key length and the key: 00 1d 00 20 and 32 key bytes record
      // 0x001d. An entry that is cut short is not recorded.
      while (list.U16(group) && list.U16(len) && list.Skip(len)) {
        info.keyShareGroups.push_back(static_cast<uint16_t>(group));
      }
    }
  }
  if (Extension(ssl, kServerName, r)) {
    // server_name_list: type 0 (host_name) entries.
    size_t total = 0, type = 0, len = 0;
    // Only the first entry is looked at; if it has another type, serverName stays unset.
    if (r.U16(total) && total <= r.n && r.U8(type) && r.U16(len) && len <= r.n && type == 0) {
      info.serverName = std::string(reinterpret_cast<const char*>(r.p), len);
    }
  }
  return info;
}

}  // namespace kestrel::sim
