// Implements the pacing timer: tcp_pacing_poll on every PollPacing call and
// on the expiry of one steady timer, re-armed for the earliest due time.
#include "netstack/pacing_timer.h"

#include <chrono>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tcp_cc.h"

namespace kestrel::netstack {

struct PacingTimer::State : std::enable_shared_from_this<State> {
  explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}

  void Poll() {
    uint64_t now = tcp_cc_now_us();
    uint64_t due = tcp_pacing_poll(now);
    // Nothing waits, or the timer already wakes in time: a wait that finds
    // nothing due on expiry costs one poll.
    if (due == 0 || (armedFor != 0 && armedFor <= due)) return;
    armedFor = due;
    timer.expires_after(std::chrono::microseconds(due > now ? due - now : 0));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A wait replaced by an earlier one ends aborted; the new one is pending.
      if (self->stopped || ec == boost::asio::error::operation_aborted) return;
      self->armedFor = 0;
      self->Poll();
    });
  }

  boost::asio::steady_timer timer;
  uint64_t armedFor = 0;  // tcp_cc_now_us time the pending wait ends; 0: none
  bool stopped = false;
};

PacingTimer::State* PacingTimer::current_ = nullptr;

PacingTimer::PacingTimer(const boost::asio::any_io_executor& ex)
    : state_(std::make_shared<State>(ex)) {
  current_ = state_.get();
}

PacingTimer::~PacingTimer() {
  if (current_ == state_.get()) current_ = nullptr;
  state_->stopped = true;
  state_->timer.cancel();
}

void PollPacing() {
  if (PacingTimer::current_) PacingTimer::current_->Poll();
}

}  // namespace kestrel::netstack
