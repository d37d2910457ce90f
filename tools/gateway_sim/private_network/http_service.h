// The simulator's small HTTP/1.1 server logic, free of any transport: it
// parses one request head and plans the response (head text plus a body that
// is either fixed text or a run of the deterministic pattern).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::sim {

/// Longest request head (request line and header fields) the server accepts.
inline constexpr size_t kHttpMaxHead = 16 * 1024;

/// Largest body that GET /bytes/N serves.
inline constexpr uint64_t kHttpMaxBytes = uint64_t{1} << 40;

/// The page behind GET /.
inline constexpr std::string_view kHttpIndexPage =
    "<!DOCTYPE html>\n<html><head><title>private network</title></head>\n"
    "<body><p>hello from the private network</p></body></html>\n";

/// What the connection should send for one request.
struct HttpResponse {
  std::string head;        ///< status line and header fields, blank line included
  std::string textBody;   ///< a fixed body (used when patternBody is 0)
  uint64_t patternBody = 0;  ///< length of a body taken from the pattern, from offset 0
  bool close = false;      ///< close the connection after this response
};

/// The result of looking at the bytes buffered so far.
struct HttpParse {
  enum State { kIncomplete, kDone } state = kIncomplete;
  size_t consumed = 0;  ///< length of the request head, when done
  HttpResponse response;
};

/// Parses the request head at the start of `buffered` and plans its answer.
/// kIncomplete while the head has not ended and is still shorter than
/// kHttpMaxHead. Bad requests are answered (4xx/5xx) and close the connection.
HttpParse ParseHttpRequest(std::string_view buffered, uint64_t largeSize);

}  // namespace kestrel::sim
