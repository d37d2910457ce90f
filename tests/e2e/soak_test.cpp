// A soak of the real program: mixed client churn through the proxy for ten
// minutes (KESTREL_SOAK_SECONDS overrides), with the proxy's resident size
// and open descriptors sampled every ten seconds. Clients echo or download
// 1 KiB to 4 MiB and check every byte; some end their side early, some reset
// mid-transfer, some stall and then resume. Prints the growth per minute of
// both figures (least squares over the samples) and the failures.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/e2e_harness.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr auto kSampleEvery = 10s;

struct Tally {
  std::atomic<size_t> done{0};
  std::atomic<size_t> corrupted{0};  // bytes arrived, but not the ones sent
  std::atomic<size_t> broken{0};     // a connection failed that should not have
  std::mutex mu;
  std::string firstProblem;

  void Problem(std::atomic<size_t>& counter, const std::string& what) {
    ++counter;
    std::lock_guard lock(mu);
    if (firstProblem.empty()) firstProblem = what;
  }
};

enum class Kind { kEcho, kDownload, kHalfClose, kReset, kStall };

// Sends `size` bytes of the pattern from `offset`, then ends its side, while
// the caller reads the echo.
bool HalfCloseEcho(int fd, uint64_t offset, size_t size, bool& intact) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = sim::PatternByte(offset + i);
  bool sent = false;
  std::thread writer([&] {
    sent = SendAll(fd, out.data(), out.size());
    shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> in;
  in.reserve(size);
  uint8_t buf[64 * 1024];
  bool ended = false;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      ended = true;
      break;
    }
    if (n < 0) break;
    in.insert(in.end(), buf, buf + n);
  }
  writer.join();
  intact = in == out;
  return sent && ended;
}

// One client's life: connect, move the bytes, check them, close.
void OneConnection(const std::string& socks, std::mt19937_64& rng, Tally& tally) {
  const Kind kind = static_cast<Kind>(std::uniform_int_distribution<int>(0, 9)(rng) % 5);
  // 1 KiB to 4 MiB, evenly spread on a log scale.
  const auto size = static_cast<size_t>(
      std::exp2(std::uniform_real_distribution<double>(10, 22)(rng)));
  const uint64_t offset = rng() % (1u << 20);
  const char* host = rng() % 2 ? "198.18.0.10" : "198.18.0.11";
  const bool download = kind == Kind::kDownload || kind == Kind::kStall ||
                        (kind == Kind::kReset && rng() % 2);
  int fd = DialThrough(socks, host, download ? 19 : 7);
  const std::string what = "kind " + std::to_string(static_cast<int>(kind)) + ", " +
                           std::to_string(size) + " bytes";
  if (fd < 0) return tally.Problem(tally.broken, "connect: " + what);
  timeval tv{};
  tv.tv_sec = 60;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  switch (kind) {
    case Kind::kEcho:
      if (!EchoPattern(fd, offset, size)) tally.Problem(tally.corrupted, "echo: " + what);
      break;
    case Kind::kDownload:
      if (!ReadSource(fd, size)) tally.Problem(tally.corrupted, "download: " + what);
      break;
    case Kind::kHalfClose: {
      bool intact = false;
      if (!HalfCloseEcho(fd, offset, size, intact)) {
        tally.Problem(tally.broken, "half-close: " + what);
      } else if (!intact) {
        tally.Problem(tally.corrupted, "half-close echo: " + what);
      }
      break;
    }
    case Kind::kReset: {
      // Half the transfer, then a reset in the middle of it.
      const bool ok = download ? ReadSource(fd, size / 2) : EchoPattern(fd, offset, size / 2);
      if (!ok) tally.Problem(tally.corrupted, "before reset: " + what);
      // An echo has bytes in flight too when the reset goes out.
      if (!download) {
        const std::vector<uint8_t> more(64 * 1024, 0x5a);
        SendAll(fd, more.data(), more.size());
      }
      const linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case Kind::kStall: {
      // Read a little, stop long enough for every buffer on the way to
      // fill, then read the rest.
      std::vector<uint8_t> buf(64 * 1024);
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      bool ok = n > 0 && sim::MatchesPattern(0, {buf.data(), static_cast<size_t>(n)});
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(rng)));
      size_t got = n > 0 ? static_cast<size_t>(n) : 0;
      while (ok && got < size) {
        n = recv(fd, buf.data(), std::min(buf.size(), size - got), 0);
        ok = n > 0 && sim::MatchesPattern(got, {buf.data(), static_cast<size_t>(n)});
        if (ok) got += static_cast<size_t>(n);
      }
      if (!ok) tally.Problem(tally.corrupted, "stalled download: " + what);
      break;
    }
  }
  close(fd);
  ++tally.done;
}

// The slope of the least-squares line through (minutes, value) samples.
double SlopePerMinute(const std::vector<std::pair<double, double>>& samples) {
  const double n = static_cast<double>(samples.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : samples) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

TEST(SoakE2E, MixedChurnLeavesNothingGrowing) {
  const char* env = std::getenv("KESTREL_SOAK_SECONDS");
  const auto length = std::chrono::seconds(env ? std::atoi(env) : 600);
  auto sim = SimProcess::Start(kSimBin, {"-delay", "2ms"});
  ASSERT_TRUE(sim);
  ProxyRun proxy(sim->address);
  ASSERT_TRUE(proxy.WaitListening()) << proxy.process->Stderr();
  const int pid = proxy.process->pid();
  const size_t descriptors = OpenDescriptors(pid);

  Tally tally;
  const auto start = Clock::now();
  const auto end = start + length;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937_64 rng(20261217 + i);
      while (Clock::now() < end) OneConnection(proxy.socks, rng, tally);
    });
  }
  // Samples from the first full interval on, once the allocator has warmed up.
  std::vector<std::pair<double, double>> rss, fds;
  for (auto next = start + kSampleEvery; next <= end; next += kSampleEvery) {
    std::this_thread::sleep_until(next);
    const double minutes = std::chrono::duration<double>(next - start).count() / 60;
    rss.emplace_back(minutes, static_cast<double>(ResidentKiB(pid)) * 1024);
    fds.emplace_back(minutes, static_cast<double>(OpenDescriptors(pid)));
    std::printf("soak %5.1f min: rss %.0f KiB, descriptors %.0f, connections %zu\n", minutes,
                rss.back().second / 1024, fds.back().second, tally.done.load());
    std::fflush(stdout);
  }
  for (std::thread& t : clients) t.join();

  const double rssSlope = SlopePerMinute(rss), fdSlope = SlopePerMinute(fds);
  std::printf("soak: %zu connections in %lld s; resident size %+.0f bytes/min, descriptors "
              "%+.3f/min; corrupted %zu, broken %zu\n",
              tally.done.load(), static_cast<long long>(length.count()), rssSlope, fdSlope,
              tally.corrupted.load(), tally.broken.load());
  ::testing::Test::RecordProperty("rss_bytes_per_minute", std::to_string(rssSlope));
  ::testing::Test::RecordProperty("descriptors_per_minute", std::to_string(fdSlope));
  EXPECT_EQ(tally.corrupted.load(), 0u) << tally.firstProblem;
  EXPECT_EQ(tally.broken.load(), 0u) << tally.firstProblem;
  // Every connection has been closed: the proxy is back where it started.
  const auto deadline = Clock::now() + 10s;
  while (OpenDescriptors(pid) != descriptors && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(OpenDescriptors(pid), descriptors);
  InterruptCleanly(proxy);
}

}  // namespace
}  // namespace kestrel::testing
