#include "net/proxy.h"

#include <gtest/gtest.h>

namespace tovin {
namespace {

// Which requests go directly, for one NO_PROXY list after another; a proxy is always set.
TEST(ProxySelection, NoProxyRules) {
  struct Case {
    std::string noProxy, url;
    bool direct;
  };
  const Case kCases[] = {
      {"", "https://updates.example/", false},
      {"", "https://localhost:8443/", true},
      {"", "https://127.0.0.1/", true},
      {"", "https://127.9.9.9/", true},
      {"", "https://[::1]:8443/", true},
      {"", "https://[::ffff:127.0.0.1]/", true},
      {"", "https://sub.localhost/", false},
      {"*", "https://updates.example/", true},
      {"a.example, *", "https://updates.example/", true},
      {" UPDATES.example ", "https://updates.example/", true},
      {"updates.example", "https://Updates.Example/", true},
      {"updates.example", "https://cdn.updates.example/", true},
      {"updates.example", "https://otherupdates.example/", false},
      {".updates.example", "https://updates.example/", false},
      {".updates.example", "https://cdn.updates.example/", true},
      {"*.updates.example", "https://updates.example/", false},
      {"*.updates.example", "https://cdn.updates.example/", true},
      {",,example.org,,", "https://example.org/", true},
      {"updates.example:8443", "https://updates.example:8443/", true},
      {"updates.example:8443", "https://updates.example/", false},
      {"updates.example:443", "https://updates.example/", true},
      {"10.1.2.3", "https://10.1.2.3/", true},
      {"10.1.2.3", "https://10.1.2.4/", false},
      {"10.1.2.3:8443", "https://10.1.2.3:8443/", true},
      {"10.1.2.3:8443", "https://10.1.2.3/", false},
      {"10.0.0.0/8", "https://10.200.1.1/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"10.0.0.0/8", "https://ten.example/", false},
      {"2001:db8::/32", "https://[2001:db8::5]/", true},
      {"2001:db8::/32", "https://[2001:db9::5]/", false},
      {"2001:db8::1", "https://[2001:db8::1]/", true},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]:8443/", true},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]:9443/", false},
      {"example.org", "https://10.1.2.3/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.noProxy + " / " + c.url);
    ProxySelector selector({"http://proxy.example:3128", c.noProxy});
    auto target = parseUrl(c.url);
    ASSERT_TRUE(target.ok());
    auto proxy = selector.proxyFor(*target);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    EXPECT_EQ(!proxy->has_value(), c.direct);
  }
}

// How the proxy's own address is read.
TEST(ProxySelection, ProxyAddress) {
  struct Case {
    std::string value, url, user, password;
  };
  const Case kCases[] = {
      {"proxy.example:3128", "http://proxy.example:3128", "", ""},
      {"proxy.example", "http://proxy.example:80", "", ""},
      {"http://u%40x:p%3Ass@proxy.example:3128", "http://proxy.example:3128", "u@x", "p:ss"},
      {"https://proxy.example", "https://proxy.example:443", "", ""},
      {"socks5://[::1]", "socks5://[::1]:1080", "", ""},
      {"SOCKS5H://proxy.example:9050", "socks5h://proxy.example:9050", "", ""},
  };
  auto target = parseUrl("https://updates.example/").value();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    auto proxy = ProxySelector({c.value, ""}).proxyFor(target);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    ASSERT_TRUE(proxy->has_value());
    const Url& p = **proxy;
    EXPECT_EQ(p.scheme + "://" + p.host + ":" + p.port, c.url);
    EXPECT_EQ(p.username, c.user);
    EXPECT_EQ(p.password, c.password);
  }
  // No proxy set: always direct.
  EXPECT_FALSE(ProxySelector({"", ""}).proxyFor(target)->has_value());
  // A value that names no usable proxy is an error, not a silent direct connection.
  auto ftp = ProxySelector({"ftp://proxy.example", ""}).proxyFor(target);
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message(),
            "invalid proxy address \"ftp://proxy.example\": unsupported proxy scheme \"ftp\"");
  auto bad = ProxySelector({"http://proxy%zz", ""}).proxyFor(target);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid proxy address \"http://proxy%zz\": invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace tovin
