// Fuzz target: the gzip decoder on arbitrary bodies fed in pieces, with a
// small cap on the decoded size.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "sslvpn/gzip_decoder.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::Chunking chunking{data[0]};
  const size_t limit = size_t{data[1]} * 64;
  std::string_view in = fuzz::AsText({data + 2, size - 2});
  sslvpn::GzipDecoder gzip;
  std::string out;
  while (!in.empty() && out.size() < limit) {
    const std::string_view piece = in.substr(0, chunking.Next(in.size()));
    Result<size_t> used = gzip.Feed(piece, out, limit);
    if (!used) break;
    KESTREL_FUZZ_CHECK(*used <= piece.size());
    KESTREL_FUZZ_CHECK(out.size() <= limit);
    // Input is left over only when the output is full: the HTTP client
    // counts on that and never feeds the rest again.
    if (*used < piece.size()) KESTREL_FUZZ_CHECK(out.size() == limit);
    in.remove_prefix(*used);
  }
  KESTREL_FUZZ_CHECK(out.size() <= limit);
  return 0;
}
