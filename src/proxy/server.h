// The local SOCKS5 server and its relay.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/result.h"

namespace kestrel::proxy {

using DialFunc = std::function<awaitable<Result<std::unique_ptr<Conn>>>(
    Context ctx, std::string network, std::string address)>;
using LookupFunc = std::function<awaitable<Result<IPAddr>>(Context ctx, std::string host)>;

struct Server {
  DialFunc DialContext;
  LookupFunc LookupIPv4;
  const kestrel::Logger* Logger = nullptr;  ///< optional

  /// Accepts and serves clients until ctx ends or the listener fails; waits
  /// for every connection task before returning.
  awaitable<Error> Serve(Context ctx, asio::ip::tcp::acceptor& listener) const;
};

}  // namespace kestrel::proxy
