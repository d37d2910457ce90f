// The BBR controller (bbr.h) behind the stack's congestion controller
// interface (tcp_cc.h).
#pragma once

#include "tcp_cc.h"

extern "C" {
/// BBR for the stack's TCP sender: its state in the pcb's controller words,
/// its window and pacing rate written to the pcb after every event.
extern const struct tcp_cc_ops tcp_cc_bbr;
}
