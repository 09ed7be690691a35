// One client shared by several threads, with requests cancelled from another
// thread. Run under ThreadSanitizer in CI (-DCORVANE_TSAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "support.h"

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;
using corvane::fixture::RecordedRequest;
using corvane::fixture::Reply;
using corvane::testing::NoProxyEnv;
using corvane::testing::Ok;
using corvane::testing::StartServer;

constexpr int kThreads = 4;
constexpr int kRequestsPerThread = 20;

// Answers the users list; a query asking for "hang" gets the headers and
// half a body, then nothing more.
Reply answer(const RecordedRequest& request) {
  Reply reply = Ok(R"({"size":1,"values":[{"id":3,"name":"user0003"}],"isLastPage":true})");
  if (request.target.find("filter=hang") != std::string::npos) {
    reply.action = Reply::Action::StallAfterHeaders;
    reply.partialBytes = reply.body.size() / 2;
  }
  return reply;
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  NoProxyEnv noProxy_;
  std::unique_ptr<corvane::fixture::HttpServer> server_ = StartServer(answer);
  std::shared_ptr<Configuration> cfg_ = NewConfiguration(server_->url() + "/rest");
};

TEST_F(ConcurrencyTest, ThreadsShareOneClient) {
  auto client = NewAPIClient(Context::Background(), cfg_);
  std::atomic<int> decoded{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        auto [response, err] =
            client->DefaultApi->GetUsers(Map{{"filter", "t" + std::to_string(t)}});
        if (err || !response || !response->Values) continue;
        const Value* size = response->Values->Find("size");
        if (size != nullptr && size->AsFloat() == 1.0) ++decoded;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(decoded.load(), kThreads * kRequestsPerThread);
  EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(kThreads * kRequestsPerThread));
}

// Requests of several threads wait on a server that stalls mid-body; another
// thread cancels their shared context, and every one of them ends with the
// cancellation, promptly, while other threads keep using the same client.
TEST_F(ConcurrencyTest, ACancelFromAnotherThreadEndsEveryWaitingRequest) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stalled = NewAPIClient(ctx, cfg_);
  auto working = NewAPIClient(Context::Background(), cfg_);

  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [response, err] = stalled->DefaultApi->GetUsers(Map{{"filter", "hang"}});
      errors[t] = err.message();
    });
  }
  std::atomic<int> served{0};
  std::thread other([&] {
    for (int i = 0; i < kRequestsPerThread; ++i) {
      auto [response, err] = working->DefaultApi->GetUsers();
      if (!err) ++served;
    }
  });
  ASSERT_TRUE(server_->waitForRequests(kThreads, 20s));
  std::thread canceller([cancel = cancel] { cancel(); });
  canceller.join();
  for (auto& th : threads) th.join();
  other.join();

  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (const std::string& e : errors) EXPECT_NE(e.find("context canceled"), std::string::npos) << e;
  EXPECT_EQ(served.load(), kRequestsPerThread);
}

}  // namespace
}  // namespace corvanev1
