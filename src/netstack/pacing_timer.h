// The one timer that sends the stack's paced TCP data when it falls due.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace kestrel::netstack {

/// Serves every paced connection of the stack (tcp_pacing_poll) with a single
/// Asio timer, never one per connection: each poll sends what is due and
/// returns when the next connection's data falls due, and the timer is
/// moved forward only when that is sooner than it would wake anyway. The
/// timer measures time; what wakes the senders between its expiries is the
/// stack's own traffic (PollPacing after inbound packets and writes).
/// Construct and destroy it on the lwIP thread; lwIP is one per process, and
/// so is this.
class PacingTimer {
 public:
  explicit PacingTimer(const boost::asio::any_io_executor& ex);
  ~PacingTimer();
  PacingTimer(const PacingTimer&) = delete;
  PacingTimer& operator=(const PacingTimer&) = delete;

 private:
  friend void PollPacing();
  struct State;
  std::shared_ptr<State> state_;
  static State* current_;  // the living timer's state, for PollPacing
};

/// Sends what paced connections may send by now, and makes sure the pacing
/// timer wakes by the next due time. Call it after whatever may give a paced
/// connection something to send: inbound packets (ACKs), an application's
/// write. Does nothing while no PacingTimer lives.
void PollPacing();

}  // namespace kestrel::netstack
