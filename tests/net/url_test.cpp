#include "net/url.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace tovin {
namespace {

constexpr std::string_view kBase = "https://updates.example:8443/base/";

// Each row of the URL text rules: a relative path appended to the server's address, and
// the request target the server receives.
TEST(UrlTextRules, RequestTargetPerRow) {
  struct Case {
    const char* name;
    std::string path;
    std::string target;
  };
  const Case kCases[] = {
      {"plain characters stay", "a-._~/$&+,:;=@Z9", "/base/a-._~/$&+,:;=@Z9"},
      {"sub-delimiters alone stay", "!'()*[]", "/base/!'()*[]"},
      {"parenthesis alone stays", "dbc/a(1).dbc", "/base/dbc/a(1).dbc"},
      {"escapes alone stay as written", "%41%2f%2F%25x", "/base/%41%2f%2F%25x"},
      {"space", "a b", "/base/a%20b"},
      {"parenthesis beside a space", "a (1)", "/base/a%20%281%29"},
      {"each escaping character", "\"<>\\^`{|}", "/base/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"non-ASCII bytes", "\xc3\xa9\xff", "/base/%C3%A9%FF"},
      {"all of row two beside a space", "!'()*[] ", "/base/%21%27%28%29%2A%5B%5D%20"},
      {"escaped letter decoded beside a space", "%41 ", "/base/A%20"},
      {"escaped slash decoded beside a space", "a%2Fb ", "/base/a/b%20"},
      {"escaped %, ? and # kept escaped", "%25%3F%23 ", "/base/%25%3F%23%20"},
      {"escaped space stays", "a%20b", "/base/a%20b"},
      {"question mark starts the query", "a b?x=(1) y&z=%zz", "/base/a%20b?x=(1)%20y&z=%zz"},
      {"query sent as written", "f?q=\"<>\"", "/base/f?q=\"<>\""},
      {"lone question mark kept", "f?", "/base/f?"},
      {"hash ends the URL", "a#b c", "/base/a"},
      {"hash after the query", "a?x=1#frag", "/base/a?x=1"},
      {"dot segments are sent as written", "a/../b/./c", "/base/a/../b/./c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto url = parseUrl(std::string(kBase) + c.path);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->requestTarget(), c.target);
    EXPECT_EQ(url->wireText(), "https://updates.example:8443" + c.target);
  }
}

TEST(UrlTextRules, ParseErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case kCases[] = {
      {"https://h/a%zzb", R"(parse "https://h/a%zzb": invalid URL escape "%zz")"},
      {"https://h/a%4", R"(parse "https://h/a%4": invalid URL escape "%4")"},
      {"https://h/a%", R"(parse "https://h/a%": invalid URL escape "%")"},
      {"https://h/a %g1", R"(parse "https://h/a %g1": invalid URL escape "%g1")"},
      {"https://h/a#%zz", R"(parse "https://h/a#%zz": invalid URL escape "%zz")"},
      {"https://h/a\x01", R"(parse "https://h/a\x01": invalid control character in URL)"},
      {"https://h/a?q=\x7f", R"(parse "https://h/a?q=\x7f": invalid control character in URL)"},
      {"https://h/a\nb", R"(parse "https://h/a\nb": invalid control character in URL)"},
      {"https://h:8x/", R"(parse "https://h:8x/": invalid port ":8x" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://a b/", R"(parse "https://a b/": invalid character " " in host name)"},
      {"https://a%41/", R"(parse "https://a%41/": invalid URL escape "%41")"},
      {"https://u{@h/", R"(parse "https://u{@h/": invalid userinfo)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(), c.message);
  }
  // The message shows the text safely, whatever bytes it holds.
  EXPECT_EQ(text::quoteText("a\"\\\t\xff\xc3\xa9"), R"("a\"\\\t\xffé")");
}

TEST(UrlTextRules, Parts) {
  auto url = parseUrl("HTTPS://user:pa%40ss@[::1]:8443/p%20q?x#f");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pa@ss");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->hostname(), "::1");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/p q");
  EXPECT_EQ(url->rawQuery, "x");
  EXPECT_EQ(url->fragment, "f");
  // User information never goes on the wire; messages hide the password.
  EXPECT_EQ(url->wireText(), "https://[::1]:8443/p%20q?x");
  EXPECT_EQ(url->displayText(), "https://user:***@[::1]:8443/p%20q?x");

  auto bare = parseUrl("https://Host.Example");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->requestTarget(), "/");
  EXPECT_EQ(bare->hostname(), "host.example");
}

TEST(UrlTextRules, ResolveReference) {
  struct Case {
    std::string ref;
    std::string resolved;
  };
  const std::string base = "https://a.example/b/c/d;p?q";
  const Case kCases[] = {
      {"g", "https://a.example/b/c/g"},
      {"./g", "https://a.example/b/c/g"},
      {"g/", "https://a.example/b/c/g/"},
      {"/g", "https://a.example/g"},
      {"//other.example/g", "https://other.example/g"},
      {"?y", "https://a.example/b/c/d;p?y"},
      {"g?y", "https://a.example/b/c/g?y"},
      {"#s", "https://a.example/b/c/d;p?q"},
      {"", "https://a.example/b/c/d;p?q"},
      {".", "https://a.example/b/c/"},
      {"..", "https://a.example/b/"},
      {"../g", "https://a.example/b/g"},
      {"../../../g", "https://a.example/g"},
      {"/./g/../h", "https://a.example/h"},
      {"g h(1)", "https://a.example/b/c/g%20h%281%29"},
      {"http://plain.example/x", "http://plain.example/x"},
      {"HTTPS://b.example:9/%7e/../y", "https://b.example:9/y"},
      {"//h/a//b/../../c", "https://h/a/c"},
      {"//h//..", "https://h/"},
      {"//h/a/b/../../../..", "https://h/"},
      // A hostile Location of tens of thousands of segments.
      {[] {
         // Appended in place: GCC 12 at -O3 takes "/" joined to a temporary for an
         // overlapping copy (-Wrestrict), a false positive that stops -Werror builds.
         std::string p(1, '/');
         for (int i = 0; i < 50000; ++i) p += "s/";
         for (int i = 0; i < 50001; ++i) p += "../";
         p += 'z';
         return p;
       }(),
       "https://a.example/z"},
  };
  auto b = parseUrl(base);
  ASSERT_TRUE(b.ok());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ref.substr(0, 40));
    auto ref = parseUrl(c.ref);
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    EXPECT_EQ(resolveReference(*b, *ref).wireText(), c.resolved);
  }
}

}  // namespace
}  // namespace tovin
