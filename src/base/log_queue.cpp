// Implements the log queue: a mutex-guarded deque that one writer thread
// drains, and the process-wide queue for standard error.
#include "base/log_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/log_timestamp.h"

namespace kestrel {

struct LogQueue::State {
  Writer write;
  size_t capacity;
  std::mutex mu;
  std::condition_variable wake;      // lines to write, or stop
  std::condition_variable progress;  // a line was written, or the output went
  std::deque<std::string> lines;
  uint64_t dropped = 0;  // lines dropped since the last note
  uint64_t written = 0;  // lines handed to the writer so far
  bool writing = false;
  bool gone = false;
  bool stop = false;
};

std::string DroppedLinesNote(uint64_t count) {
  return LogTimestamp() + std::to_string(count) +
         " log lines dropped: standard error took no data\n";
}

LogQueue::LogQueue(Writer write, size_t capacity) : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->capacity = capacity;
  thread_ = std::thread(&LogQueue::Drain, state_);
}

LogQueue::~LogQueue() { Close(); }

void LogQueue::Push(std::string line) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.gone || s.stop) return;
  if (s.lines.size() >= s.capacity) {
    ++s.dropped;
    return;
  }
  // The note goes where the lines went missing, before the first one that
  // made it again.
  if (s.dropped > 0) {
    s.lines.push_back(DroppedLinesNote(s.dropped));
    s.dropped = 0;
  }
  s.lines.push_back(std::move(line));
  s.wake.notify_one();
}

void LogQueue::Drain(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || !s.lines.empty(); });
    if (s.stop) return;
    std::string line = std::move(s.lines.front());
    s.lines.pop_front();
    s.writing = true;
    lock.unlock();
    const LogWriteResult result = s.write(line);
    lock.lock();
    s.writing = false;
    ++s.written;
    if (result == LogWriteResult::kGone) {
      s.gone = true;
      s.lines.clear();
      s.dropped = 0;
    } else if (s.lines.empty() && s.dropped > 0) {
      // Nothing came after the dropped lines (yet): say so now.
      s.lines.push_back(DroppedLinesNote(s.dropped));
      s.dropped = 0;
    }
    s.progress.notify_all();
    if (s.gone) return;
  }
}

bool LogQueue::Flush(std::chrono::milliseconds stallLimit) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    if (s.gone) return false;
    if (s.lines.empty() && !s.writing) return true;
    if (s.stop) return false;  // a thread that stopped writes nothing more
    const uint64_t before = s.written;
    if (!s.progress.wait_for(lock, stallLimit, [&] { return s.written != before || s.gone; })) {
      return false;
    }
  }
}

void LogQueue::Close(std::chrono::milliseconds stallLimit) {
  if (!thread_.joinable()) return;
  Flush(stallLimit);
  bool stuck;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    stuck = state_->writing;
  }
  state_->wake.notify_all();
  // A write that still blocks cannot be called back; the thread keeps the
  // state it shares and ends on its own if the write ever returns. The
  // process is about to exit in that case.
  if (stuck) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

namespace {
std::mutex stdQueueMu;
LogQueue* stdQueue = nullptr;
}  // namespace

bool PushToStdLogQueue(std::string& line) {
  std::lock_guard<std::mutex> lock(stdQueueMu);
  if (!stdQueue) return false;
  stdQueue->Push(std::move(line));
  return true;
}

StdLogQueue::StdLogQueue(size_t capacity) : queue_(WriteLogLine, capacity) {
  std::lock_guard<std::mutex> lock(stdQueueMu);
  stdQueue = &queue_;
}

StdLogQueue::~StdLogQueue() { Close(); }

void StdLogQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(stdQueueMu);
    if (stdQueue == &queue_) stdQueue = nullptr;
  }
  queue_.Close();
}

}  // namespace kestrel
