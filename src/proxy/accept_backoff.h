// Waiting out accept failures that mean "no resources right now".
#pragma once

#include <chrono>

#include "base/asio.h"

namespace kestrel::proxy {

/// Whether an accept failure means the process or the system is short of
/// something for the moment (descriptors, buffers, memory) or the client gave
/// up before it was accepted: accepting again later can succeed.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

/// The pause before the next accept while such failures go on: a few
/// milliseconds, doubling with each failure up to one second, and back to the
/// start after an accept succeeds.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMost{1000};

  /// The pause after one more failure.
  std::chrono::milliseconds Next();
  /// An accept succeeded: the current run of failures is over.
  void Reset() { delay_ = {}; }
  /// Whether the last Next began a run of failures (the one worth a log line).
  bool FirstOfRun() const { return delay_ == kFirst; }

 private:
  std::chrono::milliseconds delay_{};
};

}  // namespace kestrel::proxy
