// Parses durations such as 15s, 1m30s, 1.5m, -500ms.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace kestrel {

/// Parses a signed sequence of decimal numbers with optional fractions, each
/// with a unit (ns, us, µs, μs, ms, s, m, h). "0" alone needs no unit.
/// Values that do not fit in 64-bit nanoseconds are rejected.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kestrel
