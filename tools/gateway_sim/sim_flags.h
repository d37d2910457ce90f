// The simulator's flags, in three tables by the part of the simulator they
// set (the server and its portal, the tunnel, the private network), and the
// value parsers the tables share. sim_options.cpp parses and lists them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gateway_sim/sim_options.h"

namespace kestrel::sim {

struct SimFlag {
  const char* name;
  const char* arg;  // nullptr for a boolean flag
  const char* help;
  std::function<Error(SimOptions&, const std::string&)> set;
};

/// Listen address, certificate, TLS limits and the portal's knobs.
const std::vector<SimFlag>& PortalFlags();
/// The tunnel's configuration message, faults and link.
const std::vector<SimFlag>& TunnelFlags();
/// What stands behind the tunnel: a TUN device or the private network's services.
const std::vector<SimFlag>& NetworkFlags();

/// A decimal count; "not a non-negative number: <text>" otherwise.
Result<size_t> ParseSize(const std::string& text);

/// Sets a count field (a size, a 64-bit number or an optional one) from its text.
template <typename T>
Error SetCount(T& field, const std::string& text) {
  Result<size_t> v = ParseSize(text);
  if (!v) return v.error();
  field = *v;
  return {};
}

/// Sets `field` to the value that `text` names among `choices`, or fails with `message`.
template <typename T>
Error SetChoice(T& field, const std::string& text,
                std::initializer_list<std::pair<std::string_view, T>> choices, const char* message) {
  for (const auto& [name, value] : choices) {
    if (text == name) {
      field = value;
      return {};
    }
  }
  return Error(message);
}

/// Sets `field` to `text` when it is one of `allowed`, or fails with `message`.
Error SetOneOf(std::string& field, const std::string& text,
               std::initializer_list<std::string_view> allowed, const char* message);
/// An HTTP status, 100 to 599.
Error SetStatus(int& field, const std::string& text);
/// A dotted IPv4 address.
Error SetIPv4(TunnelOptions::IPv4& field, const std::string& text);
/// A non-negative duration, kept in milliseconds.
Error SetMillis(std::chrono::milliseconds& field, const std::string& text);
/// A finite number from 0 to `max`.
Error SetNumber(double& field, const std::string& text, double max);
/// A percentage from 0 to 100, kept as a share from 0 to 1.
Error SetShare(double& field, const std::string& text);

}  // namespace kestrel::sim
