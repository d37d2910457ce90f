// Starts the real kestrel-gateway-sim for end-to-end tests: on a free
// loopback port, with one known account, and reports where it listens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_util/child_process.h"

namespace kestrel::testing {

/// The account that every SimProcess accepts.
inline constexpr const char* kSimUser = "kestrel-test";
inline constexpr const char* kSimPassword = "sim-password";

struct SimProcess {
  /// Starts `binary` (the built kestrel-gateway-sim) with -listen
  /// 127.0.0.1:0, the test account and `extraArgs`, and waits until it
  /// reports its port. Nothing (with a test failure) when it does not start.
  static std::unique_ptr<SimProcess> Start(const std::string& binary,
                                           const std::vector<std::string>& extraArgs = {});

  std::string address;  ///< "127.0.0.1:<port>"
  std::unique_ptr<ChildProcess> child;
};

}  // namespace kestrel::testing
