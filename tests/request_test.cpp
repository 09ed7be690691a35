// Request preparation as it reaches the wire: every request here is sent to
// a loopback server and checked on the bytes it received.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane.h"
#include "support.h"

namespace corvanev1 {
namespace {

using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::RecordedRequest;
using corvane::testing::HeaderLines;
using corvane::testing::NoProxyEnv;
using corvane::testing::Ok;
using corvane::testing::StartServer;

// Each test builds its own fixture, so requests recorded by one test are not seen by the next. The
// server lives as long as the test, and its record grows with each send.
class RequestWireTest : public ::testing::Test {
 protected:
  NoProxyEnv noProxy_;
  std::unique_ptr<HttpServer> server_ = StartServer(Always(Ok()));
  // Must stay declared after server_: members are initialised in declaration order, and this
  // initialiser calls server_->url(). The "/rest" added here is the prefix in the expected
  // targets, as when path "/p" arrives as "/rest/p".
  std::shared_ptr<Configuration> cfg_ = NewConfiguration(server_->url() + "/rest");

  // Prepares a GET of BasePath + `path` with the client's context, sends it
  // and returns what the server received.
  RecordedRequest send(const Context& ctx, HeaderParams headers = {}, const QueryParams& query = {},
                       const std::string& path = "/api/1.0/admin/users") {
    auto client = NewAPIClient(ctx, cfg_);
    // The path is joined to BasePath as plain text, so a case can put a query of its own in it,
    // such as "/p?b=2&a=1", and have `query` merged into that.
    auto [req, err] = client->prepareRequest(client->ctx, cfg_->BasePath + path, "GET", nullptr,
                                             headers, query, {}, "", "");
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns a record. After a failure here the function therefore carries on to callAPI.
    EXPECT_FALSE(err) << err.message();
    auto [resp, sendErr] = client->callAPI(req);
    EXPECT_FALSE(sendErr) << sendErr.message();
    // The response is null-checked since a failed send has only been noted, not returned from. A
    // body is read to its end before it is closed.
    if (resp) {
      (void)ReadAll(*resp->Body);
      resp->Body->Close();
    }
    // A test may send many times, so the last record is the one for this call. If nothing arrived,
    // an empty record is returned, as back() on an empty vector is undefined.
    const auto received = server_->requests();
    return received.empty() ? RecordedRequest{} : received.back();
  }

  // Wraps the given context instead of replacing it, so credentials already in it stay there and
  // tests can combine kinds. On the wire the pair becomes "Basic " and the Base64 form of
  // "user:pass".
  static Context withBasic(const Context& ctx) {
    return WithValue(ctx, ContextBasicAuth, BasicAuth{"user", "pass"});
  }
};

TEST_F(RequestWireTest, PlainGetCarriesOnlyItsOwnLines) {
  const RecordedRequest got = send(withBasic(Context::Background()));
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(got.raw.substr(0, got.raw.find("\r\n")), "GET /rest/api/1.0/admin/users HTTP/1.1");
  std::vector<std::string> lines = HeaderLines(got.raw);
  // Sorting takes header order out of the comparison, so the expected list has to be in
  // alphabetical order. The whole list is compared: one extra line fails the test as surely as a
  // missing one.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Accept-Encoding: gzip", "Authorization: Basic dXNlcjpwYXNz",
                                      "Host: " + host, "User-Agent: corvane/1.0.0/cpp"}));
  // The blank line ends the headers and a body would follow it, so ending there means that none
  // was sent.
  EXPECT_TRUE(got.raw.ends_with("\r\n\r\n")) << "no body";
}

TEST_F(RequestWireTest, QueryIsMergedAndFormEncoded) {
  struct Case {
    std::string path;
    QueryParams query;
    std::string target;
  };
  // A query already in the path is parsed and written anew, not appended to: in the last case %41
  // becomes A, while "+" is read as a space and written as "+" again. Keys come out sorted and the
  // values of one key keep their order, the path's first: b=2&a=1 with a=3 gives a=1&a=3&b=2. A
  // lone "?" disappears, but an empty value keeps its "=".
  const std::vector<Case> cases = {
      {"/p", {}, "/rest/p"},
      {"/p?", {}, "/rest/p"},
      {"/p?b=2&a=1", {{"a", {"3"}}}, "/rest/p?a=1&a=3&b=2"},
      {"/p", {{"q", {"x y&z"}}}, "/rest/p?q=x+y%26z"},
      {"/p", {{"filter", {""}}}, "/rest/p?filter="},
      {"/p", {{"k \xc3\xa9", {"~-._*/"}}}, "/rest/p?k+%C3%A9=~-._%2A%2F"},
      {"/p?x=%41+b", {{"y", {"1", "0"}}}, "/rest/p?x=A+b&y=1&y=0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(Context::Background(), {}, c.query, c.path).target, c.target) << c.path;
  }
}

TEST_F(RequestWireTest, HeaderParametersGoOutCanonical) {
  const RecordedRequest got =
      send(Context::Background(), {{"content-type", "text/plain"}, {"x-custom-ID", "1"}});
  const std::vector<std::string> lines = HeaderLines(got.raw);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Content-Type: text/plain"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "X-Custom-Id: 1"), 1);
  // The count above matches one exact line; this one also catches a second Content-Type with a
  // different value.
  EXPECT_EQ(got.headerValues("Content-Type").size(), 1u);
}

TEST_F(RequestWireTest, BasicThenBearerWhenBothAreGiven) {
  // The access token is the outer value here, yet its line comes second: the order on the wire is
  // not the order in which the context was built.
  const Context ctx =
      WithValue(withBasic(Context::Background()), ContextAccessToken, std::string("tok"));
  EXPECT_EQ(send(ctx).headerValues("Authorization"),
            (std::vector<std::string>{"Basic dXNlcjpwYXNz", "Bearer tok"}));
}

TEST_F(RequestWireTest, ATokenGivenAsALiteralIsText) {
  const Context ctx = WithValue(Context::Background(), ContextAccessToken, "tok");
  EXPECT_EQ(send(ctx).headerValues("Authorization"), (std::vector<std::string>{"Bearer tok"}));
}

TEST_F(RequestWireTest, BasicReplacesTheOAuthToken) {
  // Unlike an access token, which is sent beside Basic, the OAuth2 token gives way. Comparing the
  // full list shows that no Bearer line follows.
  const Context ctx = withBasic(WithValue(Context::Background(), ContextOAuth2,
                                          oauth2::StaticTokenSource({"abc", "bearer"})));
  EXPECT_EQ(send(ctx).headerValues("Authorization"),
            (std::vector<std::string>{"Basic dXNlcjpwYXNz"}));
}

TEST_F(RequestWireTest, TokenTypeIsNormalised) {
  // The known types are matched without regard to case and written in one fixed spelling, an empty
  // type counts as Bearer, and "Custom" goes out as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bearer", "Bearer t"}, {"BeArEr", "Bearer t"}, {"", "Bearer t"},       {"mac", "MAC t"},
      {"Mac", "MAC t"},       {"BASIC", "Basic t"},   {"Custom", "Custom t"},
  };
  for (const auto& [type, line] : cases) {
    const Context ctx =
        WithValue(Context::Background(), ContextOAuth2, oauth2::StaticTokenSource({"t", type}));
    EXPECT_EQ(send(ctx).header("Authorization"), line) << "type '" << type << "'";
  }
}

TEST_F(RequestWireTest, ATokenSourceCountsHoweverItsPointerIsTyped) {
  class Mine final : public oauth2::TokenSource {
   public:
    // The empty token type is sent as Bearer, hence the "Bearer mine" expected below.
    Result<oauth2::Token> GetToken() override { return {{"mine", ""}, Error()}; }
  };
  const std::shared_ptr<Mine> held = std::make_shared<Mine>();
  Mine mine;
  const Mine& fixed = mine;
  contextKey key = ContextOAuth2;  // not const: a by-value source still wins over plain values
  // These differ in how the source is handed over: shared under its own type or the base's, as a
  // temporary, as a variable, as a const reference, and with a key that is not const. All have to
  // end up where the request looks for a token.
  const std::vector<Context> contexts = {
      WithValue(Context::Background(), ContextOAuth2, std::make_shared<Mine>()),
      WithValue(Context::Background(), ContextOAuth2, held),
      WithValue(Context::Background(), ContextOAuth2, std::shared_ptr<oauth2::TokenSource>(held)),
      WithValue(Context::Background(), ContextOAuth2, Mine{}),
      WithValue(Context::Background(), ContextOAuth2, mine),
      WithValue(Context::Background(), ContextOAuth2, fixed),
      WithValue(Context::Background(), key, Mine{}),
  };
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    EXPECT_EQ(send(contexts[i]).header("Authorization"), "Bearer mine") << "context " << i;
  }
}

// Whether WithValue takes `V` under a context key.
template <class V>
concept StoredUnderAKey = requires(V v) {
  // Checked, not run. It turns false when the declaration of WithValue refuses the type, through a
  // constraint or a deleted overload; an error inside the function's body would not make it false.
  WithValue(Context::Background(), ContextOAuth2, std::move(v));
};

TEST(ContextKeys, OwnNothingThatCanDangleAndRefuseUnusableTokenSources) {
  class Mine final : public oauth2::TokenSource {
   public:
    Result<oauth2::Token> GetToken() override { return {}; }
  };
  // A key refers to its text: only text that lives as long as the program
  // (a literal) makes one.
  static_assert(std::is_constructible_v<contextKey, const char(&)[4]>);
  static_assert(!std::is_constructible_v<contextKey, std::string>);
  static_assert(!std::is_constructible_v<contextKey, std::string_view>);
  static_assert(!std::is_constructible_v<contextKey, const char*>);
  EXPECT_EQ(ContextBasicAuth.String(), "auth basic");
  // Keys are equal by their text, not by being the same object. String() puts "auth " before that
  // text.
  EXPECT_EQ(contextKey("basic"), ContextBasicAuth);
  // Token sources that could never give a token do not compile.
  static_assert(StoredUnderAKey<std::shared_ptr<Mine>>);
  // GetToken is not const, so it cannot be called through a pointer to a const source.
  static_assert(!StoredUnderAKey<std::shared_ptr<const Mine>>);
  // Raw pointers to sources are refused at compile time, whereas a BasicAuth pointer under its key
  // compiles and is ignored when the request is prepared.
  static_assert(!StoredUnderAKey<Mine*>);
  static_assert(!StoredUnderAKey<oauth2::TokenSource*>);
  // One given by value is kept as a shared source, where requests look.
  static_assert(StoredUnderAKey<Mine>);
  // ValueAs gives a pointer, null when nothing of that type is held. The type asked for is the
  // shared base pointer although a Mine went in, so this checks the conversion.
  EXPECT_NE(WithValue(Context::Background(), ContextOAuth2, Mine{})
                .ValueAs<std::shared_ptr<oauth2::TokenSource>>(ContextOAuth2),
            nullptr);
}

TEST_F(RequestWireTest, ValuesOfTheWrongTypeOrKeyAreIgnored) {
  BasicAuth auth{"user", "pass"};
  // In order: a BasicAuth where text is wanted, text where a BasicAuth is wanted, a pointer
  // instead of the value, a string key with the same text as the real key, and a bare token where
  // a source is wanted. None is an error; send() would report one.
  const std::vector<Context> contexts = {
      WithValue(Context::Background(), ContextAccessToken, auth),
      WithValue(Context::Background(), ContextBasicAuth, std::string("user:pass")),
      WithValue(Context::Background(), ContextBasicAuth, &auth),
      WithValue(Context::Background(), std::string("basic"), auth),
      WithValue(Context::Background(), ContextOAuth2, oauth2::Token{"t", "bearer"}),
  };
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    EXPECT_EQ(send(contexts[i]).headerValues("Authorization").size(), 0u) << "context " << i;
  }
}

TEST_F(RequestWireTest, NoContextMeansNoCredentials) {
  auto client = NewAPIClient(Context(), cfg_);
  HeaderParams headers;
  // An empty context passed through WithValue becomes one that tests true, unlike the client's
  // own, which stays empty and leaves the second request unbound.
  auto [req, err] = client->prepareRequest(withBasic(Context()), cfg_->BasePath + "/x", "GET",
                                           nullptr, headers, {}, {}, "", "");
  ASSERT_FALSE(err);
  EXPECT_TRUE(req.Ctx) << "a given context is bound";
  auto [req2, err2] = client->prepareRequest(client->ctx, cfg_->BasePath + "/x", "GET", nullptr,
                                             headers, {}, {}, "", "");
  ASSERT_FALSE(err2);
  EXPECT_FALSE(req2.Ctx);
  // `headers` was already used for the request with basic credentials, so this also shows that
  // none carried over through it.
  EXPECT_FALSE(req2.Header.Has("Authorization"));
  EXPECT_EQ(send(Context()).headerValues("Authorization").size(), 0u);
}

TEST_F(RequestWireTest, TokenSourceFailureEndsPreparation) {
  class Failing final : public oauth2::TokenSource {
   public:
    Result<oauth2::Token> GetToken() override { return {{}, Error("oauth2: token expired")}; }
  };
  auto client =
      NewAPIClient(WithValue(Context::Background(), ContextOAuth2,
                             std::shared_ptr<oauth2::TokenSource>(std::make_shared<Failing>())),
                   cfg_);
  HeaderParams headers;
  auto [req, err] = client->prepareRequest(client->ctx, cfg_->BasePath + "/x", "GET", nullptr,
                                           headers, {}, {}, "", "");
  ASSERT_TRUE(err);
  // The source's message comes back as it was, with nothing put before it.
  EXPECT_EQ(err.message(), "oauth2: token expired");
}

TEST_F(RequestWireTest, UserAgentRules) {
  // The version is written out here and in the plain GET test, so both must follow a change of the
  // project's version.
  EXPECT_EQ(send(Context()).headerValues("User-Agent"),
            (std::vector<std::string>{"corvane/1.0.0/cpp"}));
  EXPECT_EQ(DefaultUserAgent(), "corvane/" CORVANE_PROJECT_VERSION "/cpp")
      << "the version is the project's";
  // An operation's own User-Agent wins over the configured one and the defaults.
  cfg_->DefaultHeader["User-Agent"] = "from-defaults";
  // One value, not two: User-Agent is an exception to the rule that a default header is added
  // after the operation's own.
  EXPECT_EQ(send(Context(), {{"user-agent", "mine"}}).headerValues("User-Agent"),
            (std::vector<std::string>{"mine"}));
  cfg_->DefaultHeader.clear();
  // An empty agent drops the line altogether instead of sending it blank. The defaults are cleared
  // first, since their User-Agent could otherwise still go out.
  cfg_->UserAgent = "";
  EXPECT_EQ(send(Context()).headerValues("User-Agent").size(), 0u);
}

TEST_F(RequestWireTest, DefaultHeadersComeAfterTheOperationsAndReachEveryClient) {
  auto first = NewAPIClient(Context(), cfg_);
  auto second = NewAPIClient(Context(), cfg_);
  // Both clients hold the same configuration, so the second finds the HTTP client already set when
  // the first was built.
  EXPECT_EQ(first->cfg->HTTPClient, second->cfg->HTTPClient);
  cfg_->DefaultHeader["X-Trace"] = "default";  // after both clients were built
  for (const auto& client : {first, second}) {
    HeaderParams headers{{"x-trace", "op"}};
    auto [req, err] = client->prepareRequest(client->ctx, cfg_->BasePath + "/x", "GET", nullptr,
                                             headers, {}, {}, "", "");
    ASSERT_FALSE(err);
    auto [resp, sendErr] = client->callAPI(req);
    ASSERT_FALSE(sendErr) << sendErr.message();
    resp->Body->Close();
    // "x-trace" and "X-Trace" are one header, and its values go out as separate entries, the
    // operation's before the default.
    EXPECT_EQ(server_->requests().back().headerValues("X-Trace"),
              (std::vector<std::string>{"op", "default"}));
  }
}

TEST_F(RequestWireTest, HostOverrideChangesTheHostLineOnly) {
  cfg_->Host = "git.example.com";
  // The request still reaches the loopback server, so the connection follows the URL and not the
  // overridden name.
  const RecordedRequest got = send(Context());
  EXPECT_EQ(got.headerValues("Host"), (std::vector<std::string>{"git.example.com"}));
}

TEST(RequestPreparation, InvalidInputsFailBeforeAnythingIsSent) {
  // Nothing needs to listen at this address, as the test stops at prepareRequest and does not call
  // callAPI.
  auto client = NewAPIClient(Context(), NewConfiguration("http://127.0.0.1:9"));
  HeaderParams headers;
  auto [r1, badUrl] = client->prepareRequest(Context(), "http://127.0.0.1:9/a\nb", "GET", nullptr,
                                             headers, {}, {}, "", "");
  // The message quotes the URL with its newline unescaped.
  EXPECT_EQ(badUrl.message(),
            "parse \"http://127.0.0.1:9/a\nb\": invalid control character in URL");
  auto [r2, badMethod] = client->prepareRequest(Context(), "http://127.0.0.1:9/", "GE T", nullptr,
                                                headers, {}, {}, "", "");
  EXPECT_EQ(badMethod.message(), "invalid method \"GE T\"");
  auto [r3, badEscape] = client->prepareRequest(Context(), "http://127.0.0.1:9/%zz", "GET", nullptr,
                                                headers, {}, {}, "", "");
  EXPECT_EQ(badEscape.message(), "parse \"http://127.0.0.1:9/%zz\": invalid URL escape \"%zz\"");
}

TEST(ClientConstruction, KeepsAGivenHTTPClientAndSharesTheConfiguration) {
  class Canned final : public http::Client {
   public:
    Result<std::shared_ptr<http::Response>> Do(const http::Request& request) override {
      seen = request.URL.String();
      auto r = std::make_shared<http::Response>();
      r->StatusCode = 418;
      // Returns a response and an error together, so the test can tell whether callAPI drops
      // either one.
      return {r, Error("canned")};
    }
    std::string seen;
  };
  auto canned = std::make_shared<Canned>();
  auto cfg = NewConfiguration("http://h/rest");
  // Has to be set before NewAPIClient, which fills in the default client when there is none, as
  // the end of this test shows.
  cfg->HTTPClient = canned;
  auto client = NewAPIClient(Context(), cfg);
  EXPECT_EQ(cfg->HTTPClient, canned);
  EXPECT_EQ(client->cfg, cfg);
  // DefaultApi points into the client object itself and `common` points back at it, so both
  // pointers are good only while that object lives and stays where it is.
  EXPECT_EQ(client->DefaultApi, &client->common);
  EXPECT_EQ(client->common.client, client.get());

  HeaderParams headers;
  auto [req, err] = client->prepareRequest(client->ctx, cfg->BasePath + "/x", "GET", nullptr,
                                           headers, {}, {}, "", "");
  ASSERT_FALSE(err);
  auto [resp, sendErr] = client->callAPI(req);
  EXPECT_EQ(canned->seen, "http://h/rest/x");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 418);  // the pair comes back exactly as the client gave it
  EXPECT_EQ(sendErr.message(), "canned");

  auto fresh = NewConfiguration("http://h");
  const auto made = NewAPIClient(Context(), fresh);
  EXPECT_EQ(fresh->HTTPClient, http::DefaultClient());
}

TEST(ContextKeys, HaveTheirOwnTextAndNeverEqualPlainText) {
  EXPECT_EQ(ContextBasicAuth.String(), "auth basic");
  EXPECT_EQ(ContextOAuth2.String(), "auth token");
  EXPECT_EQ(ContextAccessToken.String(), "auth accesstoken");
  const Context ctx =
      WithValue(Context::Background(), std::string("accesstoken"), std::string("plain"));
  // The stored key has the same characters as the access token's key but is a plain string, so the
  // lookup finds nothing.
  EXPECT_EQ(ctx.Value(ContextAccessToken), nullptr);
  // ASSERT, since the next line dereferences the result. The value was stored under a std::string
  // and is found with a literal, so plain keys match by text.
  ASSERT_NE(ctx.ValueAs<std::string>("accesstoken"), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>("accesstoken"), "plain");
}

}  // namespace
}  // namespace corvanev1
