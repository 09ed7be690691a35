// Walking the pages of a paged operation: with a scripted operation, and
// through a client against the users endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane.h"
#include "fixture/users_endpoint.h"
#include "hostile_pages.h"
#include "platform/detail/json.h"
#include "platform/retry_client.h"
#include "support.h"

namespace corvanev1 {
namespace {

using corvane::fixture::FaultyUsersEndpoint;
using corvane::fixture::PagingFaults;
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
  // The page goes through the client's own conversion of a response, so the walks under test see
  // Values as parsed from the JSON text.
  auto [page, err] = NewServerAPIResponse(r);
  // A non-fatal check, because gtest's ASSERT macros need a function that returns void; the page
  // is returned even after a failure.
  EXPECT_FALSE(err) << err.message();
  return page;
}

// The "name"s of a page's users.
std::vector<std::string> names(const APIResponse& page) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < page.Values.Get("values").Len(); ++i) {
    // A user whose name is missing or not text adds an empty string, so it shows up in a
    // comparison instead of shortening the list.
    out.emplace_back(page.Values.Get("values").At(i).Get("name").AsText().value_or(""));
  }
  return out;
}

// An operation that answers with scripted pages and records what it was asked.
struct ScriptedOperation {
  std::vector<std::string> pages;  // JSON bodies, one per call
  std::vector<std::string> asked;  // the options of each call in their text form
  Result<std::shared_ptr<APIResponse>> operator()(const std::optional<Map>& options) {
    // The options are dereferenced unchecked: the walk has to pass a map even when its caller gave
    // nullopt, because the start travels in it.
    asked.push_back(Value(*options).ToString());
    // The call is recorded before this check, so one too many still counts in asked, and it ends
    // the walk with an error instead of reading past the script.
    if (asked.size() > pages.size()) return {nullptr, Error("asked for too many pages")};
    // The call is already in asked, hence the minus one: on the first call the size is 1 and
    // pages[0] is the answer.
    return {envelope(pages[asked.size() - 1]), Error()};
  }
};

TEST(WalkPages, VisitsEveryPageInOrderWithTheOptions) {
  UsersEndpointOptions users;
  users.users = 7;
  ScriptedOperation op;
  // Seven users in pages of three make three pages, of 3, 3 and 1 users, starting at 0, 3 and 6.
  for (std::size_t start : {0, 3, 6}) op.pages.push_back(UserListJson(users, "", start, 3));
  std::vector<std::string> seen;
  auto [page, err] = WalkPages(std::ref(op), Map{{"filter", "user"}}, PageOptions{0, 3},
                               [&](const std::shared_ptr<APIResponse>& p) {
                                 for (auto& n : names(*p)) seen.push_back(n);
                                 return Error();
                               });
  EXPECT_FALSE(err) << err.message();
  // A walk that reaches the last page returns no page; one comes back only together with the error
  // that it caused.
  EXPECT_FALSE(page);
  EXPECT_EQ(seen, (std::vector<std::string>{"user0001", "user0002", "user0003", "user0004",
                                            "user0005", "user0006", "user0007"}));
  // The caller's filter is kept on each call while start moves on, and the text form lists the
  // keys in sorted order.
  EXPECT_EQ(op.asked, (std::vector<std::string>{"map[filter:user limit:3 start:0]",
                                                "map[filter:user limit:3 start:3]",
                                                "map[filter:user limit:3 start:6]"}));
}

// With no page size given, the request must carry no limit at all, rather than a default one.
TEST(WalkPages, StartsWhereAskedAndLeavesTheSizeToTheServer) {
  ScriptedOperation op{{R"({"start":40,"isLastPage":true,"values":[]})"}, {}};
  auto [page, err] = WalkPages(std::ref(op), std::nullopt, PageOptions{40, std::nullopt},
                               [](const std::shared_ptr<APIResponse>&) { return Error(); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(op.asked, std::vector<std::string>{"map[start:40]"});
}

// A page that is not the last must link to a later start; otherwise the walk could loop or lose
// its place. Each row gives such a page as the second one.
TEST(WalkPages, APageThatLinksNowhereUsefulEndsTheWalk) {
  struct Case {
    std::string second;  // the second page; the first links to start 25
    std::string message;
  };
  // The rows cover a link to the same start, one backwards, a fraction, and 1e12, which is refused
  // although it is whole and larger than 25. A "50" in quotes is text and counts as no link.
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
    // The first page links properly to 25, so the walk has made one good step before it meets the
    // faulty page.
    ScriptedOperation op{{R"({"start":0,"isLastPage":false,"nextPageStart":25})", c.second}, {}};
    int visited = 0;
    auto [page, err] = WalkPages(std::ref(op), std::nullopt, PageOptions{},
                                 [&](const std::shared_ptr<APIResponse>&) {
                                   ++visited;
                                   return Error();
                                 });
    EXPECT_EQ(err.message(), c.message) << c.second;
    // A third call would find the script used up, so this also shows that the bad link was not
    // followed.
    EXPECT_EQ(op.asked.size(), 2u) << c.second;
    EXPECT_EQ(visited, 1) << c.second;  // the faulty page is returned, not visited
    EXPECT_TRUE(page) << c.second;
  }
}

// Two ways to end early are checked: the operation fails, or the visitor returns an error. Either
// way the caller gets that error and the page it belongs to.
TEST(WalkPages, TheFirstErrorEndsTheWalkWithItsPage) {
  const std::string more = R"({"isLastPage":false,"nextPageStart":)";
  // The operation fails on the third page, with an envelope.
  int calls = 0;
  // The return type is spelled out because the braced lists returned below give the compiler
  // nothing to deduce it from.
  auto failing = [&](const std::optional<Map>&) -> Result<std::shared_ptr<APIResponse>> {
    // Calls 1 and 2 link to starts 10 and 20; call 3 falls through to the failure.
    if (++calls < 3) return {envelope(more + std::to_string(calls * 10) + "}"), Error()};
    // This envelope is made by hand, with the error's text as its Message, so that the check below
    // can recognise it as the page returned.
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
  // Only the two good pages were visited; the failed one goes to the caller without passing the
  // visitor.
  EXPECT_EQ(visited, 2);

  // The visitor's error ends it too, with the page it refused.
  ScriptedOperation op{{more + "10}", more + "20}"}, {}};
  auto refuse = [](const std::shared_ptr<APIResponse>&) { return Error("full"); };
  auto [refused, visitErr] = WalkPages(std::ref(op), std::nullopt, PageOptions{}, refuse);
  EXPECT_EQ(visitErr.message(), "full");
  EXPECT_TRUE(refused);
  // The first page was refused, so the second page in the script is never asked for.
  EXPECT_EQ(op.asked.size(), 1u);
}

// Memory use must not grow with the number of pages: each page has to be released before the next
// one is asked for.
TEST(WalkPages, HoldsOnePageAtATime) {
  // A weak pointer watches the last page without keeping it alive, which a shared one would do and
  // so spoil the measurement.
  std::weak_ptr<APIResponse> previous;
  int calls = 0;
  bool heldTwo = false;
  auto op = [&](const std::optional<Map>&) -> Result<std::shared_ptr<APIResponse>> {
    // Checked before a new page is made: if the last one still has an owner, two would be alive.
    // Once true it stays true; on the first call the pointer is empty and counts as expired.
    heldTwo = heldTwo || !previous.expired();
    // The condition raises calls before the link is built from it, so calls 1 to 4 link to starts
    // 1 to 4 and call 5 gives the last page.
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
  // The last page must be released too, not only those that a later call checks.
  EXPECT_TRUE(previous.expired());
}

TEST(WalkUserPages, EveryUserOnceThroughAClientAndTheContextBoundsTheWalk) {
  NoProxyEnv noProxy;
  UsersEndpointOptions users;
  users.password = "pw";
  users.users = 10;
  auto server = StartServer(UsersEndpoint(users));
  // The client's context is derived from this one, so cancelling root later in the test reaches
  // the walk through the client.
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
                                            // The visitor cancels but returns no error, so the
                                            // walk has to notice the cancelled context by itself
                                            // before it asks for page three.
                                            if (++visited == 2) root.cancel();
                                            return Error();
                                          });
  EXPECT_EQ(stopErr.code(), ErrorCode::Canceled) << stopErr.message();
  // The walk stopped between two pages, so there is no page to blame and none is returned.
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
    // One call at a time goes first, on a fresh server, so that the exact count of requests below
    // belongs to that walk alone.
    for (int parallel : {1, 4}) {
      std::vector<std::string> seen;
      auto [page, err] =
          WalkUserPages(*client->DefaultApi, std::nullopt, PageOptions{0, std::nullopt, parallel},
                        [&](const std::shared_ptr<APIResponse>& p) {
                          for (auto& n : names(*p)) seen.push_back(n);
                          return Error();
                        });
      EXPECT_EQ(err.message(), c.message) << c.what << ", parallel " << parallel;
      EXPECT_TRUE(page) << c.what;
      EXPECT_EQ(seen, c.visited) << c.what << ", parallel " << parallel;
      // One after another, and then the pages predicted ahead (answered 404).
      if (parallel == 1) {
        // One request for each visited user, which takes pages of one user each, plus one for the
        // page whose link is refused.
        EXPECT_EQ(server->requests().size(), c.visited.size() + 1) << c.what;
      }
    }
  }
}

// The users from `first` to `last`, by number.
std::vector<int> users(int first, int last) {
  // Both ends are included: users(1, 4) gives 1, 2, 3, 4, and a first above last gives an empty
  // list.
  std::vector<int> out;
  for (int id = first; id <= last; ++id) out.push_back(id);
  return out;
}

// Joins in order and keeps duplicates, which the rows below need: users(1, 12) + users(11, 20) has
// 11 and 12 twice. The left list is taken by value, so the caller's own is unchanged.
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The "start" of a request the users endpoint received.
int startOf(const corvane::fixture::RecordedRequest& r) {
  const auto at = r.target.find("start=");
  // A target without a start counts as 0. Otherwise the number begins six characters on, after
  // "start=", and std::stoi stops at the first character that is no digit.
  return at == std::string::npos ? 0 : std::stoi(r.target.substr(at + 6));
}

// A walk of 20 users in pages of 4 through a client, against a server that
// misbehaves as `faults` say.
struct ServedWalk {
  std::vector<int> seen;  // the users visited, by number
  Result<std::shared_ptr<APIResponse>> result;
  std::vector<corvane::fixture::RecordedRequest> requests;

  ServedWalk(const PagingFaults& faults, int parallel, int retries) {
    NoProxyEnv noProxy;
    UsersEndpointOptions options;
    options.password = "pw";
    // With a page size of 4, a server that behaves has pages at starts 0, 4, 8, 12 and 16.
    options.users = 20;
    auto server = StartServer(FaultyUsersEndpoint(options, faults));
    auto cfg = NewConfiguration(server->url() + "/rest");
    http::RetryPolicy policy;
    policy.MaxRetries = retries;
    cfg->HTTPClient = http::NewRetryingClient(http::DefaultClient(), policy);
    // The walk ends long before; the deadline only bounds a walk that hangs.
    auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    CancelOnExit release(cancel);
    auto client = NewAPIClient(WithValue(root, ContextBasicAuth, BasicAuth{"admin", "pw"}), cfg);
    result = WalkUserPages(*client->DefaultApi, std::nullopt, PageOptions{0, 4, parallel},
                           [this](const std::shared_ptr<APIResponse>& page) {
                             // Cuts off the four letters of "user" and reads the rest as decimal,
                             // so "user0010" becomes 10 despite its leading zeros.
                             for (auto& n : names(*page)) seen.push_back(std::stoi(n.substr(4)));
                             return Error();
                           });
    // The order matters: the requests are copied after the server is told to stop, not while pages
    // asked for ahead may still be coming in.
    server->stop();
    requests = server->requests();
  }

  // The requests for pages that start after `start`.
  std::size_t requestsAfter(int start) const {
    // Only starts strictly above the given one count, so the request for the ending page itself is
    // left out. The cast turns the signed count into the type the tests compare with.
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(),
        [start](const corvane::fixture::RecordedRequest& r) { return startOf(r) > start; }));
  }
};

// Each server behaviour, one page after another and four at a time: the
// same users in the same order, and the same end.
TEST(WalkUserPages, InFlightTheSameUsersAsOneAfterAnother) {
  // endStart is used only where predicted is true; the other rows give it for the reader. Rows
  // that leave out retries get none.
  struct Case {
    std::string name;
    PagingFaults faults;
    std::vector<int> users;
    std::string error;  // "" for a walk that reaches the last page
    int endStart;       // the start of the page that ends the walk
    bool predicted;     // every start is predicted right
    int retries = 0;
  };
  PagingFaults cut;
  PagingFaults hidden;
  PagingFaults skip;
  PagingFaults back;
  PagingFaults failing;
  PagingFaults repeating;
  PagingFaults unlinked;
  PagingFaults busy;
  cut.cutFrom = 8;
  // From start 8 on the pages hold 2 users instead of 4, so the starts become 8, 10, 12 and so on
  // up to 18, and guesses in steps of 4 go wrong.
  cut.cutTo = 2;
  // The entry at index 8 is user 9, counting from user 1 at index 0. It is missing from the page,
  // but the starts don't move, so they are still predicted right.
  hidden.hideAt = 8;
  skip.shiftAt = 8;
  // The page at 8 should link to 12 but links to 15, so users 13 to 15 are lost; the next pages
  // start at 15 and 19.
  skip.shiftBy = 3;
  back.shiftAt = 8;
  // Here the page at 8 links to 10 instead of 12. That is still after 8, so the walk accepts it
  // and users 11 and 12 come twice; the last page starts at 18.
  back.shiftBy = -2;
  failing.failAt = 12;
  // The page at 8 links to itself and is refused before the visit, so the walk ends with users 1
  // to 8.
  repeating.repeatAt = 8;
  unlinked.unlinkedAt = 4;
  busy.busyAt = 8;
  const std::string badLink =
      "the page at start 8 gives nextPageStart 8: not a whole number after the start asked for";
  const std::vector<Case> cases = {
      {"well behaved", PagingFaults{}, users(1, 20), "", 16, true},
      {"limit cut from 8 on", cut, users(1, 20), "", 18, false},
      {"a hidden entry at 8", hidden, users(1, 8) + users(10, 20), "", 16, true},
      {"nextPageStart 3 past", skip, users(1, 12) + users(16, 20), "", 19, false},
      {"nextPageStart 2 back", back, users(1, 12) + users(11, 20), "", 18, false},
      {"500 at 12", failing, users(1, 12),
       "Status: 500 Internal Server Error, Body: "
       R"({"errors":[{"context":null,"message":"Something went wrong."}]})",
       12, true},
      {"nextPageStart repeats", repeating, users(1, 8), badLink, 8, true},
      {"no nextPageStart", unlinked, users(1, 4),
       "the page at start 4 is not the last page but gives no nextPageStart", 4, true},
      {"503, Retry-After 0", busy, users(1, 20), "", 16, true, 1},
  };
  for (const Case& c : cases) {
    for (int parallel : {1, 4}) {
      SCOPED_TRACE(c.name + ", parallel " + std::to_string(parallel));
      const ServedWalk walk(c.faults, parallel, c.retries);
      EXPECT_EQ(walk.seen, c.users);
      EXPECT_EQ(walk.result.err.message(), c.error);
      // A page comes back exactly when there is an error, with one call at a time and with four.
      EXPECT_EQ(static_cast<bool>(walk.result.value), !c.error.empty());
      if (c.predicted) {
        // One call at a time must ask for nothing past the end; four at a time may have three
        // requests ahead when the end is found. Where predictions fail, this limit is not checked.
        EXPECT_LE(walk.requestsAfter(c.endStart), static_cast<std::size_t>(parallel - 1));
      }
      if (c.faults.busyAt) {
        // The page at 8 is asked for twice, once for the 503 and once for the retry. A third
        // request would mean that a page asked for ahead was thrown away and fetched again.
        EXPECT_EQ(std::count_if(walk.requests.begin(), walk.requests.end(),
                                [](const auto& r) { return startOf(r) == 8; }),
                  2);
      }
    }
  }
}

TEST(WalkUserPages, OneAfterAnotherAsksForEachPageOnce) {
  PagingFaults cut;
  cut.cutFrom = 8;
  cut.cutTo = 2;
  const ServedWalk walk(cut, 1, 0);
  std::vector<int> starts;
  for (const auto& r : walk.requests) starts.push_back(startOf(r));
  // After 8 the step is 2, not the 4 asked for: the walk goes by the server's links. Each start
  // appears once, so nothing was guessed ahead.
  EXPECT_EQ(starts, (std::vector<int>{0, 4, 8, 10, 12, 14, 16, 18}));
}

// Any paged path, pages in flight: the same users, the call's query on
// every request.
TEST(WalkPathPages, InFlightTheSameUsersAsOneAfterAnother) {
  NoProxyEnv noProxy;
  UsersEndpointOptions options;
  options.password = "pw";
  options.users = 30;
  auto server = StartServer(UsersEndpoint(options));
  auto client =
      NewAPIClient(WithValue(Context::Background(), ContextBasicAuth, BasicAuth{"admin", "pw"}),
                   NewConfiguration(server->url() + "/rest"));
  // The filter is part of the call, not of the page options, so the walk has to add limit and
  // start to this query without losing it.
  const CallOptions call{"GET", {{"filter", {"user001"}}}, {}, std::nullopt};
  for (int parallel : {1, 4}) {
    std::vector<std::string> seen;
    auto [page, err] =
        WalkPathPages(*client->DefaultApi, "/api/1.0/admin/users", call,
                      PageOptions{0, 3, parallel}, [&](const std::shared_ptr<APIResponse>& p) {
                        for (auto& n : names(*p)) seen.push_back(n);
                        return Error();
                      });
    EXPECT_FALSE(err) << err.message();
    // Of the 30 users, the filter leaves user0010 to user0019: ten users in pages of 3, with
    // starts 0, 3, 6 and 9.
    EXPECT_EQ(seen, (std::vector<std::string>{"user0010", "user0011", "user0012", "user0013",
                                              "user0014", "user0015", "user0016", "user0017",
                                              "user0018", "user0019"}))
        << parallel;
  }
  // The list holds the requests of both walks, so pages asked for ahead are checked too. The text
  // ends at "start=" because the number differs.
  for (const auto& r : server->requests()) {
    EXPECT_NE(r.target.find("filter=user001&limit=3&start="), std::string::npos) << r.target;
  }
}

// A walk that ends early cancels the requests still in flight: a page ahead
// that never comes does not hold it up.
TEST(WalkUserPages, EndingEarlyCancelsTheRequestsAhead) {
  NoProxyEnv noProxy;
  UsersEndpointOptions options;
  options.password = "pw";
  options.users = 40;
  PagingFaults faults;
  // The page at 12 hangs and the one at 8 fails. With four calls in flight, 12 has been asked for
  // by the time the walk learns of the failure.
  faults.hangAt = 12;
  faults.failAt = 8;
  auto server = StartServer(FaultyUsersEndpoint(options, faults));
  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  CancelOnExit release(cancel);
  auto client = NewAPIClient(WithValue(root, ContextBasicAuth, BasicAuth{"admin", "pw"}),
                             NewConfiguration(server->url() + "/rest"));
  auto count = [](const std::shared_ptr<APIResponse>&) { return Error(); };
  auto refuse = [](const std::shared_ptr<APIResponse>&) { return Error("full"); };
  // Ended by a failing page, and by the visitor, with the page at 12 in flight.
  for (const auto& visit : std::vector<PageVisitor>{count, refuse}) {
    const auto began = std::chrono::steady_clock::now();
    auto [page, err] =
        WalkUserPages(*client->DefaultApi, std::nullopt, PageOptions{0, 4, 4}, visit);
    EXPECT_TRUE(err);
    EXPECT_TRUE(page);
    // Well under the 20 seconds of the context, so a walk that waited for the hanging page until
    // the deadline would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    // Ending a walk must cancel its own requests only. Were the caller's context cancelled too,
    // the second round would start with a dead one.
    EXPECT_FALSE(root.Done());
  }
}

// A thread-safe operation over `total` users in pages of `limit` that counts
// the pages alive at once.
struct CountedPages {
  int total;
  std::mutex mutex;
  // Weak pointers let the pages be counted without being kept alive by the count.
  std::vector<std::weak_ptr<APIResponse>> made;
  std::size_t mostAlive = 0;

  // Reads made without locking, so the caller must already hold the mutex; locking here as well
  // would lock a std::mutex twice on one thread.
  std::size_t alive() {
    return static_cast<std::size_t>(
        std::count_if(made.begin(), made.end(), [](const auto& w) { return !w.expired(); }));
  }
  Result<std::shared_ptr<APIResponse>> operator()(const std::optional<Map>& options) {
    // Start and limit are dereferenced unchecked, so this operation only works for walks that set
    // a page size.
    const int start = static_cast<int>(*options->Find("start")->AsInt());
    const int limit = static_cast<int>(*options->Find("limit")->AsInt());
    UsersEndpointOptions users;
    users.users = static_cast<std::size_t>(total);
    // Built before the lock is taken, so that calls on several threads really overlap and only the
    // counting is done one by one.
    auto page = envelope(
        UserListJson(users, "", static_cast<std::size_t>(start), static_cast<std::size_t>(limit)));
    const std::lock_guard<std::mutex> lock(mutex);
    made.push_back(page);
    mostAlive = std::max(mostAlive, alive());
    return {page, Error()};
  }
};

TEST(WalkPages, InFlightHoldsPagesInProportionToTheCalls) {
  for (int parallel : {2, 4, 8}) {
    CountedPages op{200, {}, {}, 0};
    std::vector<std::string> seen;
    auto [page, err] = WalkPages(std::ref(op), std::nullopt, PageOptions{0, 5, parallel},
                                 [&](const std::shared_ptr<APIResponse>& p) {
                                   // The list is changed without a lock, which relies on pages
                                   // being visited one at a time even when several are fetched at
                                   // once.
                                   for (auto& n : names(*p)) seen.push_back(n);
                                   const std::lock_guard<std::mutex> lock(op.mutex);
                                   // Counted during the visit as well, when the visited page is
                                   // alive next to those that wait; counting only in the operation
                                   // could miss the peak.
                                   op.mostAlive = std::max(op.mostAlive, op.alive());
                                   return Error();
                                 });
    EXPECT_FALSE(err) << err.message();
    // Fatal, because front and back below are undefined on an empty list.
    ASSERT_EQ(seen.size(), 200u);
    EXPECT_EQ(seen.front(), "user0001");
    EXPECT_EQ(seen.back(), "user0200");
    // N in flight, N checked and waiting, the one visited.
    EXPECT_LE(op.mostAlive, static_cast<std::size_t>(2 * parallel + 1)) << parallel;
    // 200 users in pages of 5 need 40 calls. Up to parallel - 1 guesses past the end may be added,
    // so 43 with four at a time.
    EXPECT_LE(op.made.size(), 40u + static_cast<std::size_t>(parallel - 1));
  }
}

TEST(WalkPages, InFlightAThrowingOperationIsAnError) {
  std::atomic<int> calls{0};
  auto op = [&](const std::optional<Map>& options) -> Result<std::shared_ptr<APIResponse>> {
    ++calls;
    const auto start = *options->Find("start")->AsInt();
    // The starts are 0, 10, 20, so the third page throws, possibly on a thread other than the
    // caller's. The exception must come back as the walk's error and not escape.
    if (start == 20) throw std::runtime_error("no more");
    // No page ever says it is the last, so only the exception can end this walk.
    return {envelope(R"({"limit":10,"isLastPage":false,"nextPageStart":)" +
                     std::to_string(start + 10) + "}"),
            Error()};
  };
  int visited = 0;
  auto [page, err] =
      WalkPages(op, std::nullopt, PageOptions{0, 10, 3}, [&](const std::shared_ptr<APIResponse>&) {
        ++visited;
        return Error();
      });
  EXPECT_EQ(err.message(), "the operation failed: no more");
  // The pages at 0 and 10 were good and come before the failure, so they are still visited,
  // however early the call for 20 threw.
  EXPECT_EQ(visited, 2);
}

}  // namespace
}  // namespace corvanev1
