// Tests of the loggers: the line layout, and whole lines from many threads
// writing at once.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

TEST(LogTest, LinesFromManyThreadsStayWhole) {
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
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        Logger log(fds[1], "w" + std::to_string(t) + ": ");
        for (int i = 0; i < kLines; ++i) log.Log(std::to_string(i) + " " + filler);
      });
    }
    for (std::thread& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} w(\d): (\d+) x{3000})");
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    const std::string text = out.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 80);
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second);
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Outside text (a host name from a SOCKS client, say) cannot end the line
// early and forge a line of its own.
TEST(LogTest, ControlCharactersAreEscaped) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Logger log(fds[1]);
  log.Log("SOCKS5 CONNECT a\n2026/01/01 00:00:00 forged\r\x7f\tb:80\n");
  log.Log("");
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string out(buf, static_cast<size_t>(n));
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} SOCKS5 CONNECT a\\x0a2026/01/01 00:00:00 )"
      R"(forged\\x0d\\x7f\tb:80\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

}  // namespace
}  // namespace kestrel
