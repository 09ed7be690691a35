// The user listing against a server that misbehaves on purpose: every case
// ends with a clear error or the regular result, within its deadline, with
// bounded memory and no descriptor left open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "fixture/fault_server.h"
#include "platform/detail/curl_client.h"
#include "support.h"

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;
using corvane::fixture::FaultCase;
using corvane::fixture::FaultCases;
using corvane::fixture::FaultCaseServer;
using corvane::testing::NoProxyEnv;
using corvane::testing::ScopedEnv;

constexpr auto kDeadline = 1s;
// How long past its deadline a case may take, and how much memory it may add.
constexpr auto kLateness = 1s;
constexpr std::size_t kMemoryBound = std::size_t{128} << 20;
// The cap on one answer's memory (a quarter of the command's default, so
// that an answer that grows reaches it well before the deadline).
constexpr std::size_t kMaxResponseSize = std::size_t{32} << 20;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The highest resident size seen while it lives, sampled every few milliseconds.
class PeakMemory {
 public:
  PeakMemory() : base_(corvane::testing::ResidentBytes()), thread_([this] { sample(); }) {}
  ~PeakMemory() { stop(); }
  std::size_t grown() {
    stop();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  void sample() {
    while (!done_) {
      peak_ = std::max<std::size_t>(peak_, corvane::testing::ResidentBytes());
      std::this_thread::sleep_for(2ms);
    }
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool holdsOneOf(const std::string& message, const std::string& alternatives) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t bar = alternatives.find('|', from);
    if (message.find(alternatives.substr(from, bar - from)) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

struct Outcome {
  Error err;
  bool envelope = false;
  std::chrono::milliseconds took{0};
};

// One GetUsers through a client of its own, so that no pooled connection outlives the case.
Outcome listUsers(const std::string& base, Clock::duration deadline,
                  std::size_t maxResponseSize = kMaxResponseSize) {
  // Timed from before the deadline is set, so that a run that ends at the
  // deadline takes at least as long.
  const auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
  CancelOnExit release(cancel);
  auto cfg = NewConfiguration(base + "/rest");
  cfg->HTTPClient = std::make_shared<http::CurlClient>();
  cfg->MaxResponseSize = maxResponseSize;
  auto client = NewAPIClient(WithValue(ctx, ContextBasicAuth, BasicAuth{"admin", "pw"}), cfg);
  auto [response, err] = client->DefaultApi->GetUsers();
  return {err, response != nullptr,
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

class FaultTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("corvane-faults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs one case against a server of its own; returns what GetUsers gave.
  Outcome run(const FaultCase& c, std::size_t maxResponseSize = kMaxResponseSize,
              Clock::duration deadline = kDeadline) {
    const auto dir = dir_ / std::to_string(++cases_);
    std::filesystem::create_directories(dir);
    std::string error;
    auto server = FaultCaseServer::Start(c, dir.string(), &error);
    EXPECT_TRUE(server) << c.name << ": " << error;
    if (!server) return {};
    std::optional<ScopedEnv> trust;
    if (!server->caFile().empty()) trust.emplace("SSL_CERT_FILE", server->caFile());
    return listUsers(server->url(), deadline, maxResponseSize);
  }

  NoProxyEnv noProxy_;
  std::filesystem::path dir_;
  int cases_ = 0;
};

TEST_F(FaultTable, EveryCaseEndsCleanlyInTimeAndInBoundedMemory) {
  const std::vector<FaultCase> cases = FaultCases();
  run(cases.back());  // the first request sets up what every later one shares
  for (const FaultCase& c : cases) {
    const std::size_t descriptors = openDescriptors();
    PeakMemory memory;
    const Outcome got = run(c);
    const std::size_t grown = memory.grown();
    if (c.want.empty()) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.message();
      EXPECT_TRUE(got.envelope) << c.name;
    } else {
      ASSERT_TRUE(got.err) << c.name;
      EXPECT_TRUE(holdsOneOf(got.err.message(), c.want))
          << c.name << ": " << got.err.message().substr(0, 300);
      EXPECT_EQ(got.envelope, c.want.rfind("Status: ", 0) == 0) << c.name;
    }
    EXPECT_LT(got.took, kDeadline + kLateness) << c.name;
    EXPECT_EQ(openDescriptors(), descriptors) << c.name << ": a descriptor was left open";
#ifndef CORVANE_UNDER_ASAN
    // The sanitizer keeps freed memory in quarantine; the bound holds without it.
    EXPECT_LT(grown, kMemoryBound) << c.name;
#endif
    std::printf("%-36s %6lld ms %6zu MiB  %s\n", c.name.c_str(),
                static_cast<long long>(got.took.count()), grown >> 20,
                got.err ? got.err.message().substr(0, 90).c_str() : "(result)");
  }
}

// An error body makes the message byte for byte up to 1 MiB; a longer one
// is cut there and its connection closed instead of read to its end.
TEST(ErrorBody, AtMostTheFirstMebibyteMakesTheMessage) {
  NoProxyEnv noProxy;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t size;
    std::size_t connections;  // for two calls; 0: either (a body just past the bound may
                              // have arrived whole, leaving its connection fit for reuse)
  };
  for (const auto& [size, connections] :
       {Case{6, 1}, Case{kMiB - 1, 1}, Case{kMiB + 1, 0}, Case{5 * kMiB, 2}}) {
    std::string body(size, 'e');
    for (std::size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>('A' + i / 4096 % 26);
    corvane::fixture::Reply reply = corvane::testing::Ok(body);
    reply.status = 500;
    reply.reason = "Internal Server Error";
    auto server = corvane::testing::StartServer(corvane::fixture::Always(reply));
    auto cfg = NewConfiguration(server->url() + "/rest");
    cfg->HTTPClient = std::make_shared<http::CurlClient>();
    auto client = NewAPIClient(Context::Background(), cfg);
    for (int round = 0; round < 2; ++round) {
      auto [response, err] = client->DefaultApi->GetUsers();
      ASSERT_TRUE(response) << size;
      EXPECT_TRUE(err.message() == "Status: 500 Internal Server Error, Body: " +
                                       body.substr(0, std::min(size, kMiB)))
          << size << ": a message of " << err.message().size() << " bytes";
    }
    if (connections != 0) {
      EXPECT_EQ(server->connectionsAccepted(), connections) << size;
    }
  }
}

// Without a limit on its memory, an answer that never ends ends with the
// deadline, whatever its shape and encoding, as late as a bounded step of
// decoding and freeing what was decoded takes. (A short deadline: such an
// answer takes memory at the speed it comes.)
TEST_F(FaultTable, WithoutALimitAnEndlessAnswerEndsAtTheDeadline) {
  constexpr auto kShort = 300ms;
  const std::vector<std::string> names = {
      "endless JSON array",  "endless JSON object",     "endless JSON object in an array",
      "endless JSON string", "endless gzip JSON array", "endless gzip JSON object",
  };
  for (const std::string& name : names) {
    const std::vector<FaultCase> cases = FaultCases();
    const auto c = std::find_if(cases.begin(), cases.end(),
                                [&](const FaultCase& one) { return one.name == name; });
    ASSERT_NE(c, cases.end()) << "no " << name << " in the fault table";
    const Outcome got = run(*c, 0, kShort);
    EXPECT_EQ(got.err.code(), ErrorCode::DeadlineExceeded) << name << ": " << got.err.message();
    EXPECT_NE(got.err.message().find("context deadline exceeded"), std::string::npos) << name;
    EXPECT_GE(got.took, kShort) << name;
    EXPECT_LT(got.took, kShort + kLateness) << name;
    std::printf("%-36s %6lld ms\n", name.c_str(), static_cast<long long>(got.took.count()));
  }
}

}  // namespace
}  // namespace corvanev1
