// Fuzz target: duration parsing and formatting. Any text that parses must
// print as a text that parses back to the same value, and so must every
// 64-bit count of nanoseconds.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "base/format.h"
#include "fuzz/fuzz_support.h"

using namespace kestrel;

namespace {

void CheckRoundTrip(std::chrono::nanoseconds d) {
  const std::string text = FormatDuration(d);
  Result<std::chrono::nanoseconds> back = ParseDuration(text);
  if (!back) {
    std::fprintf(stderr, "%s does not parse: %s\n", text.c_str(), back.error().message().c_str());
    std::abort();
  }
  if (*back != d) {
    std::fprintf(stderr, "%lld prints as %s, which parses as %lld\n",
                 static_cast<long long>(d.count()), text.c_str(),
                 static_cast<long long>(back->count()));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, 8);
    CheckRoundTrip(std::chrono::nanoseconds(n));
  }
  Result<std::chrono::nanoseconds> d = ParseDuration(fuzz::AsText({data, size}));
  if (d) CheckRoundTrip(*d);
  return 0;
}
