// The command's server profiles: the configuration file, which profile it
// takes, and how its settings rank below the flags and the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_support.h"
#include "fixture/http_server.h"
#include "platform/detail/base64.h"
#include "process.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::Reply;
using corvane::testing::ProcessResult;
using corvane::testing::StartServer;
using corvane::testing::command::corvane;
using corvane::testing::command::reply;
using corvane::testing::command::TempFile;

// Builds the whole header value, scheme included, so that a test can compare it directly with what
// the server recorded. User and password are joined by a colon before encoding, and the encoder
// appends to the string, so the "Basic " already there stays in front.
std::string basic(const std::string& user, const std::string& password) {
  std::string out = "Basic ";
  corvanev1::base64::AppendEncoded(out, user + ":" + password);
  return out;
}

// Takes the value of the first header with exactly this name; the comparison is case-sensitive. A
// request without one gives an empty string, which fails the comparison with any expected "Basic"
// or "Bearer" value instead of stopping the test.
std::string authorization(const corvane::fixture::RecordedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "Authorization") return value;
  }
  return "";
}

// isLastPage is true, so a complete listing takes one request and the tests can count requests
// exactly. The text is also far longer than 10 bytes, which the cases with max-response-size = 10
// depend on.
const std::string kList =
    R"({"values":[{"name":"u1"}],"size":1,"start":0,"limit":25,"isLastPage":true})";

// Retry-After: 0 asks for no wait between attempts, so the retry cases can count several requests
// without slowing the test.
Reply unavailable() {
  Reply r = reply(503, "Service Unavailable", "busy");
  r.headers.push_back({"Retry-After", "0"});
  return r;
}

// One setting given by some of the flags, the environment and a profile:
// what the server then sees, and what the command prints.
struct Case {
  // Shown in failure messages, but not only a label: the loop compares it with "profile flag" to
  // decide whether profile q gets a base-url line, so renaming that case changes its
  // configuration.
  std::string name;
  std::vector<std::string> args;  // "{flag}", "{env}" or "{profile}" stand for the servers' URLs
  // Added after CORVANE_PROFILE=p, which the loop passes to every case. The same placeholders are
  // replaced here as in the arguments.
  std::vector<std::string> env;
  std::string profile;  // the lines of [profiles.p], which CORVANE_PROFILE=p picks unless
                        // a case names another
  int server = 0;       // which of the three servers got the requests
  // Compared with every request that arrives, so a retry must carry the same credentials as the
  // first attempt.
  std::string auth;     // its Authorization header
  // The exact count at the chosen server; the other two must see none. A case allowing n retries
  // against a 503 expects n + 1, so --retries 2 gives 3.
  std::size_t requests = 1;
  std::string target = "/rest/api/1.0/admin/users";
  // Only the beginning of standard output is compared. It is enough to tell the forms apart: "&{"
  // for text, "[{" for json, "{" for jsonl, and "Status: 503" for the failure.
  std::string outStart = "&{";  // the text form
  // Also changes the exit status the loop expects, from 0 to 1.
  bool unavailable = false;     // the servers answer 503 (Retry-After: 0)
};

std::string substituted(std::string text, const std::vector<std::string>& urls) {
  const char* names[] = {"{flag}", "{env}", "{profile}"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Searches from the start again after each replacement, so a placeholder used several times is
    // replaced everywhere. The loop ends because the inserted address holds no placeholder itself.
    for (std::size_t at; (at = text.find(names[i])) != std::string::npos;)
      text.replace(at, std::string(names[i]).size(), urls[i] + "/rest");
  }
  return text;
}

// Each case gives one setting in several places with different values, and the value that reaches
// the server shows which place won. For the base URL the winner is seen from which of three
// servers is asked; for the others, from the header, the target, the number of requests or the
// output.
TEST(CommandProfile, AFlagBeatsTheEnvironmentWhichBeatsTheProfile) {
  // The files must live until the last case has run, since the cases hold only their paths. Each
  // secret ends in a line feed that the expected headers lack, so these cases also require the
  // line end to be dropped.
  const TempFile pwFlag("prec-pw-flag", "pw-flag\n");
  const TempFile pwProfile("prec-pw-profile", "pw-profile\n");
  const TempFile tokFlag("prec-tok-flag", "tok-flag\n");
  const TempFile tokProfile("prec-tok-profile", "tok-profile\n");
  const std::string pwEnv = "CORVANE_PASSWORD=pw-env";
  const std::string userEnv = "CORVANE_USER=u-env";
  // A base-url line must come first in every case's profile: the loop cuts the text after its
  // first line end and reuses the rest as profile q. Another line in front would be lost from q,
  // and q would gain a base URL.
  const std::string base = "base-url = \"{profile}\"\n";
  // The credentials come from a command here, so a case that overrides only the user still expects
  // "pw-command" as password, which shows that the settings are ranked one by one and not as a
  // block.
  const std::string cred = "user = \"u-profile\"\npassword-command = \"echo pw-command\"\n";
  // Some values would fail if the wrong source won. With max-response-size = 10 the listing would
  // be refused, so status 0 shows that the flag's 1MiB applied. The printf command prints
  // "tok-command", CR LF and "x", and the expected token is the first line without its line end.
  // In "profile flag", p points to server 1 and q to server 2, so a request at server 2 shows that
  // --profile beat CORVANE_PROFILE.
  const std::vector<Case> cases = {
      // The base URL.
      {"base flag",
       {"--base-url", "{flag}"},
       {"CORVANE_BASE_URL={env}"},
       base + cred,
       0,
       basic("u-profile", "pw-command")},
      {"base env",
       {},
       {"CORVANE_BASE_URL={env}"},
       base + cred,
       1,
       basic("u-profile", "pw-command")},
      {"base profile", {}, {}, base + cred, 2, basic("u-profile", "pw-command")},
      // The user name.
      {"user flag", {"--user", "u-flag"}, {userEnv}, base + cred, 2, basic("u-flag", "pw-command")},
      {"user env", {}, {userEnv}, base + cred, 2, basic("u-env", "pw-command")},
      // The password, and a token instead.
      {"password flag",
       {"--password-file", pwFlag.path()},
       {pwEnv},
       base + cred,
       2,
       basic("u-profile", "pw-flag")},
      {"password env", {}, {pwEnv}, base + cred, 2, basic("u-profile", "pw-env")},
      {"password profile file",
       {},
       {},
       base + "user = \"u-profile\"\npassword-file = \"" + pwProfile.path() + "\"\n",
       2,
       basic("u-profile", "pw-profile")},
      {"token flag",
       {"--token-file", tokFlag.path()},
       {"CORVANE_TOKEN=tok-env"},
       base + "token-command = \"echo tok-command\"\n",
       2,
       "Bearer tok-flag"},
      {"token env",
       {},
       {"CORVANE_TOKEN=tok-env"},
       base + "token-command = \"echo tok-command\"\n",
       2,
       "Bearer tok-env"},
      {"token profile command",
       {},
       {},
       base + "token-command = \"printf 'tok-command\\\\r\\\\nx'\"\n",
       2,
       "Bearer tok-command"},
      {"token profile file",
       {},
       {},
       base + "token-file = \"" + tokProfile.path() + "\"\n",
       2,
       "Bearer tok-profile"},
      // The environment's password replaces the profile's token.
      {"env password over profile token",
       {},
       {pwEnv, userEnv},
       base + "token-file = \"" + tokProfile.path() + "\"\n",
       2,
       basic("u-env", "pw-env")},
      // The page size, the retries and the output.
      {"limit flag",
       {"--limit", "5"},
       {},
       base + cred + "limit = 7\n",
       2,
       basic("u-profile", "pw-command"),
       1,
       "/rest/api/1.0/admin/users?limit=5"},
      {"limit profile",
       {},
       {},
       base + cred + "limit = 7\n",
       2,
       basic("u-profile", "pw-command"),
       1,
       "/rest/api/1.0/admin/users?limit=7"},
      {"retries flag",
       {"--retries", "2"},
       {},
       base + cred + "retries = 1\n",
       2,
       basic("u-profile", "pw-command"),
       3,
       "/rest/api/1.0/admin/users",
       "Status: 503",
       true},
      {"retries profile",
       {},
       {},
       base + cred + "retries = 1\n",
       2,
       basic("u-profile", "pw-command"),
       2,
       "/rest/api/1.0/admin/users",
       "Status: 503",
       true},
      {"retries default",
       {},
       {},
       base + cred,
       2,
       basic("u-profile", "pw-command"),
       1,
       "/rest/api/1.0/admin/users",
       "Status: 503",
       true},
      {"output flag",
       {"--output", "jsonl"},
       {},
       base + cred + "output = \"json\"\n",
       2,
       basic("u-profile", "pw-command"),
       1,
       "/rest/api/1.0/admin/users",
       "{\"name\""},
      {"output profile",
       {},
       {},
       base + cred + "output = \"json\"\n",
       2,
       basic("u-profile", "pw-command"),
       1,
       "/rest/api/1.0/admin/users",
       "[{\"name\""},
      {"max-response-size flag",
       {"--max-response-size", "1MiB"},
       {},
       base + cred + "max-response-size = 10\n",
       2,
       basic("u-profile", "pw-command")},
      // Which profile: --profile, then CORVANE_PROFILE, then the file's default.
      {"profile flag",
       {"--profile", "q"},
       {},
       "base-url = \"{env}\"\n" + cred,
       2,
       basic("u-profile", "pw-command")},
      {"profile env", {}, {}, base + cred, 2, basic("u-profile", "pw-command")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers for each case, so the request counts start at zero and nothing carries over
    // from the case before.
    std::vector<std::unique_ptr<HttpServer>> servers;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(
          StartServer(Always(c.unavailable ? unavailable() : reply(200, "OK", kList))));
      urls.push_back(servers.back()->url());
    }
    // Profile q, named by the flag, points where p points otherwise.
    const TempFile config(
        "prec-config",
        substituted("default = \"none\"\n[profiles.p]\n" + c.profile + "[profiles.q]\n" +
                        std::string(c.name == "profile flag" ? base : "") +
                        c.profile.substr(c.profile.find('\n') + 1),
                    urls));
    std::vector<std::string> args = {"--config", config.path()};
    for (const std::string& a : c.args) args.push_back(substituted(a, urls));
    // Picks profile p in each case. The file's default names a profile "none" that the file does
    // not define, so these runs also need the default to be passed over once the environment or
    // --profile names a profile.
    std::vector<std::string> env = {"CORVANE_PROFILE=p"};
    for (const std::string& e : c.env) env.push_back(substituted(e, urls));
    const ProcessResult r = corvane(args, env);
    EXPECT_EQ(r.exitCode, c.unavailable ? 1 : 0) << r.err;
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    // All three servers are checked, not just the expected one, so a request sent to a losing
    // address fails the case too. For "retries flag" the counts must be 0, 0 and 3.
    for (int i = 0; i < 3; ++i) {
      const auto requests = servers[i]->requests();
      EXPECT_EQ(requests.size(), i == c.server ? c.requests : 0u) << "server " << i;
      for (const auto& request : requests) {
        EXPECT_EQ(authorization(request), c.auth);
        EXPECT_EQ(request.target, c.target);
      }
    }
  }
}

// The profile's deadline and answer bound apply; a flag's win over them.
TEST(CommandProfile, TheProfilesTimeoutAndSizeApply) {
  // The lambda is called on the spot to set the action on a Reply before Always takes it. Without
  // an answer from this server, only the command's own deadline can end the run, with status 4.
  auto hanging = StartServer(Always([] {
    Reply r;
    r.action = Reply::Action::Hang;
    return r;
  }()));
  auto listing = StartServer(Always(reply(200, "OK", kList)));
  const std::string common = "user = \"u\"\npassword-command = \"echo pw\"\n";
  // Hides the Case of the enclosing namespace inside this test; the two share no fields.
  struct Case {
    std::string name, baseUrl, profile;
    std::vector<std::string> args;
    int exitCode;
  };
  // The flag case sets the profile's timeout to an hour, so ending after 300ms is possible only if
  // the flag wins. The size case gets a complete answer from the listing server and fails with
  // status 1 because that answer is longer than 10 bytes.
  const std::vector<Case> cases = {
      {"profile timeout", hanging->url(), "timeout = \"300ms\"\n", {}, 4},
      {"flag timeout", hanging->url(), "timeout = \"1h\"\n", {"--timeout", "300ms"}, 4},
      {"profile size", listing->url(), "max-response-size = 10\n", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFile config("limits-config", "[profiles.p]\nbase-url = \"" + c.baseUrl + "/rest\"\n" +
                                               common + c.profile);
    std::vector<std::string> args = {"--config", config.path(), "--profile", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The measured time includes starting the process, which is why the limit below is much wider
    // than the 300ms deadline.
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = corvane(args, {});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // Well within the default deadline of six seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// The file at its usual place: $XDG_CONFIG_HOME first, then ~/.config; no
// file there is no error; its default profile is taken.
TEST(CommandProfile, TheUsualPlaceAndItsDefault) {
  auto server = StartServer(Always(reply(200, "OK", kList)));
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-xdg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "xdg/corvane");
  std::filesystem::create_directories(dir / "home/.config/corvane");
  std::filesystem::create_directories(dir / "empty");
  std::ofstream(dir / "home/secret") << "pw-home\n";
  // Replaces the mode the file was created with, leaving only the owner's read permission on the
  // secret.
  std::filesystem::permissions(dir / "home/secret", std::filesystem::perms::owner_read);
  // The password file is given as ~/secret, so finding "pw-home" requires the tilde to be resolved
  // through the HOME given to the command. Both cases that succeed set HOME to the same folder,
  // whichever configuration file is read.
  const std::string profile = "default = \"w\"\n[profiles.w]\nbase-url = \"" + server->url() +
                              "/rest\"\nuser = \"u\"\npassword-file = \"~/secret\"\n";
  // The two files differ only in limit, so the query of the request tells which one was read:
  // limit=3 for XDG_CONFIG_HOME, limit=4 for ~/.config.
  std::ofstream(dir / "xdg/corvane/config.toml") << profile << "limit = 3\n";
  std::ofstream(dir / "home/.config/corvane/config.toml") << profile << "limit = 4\n";
  const std::string home = "HOME=" + (dir / "home").string();
  struct Case {
    std::vector<std::string> env;
    std::string target;  // of the one request; empty for none
    int exitCode;
  };
  // The first case has both files in reach and so checks the order; the second leaves only HOME.
  // The last passes no environment at all, and must end like the empty folder, with the missing
  // base URL reported and not the missing file.
  const std::vector<Case> cases = {
      {{home, "XDG_CONFIG_HOME=" + (dir / "xdg").string()}, "/rest/api/1.0/admin/users?limit=3", 0},
      {{home}, "/rest/api/1.0/admin/users?limit=4", 0},
      // An empty folder: nothing changes, and the settings are missing.
      {{"HOME=" + (dir / "empty").string()}, "", 2},
      {{}, "", 2},
  };
  for (const Case& c : cases) {
    // One server serves all the cases and keeps its earlier requests, so each case compares with
    // the count taken before its run.
    const std::size_t before = server->requests().size();
    const ProcessResult r = corvane({}, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const auto requests = server->requests();
    if (c.target.empty()) {
      EXPECT_EQ(requests.size(), before);
      EXPECT_NE(r.err.find("missing the server base URL"), std::string::npos) << r.err;
    } else {
      // Stops the test on a wrong count, because back() on an empty list would be undefined
      // behaviour.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().target, c.target);
      EXPECT_EQ(authorization(requests.back()), basic("u", "pw-home"));
    }
  }
  std::filesystem::remove_all(dir);
}

// What is wrong in the file is a usage error naming the file and the line,
// and no request goes out; so is a secret command that gives no secret.
TEST(CommandProfile, UsageErrorsNameTheFileAndLine) {
  // A working server stands behind the base URL, so a request sent despite the error would be
  // recorded and caught by the count after the loop.
  auto server = StartServer(Always(reply(200, "OK", kList)));
  const std::string head =
      "[profiles.p]\nbase-url = \"" + server->url() + "/rest\"\nuser = \"u\"\n";
  struct Case {
    std::string file;  // the configuration
    std::vector<std::string> args;
    std::string mentions;  // after "FILE:"
    // Holds unless a case gives its own list. The "nope" case passes an empty one, since the
    // default is looked up only when nothing else names a profile.
    std::vector<std::string> env = {"CORVANE_PROFILE=p"};
  };
  const std::vector<Case> cases = {
      {head + "password = \"hunter2\"\n", {}, ":4: a password written into the file"},
      {head + "token = \"t0ken\"\n", {}, ":4: a token written into the file"},
      {head + "colour = \"red\"\n", {}, ":4: unknown key colour"},
      {head + "retries = [1]\n", {}, ":4: retries takes a string or an integer"},
      {head + "retries = 1000\n", {}, ":4: retries takes a count from 0 to 100"},
      {head + "timeout = 30\n", {}, ":4: timeout takes a duration"},
      {head + "output = \"xml\"\n", {}, ":4: output takes text"},
      {head + "parallel = 0\n", {}, ":4: parallel takes a count from 1"},
      {head + "limit = \"0\"\n", {}, ":4: limit takes a page size"},
      {head + "base-url = \"again\"\n", {}, ":4:"},
      {head + "timeout = \"30s\n", {}, ":4:"},
      {"verbose = true\n" + head, {}, ":1: unknown key verbose"},
      {"default = \"nope\"\n" + head, {}, ":1: default names the profile nope", {}},
      {head, {"--profile", "other"}, "--profile names the profile other"},
      {head + "password-file = \"/nonexistent/pw\"\n",
       {},
       ":4: password-file: cannot read the password from /nonexistent/pw"},
      {head + "password-file = \"/x\"\ntoken-command = \"echo t\"\n",
       {},
       ":5: token-command and password-file together"},
      {head + "password-command = \"exit 3\"\n",
       {},
       ":4: password-command: the password command failed with exit status 3"},
      {head + "password-command = \"true\"\n",
       {},
       ":4: password-command: the password command printed no secret"},
      {head + "password-command = \"echo; echo x\"\n",
       {},
       ":4: password-command: the password command printed no secret"},
      {head + "token-command = \"kill -9 $$\"\n",
       {},
       ":4: token-command: the token command was killed by signal 9"},
      {head + "token-command = \"head -c 70000 /dev/zero\"\n",
       {},
       ":4: token-command: the token command printed more than 65536 bytes"},
      {head + "timeout = \"300ms\"\npassword-command = \"sleep 30\"\n",
       {},
       ":5: password-command: the password command did not end within the deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    const TempFile config("errors-config", c.file);
    std::vector<std::string> args = {"--config", config.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Timed because of the "sleep 30" case: its profile sets a timeout of 300ms, and a command
    // that waited for the sleep to finish would go past the 10 seconds allowed.
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = corvane(args, c.env);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    // Expected text that begins with a colon is checked again with the file's path directly in
    // front, giving "FILE:4: ...". The message about --profile concerns a flag and begins
    // differently, so it is checked on its own only.
    if (c.mentions[0] == ':') {
      EXPECT_NE(r.err.find(config.path() + c.mentions), std::string::npos) << r.err;
    }
    // The first two cases write a password and a token into the file. The message must refuse them
    // without repeating the value, so neither may show up in any case's errors.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.err.find("t0ken"), std::string::npos);
  }
  // Checked once after the loop, so it covers every case.
  EXPECT_EQ(server->requests().size(), 0u);
  // A file --config names must be there; one named by CORVANE_PROFILE alone too.
  const ProcessResult missing = corvane({"--config", "/nonexistent/config.toml"}, {});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("/nonexistent/config.toml"), std::string::npos) << missing.err;
  // Without CORVANE_PROFILE, a missing file at the usual place is only an absence of settings.
  // Naming a profile makes it an error, and the message must say where that name came from.
  const ProcessResult noFile = corvane({}, {"CORVANE_PROFILE=p", "HOME=/nonexistent"});
  EXPECT_EQ(noFile.exitCode, 2);
  EXPECT_NE(noFile.err.find("CORVANE_PROFILE names the profile p"), std::string::npos)
      << noFile.err;
}

// --netrc and --netrc-file give the login and password of the base URL's
// host; the flags' secrets exclude them, and they beat the environment's.
TEST(CommandProfile, TheNetrcGivesTheHostsCredentials) {
  auto server = StartServer(Always(reply(200, "OK", kList)));
  const std::string base = "CORVANE_BASE_URL=" + server->url() + "/rest";
  // The first entry is for another host and must be skipped. Two entries follow for the server's
  // host: the first applies by default, and --user second picks the other. The quoted password
  // holds a space, so it must be read as one word.
  const TempFile netrc("netrc",
                       "machine other login o password op\n"
                       "machine 127.0.0.1 login nadmin password \"n pw\"\n"
                       "machine 127.0.0.1 login second password spw\n");
  const TempFile noEntry("netrc-none", "machine other login o password op\n");
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("corvane-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  // A default entry matches any host, so the home case gets credentials without the file naming
  // 127.0.0.1.
  std::ofstream(home / ".netrc") << "default login dflt password dpw\n";
  // Only the owner may read the file, because the successful cases require an empty standard error
  // and a netrc open to others brings a warning, as the run after the loop shows.
  std::filesystem::permissions(home / ".netrc", std::filesystem::perms::owner_read);
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int exitCode;
    std::string auth;  // for status 0; else what the message names
  };
  // A netrc without a matching entry is no error in itself: the environment's credentials are used
  // then, and only when those are missing too does the run end with status 2, naming CORVANE_USER.
  // When an entry does match, it beats CORVANE_TOKEN as well as the user and password. The "not a
  // file" case passes a folder as the netrc.
  const std::vector<Case> cases = {
      {"file", {"--netrc-file", netrc.path()}, {base}, 0, basic("nadmin", "n pw")},
      {"over the environment",
       {"--netrc-file", netrc.path()},
       {base, "CORVANE_USER=e", "CORVANE_PASSWORD=epw", "CORVANE_TOKEN=etok"},
       0,
       basic("nadmin", "n pw")},
      {"user flag picks",
       {"--netrc-file", netrc.path(), "--user", "second"},
       {base},
       0,
       basic("second", "spw")},
      {"home", {"--netrc"}, {base, "HOME=" + home.string()}, 0, basic("dflt", "dpw")},
      {"no entry",
       {"--netrc-file", noEntry.path()},
       {base, "CORVANE_USER=e", "CORVANE_PASSWORD=epw"},
       0,
       basic("e", "epw")},
      {"no entry, nothing else", {"--netrc-file", noEntry.path()}, {base}, 2, "CORVANE_USER"},
      {"with a password file",
       {"--netrc", "--password-file", netrc.path()},
       {base},
       2,
       "--password-file"},
      {"not a file", {"--netrc-file", home.string()}, {base}, 2, "netrc"},
      {"no home", {"--netrc"}, {base}, 2, "HOME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server->requests().size();
    const ProcessResult r = corvane(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const auto requests = server->requests();
    // For a failing case the auth field holds text to find in the message, so the header check
    // below must not be reached.
    if (c.exitCode != 0) {
      EXPECT_EQ(requests.size(), before);
      EXPECT_NE(r.err.find(c.auth), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.err, "");
    // Stops the test on a wrong count, so that back() is never called on an empty list.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(authorization(requests.back()), c.auth);
  }
  // A netrc that others may read earns the secret files' warning.
  std::filesystem::permissions(home / ".netrc", std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  // The file's looser mode gives a warning and not an error: the credentials are still used and
  // the status stays 0.
  const ProcessResult r = corvane({"--netrc"}, {base, "HOME=" + home.string()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("warning: other users may read the netrc file"), std::string::npos) << r.err;
  std::filesystem::remove_all(home);
}

}  // namespace
