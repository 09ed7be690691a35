// Tests of the loopback fixture server, driven by raw sockets (and OpenSSL
// for TLS) so that the bytes on the wire are exactly what the test wrote.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture/certs.h"
#include "fixture/http_server.h"

namespace corvane::fixture {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything the server should do "at once"; a correct
// server answers in microseconds, so hitting it means the server is stuck.
constexpr int kPatienceMillis = 10000;

// Opens a TCP connection to the server on the loopback address of the chosen family. Any failure
// gives -1. On success the caller owns the descriptor, and the tests hand it straight to a Socket
// so that it is closed on every way out.
int Connect(std::uint16_t port, bool ipv6 = false) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 10000 / 1000 gives 10 seconds. The division drops fractions, so a patience below 1000 would
  // become 0, which means no timeout at all.
  timeval tv{kPatienceMillis / 1000, 0};  // bounds the blocking TLS calls too
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // The caller only sees -1 and could not close the descriptor itself.
    close(fd);
    return -1;
  }
  return fd;
}

// Closes the descriptor at the end of a scope.
struct Socket {
  // Owned by this object; a negative value, as from a failed Connect, means there is nothing to
  // close.
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor twice, and by then the number may belong to another
  // connection.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// Repeats send until the whole string is handed over, since one call may take only part of it.
// False means the connection failed partway, with some bytes possibly sent.
bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // kill the test program instead of returning an error.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct Received {
  std::string data;
  // Stays false when the limit was reached or the wait ran out, so short data with `closed` false
  // means the server went silent.
  bool closed = false;  // the server closed the connection (EOF or reset)
};

// Reads until `limit` bytes arrived, the server closed, or no byte came for
// kPatienceMillis.
Received Read(int fd, std::size_t limit = std::string::npos) {
  Received r;
  // A limit of 0 returns at once without touching the socket, as the Hang case below relies on.
  // The default limit is never reached in practice, so such a read ends only at close or silence.
  while (r.data.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts anew for each piece, so it bounds the silence between bytes and not the
    // whole read.
    if (poll(&p, 1, kPatienceMillis) <= 0) return r;
    char buf[4096];
    // Asking for no more than is missing leaves later bytes in the socket, where the next Read or
    // QuietFor finds them.
    std::size_t want = std::min(sizeof buf, limit - r.data.size());
    ssize_t n = recv(fd, buf, want, 0);
    // 0 is an orderly end and a negative result an error such as a reset; both count as closed.
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.data.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// True when the server sends nothing more and keeps the connection open for
// a short while. Only used to confirm the absence of bytes after the expected
// ones have all arrived, so a slow machine cannot make it fail spuriously.
bool QuietFor(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  // Only a timeout gives 0. Arriving bytes make poll return 1, and so does a close or reset, which
  // is why one check covers both "nothing more" and "still open".
  return poll(&p, 1, millis) == 0;
}

// Decodes a complete gzip stream in one call. Failures come back as marker text, so that a
// comparison with the wanted body fails and prints the reason. Output is limited to 65536 bytes; a
// longer body ends in the marker too.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 selects the largest window; adding 16 makes zlib expect the gzip header and trailer instead
  // of its own format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  // Any result but Z_STREAM_END means that the input was cut, corrupt or too long for the buffer,
  // even if some bytes were decoded.
  return rc == Z_STREAM_END ? out : "<not a complete gzip stream>";
}

// Builds a reply that leaves everything but the body and its type at the defaults, which the
// expected texts below show as 200 OK with an added Content-Length.
Reply TextReply(std::string body) {
  Reply r;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

// Sends one request over each address family and checks both directions: the exact response bytes,
// and the record the server kept, raw as well as parsed.
TEST(FixtureServer, RoundTripRecordsRawBytesAndParsesFields) {
  // The body contains a blank line and the header names mix case, so a parser
  // that splits on the wrong blank line or normalizes names is caught.
  const std::string request =
      "POST /rest/api/1.0/admin/users?filter=a+b HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "X-Trace: one\r\n"
      "x-trace:  two \r\n"
      "Content-Length: 9\r\n"
      "\r\n"
      "ab\r\n\r\ncde";
  // The reply sets no Content-Length itself; the server is expected to append it after the given
  // headers, 5 for "hello".
  const std::string response =
      "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";

  // IPv4 comes first because its failure to start is an error, while a missing IPv6 loopback skips
  // what is left of the test.
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Reply reply = TextReply("hello");
    reply.status = 201;
    reply.reason = "Created";
    ServerOptions options;
    options.ipv6 = ipv6;
    std::string error;
    auto server = HttpServer::Start(Always(reply), options, &error);
    if (!server && ipv6) {
      GTEST_SKIP() << "no IPv6 loopback: " << error;
    }
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->url(), std::string(ipv6 ? "http://[::1]:" : "http://127.0.0.1:") +
                                 std::to_string(server->port()));
    // No client has connected yet, so the wait must run out and say so.
    EXPECT_FALSE(server->waitForRequests(1, 20ms));

    Socket client(Connect(server->port(), ipv6));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendAll(client.fd, request));
    // The connection stays open after the answer, so the read has to stop at the expected length;
    // otherwise it would sit out the full patience.
    Received got = Read(client.fd, response.size());
    EXPECT_EQ(got.data, response);
    EXPECT_TRUE(QuietFor(client.fd, 50)) << "bytes after the response";

    // Waiting first makes sure the request is on record before the list is fetched and its first
    // element used.
    ASSERT_TRUE(server->waitForRequests(1, std::chrono::milliseconds(kPatienceMillis)));
    auto recorded = server->requests();
    ASSERT_EQ(recorded.size(), 1u);
    const RecordedRequest& r = recorded[0];
    // The raw text keeps the two spaces before "two" and the one after it, which the parsed
    // headers below no longer have.
    EXPECT_EQ(r.raw, request);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/rest/api/1.0/admin/users?filter=a+b");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.headers, (HeaderList{{"Host", "localhost"},
                                     {"X-Trace", "one"},
                                     {"x-trace", "two"},
                                     {"Content-Length", "9"}}));
    // Lookup by name ignores case and gives the first match, headerValues gives all of them in
    // order of arrival, and an absent name reads as empty.
    EXPECT_EQ(r.header("X-TRACE"), "one");
    EXPECT_EQ(r.headerValues("x-Trace"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.header("Absent"), "");
    EXPECT_EQ(r.body, "ab\r\n\r\ncde");
    // Connections are numbered from 1.
    EXPECT_EQ(r.connection, 1u);
  }
}

TEST(FixtureServer, KeepAliveCountsConnectionsAndSplitsPipelinedRequests) {
  // Echoing the target shows which request each answer belongs to, so swapped or merged answers
  // would be noticed.
  auto server = HttpServer::Start([](const RecordedRequest& r) { return TextReply(r.target); });
  ASSERT_TRUE(server);
  // Two requests in one write (the second in proxy form), then a third after
  // the first two answers: all on one connection.
  const std::string first = "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string second = "GET http://example.test/b?c=d HTTP/1.1\r\nHost: example.test\r\n\r\n";
  const std::string third = "GET /c HTTP/1.1\r\nHost: h\r\n\r\n";
  // Builds the full text of the expected answer; for "/a" the length is 2.
  auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  {
    Socket client(Connect(server->port()));
    ASSERT_GE(client.fd, 0);
    // The server can tell where the first request ends only by its Content-Length: after "xyz" the
    // next byte already belongs to the second request.
    ASSERT_TRUE(SendAll(client.fd, first + second));
    std::string expected = answer("/a") + answer("http://example.test/b?c=d");
    EXPECT_EQ(Read(client.fd, expected.size()).data, expected);
    ASSERT_TRUE(SendAll(client.fd, third));
    EXPECT_EQ(Read(client.fd, answer("/c").size()).data, answer("/c"));
    EXPECT_EQ(server->connectionsAccepted(), 1u);
  }
  // The first client is closed by now, so this request needs a connection of its own and the count
  // goes to 2.
  Socket other(Connect(server->port()));
  ASSERT_GE(other.fd, 0);
  ASSERT_TRUE(SendAll(other.fd, third));
  EXPECT_EQ(Read(other.fd, answer("/c").size()).data, answer("/c"));
  EXPECT_EQ(server->connectionsAccepted(), 2u);

  auto recorded = server->requests();
  ASSERT_EQ(recorded.size(), 4u);
  std::vector<std::string> raws;
  std::vector<std::size_t> connections;
  for (const auto& r : recorded) {
    raws.push_back(r.raw);
    connections.push_back(r.connection);
  }
  // `third` appears twice because it was sent once on each connection; the connection numbers tell
  // the two apart.
  EXPECT_EQ(raws, (std::vector<std::string>{first, second, third, third}));
  EXPECT_EQ(connections, (std::vector<std::size_t>{1, 1, 1, 2}));
  EXPECT_EQ(recorded[0].body, "xyz");
  EXPECT_EQ(recorded[1].target, "http://example.test/b?c=d");
}

TEST(FixtureServer, RespondWritesExactlyTheReplyAsGiven) {
  struct Case {
    const char* name;
    Reply reply;
    std::string method;
    std::string expected;
    // Selects how the answer is read: up to the close, or up to the expected length followed by a
    // check for silence.
    bool serverCloses;
  };
  Reply emptyReason = TextReply("x");
  // The space after the status code must remain even without a reason, giving "HTTP/1.1 200 "
  // before the line break.
  emptyReason.reason = "";
  emptyReason.headers = {{"B-Second", "2"}, {"A-First", "1"}, {"B-Second", "3"}};
  Reply unframed = TextReply("until close");
  // With no length announced, closing the connection is the only way to mark the end of the body,
  // hence closeAfter; the server then also adds "Connection: close".
  unframed.addContentLength = false;
  unframed.closeAfter = true;
  Reply notFound = TextReply("");
  notFound.status = 404;
  notFound.reason = "Not Found";
  const std::vector<Case> cases = {
      {"reason may be empty; headers keep order and duplicates", emptyReason, "GET",
       "HTTP/1.1 200 \r\nB-Second: 2\r\nA-First: 1\r\nB-Second: 3\r\nContent-Length: 1\r\n\r\nx",
       false},
      {"without Content-Length the body ends at close", unframed, "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil close", true},
      {"empty body still gets Content-Length: 0", notFound, "GET",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n", false},
      {"HEAD gets the length but no body", TextReply("12345"), "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = HttpServer::Start(Always(c.reply));
    ASSERT_TRUE(server);
    Socket client(Connect(server->port()));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendAll(client.fd, c.method + " / HTTP/1.1\r\nHost: h\r\n\r\n"));
    if (c.serverCloses) {
      Received got = Read(client.fd);
      EXPECT_EQ(got.data, c.expected);
      EXPECT_TRUE(got.closed);
    } else {
      EXPECT_EQ(Read(client.fd, c.expected.size()).data, c.expected);
      // For HEAD this is what catches a body sent by mistake: the five bytes of "12345" would
      // arrive right after the headers.
      EXPECT_TRUE(QuietFor(client.fd, 50)) << "extra bytes or a closed connection";
    }
  }
}

TEST(FixtureServer, GzipCompressesBodyAndAnnouncesIt) {
  // One repeated byte compresses to far less than 5000 bytes, so the length comparison below can
  // tell compressed output from plain.
  const std::string body(5000, 'z');
  Reply reply = TextReply(body);
  reply.gzip = true;
  auto server = HttpServer::Start(Always(reply));
  ASSERT_TRUE(server);
  Socket client(Connect(server->port()));
  ASSERT_GE(client.fd, 0);
  ASSERT_TRUE(SendAll(client.fd, "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"));
  std::string head;
  // The length of the head is not known beforehand, so it is read byte by byte; a larger read
  // could swallow the start of the compressed body.
  while (head.find("\r\n\r\n") == std::string::npos) {
    Received r = Read(client.fd, 1);
    ASSERT_EQ(r.data.size(), 1u) << "head so far: " << head;
    head += r.data;
  }
  const std::string prefix =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: ";
  ASSERT_EQ(head.substr(0, prefix.size()), prefix);
  // The prefix ends just before the number, and stoul stops at the line break after the digits.
  std::size_t length = std::stoul(head.substr(prefix.size()));
  EXPECT_LT(length, body.size());
  std::string compressed = Read(client.fd, length).data;
  ASSERT_EQ(compressed.size(), length);
  EXPECT_EQ(Gunzip(compressed), body);
}

// Each misbehavior must end when (and, for the hanging ones, only when) the
// server stops: the client sees exactly the promised bytes, then EOF.
TEST(FixtureServer, MisbehavingRepliesSendPromisedBytesAndEndOnStop) {
  struct Case {
    Reply::Action action;
    const char* name;
    std::string expected;  // bytes the client receives before the connection ends
    bool endsWithoutStop;
  };
  // Announces 10 body bytes, while the two partial cases deliver only the 4 set in partialBytes,
  // "0123".
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n";
  const std::vector<Case> cases = {
      {Reply::Action::Hang, "Hang", "", false},
      {Reply::Action::StallAfterHeaders, "StallAfterHeaders", head + "0123", false},
      {Reply::Action::CloseAfterPartial, "CloseAfterPartial", head + "0123", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = TextReply("0123456789");
    reply.action = c.action;
    reply.partialBytes = 4;
    auto server = HttpServer::Start(Always(reply));
    ASSERT_TRUE(server);
    Socket client(Connect(server->port()));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendAll(client.fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Needed for Hang, where there are no bytes to wait for: it ensures that the server has the
    // request before its silence is judged.
    ASSERT_TRUE(server->waitForRequests(1, std::chrono::milliseconds(kPatienceMillis)));

    Received before = Read(client.fd, c.expected.size());
    EXPECT_EQ(before.data, c.expected);
    if (c.endsWithoutStop) {
      EXPECT_TRUE(Read(client.fd).closed) << "the server kept the connection open";
    } else {
      EXPECT_TRUE(QuietFor(client.fd, 50)) << "the server sent more or closed before stop()";
      // stop() runs on its own thread so that a server stuck in it shows up as
      // a failed expectation rather than as a hung test: a stuck server is
      // abandoned (leaked together with its thread) instead of joined.
      HttpServer* raw = server.get();
      std::thread stopper([raw] { raw->stop(); });
      Received after = Read(client.fd);
      EXPECT_EQ(after.data, "");
      if (!after.closed) {
        ADD_FAILURE() << "stop() did not end the hanging reply";
        stopper.detach();
        (void)server.release();
        // `server` is null after release(), so the stop() at the end of the loop must not be
        // reached.
        continue;
      }
      stopper.join();
    }
    server->stop();  // a second stop() is harmless
  }
}

TEST(FixtureServer, StartReportsWhyItCannotServe) {
  // Has to stay alive for the whole test, since it is what keeps the port occupied for the first
  // case.
  auto first = HttpServer::Start(Always(Reply{}));
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    ServerOptions options;
  };
  ServerOptions portTaken;
  portTaken.port = first->port();
  ServerOptions missingCert;
  missingCert.certFile = "no-such-dir/cert.pem";
  missingCert.keyFile = "no-such-dir/key.pem";
  for (const Case& c : {Case{"port in use", portTaken}, Case{"missing certificate", missingCert}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Both promises matter: a null server and an error text for the caller to show.
    EXPECT_EQ(HttpServer::Start(Always(Reply{}), c.options, &error), nullptr);
    EXPECT_NE(error, "");
  }
}

// Gives each TLS test a directory of its own with freshly generated certificates, and a server
// using them that answers every request with "secure".
class FixtureTlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-fixture-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the name of the new directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(MakeTestCertificates(dir_, &certs_, &error)) << error;
    ServerOptions options;
    options.certFile = certs_.certFile;
    options.keyFile = certs_.keyFile;
    server_ = HttpServer::Start(Always(TextReply("secure")), options, &error);
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed partway, so both the server and dir_ may still be empty
    // here. The server goes first, before its certificate files are removed.
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A client context that trusts only the generated CA, with strict X.509
  // checks so that a malformed certificate fails here and not in some client.
  SSL_CTX* NewClientContext() const {
    // The caller frees the returned context; null means that it could not be created or the CA
    // file not loaded.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    // With SSL_VERIFY_PEER a bad certificate makes the handshake itself fail instead of only being
    // noted in the verify result.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_X509_STRICT);
    if (SSL_CTX_load_verify_locations(ctx, certs_.caFile.c_str(), nullptr) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  std::string dir_;
  TestCertificates certs_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(FixtureTlsServer, RoundTripVerifiesAgainstGeneratedCa) {
  EXPECT_EQ(server_->url(), "https://127.0.0.1:" + std::to_string(server_->port()));
  SSL_CTX* ctx = NewClientContext();
  ASSERT_NE(ctx, nullptr);
  Socket client(Connect(server_->port()));
  ASSERT_GE(client.fd, 0);
  SSL* ssl = SSL_new(ctx);
  // The descriptor still belongs to `client`; SSL_free does not close it.
  SSL_set_fd(ssl, client.fd);
  // This sends the name to the server, while SSL_set1_host below has the certificate checked
  // against it. Neither does the work of the other.
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  // In the ALPN format a length byte stands before each name: 2 for "h2", 8 for "http/1.1".
  // Offering h2 first shows that the server picks HTTP/1.1 by its own choice and not because it
  // comes first.
  static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kOffer, sizeof kOffer);

  EXPECT_EQ(SSL_connect(ssl), 1);
  EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLength), "http/1.1");

  const std::string request = "GET /tls HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nsecure";
  // Two requests over the one TLS session: keep-alive works through TLS too.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string got;
    char buf[1024];
    // One SSL_read returns at most one TLS record, so headers and body may take several calls.
    // Counting bytes ends the loop, as the session stays open.
    while (got.size() < expected.size()) {
      int n =
          SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, expected.size() - got.size())));
      // Also reached when the receive timeout set in Connect expires; the comparison below then
      // shows what had arrived.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  ASSERT_TRUE(server_->waitForRequests(2, std::chrono::milliseconds(kPatienceMillis)));
  auto recorded = server_->requests();
  EXPECT_EQ(recorded[0].raw, request);
  EXPECT_EQ(recorded[1].connection, 1u);
  EXPECT_EQ(server_->connectionsAccepted(), 1u);
}

TEST_F(FixtureTlsServer, CertificateCoversLoopbackNamesOnly) {
  struct Case {
    const char* identity;
    bool isIp;
    bool valid;
  };
  const Case cases[] = {
      {"localhost", false, true},      {"127.0.0.1", true, true},  {"::1", true, true},
      {"other.example", false, false}, {"127.0.0.2", true, false},
  };
  SSL_CTX* ctx = NewClientContext();
  ASSERT_NE(ctx, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    // The identity is checked during the handshake, so every case needs a fresh connection and SSL
    // object; the context can be shared because the identity is set on the SSL object.
    Socket client(Connect(server_->port()));
    ASSERT_GE(client.fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client.fd);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Addresses and host names are matched against different kinds of entries in the certificate,
    // so each has its own setter and its own mismatch error.
    if (c.isIp) {
      ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(param, c.identity), 1);
    } else {
      // A length of 0 makes OpenSSL take the name up to its terminating zero.
      ASSERT_EQ(X509_VERIFY_PARAM_set1_host(param, c.identity, 0), 1);
    }
    // Failure may be 0 or negative, so only a comparison with 1 gives a proper yes or no.
    EXPECT_EQ(SSL_connect(ssl) == 1, c.valid);
    long expected = !c.valid
                        ? (c.isIp ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH)
                        : X509_V_OK;
    // The result outlives the failed handshake and tells a name mismatch from, say, an untrusted
    // CA, which would make SSL_connect fail just the same.
    EXPECT_EQ(SSL_get_verify_result(ssl), expected);
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace corvane::fixture
