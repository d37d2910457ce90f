// Implements error values with wrapped causes and chain-wide identities.
#include "base/error.h"

#include <boost/asio/error.hpp>

namespace kestrel {

// Keeps failures as immutable, shared records linked by cause. The factories and FromCode produce
// a record with no cause, Wrap puts a new one in front of an existing error, and Is follows the
// links, so a kind stays recognisable under any number of prefixes. A null record means no error,
// so the accessors test the pointer before reading through it.
struct Error::Rep {
  std::string message;
  ErrorKind kind;
  std::shared_ptr<const Error> cause;
};

Error::Error(std::string message, ErrorKind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr})) {}

Error Error::Canceled() { return Error("context canceled", ErrorKind::kCanceled); }
Error Error::DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kTimeout); }
Error Error::Closed() { return Error("use of closed network connection", ErrorKind::kClosed); }
Error Error::Eof() { return Error("EOF", ErrorKind::kEof); }
Error Error::UnexpectedEof() { return Error("unexpected EOF", ErrorKind::kUnexpectedEof); }
Error Error::Timeout(std::string message) { return Error(std::move(message), ErrorKind::kTimeout); }

// The result is an error even when `cause` is empty (its text is then just "prefix: "), so test
// for failure before wrapping. Its own kind is kOther; only Is sees the kind of the cause.
Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e;
  std::string message(prefix);
  message += ": ";
  // The text must be copied before `cause` is moved into the new record below.
  message += cause.message();
  e.rep_ = std::make_shared<const Rep>(
      Rep{std::move(message), ErrorKind::kOther, std::make_shared<const Error>(std::move(cause))});
  return e;
}

Error Error::FromCode(const boost::system::error_code& ec) {
  namespace aerr = boost::asio::error;
  if (!ec) return Error();
  if (ec == aerr::eof) return Eof();
  if (ec == aerr::operation_aborted) return Canceled();
  if (ec == aerr::bad_descriptor) return Closed();
  if (ec == aerr::timed_out) return Timeout();
  return Error(ec.message());
}

// The reference points into the shared record, so it is valid only while some copy of this error
// lives.
const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr && e->rep_; e = e->cause()) {
    if (e->rep_->kind == kind) return true;
  }
  return false;
}

const Error* Error::cause() const { return rep_ ? rep_->cause.get() : nullptr; }

// No error also counts as clean; a timeout or an end of file does not.
bool IsCleanEnd(const Error& err) {
  return !err || err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kClosed);
}

}  // namespace kestrel
