// Turns on TCP keep-alive with a given idle time and probe interval.
#pragma once

#include <chrono>

#include "base/asio.h"
#include "base/error.h"

namespace kestrel::sslvpn {

/// Enables keep-alive on a connected socket; the first probe goes out after
/// `period` of silence, and further probes every `period`.
Error SetKeepAlive(asio::ip::tcp::socket& socket, std::chrono::seconds period);

}  // namespace kestrel::sslvpn
