// Tests of the loggers and the log queue: the line layout, whole lines in
// order from many threads, and an output that stalls or goes away.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_queue.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// A writer that records lines and, while held, blocks as a stalled pipe does.
class FakeOutput {
 public:
  LogQueue::Writer writer() {
    return [this](std::string_view line) {
      std::unique_lock<std::mutex> lock(mu_);
      ++calls_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      lines_.emplace_back(line);
      return goneAfter_ > 0 && lines_.size() >= goneAfter_ ? LogWriteResult::kGone
                                                             : LogWriteResult::kOk;
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until the writer has been called `n` times (and may block in the last).
  void WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return calls_ >= n; });
  }
  void GoneAfter(size_t lines) {
    std::lock_guard<std::mutex> lock(mu_);
    goneAfter_ = lines;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  size_t calls_ = 0;
  size_t goneAfter_ = 0;
  std::vector<std::string> lines_;
};

// Many threads log long lines through one queue into a pipe: every line
// arrives whole, once, and each thread's lines in the order it logged them.
TEST(LogTest, LinesFromManyThreadsStayWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  // Long lines, so that a line written in pieces would show up interleaved.
  const std::string filler(3000, 'x');
  constexpr int kThreads = 8, kLines = 200;
  {
    LogQueue queue(
        [fd = fds[1]](std::string_view line) {
          EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
          return LogWriteResult::kOk;
        },
        kThreads * kLines);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        Logger log([&](std::string_view line) { queue.Push(std::string(line)); },
                   "w" + std::to_string(t) + ": ");
        for (int i = 0; i < kLines; ++i) log.Log(std::to_string(i) + " " + filler);
      });
    }
    for (std::thread& w : writers) w.join();
    queue.Close();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} w(\d): (\d+) x{3000})");
  std::map<int, int> next;  // per thread, the line expected next
  size_t start = 0, count = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    const std::string text = out.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 80);
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

// Outside text (a host name from a SOCKS client, say) cannot end the line
// early and forge a line of its own.
TEST(LogTest, ControlCharactersAreEscaped) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; }, "");
  log.Log("SOCKS5 CONNECT a\n2026/01/01 00:00:00 forged\r\x7f\tb:80\n");
  log.Log("");
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} SOCKS5 CONNECT a\\x0a2026/01/01 00:00:00 )"
      R"(forged\\x0d\\x7f\tb:80\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

// While the output takes nothing, Push returns at once; what does not fit is
// dropped, and one line in its place says how many lines went missing.
TEST(LogQueueTest, StalledOutputDropsLinesAndSaysHowMany) {
  FakeOutput output;
  output.Hold();
  LogQueue queue(output.writer(), 4);
  // The writer takes "0" and blocks on it; "1".."4" fill the queue.
  queue.Push("0\n");
  output.WaitCalls(1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10; ++i) queue.Push(std::to_string(i) + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(queue.Flush(50ms)) << "a stalled output cannot be flushed";

  output.Release();
  // Room again: the note goes before the next line that is kept.
  ASSERT_TRUE(queue.Flush(5s));
  queue.Push("11\n");
  ASSERT_TRUE(queue.Flush(5s));
  // And a note with nothing after it is written as soon as the queue is empty.
  output.Hold();
  const size_t linesSoFar = output.lines().size();
  queue.Push("12\n");
  output.WaitCalls(linesSoFar + 1);
  for (int i = 13; i <= 20; ++i) queue.Push(std::to_string(i) + "\n");
  output.Release();
  ASSERT_TRUE(queue.Flush(5s));
  queue.Close();

  std::vector<std::string> lines = output.lines();
  const std::regex note(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) log lines dropped: .*\n)");
  std::vector<std::string> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    seen.push_back(std::regex_match(line, m, note) ? "dropped " + m[1].str()
                                                   : line.substr(0, line.size() - 1));
  }
  // "0" blocks the writer; "1".."4" wait; "5".."10" are dropped; "11" comes
  // after the note. With the writer held again, "12" is taken by the
  // writer, "13".."16" wait and "17".."20" are dropped.
  const std::vector<std::string> want = {"0",  "1",  "2",  "3",  "4",  "dropped 6",
                                         "11", "12", "13", "14", "15", "16", "dropped 4"};
  EXPECT_EQ(seen, want);
}

// An output that is gone for good: the queue stops writing and drops the
// rest, and Close does not wait for it.
TEST(LogQueueTest, GoneOutputStopsWriting) {
  FakeOutput output;
  output.GoneAfter(2);
  LogQueue queue(output.writer(), 16);
  for (int i = 0; i < 5; ++i) queue.Push(std::to_string(i) + "\n");
  EXPECT_FALSE(queue.Flush(5s));
  queue.Push("late\n");
  queue.Close();
  EXPECT_EQ(output.lines(), (std::vector<std::string>{"0\n", "1\n"}));
}

// A write that never returns does not keep Close from returning once the
// stall limit has passed; a slow output that keeps taking lines gets them all.
TEST(LogQueueTest, CloseGivesUpOnlyOnAStalledOutput) {
  FakeOutput stuck;
  stuck.Hold();
  {
    LogQueue queue(stuck.writer(), 16);
    queue.Push("0\n");
    const auto start = std::chrono::steady_clock::now();
    queue.Close(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // The abandoned write returns; its thread ends on its own.
  stuck.Release();
  while (stuck.lines().empty()) std::this_thread::sleep_for(1ms);

  std::vector<std::string> slowLines;
  {
    LogQueue queue(
        [&](std::string_view line) {
          std::this_thread::sleep_for(20ms);
          slowLines.emplace_back(line);
          return LogWriteResult::kOk;
        },
        64);
    for (int i = 0; i < 20; ++i) queue.Push(std::to_string(i) + "\n");
    queue.Close(200ms);  // 20 lines take 400 ms, yet each comes within 200 ms
  }
  EXPECT_EQ(slowLines.size(), 20u);
}

}  // namespace
}  // namespace kestrel
