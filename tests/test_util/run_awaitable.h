// Runs a coroutine to completion on an io_context within a time limit, so a
// hang fails the test instead of blocking it; plus a hex-to-bytes helper.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/asio.h"

namespace kestrel::testing {

/// Spawns `task` on `io`, runs `io` until the task is done or `limit` has
/// passed, and returns the task's result. Throws (failing the test) when the task has not finished.
template <class T>
T RunAwaitable(asio::io_context& io, awaitable<T> task,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  // co_spawn wants a default-constructible result, which Result<T> is not.
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  auto fut = asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          out.emplace(co_await std::move(task));
        }
      },
      asio::use_future);
  // Stop as soon as the task is done: other work (a server's accept loop,
  // say) may keep the io_context busy for ever.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  fut.get();
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

/// "05 01 00" -> the three bytes 0x05 0x01 0x00. Blanks are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace kestrel::testing
