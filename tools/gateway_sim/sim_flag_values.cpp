// Implements the value parsers that the simulator's flag tables share.
#include <charconv>
#include <cmath>

#include "base/duration.h"
#include "base/ip.h"
#include "gateway_sim/sim_flags.h"

namespace kestrel::sim {

// Turns flag text into typed option fields. Setters check a local value first and assign the field
// only on success, so a failure leaves the old setting in place; an empty Error means success.
// Counts must use up the whole text, so "10k" fails because parsing stops at the "k".
Result<size_t> ParseSize(const std::string& text) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error("not a non-negative number: " + text);
  }
  return v;
}

Error SetOneOf(std::string& field, const std::string& text,
               std::initializer_list<std::string_view> allowed, const char* message) {
  for (std::string_view a : allowed) {
    if (text == a) {
      field = text;
      return {};
    }
  }
  return Error(message);
}

Error SetStatus(int& field, const std::string& text) {
  Result<size_t> v = ParseSize(text);
  // Testing v first keeps *v from being read after a failed parse.
  if (!v || *v < 100 || *v > 599) return Error("not an HTTP status: " + text);
  field = static_cast<int>(*v);
  return {};
}

Error SetIPv4(TunnelOptions::IPv4& field, const std::string& text) {
  Result<IPAddr> ip = ParseIP(text);
  if (!ip || !ip->IsV4()) return Error("not an IPv4 address: " + text);
  field = ip->V4Bytes();
  return {};
}

Error SetMillis(std::chrono::milliseconds& field, const std::string& text) {
  Result<std::chrono::nanoseconds> d = ParseDuration(text);
  if (!d || d->count() < 0) return Error("not a non-negative duration: " + text);
  // The cast drops any fraction of a millisecond: 1,900,000 ns becomes 1 ms, and 900,000 ns
  // becomes 0.
  field = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return {};
}

Error SetNumber(double& field, const std::string& text, double max) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts "nan", which would pass both range comparisons, so isfinite has to reject
  // it.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0 ||
      v > max) {
    return Error("not a number in 0.." + std::to_string(static_cast<int64_t>(max)) + ": " + text);
  }
  field = v;
  return {};
}

Error SetShare(double& field, const std::string& text) {
  double percent = 0;
  // Parsing into a local keeps a rejected percentage out of field; "25" is stored as 0.25.
  if (Error err = SetNumber(percent, text, 100)) return err;
  field = percent / 100;
  return {};
}

}  // namespace kestrel::sim
