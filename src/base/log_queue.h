// A bounded queue of log lines that a thread of its own writes out, so that
// an output which takes no data (a paused terminal, a pipe nobody reads)
// never holds up the threads that log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/log_output.h"

namespace kestrel {

class LogQueue {
 public:
  using Writer = std::function<LogWriteResult(std::string_view line)>;

  /// How long Close waits for an output that takes no data at all.
  static constexpr std::chrono::milliseconds kCloseStallLimit{2000};

  /// Starts the thread that hands queued lines to `write`, one call per
  /// line, in order. At most `capacity` lines wait at a time.
  LogQueue(Writer write, size_t capacity);
  ~LogQueue();  ///< Close()
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  /// Queues one whole line (with its line feed); never blocks. While the
  /// queue is full, lines are dropped and counted; a line saying how many
  /// takes their place once there is room again. After the writer reported
  /// the output gone, lines are discarded.
  void Push(std::string line);

  /// Waits until every line queued so far has been written, the output is
  /// gone, or no line was written for `stallLimit`. True when all were written.
  bool Flush(std::chrono::milliseconds stallLimit);

  /// Writes what is queued (as Flush(stallLimit)) and stops the thread.
  /// Lines pushed afterwards are discarded. Safe to call more than once.
  void Close(std::chrono::milliseconds stallLimit = kCloseStallLimit);

 private:
  struct State;
  static void Drain(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// While one of these exists, the standard loggers (StdLogger and every
/// Logger for standard error) hand their lines to its queue instead of
/// writing them on the caller's thread. At most one may exist at a time.
class StdLogQueue {
 public:
  explicit StdLogQueue(size_t capacity = 4096);
  ~StdLogQueue();  ///< Close()
  StdLogQueue(const StdLogQueue&) = delete;
  StdLogQueue& operator=(const StdLogQueue&) = delete;

  /// Sends later lines straight to standard error again, then writes what is
  /// queued (see LogQueue::Close). Call it before the process exits.
  void Close();

 private:
  LogQueue queue_;
};

/// Queues `line` on the StdLogQueue if one exists; false when none does.
bool PushToStdLogQueue(std::string& line);

/// The line that stands for `count` dropped lines.
std::string DroppedLinesNote(uint64_t count);

}  // namespace kestrel
