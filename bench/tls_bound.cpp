// The transport bound for the throughput benchmarks: one TLS 1.3 stream on
// loopback, a source thread writing and a sink thread reading, with a chosen
// cipher suite and the X25519 group, moving a given number of bytes. With
// -plain it moves them over bare loopback TCP instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim/cert_gen.h"

namespace {

using Clock = std::chrono::steady_clock;
// Serves as both the most one write takes and the size of the sink's read buffer. It must fit an
// int, since SSL_write and SSL_read take int lengths.
constexpr size_t kChunk = 256 * 1024;

// Prints the message and then OpenSSL's error queue for the calling thread, which adds nothing
// after a plain socket failure. The exit ends the whole process, so either thread may call it
// without unwinding the other.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "kestrel-tls-bound: %s\n", message.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Sums user and system time of the whole process, so the figure covers the source and sink threads
// together; 1 s and 500000 us count as 1.5.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Options {
  int64_t bytes = int64_t{1} << 30;
  std::string cipher = "TLS_AES_128_GCM_SHA256";
  bool plain = false;
};

// Loads a PEM text into a BIO-backed object with the given reader.
template <class T, class Read>
T* FromPem(const std::string& pem, Read read) {
  // The BIO reads straight from the string's memory without copying it, so pem must stay alive
  // until the reader has parsed it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  T* out = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!out) Die("cannot load the generated certificate");
  return out;
}

// Builds the context for one end. Only the server branch reads pem, so the client passes null.
SSL_CTX* MakeContext(bool server, const Options& o, const kestrel::sim::PemPair* pem) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) Die("SSL_CTX_new");
  // Both limits are pinned because SSL_CTX_set_ciphersuites governs TLS 1.3 suites only; at a
  // lower version the chosen cipher would not apply.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (!SSL_CTX_set_ciphersuites(ctx, o.cipher.c_str())) Die("unknown cipher suite " + o.cipher);
  if (!SSL_CTX_set1_groups_list(ctx, "X25519")) Die("set groups");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (server) {
    X509* cert = FromPem<X509>(pem->certPem, PEM_read_bio_X509);
    EVP_PKEY* key = FromPem<EVP_PKEY>(pem->keyPem, PEM_read_bio_PrivateKey);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      Die("use the generated certificate");
    }
    // The context holds its own references to the certificate and key, so the local ones are
    // dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // our own throwaway server
  }
  return ctx;
}

// Binds to port 0 so that the kernel picks a free port, then reads the chosen one back with
// getsockname, in host byte order.
int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Die(std::string("listen: ") + std::strerror(errno));
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Die(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes `bytes` on the accepted connection, over TLS unless -plain.
void Source(int listener, const Options& o, SSL_CTX* ctx) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) Die("accept");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> buf(kChunk, 0x5a);
  SSL* ssl = nullptr;
  // A null context is what selects plain TCP; from here on ssl stays null and each transfer tests
  // it.
  if (ctx) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) Die("server handshake");
  }
  int64_t left = o.bytes;
  while (left > 0) {
    // The last write is cut to what is left, so the total is exact: 600000 bytes go out as 262144,
    // 262144 and 75712.
    const int want = static_cast<int>(std::min<int64_t>(left, kChunk));
    const int n = ssl ? SSL_write(ssl, buf.data(), want)
                      : static_cast<int>(::send(fd, buf.data(), want, MSG_NOSIGNAL));
    if (n <= 0) Die("source write failed");
    // Subtracts what was really taken, as send may accept less than asked.
    left -= n;
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-plain") {
      o.plain = true;
    } else if (a == "-bytes" && i + 1 < argc) {
      o.bytes = std::stoll(argv[++i]);
    } else if (a == "-cipher" && i + 1 < argc) {
      o.cipher = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: kestrel-tls-bound [-bytes n] [-cipher TLS_AES_128_GCM_SHA256] [-plain]\n");
      return a == "-h" ? 0 : 2;
    }
  }

  SSL_CTX* serverCtx = nullptr;
  SSL_CTX* clientCtx = nullptr;
  // With -plain both contexts stay null, which switches both ends to bare TCP.
  if (!o.plain) {
    kestrel::sim::CertRequest req;
    req.dnsNames = {"localhost"};
    auto pem = kestrel::sim::IssueCertificate(req);
    if (!pem.ok()) Die(pem.error().message());
    serverCtx = MakeContext(true, o, &*pem);
    clientCtx = MakeContext(false, o, nullptr);
  }

  uint16_t port = 0;
  // Listening comes before the thread and the connect: the kernel queues the connection, so
  // Connect can succeed before Source reaches accept.
  int listener = Listen(&port);
  std::thread source([&] { Source(listener, o, serverCtx); });

  int fd = Connect(port);
  SSL* ssl = nullptr;
  std::string cipher = "none";
  if (clientCtx) {
    ssl = SSL_new(clientCtx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) Die("client handshake");
    cipher = SSL_get_cipher_name(ssl);
  }
  std::vector<uint8_t> buf(kChunk);
  // Both clocks start after the client's handshake, keeping connection setup on this side out of
  // the figures.
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  int64_t got = 0;
  while (got < o.bytes) {
    const int n = ssl ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))
                      : static_cast<int>(::recv(fd, buf.data(), buf.size(), 0));
    // Zero means the peer closed before all the bytes came, which is as fatal here as an error.
    if (n <= 0) Die("sink read ended early");
    got += n;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  // Joins before closing anything: Source still uses the listener and may still be sending its TLS
  // shutdown to this socket.
  source.join();
  if (ssl) SSL_free(ssl);
  ::close(fd);
  ::close(listener);
  // mbps is millions of bytes per second, not bits: 1073741824 bytes in 0.5 s print as 2147.48.
  std::printf("bytes=%" PRId64 " seconds=%.4f mbps=%.2f cpu=%.3f cipher=%s\n", got, secs,
              got / secs / 1e6, cpu, cipher.c_str());
  return 0;
}
