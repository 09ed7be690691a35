// The retrying HTTP client: over a scripted client, and over the default
// client against a loopback server.
#include "platform/retry_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture/fault_server.h"
#include "platform/detail/curl_client.h"
#include "support.h"

namespace corvanev1::http {
namespace {

using namespace std::chrono_literals;
using corvane::fixture::FaultCase;
using corvane::fixture::FaultCaseServer;
using corvane::fixture::RecordedRequest;
using corvane::fixture::Reply;
using corvane::testing::NoProxyEnv;
using corvane::testing::StartServer;

// A body that tells whether it was closed.
class ProbeBody final : public ReadCloser {
 public:
  // The counter is held by shared pointer because the body is owned by its response: a test can
  // still read the count after both have been destroyed.
  explicit ProbeBody(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  // Hands out zero bytes and no error. The scripted tests judge only status and closing, so the
  // body needs no content.
  Result<std::size_t> Read(char*, std::size_t) override { return {0, Error()}; }
  void Close() override { ++*closed_; }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
};

// Answers with scripted outcomes: a status (with an optional Retry-After) or,
// for status 0, a connection failure. The last one repeats.
class ScriptedClient final : public Client {
 public:
  // A negative status is a third kind of outcome: an error without the NoAnswer code, which stands
  // for a failure once bytes of an answer had arrived.
  struct Outcome {
    int status;
    std::string retryAfter;
  };
  explicit ScriptedClient(std::vector<Outcome> script) : script_(std::move(script)) {}

  Result<std::shared_ptr<Response>> Do(const Request&) override {
    // The index is capped at the last entry, so a script of one 503 answers the fifth call (calls
    // was 4, index min(4, 0) = 0) with 503 again. The script must hold at least one entry, since
    // size() - 1 wraps around on an empty one. The count rises before the outcome is chosen, so
    // failures count as calls too.
    const Outcome& o = script_[std::min(calls++, script_.size() - 1)];
    if (o.status == 0) {
      return {nullptr,
              Error("dial tcp 127.0.0.1:9: connect: connection refused", ErrorCode::NoAnswer)};
    }
    // Compared with the error above, this one lacks ErrorCode::NoAnswer. The tests expect the
    // first to be retried and this one to be handed back at once.
    if (o.status < 0) return {nullptr, Error("a failure after the answer began")};
    auto r = std::make_shared<Response>();
    r->StatusCode = o.status;
    if (!o.retryAfter.empty()) r->Header.Set("Retry-After", o.retryAfter);
    // Bodies from one client share a single counter, so the count sums closes over all attempts
    // and does not tell which body was closed.
    r->Body = std::make_unique<ProbeBody>(closed);
    return {r, Error()};
  }

  std::size_t calls = 0;
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);

 private:
  std::vector<Outcome> script_;
};

// Waits of 1 to 4 ms let tests that really sleep finish quickly. Only the backoff is shortened:
// the remaining fields keep their defaults, so a Retry-After is still honoured at its full length.
RetryPolicy quick(int retries) {
  RetryPolicy p;
  p.MaxRetries = retries;
  p.BaseDelay = 1ms;
  p.MaxDelay = 4ms;
  return p;
}

// Leaves URL and body unset, which the scripted client never looks at. The tests that go over the
// wire fill them in themselves.
Request request(std::string method, Context ctx = Context::Background()) {
  Request r;
  r.Method = std::move(method);
  r.Ctx = std::move(ctx);
  return r;
}

// The second scripted outcome is a 200, so the call count alone tells the decision: 2 means the
// first outcome was retried, 1 means it was returned as it came. The policy would allow three
// retries, but the 200 ends the loop after one.
TEST(RetryingClient, RetriesPassingFailuresOfRepeatableMethodsOnly) {
  struct Case {
    std::string method;
    int firstStatus;  // 0: no answer at all; -1: a failure once the answer began
    std::size_t calls;
  };
  // The table pairs methods with first outcomes. GET is retried for 429, 502, 503 and 504 but not
  // for 500, while POST and PATCH are sent once even when no answer came, because repeating them
  // could carry out the same action twice.
  const std::vector<Case> cases = {
      {"GET", 429, 2},     {"GET", 502, 2},  {"GET", 503, 2},   {"GET", 504, 2},
      {"GET", 0, 2},       {"HEAD", 503, 2}, {"PUT", 503, 2},   {"DELETE", 0, 2},
      {"OPTIONS", 503, 2}, {"GET", 500, 1},  {"GET", 404, 1},   {"GET", 200, 1},
      {"POST", 503, 1},    {"POST", 0, 1},   {"PATCH", 503, 1}, {"GET", -1, 1},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptedClient>(
        std::vector<ScriptedClient::Outcome>{{c.firstStatus, ""}, {200, ""}});
    auto [response, err] = NewRetryingClient(inner, quick(3))->Do(request(c.method));
    EXPECT_EQ(inner->calls, c.calls) << c.method << " " << c.firstStatus;
    // The discarded answers' bodies were closed; the returned one is open.
    EXPECT_EQ(*inner->closed, c.calls == 2 && c.firstStatus != 0 ? 1 : 0) << c.method;
  }
}

// MaxRetries counts the repeats and not the first attempt, so 4 retries make 5 calls, and 0
// retries still make one.
TEST(RetryingClient, GivesUpAfterMaxRetriesWithTheLastAnswer) {
  for (int status : {503, 0}) {
    auto inner =
        std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{status, ""}});
    auto [response, err] = NewRetryingClient(inner, quick(4))->Do(request("GET"));
    EXPECT_EQ(inner->calls, 5u);
    // With no answer at all there is no response to return, so the caller gets the last attempt's
    // error, and its message must come through unchanged.
    if (status == 0) {
      EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:9: connect: connection refused");
    } else {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->StatusCode, 503);
    }
  }
  auto once = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{503, ""}});
  static_cast<void>(NewRetryingClient(once, quick(0))->Do(request("GET")));
  EXPECT_EQ(once->calls, 1u);
}

// The two cases stop for different reasons. A wait of 30 s cannot fit into 600 ms, so the answer
// comes back at once; with 1000 retries of up to 100 ms each, the count would last far longer than
// the deadline, so only the deadline can end that run.
TEST(RetryingClient, NeverWaitsPastTheDeadline) {
  struct Case {
    std::string retryAfter;
    int maxRetries;
  };
  // A Retry-After beyond the deadline is not waited for; backoff stops at it.
  const std::vector<Case> cases = {{"30", 3}, {"", 1000}};
  for (const Case& c : cases) {
    auto inner =
        std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{503, c.retryAfter}});
    RetryPolicy policy;
    policy.MaxRetries = c.maxRetries;
    // Even at their longest the first waits are 10, 20 and 40 ms, so a fourth call is due after
    // about 70 ms. That leaves ample room below 600 ms for the check that more than three calls
    // were made.
    policy.BaseDelay = 10ms;
    policy.MaxDelay = 100ms;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 600ms);
    const auto start = Clock::now();
    auto [response, err] = NewRetryingClient(inner, policy)->Do(request("GET", ctx));
    const auto elapsed = Clock::now() - start;
    cancel();
    // The last 503 is what the caller gets, and not merely a deadline error: an answer already in
    // hand is kept when no further attempt can be made.
    ASSERT_TRUE(response) << c.retryAfter;
    EXPECT_EQ(response->StatusCode, 503);
    EXPECT_LT(elapsed, 900ms) << c.retryAfter;  // the deadline, and room for a loaded machine
    if (c.retryAfter.empty()) {
      EXPECT_GT(inner->calls, 3u);  // it did retry until the deadline was near
    } else {
      EXPECT_EQ(inner->calls, 1u);
      // Well under the 600 ms deadline, this bound shows that the client gave up immediately
      // instead of sleeping until the deadline and then returning.
      EXPECT_LT(elapsed, 300ms);
    }
  }
}

// The 20 s asked for is within the default policy's limit, so the wait does begin. The
// cancellation after 100 ms must cut it short, and the 5 s bound tells the two apart even on a
// slow machine.
TEST(RetryingClient, ACancellationEndsTheWait) {
  auto inner = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{503, "20"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the cancel function; C++17 does not allow a
  // structured binding to be captured by its plain name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = Clock::now();
  auto [response, err] = NewRetryingClient(inner, quick(3))->Do(request("GET", ctx));
  // The join has to come before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 503);
  EXPECT_EQ(inner->calls, 1u);
}

// The context has no deadline, so MaxRetryAfter alone can refuse the hour asked for. The client
// then returns the 429 without waiting a shortened time and trying again.
TEST(RetryingClient, ALongerRetryAfterThanThePolicyHonoursReturnsTheAnswer) {
  auto inner =
      std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{429, "3600"}});
  RetryPolicy policy = quick(3);
  policy.MaxRetryAfter = 10s;
  auto [response, err] = NewRetryingClient(inner, policy)->Do(request("GET"));
  EXPECT_EQ(inner->calls, 1u);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 429);
}

// Without a Retry-After the waits double from BaseDelay up to MaxDelay, each
// drawn from the upper half of its step, and each is the value drawn.
TEST(RetryingClient, BackoffDoublesUpToTheCapWithJitterFromTheUpperHalf) {
  auto inner = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{503, ""}});
  RetryPolicy policy;
  policy.MaxRetries = 6;
  policy.BaseDelay = 100ms;
  policy.MaxDelay = 800ms;
  std::vector<std::pair<Clock::duration, Clock::duration>> ranges;
  std::vector<Clock::duration> drawn;
  std::vector<Clock::duration> waits;
  // Draws alternate between a third of the way into the range and its top. The first range of 50
  // to 100 ms gives about 66.7 ms, yet the next range must start at 100 ms, so the steps have to
  // double from BaseDelay and not from the value drawn.
  policy.Draw = [&](Clock::rep lo, Clock::rep hi) {
    ranges.emplace_back(Clock::duration(lo), Clock::duration(hi));
    drawn.emplace_back(lo + (hi - lo) / (drawn.size() % 2 == 0 ? 3 : 1));
    return drawn.back().count();
  };
  // Records the wait without sleeping. Returning true lets the client go on to its next attempt,
  // so the whole schedule runs in no time.
  policy.Sleep = [&](const Context&, Clock::duration delay) {
    waits.push_back(delay);
    return true;
  };
  auto [response, err] = NewRetryingClient(inner, policy)->Do(request("GET"));
  EXPECT_EQ(inner->calls, 7u);
  // The steps are 100, 200, 400 and 800 ms and then stay at the 800 ms cap. Each range runs from
  // half a step to the full step, and six retries give six ranges.
  const std::vector<std::pair<Clock::duration, Clock::duration>> want = {
      {50ms, 100ms}, {100ms, 200ms}, {200ms, 400ms}, {400ms, 800ms}, {400ms, 800ms}, {400ms, 800ms},
  };
  EXPECT_EQ(ranges, want);
  EXPECT_EQ(waits, drawn);
}

// OnRetry hears of each retry whose wait begins, with its number and wait,
// and of none that the deadline or the retry count stops.
TEST(RetryingClient, OnRetryHearsOfEachRetryAsItsWaitBegins) {
  // One script covers three ways to a wait: a Retry-After of 1 s, a plain backoff after a
  // connection failure, and a Retry-After of 30 s that is over the limit of the context.
  auto inner = std::make_shared<ScriptedClient>(
      std::vector<ScriptedClient::Outcome>{{503, "1"}, {0, ""}, {503, "30"}});
  RetryPolicy policy = quick(5);
  std::vector<std::pair<int, Clock::duration>> told;
  std::vector<Clock::duration> slept;
  policy.Draw = [](Clock::rep lo, Clock::rep) { return lo; };
  policy.OnRetry = [&](int retry, Clock::duration delay) {
    // Equal sizes mean that every retry announced earlier has also been slept, so a notice given
    // after its own wait would show up here.
    EXPECT_EQ(slept.size(), told.size());  // told before the wait
    told.emplace_back(retry, delay);
  };
  policy.Sleep = [&](const Context&, Clock::duration delay) {
    slept.push_back(delay);
    return true;
  };
  // Sleep is faked, so hardly any of these 10 s passes: the first wait of 1 s fits and the later
  // one of 30 s does not.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto [response, err] = NewRetryingClient(inner, policy)->Do(request("GET", ctx));
  cancel();
  EXPECT_EQ(inner->calls, 3u);  // the third answer's 30 seconds pass the deadline
  // The second wait shows that the first retry advanced the backoff although it used a
  // Retry-After: the step is now 2 ms, its upper half starts at 1 ms, and Draw returns the low
  // end. A step still at 1 ms would have given half a millisecond.
  const std::vector<std::pair<int, Clock::duration>> want = {{1, 1s}, {2, 1ms}};
  EXPECT_EQ(told, want);
  EXPECT_EQ(slept, (std::vector<Clock::duration>{1s, 1ms}));
}

// Formats in UTC, which the literal GMT in the formats relies on. The longest form used here, with
// a full weekday name, takes about 33 characters, so the 64-byte buffer holds it with its
// terminator.
std::string httpDate(std::time_t t, const char* format) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The current time is passed in, so the results are exact. HTTP dates carry whole seconds, and a
// base with no fraction makes a date 90 s ahead give precisely 90 s.
TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  const std::time_t base = 1'766'000'000;  // a whole second
  const auto now = std::chrono::system_clock::from_time_t(base);
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> wait;
  };
  // An empty optional means the value could not be read, while a date in the past is valid and
  // gives zero. Long waits are capped at 100 years, or 3,153,600,000 s: 999999999 passes
  // unchanged, 9999999999 is cut down, and a number too long for 64 bits gets the same cap instead
  // of wrapping around.
  const std::vector<Case> cases = {
      {"0", 0s},
      {"120", 120s},
      {httpDate(base + 90, "%a, %d %b %Y %H:%M:%S GMT"), 90s},
      {httpDate(base + 90, "%A, %d-%b-%y %H:%M:%S GMT"), 90s},
      {httpDate(base + 90, "%a %b %e %H:%M:%S %Y"), 90s},
      {httpDate(base - 90, "%a, %d %b %Y %H:%M:%S GMT"), 0s},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"999999999", 999999999s},
      {"9999999999", 24h * 365 * 100},  // told as 100 years
      {"99999999999999999999999999", 24h * 365 * 100},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 24h * 365 * 100},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0s},
      {httpDate(base + 90, "%a, %d %b %Y %H:%M:%S GMT") + " extra", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto wait = ParseRetryAfter(c.value, now);
    // Checked with ASSERT because both optionals are dereferenced below; once they agree on having
    // a value, testing one of them is enough.
    ASSERT_EQ(wait.has_value(), c.wait.has_value()) << c.value;
    if (wait) {
      EXPECT_EQ(*wait, *c.wait) << c.value;
    }
  }
}

// What each Retry-After makes the client do before its one retry.
TEST(RetryingClient, EachRetryAfterGivesItsWait) {
  using Range = std::pair<Clock::duration, Clock::duration>;
  // Each row ends in one of three ways: a wait taken straight from the header with no draw, a wait
  // drawn from a range, or no wait at all, with the answer returned.
  struct Case {
    std::string value;
    std::optional<Range> wait;   // its bounds; nullopt: the answer is returned as it is
    std::optional<Range> drawn;  // the range drawn from, if any
  };
  // Draws give the top of their range.
  const Range floor{100ms, 200ms};
  // Draw hands back the top of its range, so a draw from 100 to 200 ms must give a wait of exactly
  // 200 ms. The same holds for the backoff pair below.
  const Range floorWait{200ms, 200ms};
  const Range backoff{125ms, 250ms};  // the default BaseDelay's upper half
  const Range backoffWait{250ms, 250ms};
  const std::string past = httpDate(std::time(nullptr) - 90, "%a, %d %b %Y %H:%M:%S GMT");
  // The date is counted from a clock cut to whole seconds, and some time passes before its row
  // runs, so the wait comes out a little under 90 s. The row therefore accepts 88 to 90 s.
  const std::string soon = httpDate(std::time(nullptr) + 90, "%a, %d %b %Y %H:%M:%S GMT");
  // An unreadable value counts as if no header had been sent and leads to ordinary backoff, as
  // with the date that lacks GMT. A readable one that is too long stops the retry: 120 s is waited
  // for, 121 s is not.
  const std::vector<Case> cases = {
      {"0", floorWait, floor},
      {past, floorWait, floor},
      {"Mon, 01 Jan 0001 00:00:00 GMT", floorWait, floor},
      {"1", Range{1s, 1s}, std::nullopt},
      {"120", Range{120s, 120s}, std::nullopt},  // the policy's longest
      {soon, Range{88s, 90s}, std::nullopt},
      {"121", std::nullopt, std::nullopt},
      {"9999999999", std::nullopt, std::nullopt},
      {"99999999999999999999999999", std::nullopt, std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt, std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59", backoffWait, backoff},
      {"-1", backoffWait, backoff},
      {"1.5", backoffWait, backoff},
      {"soon", backoffWait, backoff},
  };
  for (const Case& c : cases) {
    auto inner =
        std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{503, c.value}});
    RetryPolicy policy;
    policy.MaxRetries = 1;
    // Stays empty unless Draw is called, which is how the test sees that a wait of 1 s or more
    // from the header gets no jitter.
    std::optional<Range> drawn;
    std::optional<Clock::duration> waited;
    policy.Draw = [&](Clock::rep lo, Clock::rep hi) {
      drawn = Range(Clock::duration(lo), Clock::duration(hi));
      return hi;
    };
    policy.Sleep = [&](const Context&, Clock::duration delay) {
      waited = delay;
      return true;
    };
    static_cast<void>(NewRetryingClient(inner, policy)->Do(request("GET")));
    EXPECT_EQ(inner->calls, c.wait ? 2u : 1u) << c.value;
    EXPECT_EQ(drawn, c.drawn) << c.value;
    ASSERT_EQ(waited.has_value(), c.wait.has_value()) << c.value;
    if (waited) {
      EXPECT_GE(*waited, c.wait->first) << c.value;
      EXPECT_LE(*waited, c.wait->second) << c.value;
    }
  }
}

// With the real wait: a server answering "Retry-After: 0" is asked again
// only 100 ms later at the soonest.
TEST(RetryingClient, RetryAfterZeroStillWaitsBetweenAttempts) {
  // The policy's own backoff would wait at most 1 + 2 + 4 = 7 ms in total, so 300 ms over three
  // retries can come only from the 100 ms floor, which MaxDelay does not lower.
  auto inner = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Outcome>{{503, "0"}});
  const auto start = Clock::now();
  static_cast<void>(NewRetryingClient(inner, quick(3))->Do(request("GET")));
  EXPECT_EQ(inner->calls, 4u);
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(RetryingClient, OverTheWireRetryAfterOneSecondThenTheList) {
  NoProxyEnv noProxy;
  std::atomic<int> calls{0};
  auto server = StartServer([&](const RecordedRequest&) {
    Reply r;
    if (calls++ == 0) {
      r.status = 503;
      r.reason = "Service Unavailable";
      r.headers = {{"Retry-After", "1"}};
      r.body = "busy";
    } else {
      r.body = "{}";
    }
    return r;
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // PUT is among the repeatable methods, so a request with a body is retried as well. The body is
  // a shared constant string, which the first attempt cannot use up.
  Request req = request("PUT", ctx);
  req.URL = url::Parse(server->url() + "/x").value;
  req.Body = std::make_shared<const std::string>("again");
  const auto start = Clock::now();
  auto [response, err] = NewRetryingClient(DefaultClient(), quick(2))->Do(req);
  const auto elapsed = Clock::now() - start;
  cancel();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response->StatusCode, 200);
  response->Body->Close();
  // The lower bound leaves 100 ms of slack below the second asked for; the upper one lies well
  // within the 10 s deadline.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[1].body, "again");  // the body went out again whole
}

// Counts the requests it passes on.
class CountingClient final : public Client {
 public:
  explicit CountingClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}
  Result<std::shared_ptr<Response>> Do(const Request& request) override {
    // Counts before passing the request on, so attempts that fail are included. A refused
    // connection reaches no server, and only a count on this side can see it.
    ++calls;
    return inner_->Do(request);
  }
  int calls = 0;

 private:
  std::shared_ptr<Client> inner_;
};

// Only a failure before any byte of an answer is sent again: a server that
// began to answer, or that a TLS handshake rejects, would fail the same way.
TEST(RetryingClient, OverTheWireRetriesOnlyFailuresBeforeAnyAnswer) {
  NoProxyEnv noProxy;
  // The process id in the name keeps test processes that run at the same time from sharing a
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvane-retry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string faultCase;  // a case of the fault table; "" for a refused connection
    int calls;
  };
  // Four calls are the first attempt plus the three retries of quick(3); one call means the
  // failure was handed back without a repeat.
  const std::vector<Case> cases = {
      {"", 4},
      {"closed before the status line", 4},
      {"closed mid-headers, 200", 1},
      {"closed mid-headers, 500", 1},
      {"TLS, certificate for another host", 1},
      {"TLS, self-signed certificate", 1},
      {"redirect to ftp:", 1},
  };
  const std::vector<FaultCase> faults = corvane::fixture::FaultCases();
  for (const Case& c : cases) {
    // Both are declared outside the branches so that they last through the request: the server
    // must still be up on the last retry, and the certificate setting must still hold.
    std::unique_ptr<FaultCaseServer> server;
    std::optional<corvane::testing::ScopedEnv> trust;
    std::string base;
    if (c.faultCase.empty()) {
      auto closed = StartServer([](const RecordedRequest&) { return Reply{}; });
      base = closed->url();  // nothing listens there once it is gone
    }
    if (!c.faultCase.empty()) {
      auto found = std::find_if(faults.begin(), faults.end(),
                                [&](const FaultCase& f) { return f.name == c.faultCase; });
      // A case name that is missing from the fault table stops the test here, before the end
      // iterator would be dereferenced.
      ASSERT_NE(found, faults.end()) << c.faultCase;
      std::string error;
      server = FaultCaseServer::Start(*found, dir.string(), &error);
      ASSERT_TRUE(server) << c.faultCase << ": " << error;
      if (!server->caFile().empty()) trust.emplace("SSL_CERT_FILE", server->caFile());
      base = server->url();
    }
    auto counting = std::make_shared<CountingClient>(std::make_shared<CurlClient>());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Request req = request("GET", ctx);
    req.URL = url::Parse(base + "/x").value;
    auto [response, err] = NewRetryingClient(counting, quick(3))->Do(req);
    cancel();
    // Even the retried cases must end in an error, since the fault is the same on each attempt.
    EXPECT_TRUE(err) << c.faultCase;
    EXPECT_EQ(counting->calls, c.calls) << c.faultCase << ": " << err.message();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvanev1::http
