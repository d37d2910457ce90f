// Error values: a message, an optional wrapped cause and an identity that is
// recognised anywhere in the chain of causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace kestrel {

/// What kind of failure an error is, independent of its message text.
enum class ErrorKind {
  kOther,
  kCanceled,       ///< "context canceled"
  kClosed,         ///< "use of closed network connection"
  kEof,            ///< "EOF"
  kUnexpectedEof,  ///< "unexpected EOF"
  kTimeout,        ///< a deadline passed
};

/// An error value. The default value means "no error"; `if (err)` tests for one.
/// Copies share the same immutable representation, so copying is cheap.
class Error {
 public:
  Error() = default;
  /// A new error with its own message and no cause.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  /// The well-known errors.
  static Error Canceled();
  static Error DeadlineExceeded();
  static Error Closed();
  static Error Eof();
  static Error UnexpectedEof();
  static Error Timeout(std::string message = "i/o timeout");

  /// Wraps `cause` as "prefix: <cause message>"; the cause's identity is kept.
  static Error Wrap(std::string_view prefix, Error cause);

  /// Maps a Boost/Asio error code to an error value: end of file becomes Eof,
  /// operation_aborted becomes Canceled, a closed descriptor becomes Closed,
  /// timed_out becomes Timeout; every other code keeps its own message.
  static Error FromCode(const boost::system::error_code& ec);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  /// The full message, the chain of prefixes included. Empty for no error.
  const std::string& message() const;
  /// The kind of this error itself (not of its causes).
  ErrorKind kind() const;
  /// True when this error or any cause in its chain has the given kind.
  bool Is(ErrorKind kind) const;
  /// The wrapped cause, or nullptr.
  const Error* cause() const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

/// True when `err` is, or wraps, the cancellation or the closed-connection
/// error: the two ways in which a long-running task ends cleanly.
bool IsCleanEnd(const Error& err);

}  // namespace kestrel
