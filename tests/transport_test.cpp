// The default HTTP client against loopback servers that behave well and badly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "fixture/certs.h"
#include "fixture/fault_server.h"
#include "platform/detail/curl_client.h"
#include "support.h"

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;
using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::RecordedRequest;
using corvane::fixture::Reply;
using corvane::testing::NoProxyEnv;
using corvane::testing::Ok;
using corvane::testing::ScopedEnv;
using corvane::testing::StartServer;

// The target must be a well-formed URL: only the value of the parse result is taken, and its error
// is not looked at. The other fields keep their defaults, so callers set the method, body and
// headers on the request they get back.
http::Request get(const std::string& target, Context ctx = Context()) {
  http::Request req;
  req.Method = "GET";
  req.URL = url::Parse(target).value;
  req.Ctx = std::move(ctx);
  return req;
}

// Runs one whole exchange on the shared default client. A failed Do gives an empty body with its
// error; otherwise the result of ReadAll is returned as it is, so a body that breaks off midway
// still comes back as its bytes plus an error. Closing comes after the read to the end, which lets
// the next request take over the connection.
Result<std::string> fetch(const http::Request& req) {
  auto [resp, err] = http::DefaultClient()->Do(req);
  if (err) return {"", err};
  auto body = ReadAll(*resp->Body);
  resp->Body->Close();
  return body;
}

// GoogleTest builds a new fixture object for each test, so the proxy variables are cleared before
// the body runs and restored after it. A test that wants a proxy sets its own ScopedEnv inside the
// body; that one is undone first, back to the cleared state.
class TransportTest : public ::testing::Test {
 protected:
  NoProxyEnv noProxy_;
};

TEST_F(TransportTest, StatusLineAndHeadersComeBackAsSent) {
  Reply reply = Ok("denied");
  reply.status = 401;
  reply.reason = "Unauthorized";
  // Two spellings of one header name must end up under a single key, with the values in the order
  // they were sent.
  reply.headers.push_back({"x-MULTI", "a"});
  reply.headers.push_back({"X-Multi", "b"});
  auto server = StartServer(Always(reply));
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->StatusCode, 401);
  EXPECT_EQ(resp->Status, "401 Unauthorized");
  EXPECT_EQ(resp->Proto, "HTTP/1.1");
  EXPECT_EQ(resp->Header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadAll(*resp->Body).value, "denied");

  // 299 is not a registered status, so a phrase looked up in a table could not match here. The
  // text has to come from the status line itself.
  reply.status = 299;
  reply.reason = "Fine Enough";
  auto odd = StartServer(Always(reply));
  auto [resp2, err2] = http::DefaultClient()->Do(get(odd->url() + "/x"));
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(resp2->Status, "299 Fine Enough");
}

// The requests run one after another, and fetch drains and closes each body before the next
// begins, so the first connection is idle again every time. Three requests on one accepted
// connection prove the reuse.
TEST_F(TransportTest, ConsecutiveRequestsReuseTheConnection) {
  auto server = StartServer(Always(Ok()));
  for (int i = 0; i < 3; ++i) {
    auto [body, err] = fetch(get(server->url() + "/x"));
    ASSERT_FALSE(err) << err.message();
  }
  EXPECT_EQ(server->requests().size(), 3u);
  EXPECT_EQ(server->connectionsAccepted(), 1u);
}

// The threads count successes in an atomic and leave the checking to the main thread: 8 threads of
// 10 requests give 80. All are joined before the server and the counter, which they hold by
// reference, go out of scope.
TEST_F(TransportTest, SeveralThreadsShareTheDefaultClient) {
  auto server = StartServer(Always(Ok("{\"ok\":true}")));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto [body, err] = fetch(get(server->url() + "/x"));
        if (!err && body == "{\"ok\":true}") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_F(TransportTest, RedirectsAreFollowedUpToTen) {
  // /r/N redirects to /r/N+1; the 11th redirect is refused.
  auto server = StartServer([](const RecordedRequest& r) {
    Reply reply;
    reply.status = 302;
    reply.reason = "Found";
    // Skips the three characters of "/r/": "/r/7" gives 7, and the answer points to /r/8.
    const int n = std::stoi(r.target.substr(3));
    reply.headers = {{"Location", "/r/" + std::to_string(n + 1)}};
    return reply;
  });
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/r/0"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(resp);
  // The error names the target that was refused, not the one first asked for. Requests /r/0 to
  // /r/10 reach the server, 11 in all; the answer to /r/10 would be the 11th redirect, so /r/11 is
  // never requested.
  EXPECT_EQ(err.message(), "Get \"" + server->url() + "/r/11\": stopped after 10 redirects");
  EXPECT_EQ(server->requests().size(), 11u);
}

TEST_F(TransportTest, RedirectKeepsCredentialsOnlyOnTheSameOrigin) {
  // Both servers listen on loopback and differ in their port, which is enough to make them
  // different origins. This one is started first because the handler below refers to it.
  auto other = StartServer(Always(Ok("other")));
  auto server = StartServer([&](const RecordedRequest& r) {
    if (r.target == "/final") return Ok("same");
    Reply reply;
    reply.status = r.target == "/away" ? 307 : 301;
    reply.reason = "Moved";
    reply.headers = {{"Location", r.target == "/away" ? other->url() + "/there" : "/final"}};
    return reply;
  });
  for (const std::string path : {"/here", "/away"}) {
    http::Request req = get(server->url() + path);
    req.Header.Set("Authorization", "Basic c2VjcmV0");
    req.Header.Set("X-Kept", "1");
    auto [body, err] = fetch(req);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, path == "/here" ? "same" : "other");
  }
  // The first server sees /here, then /final, then /away, so index 1 is the request made by the
  // redirect that stayed on the origin. The fourth request, /there, goes to the other server.
  const auto same = server->requests();
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[1].target, "/final");
  EXPECT_EQ(same[1].header("Authorization"), "Basic c2VjcmV0");
  const auto away = other->requests();
  ASSERT_EQ(away.size(), 1u);
  // Only the credential is dropped on the way to another origin; the ordinary header beside it
  // still arrives.
  EXPECT_EQ(away[0].header("Authorization"), "");
  EXPECT_EQ(away[0].header("X-Kept"), "1");
}

TEST_F(TransportTest, ExpiredContextFailsWithoutConnecting) {
  auto server = StartServer(Always(Ok()));
  // A negative timeout puts the deadline in the past, so the context is over before Do is called.
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1ms);
  const std::string target = server->url() + "/x";
  auto [resp, err] = http::DefaultClient()->Do(get(target, ctx));
  EXPECT_FALSE(resp);
  EXPECT_EQ(err.message(), "Get \"" + target + "\": context deadline exceeded");
  EXPECT_EQ(err.code(), ErrorCode::DeadlineExceeded);

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  cancel2();
  auto [resp2, err2] = http::DefaultClient()->Do(get(target, ctx2));
  EXPECT_EQ(err2.message(), "Get \"" + target + "\": context canceled");
  // Checked once at the end, this covers both the expired and the cancelled context: neither may
  // open a connection, not even one that is dropped at once.
  EXPECT_EQ(server->connectionsAccepted(), 0u);
}

TEST_F(TransportTest, DeadlineEndsAServerThatNeverAnswers) {
  Reply hang;
  hang.action = Reply::Action::Hang;
  auto server = StartServer(Always(hang));
  // The server accepts the request and stays quiet, so the deadline is what ends the call. Without
  // it Do would wait for as long as the server hangs.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const std::string target = server->url() + "/x";
  auto [resp, err] = http::DefaultClient()->Do(get(target, ctx));
  EXPECT_FALSE(resp);
  EXPECT_EQ(err.message(), "Get \"" + target + "\": context deadline exceeded");
}

TEST_F(TransportTest, DeadlineEndsABodyMidway) {
  Reply stall = Ok(std::string(1000, 'x'));
  stall.action = Reply::Action::StallAfterHeaders;
  // The headers announce 1000 bytes and 10 follow. Do succeeds because the headers are complete,
  // and the deadline shows up later, while the body is read.
  stall.partialBytes = 10;
  auto server = StartServer(Always(stall));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x", ctx));
  ASSERT_FALSE(err) << err.message();
  auto [body, readErr] = ReadAll(*resp->Body);
  EXPECT_EQ(body, std::string(10, 'x'));
  // An error from reading a body is the bare context error, without the Get and URL prefix that
  // errors from Do carry.
  EXPECT_EQ(readErr.message(), "context deadline exceeded");
  // The error stays.
  char c;
  // A later read must repeat the error. An end of body here would let a caller that reads again
  // take the cut body for a complete one.
  EXPECT_EQ(resp->Body->Read(&c, 1).err.message(), "context deadline exceeded");
}

// A long body ends with the context, and closing it does not wait for a
// server that went quiet.
TEST_F(TransportTest, ALongBodyEndsWithTheContextAndClosesAtOnce) {
  Reply stall = Ok(std::string(4 << 20, 'x'));
  stall.action = Reply::Action::StallAfterHeaders;
  // 1 MiB of the announced 4 MiB is sent before the server stalls. That is four times the 256 KiB
  // at which PendingBody refuses more, so the bytes cannot all sit there before the reader takes
  // some.
  stall.partialBytes = 1 << 20;
  auto server = StartServer(Always(stall));
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x", ctx));
    ASSERT_FALSE(err) << err.message();
    auto [body, readErr] = ReadAll(*resp->Body);
    EXPECT_EQ(body, std::string(1 << 20, 'x'));
    EXPECT_EQ(readErr.message(), "context deadline exceeded");
  }
  // The deadline is far away this time, so a Close that returns within 10 s cannot owe it to the
  // context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x", ctx));
  ASSERT_FALSE(err) << err.message();
  // 800 KiB is less than the 1 MiB the server sends, so the loop below fills up without reaching
  // the stall. It leaves 224 KiB unread and the transfer unfinished when Close is called.
  std::string part(800 << 10, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the offset moves by what came.
  while (got < part.size()) {
    auto [n, readErr] = resp->Body->Read(part.data() + got, part.size() - got);
    ASSERT_FALSE(readErr) << readErr.message();
    got += n;
  }
  const auto start = std::chrono::steady_clock::now();
  resp->Body->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(TransportTest, CancelFromAnotherThreadStopsTheTransfer) {
  Reply hang;
  hang.action = Reply::Action::Hang;
  auto server = StartServer(Always(hang));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waits until the server holds the request, so that the cancel meets a transfer in progress.
    // An earlier cancel would be caught before connecting, which is a different path.
    if (server->waitForRequests(1, 10s)) cancel();
  });
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x", ctx));
  canceller.join();
  EXPECT_FALSE(resp);
  EXPECT_EQ(err.code(), ErrorCode::Canceled);
  EXPECT_TRUE(err.message().ends_with(": context canceled")) << err.message();
}

TEST_F(TransportTest, ABrokenTransferYieldsItsBytesThenTheError) {
  Reply broken = Ok(std::string(100, 'y'));
  broken.action = Reply::Action::CloseAfterPartial;
  // The server closes after 40 of the announced 100 bytes. The early close has to surface as an
  // error, and the 40 bytes must still be handed over ahead of it.
  broken.partialBytes = 40;
  auto server = StartServer(Always(broken));
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x"));
  ASSERT_FALSE(err) << err.message();
  auto [body, readErr] = ReadAll(*resp->Body);
  EXPECT_EQ(body, std::string(40, 'y'));
  EXPECT_TRUE(readErr) << "a short body must not read as complete";
}

TEST_F(TransportTest, LargeBodiesArriveWholeHoweverSlowlyTheyAreRead) {
  std::string big(8 << 20, '\0');
  // The letters advance by 15 places each time, since 7919 leaves 15 when divided by 26: a, p, e
  // and so on, repeating after 26 bytes. Lost, repeated or swapped pieces then show up as a
  // difference, unless they happen to shift the text by a multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  Reply plain = Ok(big);
  Reply zipped = Ok(std::string(32 << 20, '0'));  // a small download that expands a thousandfold
  zipped.gzip = true;
  for (const Reply& reply : {plain, zipped}) {
    auto server = StartServer(Always(reply));
    auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x"));
    ASSERT_FALSE(err) << err.message();
    // Read in small pieces, so that the transfer has to wait for the reader.
    std::string got;
    char buf[4096];
    for (;;) {
      auto [n, readErr] = resp->Body->Read(buf, sizeof buf);
      ASSERT_FALSE(readErr) << readErr.message();
      // Zero bytes without an error is how a reader reports its end; a failed read has already
      // stopped the test above.
      if (n == 0) break;
      got.append(buf, n);
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of body.
    EXPECT_TRUE(got == reply.body) << "got " << got.size() << " bytes of " << reply.body.size();
  }
}

TEST_F(TransportTest, GzipIsAskedForAndDecodedUnlessTheRequestNamesAnEncoding) {
  Reply zipped = Ok("{\"compressed\":true}");
  zipped.gzip = true;
  auto server = StartServer(Always(zipped));
  auto [plain, err] = fetch(get(server->url() + "/x"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(plain, "{\"compressed\":true}");
  // The client adds this header by itself when the request has none, and in that case it also
  // undoes the compression.
  EXPECT_EQ(server->requests().back().header("Accept-Encoding"), "gzip");

  // A caller that names an encoding takes on the decoding, even when the name is the same gzip the
  // client would have asked for.
  http::Request own = get(server->url() + "/x");
  own.Header.Set("Accept-Encoding", "gzip");
  auto [raw, err2] = fetch(own);
  ASSERT_FALSE(err2) << err2.message();
  // Every gzip stream starts with these two bytes, so finding them shows that the body was passed
  // on untouched.
  EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b") << "left compressed for the caller";
}

TEST_F(TransportTest, ProxyIsTakenFromTheEnvironment) {
  auto proxy = StartServer(Always(Ok("via proxy")));
  auto direct = StartServer(Always(Ok("direct")));
  ScopedEnv env("HTTP_PROXY", proxy->url());
  // The name need not resolve: the proxy receives it inside the request. A plain HTTP request
  // through a proxy carries the full URL as its target, which is checked below.
  auto [body, err] = fetch(get("http://corvane.test/rest/x"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(body, "via proxy");
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(proxy->requests()[0].target, "http://corvane.test/rest/x");

  // HTTP_PROXY is still set here, so the exception alone sends this request straight to its
  // server. Both variables change while the default client is in use, so it has to look at the
  // environment for each request.
  ScopedEnv bypass("NO_PROXY", "127.0.0.1");
  auto [body2, err2] = fetch(get(direct->url() + "/y"));
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(body2, "direct");
  EXPECT_EQ(proxy->requests().size(), 1u);
}

TEST_F(TransportTest, HttpsIsVerifiedAgainstTheTrustedRoots) {
  // The process id keeps test runs that share the temporary directory apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  corvane::fixture::TestCertificates certs;
  corvane::fixture::TestCertificates stranger;
  std::string error;
  ASSERT_TRUE(corvane::fixture::MakeTestCertificates(dir.string(), &certs, &error)) << error;
  // The second authority gets a directory of its own, so its files cannot replace those of the
  // first.
  std::filesystem::create_directories(dir / "other");
  ASSERT_TRUE(corvane::fixture::MakeTestCertificates((dir / "other").string(), &stranger, &error))
      << error;

  corvane::fixture::ServerOptions options;
  options.certFile = certs.certFile;
  options.keyFile = certs.keyFile;
  auto server = StartServer(Always(Ok("secure")), options);
  // Guards the test itself: over plain HTTP the first request below would succeed without any
  // certificate being checked.
  ASSERT_EQ(server->url().substr(0, 8), "https://");
  {
    ScopedEnv trust("SSL_CERT_FILE", certs.caFile);
    auto [body, err] = fetch(get(server->url() + "/x"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, "secure");
  }
  {
    // The same server was reached a moment ago under the right root. A connection kept from then
    // must not serve this request, or the change of roots would go unnoticed.
    ScopedEnv trust("SSL_CERT_FILE", stranger.caFile);
    auto [body, err] = fetch(get(server->url() + "/x"));
    EXPECT_TRUE(err) << "a certificate from an unknown CA must be refused";
  }
  std::filesystem::remove_all(dir);
}

// Runs `child` in a forked process and gives its exit status; -1 when it
// does not exit within 20 s (it is killed then) or dies otherwise. The child
// ends with _exit: nothing of the parent's, gtest's state included, is
// cleaned up twice.
int inChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  // The parent sees just the low 8 bits of the result, so child functions return small codes.
  // Expectations that fail inside the child do not reach the parent's test result; the code is the
  // one way to report.
  if (pid == 0) ::_exit(child());
  if (pid < 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // With WNOHANG the call returns 0 while the child still runs, which leaves room to check the
  // deadline between short sleeps. A blocking wait would hang the whole test run along with the
  // child.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The connection that carried the request for `target`; 0 when none did.
std::size_t connectionOf(const HttpServer& server, const std::string& target) {
  // The first match in recorded order wins, so each path should be requested once per server for
  // the answer to be clear.
  for (const RecordedRequest& r : server.requests()) {
    if (r.target == target) return r.connection;
  }
  return 0;
}

// A forked child shares its parent's sockets: it must neither use the
// connections the parent keeps alive, nor read a body the parent opened,
// nor end the parent's TLS sessions while it drops them.
TEST_F(TransportTest, AForkedChildNeverUsesItsParentsConnections) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-fork-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  corvane::fixture::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(corvane::fixture::MakeTestCertificates(dir.string(), &certs, &error)) << error;
  ScopedEnv trust("SSL_CERT_FILE", certs.caFile);
  // Each answer names its path, so that each process can check its own.
  const std::string longBody(64 << 10, 'x');
  auto echo = [&longBody](const RecordedRequest& r) {
    return Ok(r.target == "/long" ? longBody : r.target);
  };
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    corvane::fixture::ServerOptions options;
    if (tls) {
      options.certFile = certs.certFile;
      options.keyFile = certs.keyFile;
    }
    auto server = StartServer(echo, options);
    // A new client for each round starts without kept connections, so the two sessions below are
    // the whole pool that the child inherits.
    http::CurlClient client;
    // Gives a null response when the request fails. The 10 s deadline covers the body as well, so
    // neither process can hang on a connection the other has spoiled.
    auto open = [&](const std::string& path) {
      return client.Do(get(server->url() + path, WithTimeout(Context(), 10s).ctx)).value;
    };
    // Reads the body to its end before closing, which is what makes the connection reusable. A
    // null response counts as a mismatch, so callers can pass on the result of open unchecked.
    auto own = [](const std::shared_ptr<http::Response>& resp, const std::string& expected) {
      const bool same = resp && ReadAll(*resp->Body).value == expected;
      if (resp) resp->Body->Close();
      return same;
    };
    // Two sessions: one idle in the pool, one with its body still on the way.
    auto running = open("/long");
    ASSERT_TRUE(running);
    // The body of /long is still open and occupies its connection, so this request needs a second
    // one. It is finished at once and leaves that second connection idle.
    ASSERT_TRUE(own(open("/before"), "/before"));

    // Exit codes tell the failures apart: 2 when the child's own request went wrong, 3 when
    // reading the parent's body did not give the expected refusal, 0 when all held. The child also
    // closes that body, which must not disturb the parent.
    const int child = inChild([&] {
      if (!own(open("/child"), "/child")) return 2;
      char byte = 0;
      const Error readErr = running->Body->Read(&byte, 1).err;
      if (readErr.message() != "http: read on a response body of another process") return 3;
      running->Body->Close();
      return 0;
    });
    EXPECT_EQ(child, 0);
    // Runs after the child has ended. Bytes the child had taken from the shared socket, or a TLS
    // session it had shut down, would leave the body short or broken here.
    EXPECT_TRUE(own(running, longBody));
    // Both connections are alive and whole: two requests at once take both.
    auto first = open("/first");
    // Opened while the body of /first is unread, so it cannot share that connection and has to
    // take the other.
    auto second = open("/second");
    EXPECT_TRUE(own(first, "/first"));
    EXPECT_TRUE(own(second, "/second"));

    const std::size_t kept[] = {connectionOf(*server, "/long"), connectionOf(*server, "/before")};
    EXPECT_NE(kept[0], kept[1]);
    const std::size_t childs = connectionOf(*server, "/child");
    // 0 would mean that the child's request never reached the server, and the two comparisons
    // below would then pass without proving anything.
    EXPECT_NE(childs, 0u);
    EXPECT_NE(childs, kept[0]);
    EXPECT_NE(childs, kept[1]);
    // The connection given back last goes out first. /before was finished ahead of /long, so
    // /first gets the connection of /long and /second gets the one left over.
    EXPECT_EQ(connectionOf(*server, "/first"), kept[0]);
    EXPECT_EQ(connectionOf(*server, "/second"), kept[1]);
  }
  std::filesystem::remove_all(dir);
}

// A free loopback port, found by binding to port 0.
int freePort() {
  // The kernel picks the number at bind, and getsockname reads it back. The socket is closed again
  // before returning, so nothing listens on the port and nothing reserves it. A failure gives 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    addr.sin_port = 0;
  }
  ::close(fd);
  // The field holds the port in network byte order.
  return ntohs(addr.sin_port);
}

TEST_F(TransportTest, Http2IsUsedWhenTheServerOffersItAndGetsTheStandardPhrase) {
  const std::string nghttpd = "/usr/sbin/nghttpd";
  if (::access(nghttpd.c_str(), X_OK) != 0) GTEST_SKIP() << "nghttpd is not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-h2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(dir / "users.json") << "{\"size\":0}";
  corvane::fixture::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(corvane::fixture::MakeTestCertificates(dir.string(), &certs, &error)) << error;

  const std::string port = std::to_string(freePort());
  const std::string docroot = "--htdocs=" + dir.string();
  // nghttpd takes the port, the private key and the certificate as positional arguments in this
  // order, after its options. The list ends with a null pointer, and the strings it points into
  // must live until the spawn.
  const char* args[] = {nghttpd.c_str(), "--address=127.0.0.1", docroot.c_str(),
                        port.c_str(),    certs.keyFile.c_str(), certs.certFile.c_str(),
                        nullptr};
  pid_t pid = 0;
  ASSERT_EQ(
      ::posix_spawn(&pid, nghttpd.c_str(), nullptr, nullptr, const_cast<char**>(args), environ), 0);

  ScopedEnv trust("SSL_CERT_FILE", certs.caFile);
  const std::string target = "https://127.0.0.1:" + port + "/users.json";
  // The server needs a moment to listen: retry a refused connection, within a bound.
  std::shared_ptr<http::Response> resp;
  Error err;
  for (int attempt = 0; attempt < 400; ++attempt) {  // at most 20 s
    auto attemptResult = http::DefaultClient()->Do(get(target));
    resp = attemptResult.value;
    err = attemptResult.err;
    // Only a refused connection means that the server is not listening yet. Any other error ends
    // the loop at once and is reported below.
    if (!err || err.message().find("connection refused") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The checks wait until the server has been stopped and reaped, since a failed assertion leaves
  // the test here and would otherwise leave the process running.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->Proto, "HTTP/2");
  // HTTP/2 sends a bare status number, so the words after it have to be supplied by the client.
  EXPECT_EQ(resp->Status, "200 OK");
  EXPECT_EQ(ReadAll(*resp->Body).value, "{\"size\":0}");
  std::filesystem::remove_all(dir);
}

TEST_F(TransportTest, HeaderInjectionIsRefusedAndNothingIsSent) {
  auto server = StartServer(Always(Ok()));
  // Covers a line break in the value and in the name, a lone line feed, a space in the name and
  // control bytes in the value. The NUL case passes its length explicitly, because a plain literal
  // would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"X-Evil", "a\r\nX-Injected: 1"},
      {"X-Evil", "a\nb"},
      {"X-Evil", std::string("a\0b", 3)},
      {"X-Evil\r\nX-Injected", "1"},
      {"X Evil", "1"},
      {"X-Evil", "a\x01b"},
      {"X-Evil", "a\x7f"},
  };
  for (const auto& [name, value] : cases) {
    http::Request req = get(server->url() + "/x");
    req.Header.AddCanonical(name, value);
    auto [resp, err] = http::DefaultClient()->Do(req);
    EXPECT_FALSE(resp);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("invalid header field"), std::string::npos) << err.message();
  }
  http::Request badHost = get(server->url() + "/x");
  // The host has a field of its own beside the headers, so it needs its own check. Just the
  // presence of an error is tested, not its wording.
  badHost.Host = "h\r\nX-Injected: 1";
  EXPECT_TRUE(http::DefaultClient()->Do(badHost).err);
  // One count at the end covers all the cases above: each refusal has to come before a connection
  // is opened.
  EXPECT_EQ(server->connectionsAccepted(), 0u);
}

TEST_F(TransportTest, BodyLengthAndHeaderLinesFollowTheWireRules) {
  auto server = StartServer(Always(Ok()));
  http::Request req = get(server->url() + "/x");
  req.Method = "POST";
  req.Body = std::make_shared<const std::string>("hello");
  // The framing of the message belongs to the client. The stated 999 gives way to the real length
  // of 5, and the three fields after it must not go out as given, or the server could misjudge
  // where the body ends.
  req.Header.Set("Content-Length", "999");
  req.Header.Set("Transfer-Encoding", "chunked");
  req.Header.Set("Trailer", "X-T");
  req.Header.Set("Host", "ignored.example");
  // Of two User-Agent values the first is sent and the second is dropped; other names may repeat.
  req.Header.Add("User-Agent", "first");
  req.Header.Add("User-Agent", "second");
  req.Header.Add("X-Empty", "");
  auto [body, err] = fetch(req);
  ASSERT_FALSE(err) << err.message();
  const RecordedRequest got = server->requests().back();
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.headerValues("Content-Length"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(got.headerValues("Transfer-Encoding").size(), 0u);
  EXPECT_EQ(got.headerValues("Trailer").size(), 0u);
  EXPECT_EQ(got.headerValues("Host"),
            (std::vector<std::string>{"127.0.0.1:" + std::to_string(server->port())}));
  EXPECT_EQ(got.headerValues("User-Agent"), (std::vector<std::string>{"first"}));
  EXPECT_EQ(got.headerValues("X-Empty"), (std::vector<std::string>{""}));
  // libcurl has defaults of its own, such as a form content type for posted data and an Accept
  // line. The request must go out without them.
  EXPECT_EQ(got.headerValues("Content-Type").size(), 0u) << "no type the request did not ask for";
  EXPECT_EQ(got.headerValues("Expect").size(), 0u);
  EXPECT_EQ(got.headerValues("Accept").size(), 0u);
}

TEST_F(TransportTest, EveryMethodGoesOutAsItselfWithOrWithoutABody) {
  auto server = StartServer(Always(Ok()));
  struct Case {
    std::string method;
    std::string body;           // "" for none
    std::string contentLength;  // "" for no such line
  };
  // A body always brings its length. Without one, POST and PUT still announce 0, so that the
  // server does not wait for a body, while GET, DELETE and OPTIONS send no length line.
  const std::vector<Case> cases = {
      {"GET", "", ""},     {"GET", "q", "1"},    {"POST", "", "0"},  {"POST", "abc", "3"},
      {"PUT", "", "0"},    {"PATCH", "xy", "2"}, {"DELETE", "", ""}, {"DELETE", "id", "2"},
      {"OPTIONS", "", ""}, {"REPORT", "r", "1"},
  };
  for (const Case& c : cases) {
    http::Request req = get(server->url() + "/m");
    req.Method = c.method;
    // An empty body in the table leaves the pointer null, which is how a request says that it has
    // none.
    if (!c.body.empty()) req.Body = std::make_shared<const std::string>(c.body);
    auto [body, err] = fetch(req);
    ASSERT_FALSE(err) << c.method << ": " << err.message();
    const RecordedRequest got = server->requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body) << c.method;
    EXPECT_EQ(got.header("Content-Length"), c.contentLength) << c.method << " " << c.body;
    EXPECT_EQ(got.headerValues("Content-Type").size(), 0u) << c.method << ": no type of curl's own";
  }
  // HEAD stands apart from the table because its answer has no body, so the fetch has to finish
  // without waiting for one.
  http::Request head = get(server->url() + "/m");
  head.Method = "HEAD";
  ASSERT_FALSE(fetch(head).err);
  EXPECT_EQ(server->requests().back().method, "HEAD");
}

TEST_F(TransportTest, BlankHeaderValuesAreSentEmpty) {
  auto server = StartServer(Always(Ok()));
  http::Request req = get(server->url() + "/x");
  // libcurl leaves out a custom header with nothing but blanks after the colon; an empty one needs
  // a special form. A value of three spaces must therefore be treated as empty, not just a value
  // of length zero.
  req.Header.Set("X-Blank", "   ");
  req.Header.Set("X-Padded", " v ");
  ASSERT_FALSE(fetch(req).err);
  const RecordedRequest got = server->requests().back();
  EXPECT_EQ(got.headerValues("X-Blank"), (std::vector<std::string>{""}));
  EXPECT_EQ(got.headerValues("X-Padded"), (std::vector<std::string>{"v"}));
}

TEST_F(TransportTest, ErrorsNeverShowAPasswordFromTheURL) {
  std::string base;
  {
    // The server lives for this block alone. Once it is gone its port refuses connections, which
    // makes the request below fail and produce a message to inspect.
    auto server = StartServer(Always(Ok()));
    base = server->url();
  }
  const std::string withPassword = "http://bob:s3cret@" + base.substr(7) + "/x";
  auto [resp, err] = http::DefaultClient()->Do(get(withPassword));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
  // Searching backwards from position 0 tests for a prefix: the result is 0 exactly when the
  // message starts with this text. The user name stays readable while the password is masked.
  EXPECT_EQ(err.message().rfind("Get \"http://bob:***@" + base.substr(7) + "/x\": ", 0), 0u)
      << err.message();
}

TEST_F(TransportTest, ConnectionErrorsSayWhatFailed) {
  // A port that was just open and is now closed.
  std::string target;
  {
    auto server = StartServer(Always(Ok()));
    target = server->url() + "/x";
  }
  auto [resp, err] = http::DefaultClient()->Do(get(target));
  EXPECT_FALSE(resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Get \"" + target + "\": dial tcp " +
                               target.substr(7, target.size() - 9) +
                               ": connect: connection refused");

  auto [resp2, err2] = http::DefaultClient()->Do(get("ftp://127.0.0.1/x"));
  // The scheme is judged before anything is dialled, so the message speaks of the protocol and not
  // of a connection.
  EXPECT_EQ(err2.message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// A redirect's head is flushed at once and its body follows later; the
// target is taken from the Location header as soon as the head is in.
TEST_F(TransportTest, RedirectTargetsComeFromTheLocationHeaderWhateverTheBodyDoes) {
  // Echoes method and target, so the body of the final answer tells where the redirect landed and
  // with which method.
  auto other = StartServer([](const RecordedRequest& r) { return Ok(r.method + " " + r.target); });
  auto server = StartServer([](const RecordedRequest& r) { return Ok(r.method + " " + r.target); });
  const std::string otherHost = other->url().substr(7);
  struct Case {
    int code;
    std::string location;  // $ stands for the other server's host:port
    std::string landed;    // "same" or "other"
    std::string target;    // the target the redirect ends at
  };
  // Relative targets are resolved against /r/start: "done" replaces the last segment, "../up"
  // climbs one level, and a bare query keeps the path. "//" keeps the scheme and changes the host,
  // and an upper-case scheme counts as the same scheme.
  const std::vector<Case> cases = {
      {301, "/done?x=1", "same", "/done?x=1"},
      {302, "done", "same", "/r/done"},
      {303, "../up", "same", "/up"},
      {307, "http://$/away", "other", "/away"},
      {308, "//$/net/path", "other", "/net/path"},
      {302, "HTTP://$/upper", "other", "/upper"},
      {301, "?only=query", "same", "/r/start?only=query"},
  };
  for (bool chunked : {false, true}) {
    for (const Case& c : cases) {
      std::string location = c.location;
      if (const auto at = location.find('$'); at != std::string::npos)
        location.replace(at, 1, otherHost);
      Reply redirect;
      redirect.status = c.code;
      redirect.reason = "Moved";
      redirect.headers = {{"Location", location}};
      redirect.body = "<p>moved</p>";
      redirect.chunked = chunked;
      redirect.bodyDelay = 30ms;
      // Each case has its own server, because the handler refers to the redirect and the location
      // of this one round.
      auto start = StartServer([&](const RecordedRequest& r) {
        return r.target == "/r/start" ? redirect : Ok(r.method + " " + r.target);
      });
      HttpServer& landed = c.landed == "same" ? *start : *other;
      // The other server is shared by all the cases and its count keeps growing, so the difference
      // is what matters. A landing on the new server adds 2, the start and the target; a landing
      // on the other adds 1.
      const std::size_t before = landed.requests().size();
      auto [body, err] = fetch(get(start->url() + "/r/start"));
      ASSERT_FALSE(err) << c.code << " " << location << ": " << err.message();
      EXPECT_EQ(body, "GET " + c.target) << c.code << " " << location;
      EXPECT_EQ(landed.requests().size(), before + (c.landed == "same" ? 2u : 1u));
    }
  }
  (void)server;
}

TEST_F(TransportTest, TenRedirectsWithLateBodiesAreFollowedTheEleventhIsRefused) {
  auto server = StartServer([](const RecordedRequest& r) {
    const int n = std::stoi(r.target.substr(3));
    // Ends the chain for HEAD alone. A GET that reaches /r/10 gets one more redirect, so one
    // server serves both halves of the test. It also proves that HEAD stays HEAD: had it turned
    // into GET on the way, the first half would fail as well.
    if (n == 10 && r.method == "HEAD") return Ok("end");
    Reply reply;
    reply.status = n % 2 == 0 ? 302 : 308;
    reply.reason = "Moved";
    // A bare number is resolved against the current path: "1" sent for /r/0 leads to /r/1.
    reply.headers = {{"Location", std::to_string(n + 1)}};
    reply.body = "later";
    // Bodies of unknown length come at 0, 3, 6 and 9, mixed with bodies that state their length.
    reply.chunked = n % 3 == 0;
    reply.bodyDelay = 10ms;
    return reply;
  });
  http::Request head = get(server->url() + "/r/0");
  head.Method = "HEAD";
  auto [resp, err] = http::DefaultClient()->Do(head);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->StatusCode, 200) << "ten redirects are followed";
  resp->Body->Close();

  auto [none, tooMany] = http::DefaultClient()->Do(get(server->url() + "/r/0"));
  EXPECT_FALSE(none);
  EXPECT_EQ(tooMany.message(), "Get \"" + server->url() + "/r/11\": stopped after 10 redirects");
}

// The rules a redirect applies to the request it repeats.
TEST_F(TransportTest, RedirectsChangeMethodBodyCookieAndHostByTheRules) {
  auto other = StartServer(Always(Ok()));
  auto server = StartServer([&](const RecordedRequest& r) {
    // Whatever is not under /to/ is a landing place and gets a plain answer.
    if (r.target.rfind("/to/", 0) != 0) return Ok();
    Reply reply;
    // "/to/302/away" gives 302 from position 4 and "/away" from position 7. "/to/302" is exactly 7
    // long, so the second cut is valid and yields an empty string.
    reply.status = std::stoi(r.target.substr(4, 3));
    reply.reason = "Moved";
    const bool away = r.target.substr(7) == "/away";
    reply.headers = {{"Location", away ? other->url() + "/there" : "/here"}};
    return reply;
  });
  struct Case {
    std::string path;  // /to/CODE, then /away for the other server
    std::string method, body;
    std::string wantMethod, wantBody;
    bool cookieKept, hostKept;
  };
  // 301 and 302 turn a POST into a GET without its body, and 303 does so for PUT too, while 307
  // and 308 repeat the method and the body. Leaving the origin drops the cookie and the host
  // override whatever the status is.
  const std::vector<Case> cases = {
      {"/to/301", "POST", "abc", "GET", "", true, true},
      {"/to/302", "POST", "abc", "GET", "", true, true},
      {"/to/303", "PUT", "abc", "GET", "", true, true},
      {"/to/307", "POST", "abc", "POST", "abc", true, true},
      {"/to/308", "PUT", "abc", "PUT", "abc", true, true},
      {"/to/302/away", "GET", "", "GET", "", false, false},
      {"/to/307/away", "POST", "abc", "POST", "abc", false, false},
  };
  for (const Case& c : cases) {
    http::Request req = get(server->url() + c.path);
    req.Method = c.method;
    if (!c.body.empty()) req.Body = std::make_shared<const std::string>(c.body);
    req.Header.Set("Content-Type", "text/plain");
    req.Header.Set("Cookie", "session=1");
    req.Host = "api.example";
    auto [body, err] = fetch(req);
    ASSERT_FALSE(err) << c.path << ": " << err.message();
    const bool away = c.path.ends_with("/away");
    // The last request recorded is the one made by the redirect; on the first server the request
    // that caused it comes just before.
    const RecordedRequest got = away ? other->requests().back() : server->requests().back();
    EXPECT_EQ(got.method, c.wantMethod) << c.path;
    EXPECT_EQ(got.body, c.wantBody) << c.path;
    // Content-Type describes the body, so it goes when the body goes. The GET that never had a
    // body keeps the header, even on another server.
    const bool bodyDropped = !c.body.empty() && c.wantBody.empty();
    EXPECT_EQ(got.header("Content-Type"), bodyDropped ? "" : "text/plain") << c.path;
    EXPECT_EQ(got.header("Cookie"), c.cookieKept ? "session=1" : "") << c.path;
    EXPECT_EQ(got.header("Host"), c.hostKept ? "api.example" : other->url().substr(7)) << c.path;
  }
}

TEST_F(TransportTest, TheValuesOfOneNameGoOutTogether) {
  auto server = StartServer(Always(Ok()));
  http::Request req = get(server->url() + "/x");
  req.Header.Add("X-A", "1");
  req.Header.Add("X-B", "2");
  // The lower-case spelling has to join the earlier X-A, in name and in place, although X-B was
  // added between them.
  req.Header.Add("x-a", "3");
  ASSERT_FALSE(fetch(req).err);
  const std::string raw = server->requests().back().raw;
  // Searching the raw request for one unbroken block checks order and adjacency, which a lookup by
  // name would not show.
  EXPECT_NE(raw.find("\r\nX-A: 1\r\nX-A: 3\r\nX-B: 2\r\n"), std::string::npos) << raw;
}

TEST(PendingBody, RefusesMoreOnce256KiBWaitForTheReader) {
  http::detail::PendingBody pending;
  const std::string chunk(64 << 10, 'p');
  // The loop has a ceiling of 64 MiB, so a buffer that never refuses fails the upper check below
  // and does not run on forever.
  std::size_t kept = 0;
  while (kept < (64u << 20) && pending.Offer(chunk.data(), chunk.size())) kept += chunk.size();
  EXPECT_GE(kept, std::size_t{256} << 10);
  // A piece is taken whole while there is still room below the bound, so the total may pass 256
  // KiB, but by less than one piece. With pieces of 64 KiB it stays under 320 KiB.
  EXPECT_LT(kept, (std::size_t{256} << 10) + chunk.size());
  std::string out(kept, '\0');
  // Getting back exactly the accepted bytes also shows that the refused piece left nothing behind.
  EXPECT_EQ(pending.Take(out.data(), out.size()), kept);
  EXPECT_TRUE(pending.Offer(chunk.data(), chunk.size())) << "taken bytes make room again";
}

TEST(PendingBody, ItsBufferNeverGrowsPastTheBoundAndOnePiece) {
  http::detail::PendingBody pending;
  const std::string piece(16 << 10, 'p');
  // Each round offers 16 KiB and takes 10 KiB, a gain of 6 KiB, so the bound is reached after
  // about 43 of the 1000 rounds. The rest run at the bound, where bytes already read or a doubling
  // buffer would push the capacity up.
  std::string out(10 << 10, '\0');
  std::size_t largest = 0;
  // A reader slower than the transfer: the buffer fills to the bound, then
  // hovers there.
  for (int i = 0; i < 1000; ++i) {
    (void)pending.Offer(piece.data(), piece.size());
    (void)pending.Take(out.data(), out.size());
    largest = std::max(largest, pending.capacity());
  }
  // Makes sure that the buffer did fill, since the upper limit would mean nothing for one that
  // stayed small.
  EXPECT_GE(largest, std::size_t{256} << 10);
  EXPECT_LE(largest, (std::size_t{256} << 10) + piece.size() + 64);
}

// A context without a deadline must give the largest possible limit and not 0, which libcurl takes
// as a request for its built-in one.
TEST(ConnectTimeout, LibcurlNeverEndsAConnectionBeforeTheContextDoes) {
  // libcurl's own limit on connecting and the TLS handshake would be 300 s.
  EXPECT_EQ(http::detail::ConnectTimeoutMillis(Context::Background()),
            std::numeric_limits<long>::max());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(450));
  // By the time the function looks, a little less than 450 s is left. A result above 450,000
  // therefore puts libcurl's limit past the deadline, so the context is what ends the attempt and
  // gives the error.
  EXPECT_GT(http::detail::ConnectTimeoutMillis(ctx), 450'000);
}

TEST_F(TransportTest, AHandshakeThatNeverAnswersEndsAtTheDeadline) {
  auto silent = corvane::fixture::SilentServer::Start();
  ASSERT_TRUE(silent);
  const std::string target = "https://127.0.0.1:" + std::to_string(silent->port()) + "/x";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const auto start = Clock::now();
  auto [resp, err] = http::DefaultClient()->Do(get(target, ctx));
  EXPECT_FALSE(resp);
  // The wording shows that the context ended the handshake; a timeout of libcurl's own would read
  // differently. The bound of 5 s leaves slow machines ample room over the 300 ms.
  EXPECT_EQ(err.message(), "Get \"" + target + "\": context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);
}

// Bytes already received do not outlive the context: every read checks it.
TEST_F(TransportTest, EveryReadSeesACancelEvenWithBytesWaiting) {
  for (bool gzip : {false, true}) {
    // With 4 MiB to come and reads of 16 bytes, plenty is still waiting after the first read, so
    // the second could be served from it. The gzip round covers bytes that wait to be decoded.
    Reply big = Ok(std::string(4 << 20, 'z'));
    big.gzip = gzip;
    auto server = StartServer(Always(big));
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x", ctx));
    ASSERT_FALSE(err) << err.message();
    char buf[16];
    ASSERT_EQ(resp->Body->Read(buf, sizeof buf).value, sizeof buf);
    cancel();
    auto [n, readErr] = resp->Body->Read(buf, sizeof buf);
    EXPECT_EQ(readErr.message(), "context canceled") << gzip << " read " << n;
  }
}

// Decoded bytes are made only as they are read: a small download that
// expands a thousandfold costs no more memory than the reads ask for.
TEST_F(TransportTest, AGzipBombIsDecodedOnlyAsFastAsItIsRead) {
  auto server = StartServer(
      Always(corvane::fixture::FaultReply({corvane::fixture::Fault::GzipBomb, 200, "[", "0,", 0})));
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x"));
  ASSERT_FALSE(err) << err.message();
  // Measured once the headers are in, so the cost of connecting does not count and what is
  // compared is the growth during the reads.
  const std::size_t before = corvane::testing::ResidentBytes();
  std::size_t peak = before;
  std::vector<char> buf(64 << 10);
  std::size_t decoded = 0;
  while (decoded < (std::size_t{256} << 20)) {
    auto [n, readErr] = resp->Body->Read(buf.data(), buf.size());
    ASSERT_FALSE(readErr) << readErr.message();
    ASSERT_GT(n, 0u);
    decoded += n;
    // True when this read has just crossed a multiple of 8 MiB: at 8 MiB and 100 bytes the
    // remainder is 100, which is less than a read of 64 KiB. Memory is thus sampled about 32 times
    // over the 256 MiB and not at each read.
    if (decoded % (8 << 20) < n) peak = std::max(peak, corvane::testing::ResidentBytes());
  }
  resp->Body->Close();
#ifndef CORVANE_UNDER_ASAN
  // The peak starts at the first measurement, so the unsigned difference cannot wrap. 32 MiB is an
  // eighth of what was decoded.
  EXPECT_LT(peak - before, std::size_t{32} << 20) << "decoded bytes piled up somewhere";
#endif
}

TEST_F(TransportTest, AMethodOrURLThatWouldBreakTheRequestLineIsRefused) {
  auto server = StartServer(Always(Ok()));
  struct Case {
    std::string method, query, want;
  };
  // The first method carries a request line and a header of its own, which would go out as such if
  // it were written as it stands. The others put a space or a control byte in the method, or a
  // line break or NUL in the query.
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\nX-Evil: 1\r\nX:", "", "invalid method"},
      {"GE T", "", "invalid method"},
      {"G\x01T", "", "invalid method"},
      {"GET", "a\r\nX-Evil: 1", "invalid control character in URL"},
      {"GET", std::string("a\0b", 3), "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    http::Request req = get(server->url() + "/x");
    req.Method = c.method;
    req.URL.RawQuery = c.query;
    auto [resp, err] = http::DefaultClient()->Do(req);
    EXPECT_FALSE(resp);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    // The message repeats the bad input, so its line breaks have to be escaped there; raw ones
    // would split a log line.
    EXPECT_EQ(err.message().find_first_of("\r\n"), std::string::npos) << "quoted, not raw";
  }
  EXPECT_EQ(server->connectionsAccepted(), 0u);
}

TEST_F(TransportTest, TheHostLineKeepsThePortAsWritten) {
  auto proxy = StartServer(Always(Ok()));
  // Sending everything through a proxy allows port 80 and a name that does not resolve, without a
  // server at either.
  ScopedEnv env("HTTP_PROXY", proxy->url());
  for (const std::string host : {"127.0.0.1:80", "corvane.test:80", "corvane.test"}) {
    ASSERT_FALSE(fetch(get("http://" + host + "/x")).err);
    // libcurl leaves the default port out of the Host line when it writes that line itself. Here
    // ":80" must stay where the URL has it, and must not appear where the URL does not.
    EXPECT_EQ(proxy->requests().back().headerValues("Host"), std::vector<std::string>{host});
  }
}

TEST_F(TransportTest, ADecodedBodyLosesItsEncodingAndLength) {
  Reply zipped = Ok("{\"compressed\":true}");
  zipped.gzip = true;
  auto server = StartServer(Always(zipped));
  auto [resp, err] = http::DefaultClient()->Do(get(server->url() + "/x"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(resp->Header.Has("Content-Encoding"));
  // The length the server sent counts the compressed bytes. It would be wrong for the decoded
  // body, whose size is not known until it has been read, hence -1.
  EXPECT_FALSE(resp->Header.Has("Content-Length"));
  EXPECT_EQ(resp->ContentLength, -1);
  EXPECT_TRUE(resp->Uncompressed);
  EXPECT_EQ(ReadAll(*resp->Body).value, "{\"compressed\":true}");

  http::Request own = get(server->url() + "/x");
  own.Header.Set("Accept-Encoding", "gzip");
  auto [raw, err2] = http::DefaultClient()->Do(own);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(*raw->Header.Get("Content-Encoding"), "gzip");
  // A body left compressed is the one the headers describe, so encoding and length stay and agree
  // with the response's own field.
  EXPECT_EQ(raw->ContentLength, std::stoll(*raw->Header.Get("Content-Length")));
  EXPECT_FALSE(raw->Uncompressed);
}

TEST_F(TransportTest, ARefusingProxyIsNamed) {
  // Neither the proxy nor the target listens, so the port in the message tells which of the two
  // was dialled. It must be the proxy's, while the URL at the front remains the one asked for.
  const int closed = freePort();
  ScopedEnv env("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed));
  const std::string target = "http://127.0.0.1:" + std::to_string(freePort()) + "/x";
  auto [resp, err] = http::DefaultClient()->Do(get(target));
  EXPECT_EQ(err.message(), "Get \"" + target + "\": proxyconnect tcp: dial tcp 127.0.0.1:" +
                               std::to_string(closed) + ": connect: connection refused");
}

}  // namespace
}  // namespace corvanev1
