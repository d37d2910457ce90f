#include "base/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace kestrel {
namespace {

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is(ErrorKind::kCanceled));
}

TEST(ErrorTest, WrapReadsAsChainAndKeepsIdentity) {
  Error e = Error::Wrap("login", Error::Wrap("bootstrap portal", Error::Canceled()));
  EXPECT_EQ(e.message(), "login: bootstrap portal: context canceled");
  EXPECT_TRUE(e.Is(ErrorKind::kCanceled));
  EXPECT_FALSE(e.Is(ErrorKind::kClosed));
  EXPECT_EQ(e.kind(), ErrorKind::kOther);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "bootstrap portal: context canceled");
}

TEST(ErrorTest, WellKnownTexts) {
  EXPECT_EQ(Error::Canceled().message(), "context canceled");
  EXPECT_EQ(Error::Closed().message(), "use of closed network connection");
  EXPECT_EQ(Error::Eof().message(), "EOF");
  EXPECT_EQ(Error::UnexpectedEof().message(), "unexpected EOF");
}

TEST(ErrorTest, CleanEnds) {
  EXPECT_TRUE(IsCleanEnd(Error()));
  EXPECT_TRUE(IsCleanEnd(Error::Wrap("VPN receive", Error::Closed())));
  EXPECT_TRUE(IsCleanEnd(Error::Canceled()));
  EXPECT_FALSE(IsCleanEnd(Error::Wrap("VPN receive", Error::Eof())));
  EXPECT_FALSE(IsCleanEnd(Error("context canceled")));  // text alone is not identity
}

TEST(ErrorTest, FromAsioCodes) {
  namespace aerr = boost::asio::error;
  EXPECT_TRUE(Error::FromCode(aerr::eof).Is(ErrorKind::kEof));
  EXPECT_EQ(Error::FromCode(aerr::eof).message(), "EOF");
  EXPECT_TRUE(Error::FromCode(aerr::operation_aborted).Is(ErrorKind::kCanceled));
  EXPECT_TRUE(Error::FromCode(aerr::timed_out).Is(ErrorKind::kTimeout));
  EXPECT_FALSE(Error::FromCode(boost::system::error_code()));
  Error refused = Error::FromCode(aerr::connection_refused);
  EXPECT_EQ(refused.kind(), ErrorKind::kOther);
  EXPECT_FALSE(refused.message().empty());
}

}  // namespace
}  // namespace kestrel
