// The Asio names the project uses everywhere, in one place.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kestrel {
namespace asio = boost::asio;
using asio::awaitable;
/// The completion token for coroutine I/O: errors come back as codes, never thrown.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace kestrel
