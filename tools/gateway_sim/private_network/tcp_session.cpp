// Implements the end of a session's every event: the pump, the output it
// queued, and its removal once it has finished or lwIP has dropped its pcb.
#include "gateway_sim/private_network/tcp_session.h"

namespace kestrel::sim {

err_t TcpSession::Run(TcpSession* s) {
  s->wrote_ = false;
  s->Pump();
  if (s->pcb_ && s->wrote_) tcp_output(s->pcb_);
  if (!s->finished_) return ERR_OK;
  bool aborted = s->aborted_;
  s->sessions_.erase(s);  // deletes s
  return aborted ? ERR_ABRT : ERR_OK;
}

void TcpSession::OnErr(void* arg, err_t) {
  // lwIP has already freed the pcb.
  auto* s = static_cast<TcpSession*>(arg);
  s->pcb_ = nullptr;
  s->sessions_.erase(s);
}

}  // namespace kestrel::sim
