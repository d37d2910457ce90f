// Maps lwIP's err_t codes to error values with our own texts.
#include "netstack/lwip_error.h"

#include <string>

#include "lwip/err.h"

namespace kestrel::netstack {

// Turns a stack status into an Error through one switch that keeps no state, so a caller can
// return the result directly; codes outside the list still yield a failure that carries their
// number.
Error LwipError(int err) {
  switch (err) {
    // An empty Error tests false, so `if (Error err = ...)` falls through on success.
    case ERR_OK: return Error();
    case ERR_MEM: return Error("no buffer space available");
    case ERR_BUF: return Error("buffer error");
    // Built with Timeout rather than plain text because callers such as ResolveIPv4 branch on the
    // error's kind, not its wording.
    case ERR_TIMEOUT: return Error::Timeout("connection timed out");
    case ERR_RTE: return Error("no route to host");
    case ERR_INPROGRESS: return Error("operation in progress");
    case ERR_VAL: return Error("invalid argument");
    case ERR_WOULDBLOCK: return Error("operation would block");
    case ERR_USE: return Error("address already in use");
    case ERR_ALREADY: return Error("connection already in progress");
    case ERR_ISCONN: return Error("already connected");
    case ERR_CONN: return Error("not connected");
    case ERR_IF: return Error("network interface error");
    case ERR_ABRT: return Error("connection aborted");
    case ERR_RST: return Error("connection reset by peer");
    case ERR_CLSD: return Error("connection closed");
    // Same text as ERR_VAL, so the two can't be told apart afterwards.
    case ERR_ARG: return Error("invalid argument");
    // For example, -99 gives "lwIP error -99".
    default: return Error("lwIP error " + std::to_string(err));
  }
}

}  // namespace kestrel::netstack
