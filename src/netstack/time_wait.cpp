// Implements the TIME_WAIT bound on lwIP's list of closed connections.
#include "netstack/time_wait.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace kestrel::netstack {

void TrimTimeWait(size_t keep) {
  // lwIP puts a connection at the head of the list when it enters
  // TIME_WAIT, so the list runs from the newest to the oldest.
  tcp_pcb** link = &tcp_tw_pcbs;
  for (size_t i = 0; *link != nullptr && i < keep; ++i) link = &(*link)->next;
  // tcp_abort unlinks a TIME_WAIT pcb and frees it without sending anything
  // or calling back (our connections have let go of it already), so *link
  // moves on to the next older one.
  while (*link != nullptr) tcp_abort(*link);
}

}  // namespace kestrel::netstack
