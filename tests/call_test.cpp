// A call of any method and path (DefaultApiService::Call), and walking the
// pages of any path with it, against a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane.h"
#include "fixture/users_endpoint.h"
#include "support.h"

namespace corvanev1 {
namespace {

using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::RecordedRequest;
using corvane::fixture::Reply;
using corvane::fixture::ScriptedPages;
using corvane::testing::HeaderLines;
using corvane::testing::NoProxyEnv;
using corvane::testing::Ok;
using corvane::testing::StartServer;

// Starts from the usual Ok reply and replaces its status line, so the other fields of the reply
// keep the values Ok gives them.
Reply status(int code, std::string reason, std::string body) {
  Reply r = Ok(std::move(body));
  r.status = code;
  r.reason = std::move(reason);
  return r;
}

// The credentials travel in the client's context, so calls carry an Authorization header without
// asking for it. The base URL ends in /rest, which is why the expected request lines begin with
// that path. The server has to exist before the client, because the configuration takes its
// address.
class CallTest : public ::testing::Test {
 protected:
  NoProxyEnv noProxy_;
  std::unique_ptr<HttpServer> server_ = StartServer(Always(Ok(R"({"id":7})")));
  std::shared_ptr<APIClient> client_ =
      NewAPIClient(WithValue(Context::Background(), ContextBasicAuth, BasicAuth{"user", "pass"}),
                   NewConfiguration(server_->url() + "/rest"));

  // The request line, the sorted header lines and the body the server got.
  struct Wire {
    std::string requestLine;
    std::vector<std::string> lines;
    std::string body;
  };
  // Splits the last raw request at its first CRLF and at the blank line; the 4 skips the CRLFCRLF
  // itself. With no request recorded it returns an empty Wire, so a comparison fails with a
  // readable difference instead of reading from an empty list. Sorting the header lines leaves
  // their order out of the comparison.
  Wire received() const {
    const auto all = server_->requests();
    if (all.empty()) return {};
    const RecordedRequest& got = all.back();
    Wire w{got.raw.substr(0, got.raw.find("\r\n")), HeaderLines(got.raw),
           got.raw.substr(got.raw.find("\r\n\r\n") + 4)};
    std::sort(w.lines.begin(), w.lines.end());
    return w;
  }
};

TEST_F(CallTest, SendsTheMethodPathQueryHeadersAndBody) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port());
  const std::vector<std::string> common = {"Accept-Encoding: gzip",
                                           "Authorization: Basic dXNlcjpwYXNz", host,
                                           "User-Agent: corvane/1.0.0/cpp"};
  // Adds the headers expected on each request to a case's own, then sorts as received() does. Both
  // sides must use the same order, or equal sets of headers would compare as different.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  struct Case {
    std::string path;
    CallOptions options;
    std::string requestLine;
    std::vector<std::string> lines;
    std::string body;
  };
  // The path may come with or without its leading slash. Its own query is merged with the options:
  // names are sorted, and within a name the path's values come first, so a=1 with 3 and 0 gives
  // a=1&a=3&a=0. A body is sent as application/json unless a header says otherwise, in any letter
  // case, and header names are written in canonical form. An empty body counts as none and adds no
  // Content-Length or Content-Type.
  const std::vector<Case> cases = {
      {"/api/1.0/projects", {}, "GET /rest/api/1.0/projects HTTP/1.1", with({}), ""},
      {"api/1.0/projects", {}, "GET /rest/api/1.0/projects HTTP/1.1", with({}), ""},
      {"/api/1.0/repos?b=2&a=1",
       {"GET", {{"name", {"x y&z"}}, {"a", {"3", "0"}}}, {}, std::nullopt},
       "GET /rest/api/1.0/repos?a=1&a=3&a=0&b=2&name=x+y%26z HTTP/1.1",
       with({}),
       ""},
      {"/api/1.0/projects",
       {"POST", {}, {}, R"({"key":"PRJ"})"},
       "POST /rest/api/1.0/projects HTTP/1.1",
       with({"Content-Length: 13", "Content-Type: application/json"}),
       R"({"key":"PRJ"})"},
      {"/api/1.0/projects/PRJ",
       {"PUT", {}, {{"content-type", "text/plain"}, {"x-trace-ID", "a b"}}, "one\ntwo"},
       "PUT /rest/api/1.0/projects/PRJ HTTP/1.1",
       with({"Content-Length: 7", "Content-Type: text/plain", "X-Trace-Id: a b"}),
       "one\ntwo"},
      {"/api/1.0/projects/PRJ",
       {"DELETE", {}, {}, ""},
       "DELETE /rest/api/1.0/projects/PRJ HTTP/1.1",
       with({}),
       ""},
  };
  for (const Case& c : cases) {
    auto [response, err] = client_->DefaultApi->Call(c.path, c.options);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(response->Values.Get("id").AsFloat(), 7.0);
    const Wire got = received();
    EXPECT_EQ(got.requestLine, c.requestLine) << c.path;
    EXPECT_EQ(got.lines, c.lines) << c.requestLine;
    EXPECT_EQ(got.body, c.body) << c.requestLine;
  }
}

TEST_F(CallTest, AnInvalidMethodOrHeaderLineSendsNothing) {
  // A space in the method, CRLF in a value, a space in a name and a NUL in a value. The last needs
  // its explicit length, since the literal would otherwise end at the NUL. The connection count
  // below shows that each is refused before the client connects.
  const std::vector<CallOptions> cases = {
      {"GE T", {}, {}, std::nullopt},
      {"GET", {}, {{"X-A", "1\r\nX-Injected: 1"}}, std::nullopt},
      {"GET", {}, {{"X A", "1"}}, std::nullopt},
      {"GET", {}, {{"X-A", std::string("a\0b", 3)}}, std::nullopt},
  };
  for (const CallOptions& c : cases) {
    auto [response, err] = client_->DefaultApi->Call("/api/1.0/projects", c);
    EXPECT_FALSE(response);
    EXPECT_TRUE(err) << c.Method;
  }
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

TEST(Call, AnswersBecomeEnvelopesAsForEveryOperation) {
  NoProxyEnv noProxy;
  struct Case {
    Reply reply;
    bool envelope;
    std::string error;
  };
  // An error status gives both an envelope and an error. A 204 with no body is a success with an
  // envelope, but a 200 with no body fails to decode, and so does a JSON array, because the
  // envelope holds an object. Those two give an error and no envelope.
  const std::vector<Case> cases = {
      {status(404, "Not Found", R"({"errors":[{"message":"No such project."}]})"), true,
       R"(Status: 404 Not Found, Body: {"errors":[{"message":"No such project."}]})"},
      {status(401, "Unauthorized", "denied"), true, "Status: 401 Unauthorized, Body: denied"},
      {status(204, "No Content", ""), true, ""},
      {status(200, "OK", ""), false, "unexpected end of JSON input"},
      {Ok("[1]"), false, "cannot decode a JSON array into a map: the body must hold an object"},
  };
  for (const Case& c : cases) {
    auto server = StartServer(Always(c.reply));
    auto client = NewAPIClient(Context::Background(), NewConfiguration(server->url() + "/rest"));
    auto [response, err] = client->DefaultApi->Call("/api/1.0/projects/X", {"DELETE", {}, {}, {}});
    EXPECT_EQ(err.message(), c.error);
    // This is an ASSERT because the checks below depend on which of the two came back. Where there
    // is an envelope, its Message equals the error's text, so both are empty for the 204.
    ASSERT_EQ(static_cast<bool>(response), c.envelope) << c.error;
    if (response) {
      EXPECT_EQ(response->StatusCode(), c.reply.status);
      EXPECT_EQ(response->Message, c.error);
      EXPECT_FALSE(response->Values);
    }
  }
}

TEST(WalkPathPages, PagesAnyPathWithTheCallsOwnQueryAndHeaders) {
  NoProxyEnv noProxy;
  // Two pages keyed by their start. The first names 2 as the next start, and the second ends the
  // walk with isLastPage.
  auto server = StartServer(ScriptedPages({
      {0, R"({"values":[{"key":"A"}],"isLastPage":false,"nextPageStart":2})"},
      {2, R"({"values":[{"key":"B"}],"isLastPage":true})"},
  }));
  auto client = NewAPIClient(Context::Background(), NewConfiguration(server->url() + "/rest"));
  // The call brings a start and a limit of 9 on purpose. The walk's own values must replace them,
  // not join them, while the name query and the header go out with each page.
  CallOptions call{"GET",
                   {{"name", {"a b"}}, {"start", {"9"}}, {"limit", {"9"}}},
                   {{"x-trace", "1"}},
                   std::nullopt};
  std::vector<std::string> keys;
  auto [page, err] = WalkPathPages(
      *client->DefaultApi, "/api/1.0/projects", call, PageOptions{0, 2},
      [&](const std::shared_ptr<APIResponse>& p) {
        keys.emplace_back(p->Values.Get("values").At(0).Get("key").AsText().value_or(""));
        // An empty Error tells the walk to go on to the next page.
        return Error();
      });
  EXPECT_FALSE(err) << err.message();
  // A walk that reaches the last page returns no page; the callback has already had both.
  EXPECT_FALSE(page);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B"}));
  const auto got = server->requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/rest/api/1.0/projects?limit=2&name=a+b&start=0");
  EXPECT_EQ(got[1].target, "/rest/api/1.0/projects?limit=2&name=a+b&start=2");
  EXPECT_EQ(got[1].header("X-Trace"), "1");

  // Without a limit the walk sends none, and an error status ends it.
  auto [failed, failErr] =
      WalkPathPages(*client->DefaultApi, "/api/1.0/nothing", {}, PageOptions{4, std::nullopt},
                    [](const std::shared_ptr<APIResponse>&) { return Error(); });
  EXPECT_EQ(server->requests().back().target, "/rest/api/1.0/nothing?start=4");
  EXPECT_TRUE(failed);
  EXPECT_TRUE(failErr.message().starts_with("Status: 404 Not Found")) << failErr.message();
}

}  // namespace
}  // namespace corvanev1
