// The corvane command, run as a process against loopback servers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "command_support.h"
#include "fixture/users_endpoint.h"
#include "process.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::Reply;
using corvane::fixture::UsersEndpoint;
using corvane::fixture::UsersEndpointOptions;
using corvane::testing::ProcessResult;
using corvane::testing::RunProcess;
using corvane::testing::StartServer;
using corvane::testing::command::corvane;
using corvane::testing::command::kCommand;
using corvane::testing::command::masked;
using corvane::testing::command::reply;
using corvane::testing::command::settings;
using corvane::testing::command::TempFifo;
using corvane::testing::command::TempFile;

// Compares the whole standard output with a literal text, so any change in spacing, key order or
// number form fails. The keys of each map come out sorted, and a timestamp such as 1766000001000
// prints as 1.766000001e+12. There is no newline at the end.
TEST(Command, ListsTheUsers) {
  UsersEndpointOptions options;
  // Has to equal the default password of settings(), which the command sends here.
  options.password = "s3cret";
  options.users = 2;
  auto server = StartServer(UsersEndpoint(options));
  const ProcessResult r = corvane({}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string user1 =
      "map[active:true deletable:true directoryName:Internal Directory displayName:User 0001 "
      "emailAddress:user0001@example.com id:1 lastAuthenticationTimestamp:1.766000001e+12 "
      "links:map[self:[map[href:http://127.0.0.1/users/user0001]]] name:user0001 slug:user0001 "
      "type:NORMAL]";
  const std::string user2 =
      "map[active:true deletable:true directoryName:Internal Directory displayName:User 0002 "
      "emailAddress:user0002@example.com id:2 lastAuthenticationTimestamp:1.766000002e+12 "
      "links:map[self:[map[href:http://127.0.0.1/users/user0002]]] name:user0002 slug:user0002 "
      "type:NORMAL]";
  // The address in the output differs from run to run, so masked() replaces it before the
  // comparison. The limit of 25 comes from the endpoint, since neither the options nor the command
  // line set one.
  EXPECT_EQ(masked(r.out), "&{0xADDR     [] map[isLastPage:true limit:25 size:2 start:0 values:[" +
                               user1 + " " + user2 + "]]}");
}

// Serves the same 30 users once plain and once compressed. The two outputs come from separate
// processes, so they can be equal only after masked() has removed their addresses.
TEST(Command, ACompressedListPrintsTheSame) {
  std::string outputs[2];
  for (const bool gzip : {false, true}) {
    UsersEndpointOptions options;
    options.password = "s3cret";
    options.users = 30;
    // Without this the page would stop at the endpoint's 25 entries, as the limit:25 in
    // ListsTheUsers shows, and the search for size:30 below would fail.
    options.defaultLimit = 30;
    options.gzip = gzip;
    auto server = StartServer(UsersEndpoint(options));
    const ProcessResult r = corvane({}, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Makes sure that both runs listed the users. Two identical but wrong outputs would otherwise
    // pass the final comparison.
    EXPECT_NE(r.out.find("size:30 "), std::string::npos);
    // The bool serves as the index: the plain run fills slot 0, the compressed one slot 1.
    outputs[gzip] = masked(r.out);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// Checks the request byte for byte, so an added, missing or reordered header fails, as does a
// changed version in User-Agent.
TEST(Command, SendsExactlyTheExpectedRequest) {
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  const ProcessResult r = corvane({}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // An assertion that stops the test, because the next line indexes the first request.
  ASSERT_EQ(server->requests().size(), 1u);
  const std::string raw = server->requests()[0].raw;
  // The port is known only once the server runs, so the expected Host value is put together here.
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  // Lines in the order the client writes them.
  EXPECT_EQ(raw,
            "GET /rest/api/1.0/admin/users HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "Accept-Encoding: gzip\r\n"
                "User-Agent: corvane/1.0.0/cpp\r\n"
                "Authorization: Basic YWRtaW46czNjcmV0\r\n"
                "\r\n");
}

// Form encoding turns the space into "+", not "%20": the filter "a b" arrives as filter=a+b.
TEST(Command, FilterGoesIntoTheQueryFormEncoded) {
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  const ProcessResult r = corvane({"--filter", "a b"}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, "/rest/api/1.0/admin/users?filter=a+b");
}

// Covers three outcomes of the text form. A 401 prints its error line and then the envelope that
// repeats it, with status 3. A body of null counts as an empty map and succeeds. An empty body or
// a top-level array cannot be decoded and gives status 1.
TEST(Command, AnswersThatAreNotAListAreReported) {
  struct Case {
    Reply reply;
    // Left empty for the decoding failures, whose message is matched by its shape and not by its
    // words.
    std::string out;  // with the address masked
    int exitCode;
  };
  const std::vector<Case> cases = {
      {reply(401, "Unauthorized", "denied"),
       "Status: 401 Unauthorized, Body: denied\n&{0xADDR Status: 401 Unauthorized, Body: denied    "
       "[] map[]}",
       3},
      {reply(200, "OK", "null"), "&{0xADDR     [] map[]}", 0},
      {reply(204, "No Content", ""), "", 1},
      {reply(200, "OK", R"([{"name":"jdoe"}])"), "", 1},
  };
  for (const Case& c : cases) {
    // Always() gives one fixed reply, so each case gets a server of its own.
    auto server = StartServer(Always(c.reply));
    const ProcessResult r = corvane({}, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.reply.status << " " << c.reply.body;
    if (!c.out.empty()) {
      EXPECT_EQ(masked(r.out), c.out);
    } else {
      // A decoding failure: the decoder's message on one line, then no envelope.
      EXPECT_TRUE(std::regex_match(r.out, std::regex("[^\n]+\n<nil>"))) << r.out;
    }
    // Holds for the failures too: in the text form their messages go to standard output.
    EXPECT_EQ(r.err, "");
  }
}

// Gets a port on which nothing listens by starting a server, noting its address and letting it go
// before the command runs.
TEST(Command, ConnectionRefused) {
  // Declared outside the block because the address is needed after the server is gone.
  std::string base;
  {
    auto server = StartServer(Always(reply(200, "OK", "{}")));
    base = server->url();
  }
  const ProcessResult r = corvane({}, settings(base + "/rest"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Get \"" + base + "/rest/api/1.0/admin/users\": dial tcp " + base.substr(7) +
                       ": connect: connection refused\n<nil>");
}

// Runs with no --timeout, so the six seconds measured are the command's default deadline.
TEST(Command, AServerThatNeverAnswersMeetsTheSixSecondDeadline) {
  Reply hang;
  hang.action = Reply::Action::Hang;
  auto server = StartServer(Always(hang));
  // Taken before the process starts, so the measured time includes its launch. That can only
  // lengthen it, and the lower bound of 6 s stays valid.
  const auto start = std::chrono::steady_clock::now();
  // Starts at 1 so that the check for 0 below also fails when the request never arrives and the
  // callback leaves the value alone.
  std::size_t printedWhileWaiting = 1;
  const ProcessResult r = RunProcess({kCommand}, settings(server->url() + "/rest"), 30s,
                                     [&](const std::function<std::size_t()>& printed) {
                                       // Once the request is in, nothing has been printed yet.
                                       if (server->waitForRequests(1, 10s))
                                         printedWhileWaiting = printed();
                                     });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(printedWhileWaiting, 0u);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "Get \"" + server->url() +
                       "/rest/api/1.0/admin/users\": context deadline exceeded\n<nil>");
  // The upper bound leaves room for a slow machine, yet stays under the 30 s given to RunProcess,
  // so a command that had to be stopped from outside cannot pass.
  EXPECT_GE(elapsed, 6s);
  EXPECT_LT(elapsed, 20s);
}

// Each faulty command line or environment must end with status 2, nothing on standard output and a
// single line on standard error. Help and version must work with no settings at all.
TEST(Command, SettingsAndUsageErrors) {
  // A command that wrongly went on to connect would not end with the usage status 2, so no server
  // is needed here.
  const std::string base = "CORVANE_BASE_URL=http://127.0.0.1:9/rest";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string mentions;  // what the one-line message must name
  };
  // The first four cases lack a setting, and the others have a faulty argument or file. For the
  // sizes, "12 MiB" fails where 64KiB is accepted in a later test, so the space matters;
  // 99999999999GiB is about 1.07e20 bytes, more than 64 bits can hold. After "--", even --filter
  // counts as a plain argument and is refused.
  const std::vector<Case> cases = {
      {{}, {"CORVANE_USER=admin", "CORVANE_PASSWORD=x"}, "--base-url"},
      {{}, {base, "CORVANE_PASSWORD=x"}, "CORVANE_USER"},
      {{}, {base, "CORVANE_USER=admin"}, "CORVANE_PASSWORD"},
      {{"--password", "x"}, {base, "CORVANE_USER=admin"}, "CORVANE_PASSWORD"},
      {{"--bogus"}, {base, "CORVANE_USER=admin", "CORVANE_PASSWORD=x"}, "--bogus"},
      {{"--user"}, {base, "CORVANE_PASSWORD=x"}, "--user"},
      {{"--password-file", "/nonexistent/file"}, {base, "CORVANE_USER=admin"}, "/nonexistent/file"},
      {{"--", "--filter", "x"},
       {base, "CORVANE_USER=admin", "CORVANE_PASSWORD=x"},
       "unexpected argument --filter"},
      {{"list"}, {base, "CORVANE_USER=admin", "CORVANE_PASSWORD=x"}, "unexpected argument list"},
      {{"--max-response-size", "12 MiB"},
       {base, "CORVANE_USER=admin", "CORVANE_PASSWORD=x"},
       "--max-response-size"},
      {{"--max-response-size=-1"},
       {base, "CORVANE_USER=admin", "CORVANE_PASSWORD=x"},
       "--max-response-size"},
      {{"--max-response-size=99999999999GiB"},
       {base, "CORVANE_USER=admin", "CORVANE_PASSWORD=x"},
       "--max-response-size"},
      {{"-x"}, {base, "CORVANE_USER=admin", "CORVANE_PASSWORD=x"}, "unknown flag -x"},
  };
  for (const Case& c : cases) {
    // The command sees the entries of the case and no others, so a variable set where the tests
    // run cannot supply the missing setting.
    const ProcessResult r = corvane(c.args, c.env);
    EXPECT_EQ(r.exitCode, 2) << c.mentions;
    EXPECT_EQ(r.out, "") << c.mentions;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    // One newline in all means that the message is one line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  const ProcessResult help = corvane({"--help"}, {});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: corvane"), std::string::npos);
  // Every flag and every environment variable the command reads is named.
  for (const char* name :
       {"-h, --help",       "--version",     "--base-url", "--user",           "--password-file",
        "--token-file",     "--filter",      "--all",      "--limit",          "--output",
        "--timeout",        "--retries",     "jq",         "CORVANE_BASE_URL", "CORVANE_USER",
        "CORVANE_PASSWORD", "CORVANE_TOKEN", "HTTP_PROXY", "HTTPS_PROXY",      "NO_PROXY",
        "SSL_CERT_FILE",    "SSL_CERT_DIR"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(corvane({"-h"}, {}).out, help.out);
  EXPECT_NE(help.out.find("--max-response-size SIZE"), std::string::npos);
  EXPECT_NE(help.out.find("default: 128MiB"), std::string::npos);
  const ProcessResult version = corvane({"--version"}, {});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "corvane 1.0.0\n");
}

// Gives each setting twice, with a wrong value in the environment. The run can succeed only if
// both flags and the password file take precedence, because the environment's address, user and
// password all differ from the server's.
TEST(Command, FlagsWinAndThePasswordFileGivesItsFirstLine) {
  UsersEndpointOptions options;
  options.userName = "flaguser";
  options.password = "from file";
  // With no users the list prints as values:[] and still counts as success.
  options.users = 0;
  auto server = StartServer(UsersEndpoint(options));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("corvane-pw-" + std::to_string(::getpid()));
  // The line ends in CR LF and the password holds a space: both line-end bytes must go and the
  // space must stay. The file gets the default mode, which may earn the warning about other
  // readers, so standard error is not compared below.
  std::ofstream(file) << "from file\r\nsecond line\n";
  const ProcessResult r = corvane(
      {"--base-url=" + server->url() + "/rest", "--user", "flaguser", "--password-file",
       file.string()},
      {"CORVANE_BASE_URL=http://127.0.0.1:9/rest", "CORVANE_USER=other", "CORVANE_PASSWORD=wrong"});
  // The command has ended by the time corvane() returns, so the file is no longer needed.
  std::filesystem::remove(file);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(masked(r.out),
            "&{0xADDR     [] map[isLastPage:true limit:25 size:0 start:0 values:[]]}");
}

// A secret file is read up to a bound, and only when it is a regular file:
// a FIFO with no writer, a device or a directory is refused at once. What
// it cannot give (nothing, an empty first line) is a usage error, and no
// request goes out.
TEST(Command, SecretFilesAreReadWithABound) {
  // 65536 bytes, the longest first line accepted. The file over the bound adds one more "p" before
  // its newline, which makes 65537.
  const std::string longest(std::size_t{64} * 1024, 'p');
  const TempFile overBound("pw-over", longest + "p\n");
  const TempFile empty("pw-empty", "");
  const TempFile emptyLine("pw-empty-line", "\nsecond line\n");
  const TempFile emptyCrLf("pw-empty-crlf", "\r\n");
  const TempFile unreadable("pw-unreadable", "secret\n");
  // Done after the constructor has written the file and set its mode. The file can still be
  // removed at the end of the scope, since removal depends on the directory's permissions and not
  // on the file's.
  std::filesystem::permissions(unreadable.path(), std::filesystem::perms::none);
  // Nothing holds this FIFO open for writing, so a plain blocking open for reading would wait for
  // a writer that never comes.
  const TempFifo fifo("pw-fifo", false);
  struct Case {
    std::string file;
    std::string reason;  // after "cannot read the password from FILE: "
  };
  std::vector<Case> cases = {
      {"/nonexistent/file", "No such file or directory"},
      {"/", "Is a directory"},
      {"/dev/zero", "not a regular file"},
      {fifo.path(), "not a regular file"},
      {overBound.path(), "the first line is longer than 65536 bytes"},
      {empty.path(), "the file is empty"},
      {emptyLine.path(), "the first line is empty"},
      {emptyCrLf.path(), "the first line is empty"},
  };
  // The superuser reads every file whatever its permissions.
  if (::geteuid() != 0) cases.push_back({unreadable.path(), "Permission denied"});
  // Its only use is to count requests: the count must still be zero after all the cases.
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  // Both flags follow the same rules, and their messages differ only in this word.
  for (const std::string what : {"password", "token"}) {
    for (const Case& c : cases) {
      // /dev/zero never ends and the FIFO never gets a writer, so the short deadline and the 10 s
      // process limit keep a faulty read from stalling the tests.
      const ProcessResult r =
          corvane({"--" + what + "-file", c.file, "--timeout", "2s"},
                  {"CORVANE_BASE_URL=" + server->url() + "/rest", "CORVANE_USER=admin"}, 10s);
      EXPECT_EQ(r.exitCode, 2) << c.file;
      EXPECT_EQ(r.out, "") << c.file;
      // Compares the whole of standard error, so a refused file must give this message alone,
      // without the warning about other readers.
      EXPECT_EQ(r.err, "corvane: cannot read the " + what + " from " + c.file + ": " + c.reason +
                           " (see corvane --help)\n");
    }
  }
  EXPECT_EQ(server->requests().size(), 0u);
}

// The bound is inclusive and applies to the first line, not to the file: 65536 bytes pass although
// another 1 MiB follows the newline.
TEST(Command, AFirstLineOfExactlyTheBoundIsThePassword) {
  const std::string longest(std::size_t{64} * 1024, 'p');
  const TempFile atBound("pw-bound", longest + "\n" + std::string(1 << 20, 'q'));
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  // The one-letter user keeps the sum simple: "a:" and the password make 65538 bytes, which is
  // 21846 groups of three, and so 21846 * 4 = 87384 characters without padding.
  const ProcessResult r =
      corvane({"--password-file", atBound.path()},
              {"CORVANE_BASE_URL=" + server->url() + "/rest", "CORVANE_USER=a"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(server->requests().size(), 1u);
  // Base64 of "a:" and 65536 bytes: 87384 characters.
  EXPECT_EQ(server->requests()[0].header("Authorization").size(),
            std::string("Basic ").size() + 87384);
}

// "-" reads the secret from standard input, by the rules of a file.
TEST(Command, ASecretFromStandardInput) {
  const TempFile tokenLines("stdin-token", "from-stdin\r\nsecond line\n");
  const TempFile passwordLine("stdin-password", "s3cret\n");
  const TempFile emptyLine("stdin-empty-line", "\n");
  // 65537 bytes and no newline: the bound must apply even when the line never ends.
  const TempFile overBound("stdin-over", std::string(std::size_t{64} * 1024 + 1, 'p'));
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  const std::vector<std::string> env = {"CORVANE_BASE_URL=" + server->url() + "/rest",
                                        "CORVANE_USER=admin"};
  // The last argument of RunProcess is the path opened as the command's standard input, so `input`
  // names a file and is not the text itself.
  auto run = [&](const std::string& flag, const std::string& input) {
    return RunProcess({kCommand, flag, "-"}, env, 20s, {}, input);
  };
  // The token run comes before the password run because the checks below find their requests by
  // position.
  const ProcessResult token = run("--token-file", tokenLines.path());
  EXPECT_EQ(token.exitCode, 0) << token.err;
  const ProcessResult password = run("--password-file", passwordLine.path());
  EXPECT_EQ(password.exitCode, 0) << password.err;
  ASSERT_EQ(server->requests().size(), 2u);
  // The environment also names a user, yet the token goes out as Bearer and not as Basic.
  EXPECT_EQ(server->requests()[0].header("Authorization"), "Bearer from-stdin");
  EXPECT_EQ(server->requests()[1].header("Authorization"), "Basic YWRtaW46czNjcmV0");

  struct Case {
    std::string input;
    std::string reason;
  };
  // An input that ends at once and one that holds only a newline are told apart by their messages.
  const std::vector<Case> cases = {
      {"/dev/null", "standard input is empty"},
      {emptyLine.path(), "the first line is empty"},
      {overBound.path(), "the first line is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run("--token-file", c.input);
    EXPECT_EQ(r.exitCode, 2) << c.input;
    EXPECT_EQ(r.err, "corvane: cannot read the token from standard input: " + c.reason +
                         " (see corvane --help)\n");
  }
  // Both from standard input: refused before either is read.
  const ProcessResult both = RunProcess({kCommand, "--token-file", "-", "--password-file", "-"},
                                        env, 20s, {}, passwordLine.path());
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_NE(both.err.find("a token and a password together"), std::string::npos) << both.err;
  // Still the two requests of the successful runs: none of the refused ones reached the server.
  EXPECT_EQ(server->requests().size(), 2u);
}

// Standard input that stays open without a line is waited for until the
// deadline, and no longer; the wait for a line that comes takes from the
// run's deadline.
TEST(Command, StandardInputIsReadWithinTheDeadline) {
  // Held open for writing by the test, so the command can open it at once but meets neither data
  // nor an end of file. Only the deadline can end that wait.
  const TempFifo silent("stdin-silent", true);
  const std::vector<std::string> env = {"CORVANE_BASE_URL=http://127.0.0.1:9/rest"};
  auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      RunProcess({kCommand, "--token-file", "-", "--timeout", "1s"}, env, 20s, {}, silent.path());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A deadline that passes while the secret is awaited is a usage error, status 2. One that passes
  // during the request gives status 4, as the second half shows.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "corvane: cannot read the token from standard input: the first line did not end "
            "within the deadline (--timeout) (see corvane --help)\n");
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 10s);

  // The token comes after 3 s of a 4 s deadline, to a server that never
  // answers: the run ends at 4 s, not at 7 s.
  Reply hang;
  hang.action = Reply::Action::Hang;
  auto server = StartServer(Always(hang));
  const TempFifo late("stdin-late", true);
  // Restarts the clock, so the second run is measured without the first.
  start = std::chrono::steady_clock::now();
  const ProcessResult waited = RunProcess(
      {kCommand, "--token-file", "-", "--timeout", "4s"},
      {"CORVANE_BASE_URL=" + server->url() + "/rest"}, 30s,
      [&](const std::function<std::size_t()>&) {
        // The callback runs while the command is running, so these 3 s are spent by a command
        // already waiting for its token.
        std::this_thread::sleep_for(3s);
        // The FIFO stays open after this write, so no end of file follows. The command has to go
        // on at the newline.
        EXPECT_TRUE(late.write("late-token\n"));
      },
      late.path());
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(waited.exitCode, 4) << waited.err;  // the deadline passed
  EXPECT_NE(waited.out.find("context deadline exceeded"), std::string::npos) << waited.out;
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].header("Authorization"), "Bearer late-token");
  EXPECT_GE(elapsed, 4s);
  // Tells one shared deadline from two: a request given 4 s of its own after the 3 s wait would
  // end near 7 s and fail here.
  EXPECT_LT(elapsed, 6s);
}

// A secret file that its group or other users may read earns one line of
// warning on standard error; the run goes on.
TEST(Command, ASecretFileOthersMayReadEarnsAWarning) {
  using std::filesystem::perms;
  // One server serves every case, since the reply does not depend on the secret.
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  const TempFile file("secret-mode", "t\n");
  struct Case {
    perms mode;
    bool warned;
  };
  // The owner can read the file in each case, so the runs differ only in the warning. Read access
  // for the group alone or for others alone is enough to earn it.
  const std::vector<Case> cases = {
      {perms::owner_read | perms::owner_write, false},
      {perms::owner_read, false},
      {perms::owner_read | perms::group_read, true},
      {perms::owner_read | perms::others_read, true},
      {perms::owner_all | perms::group_all | perms::others_all, true},
  };
  for (const std::string what : {"token", "password"}) {
    for (const Case& c : cases) {
      // Sets the whole mode and does not add to it. The second round therefore starts again from
      // an owner-only file, although the first ended with all permissions granted.
      std::filesystem::permissions(file.path(), c.mode);
      const ProcessResult r =
          corvane({"--" + what + "-file", file.path()},
                  {"CORVANE_BASE_URL=" + server->url() + "/rest", "CORVANE_USER=admin"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      const std::string warning = "corvane: warning: other users may read the " + what + " file " +
                                  file.path() + " (chmod go-rw " + file.path() + ")\n";
      // Compares all of standard error: exactly one warning line, or nothing.
      EXPECT_EQ(r.err, c.warned ? warning : "") << static_cast<int>(c.mode);
    }
  }
}

// Runs the command through the shell with `redirect` applied to its standard output.
ProcessResult corvaneRedirected(const std::string& redirect, std::vector<std::string> args,
                                const std::vector<std::string>& env) {
  // The shell takes the word after the script as $0 and the rest as "$@", so the arguments reach
  // the command without a second round of quoting. With ">/dev/full" the script reads: exec "$0"
  // "$@" >/dev/full. Because of exec the command replaces the shell, and the exit status is its
  // own.
  args.insert(args.begin(), {"/bin/sh", "-c", R"(exec "$0" "$@" )" + redirect, kCommand});
  return RunProcess(args, env, 20s);
}

TEST(Command, AnOutputThatCannotBeWrittenEndsWithStatusOne) {
  UsersEndpointOptions options;
  options.password = "s3cret";
  auto server = StartServer(UsersEndpoint(options));
  struct Case {
    std::string redirect;
    std::vector<std::string> args;
    std::string reason;
  };
  // Writing to /dev/full fails for lack of space, while ">&-" starts the command with standard
  // output closed. Help and version are included because they must report a failed write just as
  // the list does.
  const std::vector<Case> cases = {
      {">/dev/full", {}, "No space left on device"},
      {">&-", {}, "Bad file descriptor"},
      {">/dev/full", {"--help"}, "No space left on device"},
      {">&-", {"--version"}, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    const ProcessResult r =
        corvaneRedirected(c.redirect, c.args, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 1) << c.redirect;
    // Standard error is not redirected, so the reason can still be told there.
    EXPECT_EQ(r.err, "corvane: cannot write the output: " + c.reason + "\n");
  }
  // The same run with an output that takes everything succeeds.
  EXPECT_EQ(corvaneRedirected(">/dev/null", {}, settings(server->url() + "/rest")).exitCode, 0);
}

// A "--" with nothing after it is accepted, and the filter given before it still applies.
// SettingsAndUsageErrors has the other side, where words that follow it are refused.
TEST(Command, DoubleDashEndsTheOptions) {
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  const ProcessResult r = corvane({"--filter", "x", "--"}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, "/rest/api/1.0/admin/users?filter=x");
}

// The answer of 300 users takes about 300 kB decoded: a smaller limit ends
// the command with the decoder's error; the default and larger ones list it.
TEST(Command, TheAnswerMayTakeAtMostMaxResponseSize) {
  UsersEndpointOptions options;
  options.password = "s3cret";
  // The command asks for no page size, so the endpoint's default must be 300 as well for one
  // answer to hold all the users.
  options.users = 300;
  options.defaultLimit = 300;
  options.maxLimit = 300;
  auto server = StartServer(UsersEndpoint(options));
  struct Case {
    std::vector<std::string> args;
    // Always in bytes, whatever unit the flag used: 64KiB appears in the error as 65536.
    std::string limit;  // in the error, "" when the list is printed
  };
  // The first two limits lie below the roughly 300 kB needed, while 1MiB, or 1048576 bytes, lies
  // above. A limit of 0 does not refuse the answer, and the last case runs with the default.
  const std::vector<Case> cases = {
      {{"--max-response-size", "100000"}, "100000"},
      {{"--max-response-size=64KiB"}, "65536"},
      {{"--max-response-size", "1MiB"}, ""},
      {{"--max-response-size", "0"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = corvane(c.args, settings(server->url() + "/rest"));
    if (c.limit.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out.find("size:300 "), std::string::npos);
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      // In the text form this error goes to standard output, followed by <nil> in place of the
      // list, as with other decoding failures.
      EXPECT_EQ(r.out,
                "response too large: the body and the values decoded from it take more than " +
                    c.limit + " bytes\n<nil>");
    }
  }
}

}  // namespace
