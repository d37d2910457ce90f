// Turns on TCP keep-alive and bounds how long a connection may go unanswered,
// so that a path that dies silently (no reset, no ICMP) fails the connection
// within a known time, whether it was idle or had data in flight.
#pragma once

#include <chrono>

#include "base/asio.h"
#include "base/error.h"

namespace kestrel::sslvpn {

/// Enables keep-alive on a connected socket: the first probe goes out after
/// `period` of silence. The connection then fails once `deadAfter` has
/// passed with probes unanswered, or with sent data unacknowledged, so that
/// both an idle and a busy connection notice a dead path after about
/// `deadAfter`. `deadAfter` must exceed `period`.
Error SetKeepAlive(asio::ip::tcp::socket& socket, std::chrono::seconds period,
                   std::chrono::seconds deadAfter);

}  // namespace kestrel::sslvpn
