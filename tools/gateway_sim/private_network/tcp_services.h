// The private network's TCP services, each a kind of TcpSession.
#pragma once

#include <memory>

#include "gateway_sim/private_network/tcp_session.h"

namespace kestrel::sim {

struct PrivateNetworkOptions;  // private_network_options.h

enum class Service { kEcho, kDiscard, kSource, kFarewell, kHttp, kDns };

/// A new session of `service` on an accepted pcb, to be owned by `sessions`.
std::unique_ptr<TcpSession> NewServiceSession(Service service, TcpSessions& sessions, tcp_pcb* pcb,
                                              const PrivateNetworkOptions& options);

}  // namespace kestrel::sim
