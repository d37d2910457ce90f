// lwIP's process-wide start-up and the Asio timer that drives its timeouts.
// The proxy's Netstack and the simulator's private network both use these.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace kestrel::netstack {

/// Initialises lwIP the first time it is called; later calls do nothing.
/// lwIP keeps its state in globals: there is one instance per process, and
/// it must only ever be used from one thread.
void EnsureLwipInit();

/// Runs lwIP's timeouts (sys_check_timeouts) on an Asio timer of `ex` for as
/// long as the object lives. Construct and destroy it on the lwIP thread.
class LwipTimers {
 public:
  explicit LwipTimers(const boost::asio::any_io_executor& ex);
  ~LwipTimers();
  LwipTimers(const LwipTimers&) = delete;
  LwipTimers& operator=(const LwipTimers&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrel::netstack
