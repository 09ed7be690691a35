// Walking the pages of a paged operation: with a scripted operation, and
// through a client against the users endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane.h"
#include "fixture/users_endpoint.h"
#include "hostile_pages.h"
#include "platform/json.h"
#include "support.h"

namespace corvanev1 {
namespace {

using corvane::fixture::ScriptedPages;
using corvane::fixture::UserListJson;
using corvane::fixture::UsersEndpoint;
using corvane::fixture::UsersEndpointOptions;
using corvane::testing::HostilePages;
using corvane::testing::HostilePageSequences;
using corvane::testing::NoProxyEnv;
using corvane::testing::StartServer;

// The envelope of a 200 answer with this JSON body.
std::shared_ptr<APIResponse> envelope(const std::string& json) {
  auto r = std::make_shared<http::Response>();
  r->StatusCode = 200;
  r->Status = "200 OK";
  r->Body = std::make_unique<StringReader>(json);
  auto [page, err] = NewServerAPIResponse(r);
  EXPECT_FALSE(err) << err.message();
  return page;
}

// The "name"s of a page's users.
std::vector<std::string> names(const APIResponse& page) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < page.Values.Get("values").Len(); ++i) {
    out.emplace_back(page.Values.Get("values").At(i).Get("name").AsText().value_or(""));
  }
  return out;
}

// An operation that answers with scripted pages and records what it was asked.
struct ScriptedOperation {
  std::vector<std::string> pages;  // JSON bodies, one per call
  std::vector<std::string> asked;  // the options of each call in their text form
  Result<std::shared_ptr<APIResponse>> operator()(const std::optional<Map>& options) {
    asked.push_back(Value(*options).ToString());
    if (asked.size() > pages.size()) return {nullptr, Error("asked for too many pages")};
    return {envelope(pages[asked.size() - 1]), Error()};
  }
};

TEST(WalkPages, VisitsEveryPageInOrderWithTheOptions) {
  UsersEndpointOptions users;
  users.users = 7;
  ScriptedOperation op;
  for (std::size_t start : {0, 3, 6}) op.pages.push_back(UserListJson(users, "", start, 3));
  std::vector<std::string> seen;
  auto [page, err] = WalkPages(std::ref(op), Map{{"filter", "user"}}, PageOptions{0, 3},
                               [&](const std::shared_ptr<APIResponse>& p) {
                                 for (auto& n : names(*p)) seen.push_back(n);
                                 return Error();
                               });
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(page);
  EXPECT_EQ(seen, (std::vector<std::string>{"user0001", "user0002", "user0003", "user0004",
                                            "user0005", "user0006", "user0007"}));
  EXPECT_EQ(op.asked, (std::vector<std::string>{"map[filter:user limit:3 start:0]",
                                                "map[filter:user limit:3 start:3]",
                                                "map[filter:user limit:3 start:6]"}));
}

TEST(WalkPages, StartsWhereAskedAndLeavesTheSizeToTheServer) {
  ScriptedOperation op{{R"({"start":40,"isLastPage":true,"values":[]})"}, {}};
  auto [page, err] = WalkPages(std::ref(op), std::nullopt, PageOptions{40, std::nullopt},
                               [](const std::shared_ptr<APIResponse>&) { return Error(); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(op.asked, std::vector<std::string>{"map[start:40]"});
}

TEST(WalkPages, APageThatLinksNowhereUsefulEndsTheWalk) {
  struct Case {
    std::string second;  // the second page; the first links to start 25
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"start":25,"isLastPage":false,"nextPageStart":25})",
       "the page at start 25 gives nextPageStart 25: not a whole number after the start asked for"},
      {R"({"start":25,"isLastPage":false,"nextPageStart":3})",
       "the page at start 25 gives nextPageStart 3: not a whole number after the start asked for"},
      {R"({"start":25,"isLastPage":false,"nextPageStart":30.5})",
       "the page at start 25 gives nextPageStart 30.5: not a whole number after the start asked "
       "for"},
      {R"({"start":25,"isLastPage":false,"nextPageStart":1e12})",
       "the page at start 25 gives nextPageStart 1e+12: not a whole number after the start "
       "asked for"},
      {R"({"start":25,"isLastPage":false,"nextPageStart":"50"})",
       "the page at start 25 is not the last page but gives no nextPageStart"},
      {R"({"start":25,"isLastPage":false})",
       "the page at start 25 is not the last page but gives no nextPageStart"},
      {R"({"start":25})", "the page at start 25 is not the last page but gives no nextPageStart"},
      {"null", "the page at start 25 is not the last page but gives no nextPageStart"},
  };
  for (const Case& c : cases) {
    ScriptedOperation op{{R"({"start":0,"isLastPage":false,"nextPageStart":25})", c.second}, {}};
    int visited = 0;
    auto [page, err] = WalkPages(std::ref(op), std::nullopt, PageOptions{},
                                 [&](const std::shared_ptr<APIResponse>&) {
                                   ++visited;
                                   return Error();
                                 });
    EXPECT_EQ(err.message(), c.message) << c.second;
    EXPECT_EQ(op.asked.size(), 2u) << c.second;
    EXPECT_EQ(visited, 1) << c.second;  // the faulty page is returned, not visited
    EXPECT_TRUE(page) << c.second;
  }
}

TEST(WalkPages, TheFirstErrorEndsTheWalkWithItsPage) {
  const std::string more = R"({"isLastPage":false,"nextPageStart":)";
  // The operation fails on the third page, with an envelope.
  int calls = 0;
  auto failing = [&](const std::optional<Map>&) -> Result<std::shared_ptr<APIResponse>> {
    if (++calls < 3) return {envelope(more + std::to_string(calls * 10) + "}"), Error()};
    auto page = std::make_shared<APIResponse>();
    page->Message = "Status: 503 Service Unavailable, Body: busy";
    return {page, Error(page->Message)};
  };
  int visited = 0;
  auto count = [&](const std::shared_ptr<APIResponse>&) {
    ++visited;
    return Error();
  };
  auto [page, err] = WalkPages(failing, std::nullopt, PageOptions{}, count);
  EXPECT_EQ(err.message(), "Status: 503 Service Unavailable, Body: busy");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Message, err.message());
  EXPECT_EQ(visited, 2);

  // The visitor's error ends it too, with the page it refused.
  ScriptedOperation op{{more + "10}", more + "20}"}, {}};
  auto refuse = [](const std::shared_ptr<APIResponse>&) { return Error("full"); };
  auto [refused, visitErr] = WalkPages(std::ref(op), std::nullopt, PageOptions{}, refuse);
  EXPECT_EQ(visitErr.message(), "full");
  EXPECT_TRUE(refused);
  EXPECT_EQ(op.asked.size(), 1u);
}

TEST(WalkPages, HoldsOnePageAtATime) {
  std::weak_ptr<APIResponse> previous;
  int calls = 0;
  bool heldTwo = false;
  auto op = [&](const std::optional<Map>&) -> Result<std::shared_ptr<APIResponse>> {
    heldTwo = heldTwo || !previous.expired();
    auto page = envelope(++calls < 5 ? R"({"isLastPage":false,"nextPageStart":)" +
                                           std::to_string(calls) + "}"
                                     : R"({"isLastPage":true})");
    previous = page;
    return {page, Error()};
  };
  auto [page, err] = WalkPages(op, std::nullopt, PageOptions{},
                               [](const std::shared_ptr<APIResponse>&) { return Error(); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(heldTwo);
  EXPECT_TRUE(previous.expired());
}

TEST(WalkUserPages, EveryUserOnceThroughAClientAndTheContextBoundsTheWalk) {
  NoProxyEnv noProxy;
  UsersEndpointOptions users;
  users.password = "pw";
  users.users = 10;
  auto server = StartServer(UsersEndpoint(users));
  const CancelableContext root = WithCancel(Context::Background());
  const Context ctx = WithValue(root.ctx, ContextBasicAuth, BasicAuth{"admin", "pw"});
  auto client = NewAPIClient(ctx, NewConfiguration(server->url() + "/rest"));

  std::vector<std::string> seen;
  auto collect = [&](const std::shared_ptr<APIResponse>& p) {
    for (auto& n : names(*p)) seen.push_back(n);
    return Error();
  };
  auto [page, err] =
      WalkUserPages(*client->DefaultApi, Map{{"filter", "user000"}}, PageOptions{0, 4}, collect);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"user0001", "user0002", "user0003", "user0004", "user0005",
                                      "user0006", "user0007", "user0008", "user0009"}));
  ASSERT_EQ(server->requests().size(), 3u);
  EXPECT_EQ(server->requests()[2].target,
            "/rest/api/1.0/admin/users?filter=user000&limit=4&start=8");

  // Cancelled while the second page is visited: no third request.
  const std::size_t before = server->requests().size();
  int visited = 0;
  auto [stopped, stopErr] = WalkUserPages(*client->DefaultApi, std::nullopt, PageOptions{0, 4},
                                          [&](const std::shared_ptr<APIResponse>&) {
                                            if (++visited == 2) root.cancel();
                                            return Error();
                                          });
  EXPECT_EQ(stopErr.code(), ErrorCode::Canceled) << stopErr.message();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(server->requests().size(), before + 2);
}

TEST(WalkUserPages, AServerCannotSendTheWalkBackToAStartItAskedFor) {
  NoProxyEnv noProxy;
  for (const HostilePages& c : HostilePageSequences()) {
    auto server = StartServer(ScriptedPages(c.bodyByStart));
    // The deadline only ends the walk should the server keep it going.
    const CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto client = NewAPIClient(ctx.ctx, NewConfiguration(server->url() + "/rest"));
    std::vector<std::string> seen;
    auto [page, err] = WalkUserPages(*client->DefaultApi, std::nullopt, PageOptions{},
                                     [&](const std::shared_ptr<APIResponse>& p) {
                                       for (auto& n : names(*p)) seen.push_back(n);
                                       return Error();
                                     });
    EXPECT_EQ(err.message(), c.message) << c.what;
    EXPECT_TRUE(page) << c.what;
    EXPECT_EQ(seen, c.visited) << c.what;
    EXPECT_EQ(server->requests().size(), c.visited.size() + 1) << c.what;
  }
}

}  // namespace
}  // namespace corvanev1
