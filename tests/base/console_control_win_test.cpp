// Console control events end a run as SIGINT and SIGTERM do on Linux: each
// cancels the context of the SignalCanceler in place. Windows calls the
// handler on a thread of its own and ends the process when it returns after
// a close, logoff or shutdown event, so those wait for the run to end.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/console_control_win.h"
#include "base/signal_canceler.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleControlTest, EveryEventCancelsTheRun) {
  struct Case {
    DWORD event;
    bool waitsForTheEnd;
  };
  for (const Case& c : {Case{CTRL_C_EVENT, false}, Case{CTRL_BREAK_EVENT, false},
                        Case{CTRL_CLOSE_EVENT, true}, Case{CTRL_LOGOFF_EVENT, true},
                        Case{CTRL_SHUTDOWN_EVENT, true}}) {
    SCOPED_TRACE(c.event);
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // the handler's post comes from another thread
    Context ctx = Context::Background();
    auto canceler = std::make_unique<SignalCanceler>(io, ctx);
    std::future<bool> handled =
        std::async(std::launch::async, [&c] { return HandleConsoleControl(c.event); });
    for (int i = 0; i < 100 && !ctx.done(); ++i) io.run_one_for(100ms);
    ASSERT_TRUE(ctx.done());
    EXPECT_EQ(handled.wait_for(200ms) == std::future_status::ready, !c.waitsForTheEnd);
    canceler.reset();  // the run has ended
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(handled.get());
  }
}

TEST(ConsoleControlTest, WithoutARunTheSystemDefaultApplies) {
  EXPECT_FALSE(HandleConsoleControl(CTRL_BREAK_EVENT));
  asio::io_context io;
  { SignalCanceler canceler(io, Context::Background()); }
  EXPECT_FALSE(HandleConsoleControl(CTRL_C_EVENT));
}

}  // namespace
}  // namespace kestrel
