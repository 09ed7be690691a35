// The command's trace (-v): every request and answer on standard error, and
// never a secret in any output.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "command_support.h"
#include "fixture/http_server.h"
#include "platform/detail/base64.h"
#include "process.h"
#include "support.h"

namespace {

using corvane::fixture::HttpServer;
using corvane::fixture::RecordedRequest;
using corvane::fixture::Reply;
using corvane::testing::ProcessResult;
using corvane::testing::StartServer;
using corvane::testing::TerminalOutputs;
using corvane::testing::command::corvane;
using corvane::testing::command::corvaneOnTerminal;
using corvane::testing::command::reply;
using corvane::testing::command::TempFile;

const std::string kList =
    R"({"values":[{"name":"u1"}],"size":1,"start":0,"limit":25,"isLastPage":true})";

// Gives the encoded form of a text, so that the first test can search the output for a secret in
// the form an Authorization header carries it.
std::string base64(const std::string& text) {
  std::string out;
  corvanev1::base64::AppendEncoded(out, text);
  return out;
}

// Answers 503 (Retry-After: 0) to the first request, then the list, with a
// header line of its own.
std::unique_ptr<HttpServer> busyOnce() {
  // The handler outlives this function, so it shares ownership of the counter; atomic keeps the
  // count right if requests are answered on different threads.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return StartServer([calls](const RecordedRequest&) {
    // The count is per server, not per run of the command: call 0 gets the 503, and every later
    // call gets the list.
    Reply r = (*calls)++ == 0 ? reply(503, "Service Unavailable", "busy") : reply(200, "OK", kList);
    if (r.status == 503) r.headers.push_back({"Retry-After", "0"});
    // The value carries raw ESC and BEL bytes, as a terminal title sequence does. The space after
    // \x07 ends the hex escape, which would otherwise take in the 7.
    r.headers.push_back({"X-Served-By", "node \x1b]0;owned\x07 7"});
    return r;
  });
}

// The trace of a retried request, and no secret, in any encoding, whatever
// the credentials' source.
TEST(CommandTrace, TracesEveryRequestWithNoSecretInAnyOutput) {
  const std::string pw = "pw-Zq8";
  const std::string tok = "tok-Xv3";
  const TempFile pwFile("trace-pw", pw + "\n");
  const TempFile tokFile("trace-tok", tok + "\n");
  const TempFile netrc("trace-netrc", "machine 127.0.0.1 login admin password " + pw + "\n");
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string profile;  // the lines of the profile p, if any
    std::string scheme;   // "Basic" or "Bearer"
  };
  // Each case gives its credentials through one source only: arguments, environment or profile
  // lines.
  const std::vector<Case> cases = {
      {"password file", {"--user", "admin", "--password-file", pwFile.path()}, {}, "", "Basic"},
      {"password env", {}, {"CORVANE_USER=admin", "CORVANE_PASSWORD=" + pw}, "", "Basic"},
      {"netrc", {"--netrc-file", netrc.path()}, {}, "", "Basic"},
      {"password command",
       {},
       {},
       "user = \"admin\"\npassword-command = \"echo " + pw + "\"\n",
       "Basic"},
      {"profile password file",
       {},
       {},
       "user = \"admin\"\npassword-file = \"" + pwFile.path() + "\"\n",
       "Basic"},
      {"token file", {"--token-file", tokFile.path()}, {}, "", "Bearer"},
      {"token env", {}, {"CORVANE_TOKEN=" + tok}, "", "Bearer"},
      {"token command", {}, {}, "token-command = \"echo " + tok + "\"\n", "Bearer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the count again, so that each one sees the 503 first.
    auto server = busyOnce();
    const std::string base = server->url() + "/rest";
    // The profile's section is written even when it has no lines; it is selected only through
    // CORVANE_PROFILE below.
    const TempFile config("trace-config", "[profiles.p]\n" + c.profile);
    std::vector<std::string> args = {"-v", "--retries", "2",          "--base-url",
                                     base, "--config",  config.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    if (!c.profile.empty()) env.emplace_back("CORVANE_PROFILE=p");
    const ProcessResult r = corvane(args, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // One refused request and one retry, though --retries 2 would allow a third. A mismatch ends
    // the whole test, not just this case.
    ASSERT_EQ(server->requests().size(), 2u);
    // This is regex text, hence the escaped asterisks: the trace must show the scheme and then
    // three literal ones.
    const std::string request =
        "> GET " + base +
        "/api/1.0/admin/users\n> Host: 127.0.0.1:" + std::to_string(server->port()) +
        "\n> User-Agent: corvane/1.0.0/cpp\n> Authorization: " + c.scheme + " \\*\\*\\*\n";
    std::string trace = "^" + request;
    // Content-Length 4 is the size of "busy", and "1 of 2" follows from --retries 2. Times vary,
    // so any digits match.
    trace +=
        "< HTTP/1.1 503 Service Unavailable\n< Retry-After: 0\n"
        "< X-Served-By: node \x1b\\]0;owned\x07 7\n< Content-Length: 4\n"
        "\\* answered in [0-9]+ ms\n"
        "\\* retry 1 of 2 in [0-9]+ ms\n";
    // The retry must be traced in full again, with its credentials masked like the first time.
    trace += request;
    trace +=
        "< HTTP/1.1 200 OK\n< X-Served-By: node \x1b\\]0;owned\x07 7\n"
        "< Content-Length: [0-9]+\n\\* answered in [0-9]+ ms\n$";
    // The match covers all of standard error, so one extra or missing line fails. Here the
    // server's control bytes are expected raw, unlike on a terminal.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(trace))) << r.err;
    const std::string secret = c.scheme == "Basic" ? pw : tok;
    // The secret as it is, encoded alone, and encoded with the user name as Basic authentication
    // sends it.
    for (const std::string& form : {secret, base64(secret), base64("admin:" + secret)}) {
      EXPECT_EQ(r.err.find(form), std::string::npos) << form;
      EXPECT_EQ(r.out.find(form), std::string::npos) << form;
    }
  }
}

// The URL's password is written as ***; on a terminal what the server wrote
// shows its controls as escapes; without -v nothing is traced.
TEST(CommandTrace, RedactsTheURLAndEscapesTheServerOnATerminal) {
  auto server = busyOnce();
  const std::string url = server->url();
  const std::string withPassword = "http://bob:url-pw@" + url.substr(url.find("//") + 2) + "/rest";
  const std::vector<std::string> env = {"CORVANE_USER=admin", "CORVANE_PASSWORD=pw-Zq8"};
  const ProcessResult r = corvaneOnTerminal({"-v", "--retries", "1", "--base-url", withPassword},
                                            env, TerminalOutputs{false, true});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("> GET http://bob:***@"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("url-pw"), std::string::npos) << r.err;
  // The doubled backslashes look for the visible text \x1b and \x07, not for the bytes themselves.
  EXPECT_NE(r.err.find("< X-Served-By: node \\x1b]0;owned\\x07 7"), std::string::npos) << r.err;
  // No raw ESC byte may be left anywhere, so colour codes from the command itself would fail this
  // too.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  // The same server has already given its one 503, so this run is answered at once and has no
  // retry to report.
  const ProcessResult quiet =
      corvane({"--retries", "1", "--base-url", server->url() + "/rest"}, env);
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
