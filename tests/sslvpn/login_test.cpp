// Tests of Client::Login against the in-process gateway simulator: the two
// requests as the portal sees them, the choice of the session cookie, the
// failure message, time limit and cancellation.
#include "base/format.h"
#include "sslvpn/client.h"
#include "test_support.h"

namespace kestrel::sslvpn {
namespace {

using namespace std::chrono_literals;
using kestrel::testing::RunCoro;
using kestrel::testing::SimAddress;
using kestrel::testing::StartSim;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cr3t pw&=";  // must never show up in an error

// The portal will accept exactly the one name and password pair put here, so a test that wants a
// refusal only has to log in with a different password.
sim::SimOptions WithAccount() {
  sim::SimOptions options;
  options.portal.accounts[kUser] = kPassword;
  return options;
}

// The simulator listens on a free port, so the address can be read from it only once it runs.
// InsecureSkipVerify is needed because the simulator presents a self-signed certificate. Version
// and SystemVersion come back as snsa_ver and sys_ver in the login form, where a test compares
// them byte for byte.
Client ClientFor(const sim::GatewaySim& gw) {
  Client client;
  client.Address = SimAddress(gw);
  client.ServerName = "gateway.test";
  client.Version = "1.1.17.260421";
  client.SystemVersion = "Linux-linux-amd64";
  client.InsecureSkipVerify = true;
  client.Timeout = 10s;
  return client;
}

// The coroutine keeps a reference to `client`, so the caller must keep that object alive until the
// login has finished. The user name and password are taken by value and live in the coroutine
// frame, which lets callers pass string literals.
awaitable<Result<std::string>> LoginAs(const Client& client, Context ctx, std::string user,
                                       std::string password) {
  co_return co_await client.Login(std::move(ctx), std::move(user), std::move(password));
}

// Looks a header up without inserting it or throwing. A missing header gives "<absent>", which
// stays distinct from a header sent with an empty value and shows up readably in a failed
// comparison.
std::string Field(const sim::PortalRequest& r, const std::string& name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<absent>" : it->second;
}

// Runs one successful login, then reads the simulator's record of it. The record lives in the
// gateway state, so both requests can be inspected after the client is done.
TEST(LoginTest, RequestsAsThePortalSeesThem) {
  asio::io_context io;
  auto gw = StartSim(io, WithAccount());
  Client client = ClientFor(*gw);
  auto cookie = RunCoro(io, LoginAs(client, Context::Background(), kUser, kPassword));
  ASSERT_TRUE(cookie.ok()) << cookie.error().message();
  EXPECT_EQ(cookie->size(), 32u);
  EXPECT_TRUE(gw->state().issuedCookies.count(*cookie));
  // The login reused the bootstrap's kept-alive connection.
  EXPECT_EQ(gw->state().connections, 1u);

  const auto& requests = gw->state().portalRequests;
  // This must be an ASSERT: the lines below index both entries, and going on with a shorter vector
  // would read past its end.
  ASSERT_EQ(requests.size(), 2u);
  const sim::PortalRequest& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/");
  EXPECT_EQ(Field(get, "host"), client.Address);
  EXPECT_EQ(Field(get, "user-agent"), "http-client/1.1");
  EXPECT_EQ(Field(get, "accept-encoding"), "gzip");
  // Nothing has set a cookie yet when the first request goes out. The POST further down must carry
  // portal_session, so the client has to pick that cookie up from the bootstrap answer.
  EXPECT_EQ(Field(get, "cookie"), "<absent>");

  const sim::PortalRequest& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/internal-server/pages/login.cgi;login_session=");
  EXPECT_EQ(Field(post, "host"), client.Address);
  EXPECT_EQ(Field(post, "user-agent"), "http-client/1.1");
  EXPECT_EQ(Field(post, "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Field(post, "content-length"), std::to_string(post.body.size()));
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the header
  // starts with this prefix. The value after it is chosen at run time and is left open.
  EXPECT_EQ(Field(post, "cookie").rfind("portal_session=", 0), 0u) << Field(post, "cookie");
  // The password shows the form encoding at work: its space becomes +, & becomes %26 and = becomes
  // %3D. Unescaped, the last two would split the field. The fields winver and antivirus are sent
  // although they are empty, and the body ends with a trailing &.
  EXPECT_EQ(post.body,
            "svpnuserid=alice&svpnpassword=s3cr3t+pw%26%3D&winver=&antivirus=&"
            "snsa_ver=1.1.17.260421&sys_ver=Linux-linux-amd64&");
}

TEST(LoginTest, CookieSelectionAndFailures) {
  const std::string letters(200, 'x');
  // The repeated unit is 12 characters long, so the loop stops at 34 copies, or 408 characters.
  // The expected text starts at offset 2, because the two leading spaces are trimmed, and takes
  // 160 characters from there, so at least 162 are needed.
  std::string repeated;  // what the simulator repeats for the 2 MiB body
  while (repeated.size() < 400) repeated += "  0123456789";
  // The quoted body is cut by bytes, not characters. Of these bytes the first 160 are 159 letters
  // and the first half of the two-byte character, which then appears in the message as the escape
  // \xc3.
  const std::string cutChar = std::string(159, 'a') + "\xc3\xa9" + "tail";  // é at bytes 160-161
  struct Case {
    const char* what;
    // Changes the portal options after the account has been filled in, so a row states just what
    // differs from a normal portal.
    std::function<void(sim::PortalOptions&)> setup;
    std::string password;
    std::string error;  // empty: success with an issued cookie
  };
  // The portal answers with this page when it accepted the password. It turns up in an error when
  // the login itself worked but the cookie had the wrong length.
  const std::string welcome = "body=\"<html><body>welcome</body></html>\")";
  // The rows fix the rule for the session cookie: its value must be exactly 32 bytes. Lengths of
  // 31 and 33 are passed over, and a 20-byte decoy does not stop the search from reaching the
  // 32-byte one behind it. A cookie set by the bootstrap answer counts too, and the status codes
  // 302 for the login and 404 for the bootstrap do not prevent success.
  const Case cases[] = {
      {"302 with the cookie is not followed", [](auto& p) { p.loginStatus = 302; }, kPassword, ""},
      {"31 bytes passed over", [](auto& p) { p.cookieLength = 31; }, kPassword,
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" " + welcome},
      {"33 bytes passed over", [](auto& p) { p.cookieLength = 33; }, kPassword,
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" " + welcome},
      {"20-byte decoy then 32 bytes", [](auto& p) { p.decoyCookieLength = 20; }, kPassword, ""},
      {"cookie only on the bootstrap",
       [](auto& p) { p.cookiePlacement = sim::CookiePlacement::kBootstrap; }, kPassword, ""},
      {"bootstrap 404 still posts", [](auto& p) { p.bootstrapStatus = 404; }, kPassword, ""},
      {"gzip bodies", [](auto& p) { p.gzip = true; }, kPassword, ""},
      {"refused, blank lines trimmed", [](auto&) {}, "wrong",
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" "
       "body=\"<html><body>Login failed.</body></html>\")"},
      {"refused, gzip body decoded", [](auto& p) { p.gzip = true; }, "wrong",
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" "
       "body=\"<html><body>Login failed.</body></html>\")"},
      {"refused, 302 location quoted", [](auto& p) { p.loginStatus = 302; p.cookieLength = 33; },
       kPassword,
       "login did not return sslvpn_logincookie (status=302 Found "
       "location=\"/portal/index.html\" " + welcome},
      {"200 letters cut at 160", [&](auto& p) { p.failureBody = letters; }, "wrong",
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" body=\"" +
           letters.substr(0, 160) + "\")"},
      {"2 MiB body: first 1 MiB read, 160 quoted",
       [](auto& p) { p.failureBody = "  0123456789"; p.failureBodySize = 2 << 20; }, "wrong",
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" body=\"" +
           repeated.substr(2, 160) + "\")"},
      {"cut inside a two-byte character", [&](auto& p) { p.failureBody = cutChar; }, "wrong",
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" body=\"" +
           std::string(159, 'a') + "\\xc3\")"},
      {"an overlong space is not white space", [](auto& p) { p.failureBody = "\xc0\xa0no"; },
       "wrong",
       "login did not return sslvpn_logincookie (status=200 OK location=\"\" "
       "body=\"\\xc0\\xa0no\")"},
  };
  // Each row gets its own io_context and simulator, so the request list and the issued cookies
  // hold nothing from an earlier row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    sim::SimOptions options = WithAccount();
    c.setup(options.portal);
    auto gw = StartSim(io, options);
    // The temporary Client lives until the end of this full expression. RunCoro returns the
    // finished result within it, so the reference held by LoginAs stays valid for the whole login.
    auto cookie = RunCoro(io, LoginAs(ClientFor(*gw), Context::Background(), kUser, c.password));
    // Whatever the outcome, both requests went out and nothing more.
    ASSERT_EQ(gw->state().portalRequests.size(), 2u);
    EXPECT_EQ(gw->state().portalRequests[1].method, "POST");
    if (c.error.empty()) {
      ASSERT_TRUE(cookie.ok()) << cookie.error().message();
      // Membership in issuedCookies proves that the client returned the real session cookie and
      // not the decoy or some other value of the answer.
      EXPECT_TRUE(gw->state().issuedCookies.count(*cookie)) << *cookie;
    } else {
      ASSERT_FALSE(cookie.ok());
      EXPECT_EQ(cookie.error().message(), c.error);
      EXPECT_EQ(cookie.error().message().find(kPassword), std::string::npos);
    }
  }
}

// The form is encoded after the bootstrap, so a name that GBK cannot represent still costs one
// GET. The login must then stop with the encoding error, and the recorded requests must not
// contain a POST.
TEST(LoginTest, UnencodableUserNameFailsBeforeThePost) {
  asio::io_context io;
  auto gw = StartSim(io, WithAccount());
  auto cookie =
      RunCoro(io, LoginAs(ClientFor(*gw), Context::Background(), "\xF0\x9F\x98\x80", kPassword));
  ASSERT_FALSE(cookie.ok());
  EXPECT_EQ(cookie.error().message().rfind("encode svpnuserid as GBK: ", 0), 0u)
      << cookie.error().message();
  ASSERT_EQ(gw->state().portalRequests.size(), 1u);
  EXPECT_EQ(gw->state().portalRequests[0].method, "GET");
}

// Starts a timer that cancels the context while Login is waiting. The handler holds a copy of the
// context, so the cancellation has to reach the copy given to Login. The timer lives in this
// coroutine's frame, which keeps it running until Login returns. The handler ignores its error
// code, so it cancels even when the timer is destroyed early, by which time Login has its result.
awaitable<Result<std::string>> CancelAfter(const Client& client, std::chrono::milliseconds d) {
  Context ctx = Context::Background().WithCancel();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  timer.async_wait([ctx](boost::system::error_code) { ctx.Cancel(); });
  co_return co_await client.Login(ctx, kUser, kPassword);
}

TEST(LoginTest, BootstrapEndsOnCancellationAndTimeLimit) {
  asio::io_context io;
  sim::SimOptions options = WithAccount();
  // The bootstrap answer is held back, so neither login below can end by itself; the first must be
  // ended by the context and the second by the time limit.
  options.portal.stallBootstrap = true;
  auto gw = StartSim(io, options);
  Client client = ClientFor(*gw);

  // The cancellation after 200 ms comes long before the client's 10 s limit, so the error kind
  // tells which of the two ended the request.
  auto cookie = RunCoro(io, CancelAfter(client, 200ms));
  ASSERT_FALSE(cookie.ok());
  EXPECT_TRUE(cookie.error().Is(ErrorKind::kCanceled)) << cookie.error().message();
  EXPECT_EQ(cookie.error().message(),
            "bootstrap portal: GET " + Quote(client.baseURL() + "/") + ": context canceled");

  client.Timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  cookie = RunCoro(io, LoginAs(client, Context::Background(), kUser, kPassword));
  ASSERT_FALSE(cookie.ok());
  EXPECT_TRUE(cookie.error().Is(ErrorKind::kTimeout)) << cookie.error().message();
  EXPECT_EQ(cookie.error().message().rfind("bootstrap portal: ", 0), 0u);
  // The bound lies well under the 10 s that ClientFor sets, so it also shows that the shorter
  // limit assigned above is the one in force.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LoginTest, BadAddressAndDialFailures) {
  asio::io_context io;
  Client client;
  // The space makes the URL invalid, so the login fails while the request is being built and the
  // message names that step instead of the portal.
  client.Address = "gate way:443";
  auto cookie = RunCoro(io, LoginAs(client, Context::Background(), kUser, kPassword));
  ASSERT_FALSE(cookie.ok());
  EXPECT_EQ(cookie.error().message(),
            "build bootstrap request: parse \"https://gate way:443/\": invalid character \" \" in "
            "host name");

  client.dialOverride = []() -> awaitable<Result<std::unique_ptr<GatewayConn>>> {
    co_return Error("no route");
  };
  // The override replaces the dial, but the address must still be valid, because the request URL
  // is built from it and is quoted in the expected message.
  client.Address = "gateway.test:443";
  cookie = RunCoro(io, LoginAs(client, Context::Background(), kUser, kPassword));
  ASSERT_FALSE(cookie.ok());
  EXPECT_EQ(cookie.error().message(),
            "bootstrap portal: GET \"https://gateway.test:443/\": no route");
}

}  // namespace
}  // namespace kestrel::sslvpn
