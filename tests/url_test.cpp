// URL reference resolution and the hiding of passwords in URL text.
#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanev1::url {
namespace {

std::string resolve(const std::string& base, const std::string& ref) {
  auto b = Parse(base);
  auto r = Parse(ref);
  EXPECT_FALSE(b.err) << b.err.message();
  EXPECT_FALSE(r.err) << r.err.message();
  return b.value.ResolveReference(r.value).String();
}

// The examples of RFC 3986, section 5.4, against its base URL.
TEST(ResolveReference, FollowsTheExamplesOfTheStandard) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http://other:8080/x/../y", "http://other:8080/y"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolve(base, ref), want) << ref;
  EXPECT_EQ(resolve("http://a:81", "x"), "http://a:81/x") << "a base without a path";
}

TEST(Redacted, HidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://bob:pw@host/x", "http://bob:***@host/x"},
      {"https://bob:p@ss:w@host:8/x?a=b@c", "https://bob:***@host:8/x?a=b@c"},
      {"http://bob@host/", "http://bob@host/"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"//u:p@host", "//u:***@host"},
      {"/path//u:p@x", "/path//u:p@x"},
      {"not a url", "not a url"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Redacted(text), want) << text;
}

TEST(Parse, ErrorsNeverShowThePassword) {
  auto [u, err] = Parse("http://bob:pw@host/%zz");
  EXPECT_EQ(err.message(), "parse \"http://bob:***@host/%zz\": invalid URL escape \"%zz\"");
  auto [v, err2] = Parse("http://bob:pw@ho st/");
  EXPECT_EQ(err2.message().find("pw"), std::string::npos) << err2.message();
}

}  // namespace
}  // namespace corvanev1::url
