// Tests of the simulator's HTTP request parsing and response planning.
#include "gateway_sim/private_network/http_service.h"

#include <gtest/gtest.h>

namespace kestrel::sim {
namespace {

// Request text goes directly into ParseHttpRequest, and the tests inspect the HttpParse it
// returns: its state, the bytes it consumed and the planned response. That response is a head plus
// either a fixed text or a pattern body known only by its length. StatusOf and LengthOf cut values
// out of the head for comparison with a Case row. The second argument sets the size served for
// /large, hence the 1000 in that row.
struct Case {
  const char* label;
  std::string request;
  int status;
  std::string length;     // Content-Length value
  uint64_t pattern = 0;   // expected pattern body length
  bool textBody = false;  // a non-empty fixed body is sent
  bool close = false;
};

// "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the code sits at positions 9 to 11.
int StatusOf(const std::string& head) { return std::stoi(head.substr(9, 3)); }

std::string LengthOf(const std::string& head) {
  size_t at = head.find("Content-Length: ");
  // An empty result matches no row, since every row expects a number, so a missing field fails the
  // test.
  if (at == std::string::npos) return "";
  at += 16;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(HttpServiceTest, PlansResponses) {
  // Taken from the page itself, so editing its text needs no change in the table.
  const std::string pageLen = std::to_string(kHttpIndexPage.size());
  // Requests refused for their path keep the connection open, while those refused for method,
  // body, version or syntax close it. The 20-digit size exceeds the 64-bit range and must be
  // refused rather than wrap round to a smaller number.
  const Case cases[] = {
      {"index", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, pageLen, 0, true, false},
      {"index, HEAD", "HEAD / HTTP/1.1\r\n\r\n", 200, pageLen, 0, false, false},
      {"large", "GET /large HTTP/1.1\r\n\r\n", 200, "1000", 1000, false, false},
      {"bytes", "GET /bytes/12345 HTTP/1.1\r\n\r\n", 200, "12345", 12345, false, false},
      {"zero bytes", "GET /bytes/0 HTTP/1.1\r\n\r\n", 200, "0", 0, false, false},
      {"bytes, not a number", "GET /bytes/12x HTTP/1.1\r\n\r\n", 400, "15", 0, true, false},
      {"bytes, too many", "GET /bytes/99999999999999999999 HTTP/1.1\r\n\r\n", 400, "15", 0,
       true, false},
      {"not found", "GET /nothing HTTP/1.1\r\n\r\n", 404, "10", 0, true, false},
      {"connection close", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", 200, pageLen, 0,
       true, true},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 200, pageLen, 0, true, true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
       pageLen, 0, true, false},
      {"POST", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "19", 0, true, true},
      {"request body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413, "18", 0, true,
       true},
      {"chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501, "16", 0,
       true, true},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505, "27", 0, true, true},
      {"garbage line", "hello\r\n\r\n", 400, "12", 0, true, true},
      {"field without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", 400, "12", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpParse p = ParseHttpRequest(c.request, 1000);
    // A refused request is also kDone, with the refusal as its response; kIncomplete is kept for
    // input that needs more bytes.
    ASSERT_EQ(p.state, HttpParse::kDone);
    EXPECT_EQ(StatusOf(p.response.head), c.status);
    EXPECT_EQ(LengthOf(p.response.head), c.length);
    EXPECT_EQ(p.response.patternBody, c.pattern);
    EXPECT_EQ(!p.response.textBody.empty(), c.textBody);
    // HEAD is left out because it announces the page's length but sends no body.
    if (c.textBody) {
      EXPECT_EQ(std::to_string(p.response.textBody.size()), c.length);
    }
    EXPECT_EQ(p.response.close, c.close);
    // The flag and the header must agree, or the client and the server would differ on whether the
    // connection goes on.
    EXPECT_EQ(p.response.head.find("Connection: close") != std::string::npos, c.close);
  }
}

TEST(HttpServiceTest, ConsumesOneRequestAtATime) {
  std::string two = "GET /bytes/1 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  HttpParse p = ParseHttpRequest(two, 0);
  ASSERT_EQ(p.state, HttpParse::kDone);
  // Searching from position 1 skips the first request and finds the second at 25, which is where
  // the next parse has to begin.
  EXPECT_EQ(p.consumed, two.find("GET /", 1));
  EXPECT_EQ(p.response.patternBody, 1u);

  // The last header line is complete here, but the blank line that ends the head has not arrived.
  EXPECT_EQ(ParseHttpRequest("GET / HTTP/1.1\r\nHost: x\r\n", 0).state, HttpParse::kIncomplete);
  EXPECT_EQ(ParseHttpRequest("", 0).state, HttpParse::kIncomplete);
}

TEST(HttpServiceTest, RefusesOverlongHeads) {
  // The filler alone is as long as the limit, so both cuts below fall inside it and neither
  // contains the end of a head.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kHttpMaxHead, 'a');
  HttpParse p = ParseHttpRequest(std::string_view(head).substr(0, kHttpMaxHead), 0);
  ASSERT_EQ(p.state, HttpParse::kDone);
  EXPECT_EQ(StatusOf(p.response.head), 431);
  EXPECT_TRUE(p.response.close);
  // Just under the limit still waits for the end of the head.
  EXPECT_EQ(ParseHttpRequest(std::string_view(head).substr(0, kHttpMaxHead - 1), 0).state,
            HttpParse::kIncomplete);
}

}  // namespace
}  // namespace kestrel::sim
