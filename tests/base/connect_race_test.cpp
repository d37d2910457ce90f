// Tests of the staggered connection race on loopback: the attempt order, who
// wins, the stagger, the first error, the deadline, and that every losing
// socket is closed.
#include "base/connect_race.h"

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "test_util/run_coro.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using kestrel::testing::RunCoro;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

tcp::endpoint Ep(const char* address, uint16_t port = 1) {
  return {asio::ip::make_address(address), port};
}

TEST(InterleaveFamiliesTest, FamiliesTakeTurns) {
  struct Case {
    std::vector<tcp::endpoint> in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{Ep("::1")}, {Ep("::1")}},
      {{Ep("fd00::1"), Ep("fd00::2"), Ep("10.0.0.1")},
       {Ep("fd00::1"), Ep("10.0.0.1"), Ep("fd00::2")}},
      {{Ep("10.0.0.1"), Ep("10.0.0.2"), Ep("fd00::1"), Ep("fd00::2"), Ep("fd00::3")},
       {Ep("10.0.0.1"), Ep("fd00::1"), Ep("10.0.0.2"), Ep("fd00::2"), Ep("fd00::3")}},
      {{Ep("10.0.0.1"), Ep("10.0.0.2")}, {Ep("10.0.0.1"), Ep("10.0.0.2")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InterleaveFamilies(c.in), c.out) << c.in.size();
  }
}

// Loopback addresses that answer in three ways: a listener, a port where
// nothing listens (refused at once), and a listener whose accept queue is
// full, so that the kernel drops further SYNs and a connect hears nothing.
class ConnectRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_ = tcp::acceptor(io_, Ep("127.0.0.1", 0));
    silent_ = tcp::acceptor(io_, Ep("127.0.0.1", 0), /*reuse_address=*/false);
    silent_.listen(0);
    filler_.connect(silent_.local_endpoint());  // fills the queue of one
    tcp::acceptor probe(io_, Ep("127.0.0.1", 0));
    refused_ = probe.local_endpoint();
  }

  size_t OpenDescriptors() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  Result<RaceWinner> Race(std::vector<tcp::endpoint> endpoints, std::chrono::milliseconds limit) {
    return RunCoro(io_, ConnectRace(std::move(endpoints), Clock::now() + limit, 250ms));
  }

  asio::io_context io_;
  tcp::acceptor open_{io_};
  tcp::acceptor silent_{io_};
  tcp::socket filler_{io_};
  tcp::endpoint refused_;
};

TEST_F(ConnectRaceTest, SilentFirstAddressCostsOneStagger) {
  const size_t before = OpenDescriptors();
  const auto start = Clock::now();
  Result<RaceWinner> won = Race({silent_.local_endpoint(), open_.local_endpoint()}, 10s);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(won.ok()) << won.error().message();
  EXPECT_EQ(won->endpoint, open_.local_endpoint());
  EXPECT_TRUE(won->socket.is_open());
  EXPECT_EQ(won->untried, std::vector<tcp::endpoint>{silent_.local_endpoint()});
  EXPECT_GE(elapsed, 250ms) << "the second attempt waits for the stagger";
  EXPECT_LT(elapsed, 5s);
  won->socket.close();
  EXPECT_EQ(OpenDescriptors(), before) << "the silent attempt's socket is closed";
}

TEST_F(ConnectRaceTest, FailureStartsTheNextAttemptAtOnce) {
  // Dozens of refusals before the listener: each starts the next at once,
  // so the winner comes long before dozens of staggers.
  std::vector<tcp::endpoint> endpoints(40, refused_);
  endpoints.push_back(open_.local_endpoint());
  const size_t before = OpenDescriptors();
  const auto start = Clock::now();
  Result<RaceWinner> won = Race(endpoints, 10s);
  ASSERT_TRUE(won.ok()) << won.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(won->endpoint, open_.local_endpoint());
  EXPECT_TRUE(won->untried.empty()) << "the refused addresses were heard out";
  won->socket.close();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ConnectRaceTest, AllFailingGivesTheFirstAttemptsError) {
  const size_t before = OpenDescriptors();
  Result<RaceWinner> won = Race(std::vector<tcp::endpoint>(30, refused_), 10s);
  ASSERT_FALSE(won.ok());
  EXPECT_EQ(won.error().message(), Error::FromCode(asio::error::connection_refused).message());
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ConnectRaceTest, DeadlineEndsEveryAttempt) {
  // Dozens of silent addresses: attempts stop at the deadline, all closed.
  const size_t before = OpenDescriptors();
  const auto start = Clock::now();
  Result<RaceWinner> won = Race(std::vector<tcp::endpoint>(30, silent_.local_endpoint()), 600ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(won.ok());
  EXPECT_TRUE(won.error().Is(ErrorKind::kTimeout)) << won.error().message();
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(OpenDescriptors(), before);
}

awaitable<Result<RaceWinner>> RaceOrGiveUp(tcp::endpoint silent, Clock::duration after) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer giveUp(co_await asio::this_coro::executor, after);
  std::vector<tcp::endpoint> endpoints(1, silent);
  auto first = co_await (ConnectRace(std::move(endpoints), Clock::now() + 10s, 250ms) ||
                         giveUp.async_wait(kUseTuple));
  if (first.index() == 1) co_return Error("gave up");
  co_return std::move(std::get<0>(first));
}

TEST_F(ConnectRaceTest, CancelledRaceClosesItsSockets) {
  const size_t before = OpenDescriptors();
  Result<RaceWinner> won = RunCoro(io_, RaceOrGiveUp(silent_.local_endpoint(), 100ms));
  ASSERT_FALSE(won.ok());
  EXPECT_EQ(won.error().message(), "gave up");
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace kestrel
