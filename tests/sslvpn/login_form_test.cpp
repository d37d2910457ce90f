// Tests of the GBK login form: value encoding and escaping, field layout,
// and errors that name the field, never its value.
#include <gtest/gtest.h>

#include "sslvpn/gbk.h"
#include "sslvpn/login_form.h"

namespace kestrel::sslvpn {
namespace {

TEST(LoginFormTest, EncodesValues) {
  struct Case {
    std::string value, encoded;
  };
  const Case cases[] = {
      {"\xE5\xBC\xA0\xE4\xB8\x89", "%D5%C5%C8%FD"},  // 张三
      {"a b", "a+b"},
      {"~-._", "~-._"},
      {"AZaz09", "AZaz09"},
      {"*", "%2A"},
      {"&", "%26"},
      {"=", "%3D"},
      {"/+%", "%2F%2B%25"},
      {"\xE2\x82\xAC", "%80"},  // the euro sign is one byte
      {"\xC2\xA4", "%A1%E8"},   // ¤, a two-byte GBK code outside CJK
  };
  for (const Case& c : cases) {
    Result<std::string> body = loginForm(c.value, "", "", "");
    ASSERT_TRUE(body.ok()) << c.encoded << ": " << body.error().message();
    EXPECT_EQ(body->substr(0, body->find('&')), "svpnuserid=" + c.encoded);
  }
}

TEST(LoginFormTest, FieldsInOrder) {
  Result<std::string> empty = loginForm("", "", "", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "svpnuserid=&svpnpassword=&winver=&antivirus=&snsa_ver=&sys_ver=&");
  Result<std::string> full = loginForm("u", "p", "1.1.17.260421", "Linux-windows-386");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            "svpnuserid=u&svpnpassword=p&winver=&antivirus=&snsa_ver=1.1.17.260421&"
            "sys_ver=Linux-windows-386&");
}

TEST(LoginFormTest, UnencodableValueNamesItsField) {
  struct Case {
    int field;  // 0 user name, 1 password, 2 version, 3 system version
    std::string value, key, cause;
  };
  const Case cases[] = {
      {0, "\xF0\x9F\x98\x80", "svpnuserid", "character not representable in GBK"},  // emoji
      {1, "pw\xC2\xA5", "svpnpassword", "character not representable in GBK"},  // ¥: 4 bytes in GB18030
      {2, "\xFF", "snsa_ver", "invalid UTF-8"},
      {3, "\xC0\xAF", "sys_ver", "invalid UTF-8"},  // overlong "/"
      {1, "\xED\xA0\x80", "svpnpassword", "invalid UTF-8"},  // a surrogate
      {1, "ab\xE5\xBC", "svpnpassword", "invalid UTF-8"},  // cut short
  };
  for (const Case& c : cases) {
    std::string v[4];
    v[c.field] = c.value;
    Result<std::string> body = loginForm(v[0], v[1], v[2], v[3]);
    ASSERT_FALSE(body.ok()) << c.key;
    EXPECT_EQ(body.error().message(), "encode " + c.key + " as GBK: " + c.cause);
  }
}

}  // namespace
}  // namespace kestrel::sslvpn
