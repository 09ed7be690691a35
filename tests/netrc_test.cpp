// Finding the credentials of a host in a netrc file.
#include "cmd/netrc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane::cmd::FindNetrcEntry;

// Every row runs through the same search; a row's name is its trace, so a failure says which text
// went wrong.
TEST(Netrc, FindsTheEntryOfTheHostAsCurlDoes) {
  struct Case {
    std::string name, text, host, login;
    bool found;
    std::string wantLogin, wantPassword;  // "-" for absent
  };
  // Several rows put a decoy entry before the real one: in a macdef body or a comment, login m or
  // c must lose to the later a and p.
  const std::vector<Case> cases = {
      {"one line", "machine git.example.com login admin password s3cret", "git.example.com", "",
       true, "admin", "s3cret"},
      {"lines and tabs", "machine git.example.com\n\tlogin admin\n\tpassword s3cret\n",
       "git.example.com", "", true, "admin", "s3cret"},
      {"host case", "machine GIT.Example.COM login a password p", "git.example.com", "", true, "a",
       "p"},
      {"other host", "machine other.example.com login a password p", "git.example.com", "", false,
       "", ""},
      {"first match", "machine h login a password p\nmachine h login b password q", "h", "", true,
       "a", "p"},
      {"login picks", "machine h login a password p\nmachine h login b password q", "h", "b", true,
       "b", "q"},
      {"no other account's password", "machine h login a password p", "h", "b", false, "", ""},
      {"entry without login", "machine h password p", "h", "b", true, "-", "p"},
      {"default", "machine x login a password p\ndefault login d password q", "h", "", true, "d",
       "q"},
      {"machine before default", "machine h login a password p\ndefault login d password q", "h",
       "", true, "a", "p"},
      {"quoted", R"(machine h login "a b" password "p \"q\" \\ r")", "h", "", true, "a b",
       R"(p "q" \ r)"},
      {"account skipped", "machine h account acc login a password p", "h", "", true, "a", "p"},
      {"macdef skipped",
       "macdef init\nmachine h login m password mp\n\nmachine h login a password p", "h", "", true,
       "a", "p"},
      {"macdef with CRLF",
       "macdef init\r\nmachine h login m password mp\r\n\r\nmachine h login a "
       "password p",
       "h", "", true, "a", "p"},
      {"comment", "# machine h login c password cp\nmachine h login a password p", "h", "", true,
       "a", "p"},
      {"no password", "machine h login a", "h", "", true, "a", "-"},
      {"empty", "", "h", "", false, "", ""},
      {"cut short", "machine h login", "h", "", true, "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows share one text with two entries for h: asked for b, the search gives b and q; the
    // row before it gets a and p.
    const auto entry = FindNetrcEntry(c.text, c.host, c.login);
    // A fatal check, since the lines below dereference the entry; a mismatch ends the whole test,
    // so later rows don't run.
    ASSERT_EQ(entry.has_value(), c.found);
    // Rows that expect no entry stop here, so their wanted login and password are never compared.
    if (!c.found) continue;
    // An entry can be found and still lack a field: "machine h login" gives an entry where both
    // read "-".
    EXPECT_EQ(entry->login.value_or("-"), c.wantLogin);
    EXPECT_EQ(entry->password.value_or("-"), c.wantPassword);
  }
}

}  // namespace
