// The user listing operation through a client, against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "corvane.h"
#include "support.h"

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;
using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::Reply;
using corvane::testing::NoProxyEnv;
using corvane::testing::Ok;
using corvane::testing::StartServer;

// Every test gets a server and configuration of its own, so request and connection counts start
// from zero. Members are built in declaration order: server_ must come before cfg_, whose base
// path is read from the running server's URL.
class GetUsersTest : public ::testing::Test {
 protected:
  NoProxyEnv noProxy_;
  std::unique_ptr<HttpServer> server_ =
      StartServer(Always(Ok(R"({"size":1,"values":[{"id":3}],"isLastPage":true})")));
  std::shared_ptr<Configuration> cfg_ = NewConfiguration(server_->url() + "/rest");

  // Makes a new client on each call. In client()->DefaultApi->GetUsers() that client is a
  // temporary held until the end of the full expression, so tests keep the returned response and
  // never the handle.
  std::shared_ptr<APIClient> client(Context ctx = Context::Background()) {
    return NewAPIClient(std::move(ctx), cfg_);
  }
};

// A handle lives inside its client and is reached through it: no copy of one
// can outlive the client.
static_assert(!std::is_copy_constructible_v<DefaultApiService>);
static_assert(!std::is_copy_assignable_v<DefaultApiService>);
// Checked apart from copying, since a type that can't be copied may still be movable.
static_assert(!std::is_move_constructible_v<DefaultApiService>);

TEST_F(GetUsersTest, DecodesTheListIntoTheEnvelope) {
  auto [response, err] = client()->DefaultApi->GetUsers();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(response && response->Values);
  EXPECT_EQ(response->StatusCode(), 200);
  // JSON numbers are read back as floating point, so the 1 in the body is compared with 1.0.
  EXPECT_EQ(response->Values->Find("size")->AsFloat(), 1.0);
  const List* values = response->Values->Find("values")->AsList();
  ASSERT_TRUE(values && values->size() == 1);
  EXPECT_EQ((*values)[0].AsMap()->Find("id")->AsFloat(), 3.0);
  EXPECT_TRUE(response->Message.empty());
}

TEST_F(GetUsersTest, OptionsMakeTheQuery) {
  struct Case {
    std::optional<Map> options;
    std::string target;
  };
  // An absent map and an empty one give the same target. A null option is left out, while an empty
  // string is still sent as "filter=" and a zero as "start=0". An unknown key is dropped. Values
  // are form-encoded, "a b&c" becoming "a+b%26c", and limit precedes start even when start is
  // listed first.
  const std::vector<Case> cases = {
      {std::nullopt, "/rest/api/1.0/admin/users"},
      {Map{}, "/rest/api/1.0/admin/users"},
      {Map{{"filter", "abc"}}, "/rest/api/1.0/admin/users?filter=abc"},
      {Map{{"filter", "a b&c"}}, "/rest/api/1.0/admin/users?filter=a+b%26c"},
      {Map{{"filter", ""}}, "/rest/api/1.0/admin/users?filter="},
      {Map{{"filter", Value()}}, "/rest/api/1.0/admin/users"},
      {Map{{"other", 5}}, "/rest/api/1.0/admin/users"},
      {Map{{"start", 50}, {"limit", 25}}, "/rest/api/1.0/admin/users?limit=25&start=50"},
      {Map{{"filter", "jo"}, {"start", 0}}, "/rest/api/1.0/admin/users?filter=jo&start=0"},
      {Map{{"limit", Value()}}, "/rest/api/1.0/admin/users"},
  };
  for (const Case& c : cases) {
    auto [response, err] = client()->DefaultApi->GetUsers(c.options);
    ASSERT_FALSE(err) << err.message();
    // The server outlives the loop and its request list grows, so the last entry belongs to this
    // case.
    EXPECT_EQ(server_->requests().back().target, c.target);
  }
}

TEST_F(GetUsersTest, AnOptionOfAnotherTypeIsRefusedBeforeSending) {
  struct Case {
    Map options;
    std::string message;
  };
  // Types must match exactly, with no conversion: 5.0 and a 64-bit 25 are refused although both
  // would fit an int. In the last case a valid start doesn't save the call from a wrong limit.
  const std::vector<Case> cases = {
      {Map{{"filter", 5}}, "Expected filter to be of type string but received int."},
      {Map{{"start", 5.0}}, "Expected start to be of type int but received float64."},
      {Map{{"limit", "25"}}, "Expected limit to be of type int but received string."},
      {Map{{"limit", std::int64_t{25}}}, "Expected limit to be of type int but received int64."},
      {Map{{"start", 0}, {"limit", true}}, "Expected limit to be of type int but received bool."},
  };
  for (const Case& c : cases) {
    auto [response, err] = client()->DefaultApi->GetUsers(c.options);
    EXPECT_FALSE(response);
    EXPECT_EQ(err.message(), c.message);
  }
  // Checked once after the loop, so it covers every case: no refused call even opened a
  // connection.
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

TEST_F(GetUsersTest, AnExpiredContextSendsNothing) {
  // A negative timeout puts the deadline in the past, so the context has expired before the call
  // and the test waits for nothing.
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  auto [response, err] = client(ctx)->DefaultApi->GetUsers();
  EXPECT_FALSE(response);
  EXPECT_EQ(err.message(),
            "Get \"" + cfg_->BasePath + "/api/1.0/admin/users\": context deadline exceeded");
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

// Stands outside the fixture because each case needs a server with a different reply.
TEST(GetUsers, ErrorStatusesAndUndecodableBodies) {
  NoProxyEnv noProxy;
  struct Case {
    Reply reply;
    bool envelope;
    std::string error;
  };
  Reply denied = Ok("denied");
  denied.status = 401;
  denied.reason = "Unauthorized";
  Reply noContent = Ok("");
  noContent.status = 204;
  noContent.reason = "No Content";
  Reply moved = Ok("");
  moved.status = 304;
  moved.reason = "Not Modified";
  // An error status yields both an envelope and an error; a success whose body can't be decoded
  // yields the error alone. 204 counts as a success, so its empty body reaches the decoder and
  // fails there, while 304 is reported as a status with nothing after "Body: ".
  const std::vector<Case> cases = {
      {denied, true, "Status: 401 Unauthorized, Body: denied"},
      {moved, true, "Status: 304 Not Modified, Body: "},
      {noContent, false, "unexpected end of JSON input"},
      {Ok("[]"), false, "cannot decode a JSON array into a map: the body must hold an object"},
  };
  for (const Case& c : cases) {
    auto server = StartServer(Always(c.reply));
    auto client = NewAPIClient(Context::Background(), NewConfiguration(server->url() + "/rest"));
    auto [response, err] = client->DefaultApi->GetUsers();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(static_cast<bool>(response), c.envelope) << c.error;
    // The envelope is null in the decoding cases, so its fields are read only when it exists.
    if (response) {
      EXPECT_EQ(response->Message, c.error);
      EXPECT_FALSE(response->Values);
      EXPECT_EQ(response->StatusCode(), c.reply.status);
    }
  }
}

}  // namespace
}  // namespace corvanev1
