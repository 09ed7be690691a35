// Shared helpers of the tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture/http_server.h"
#include "platform/http.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_UNDER_ASAN 1
#endif
#endif

namespace corvane::testing {

// The process's resident memory now, in bytes. (AddressSanitizer keeps freed
// memory in quarantine: bounds on it hold only without CORVANE_UNDER_ASAN.)
inline std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  unsigned long resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable, so that loopback requests go straight to the
// test's own server whatever the machine's environment says.
class NoProxyEnv {
 public:
  NoProxyEnv() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      vars_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Starts a fixture server or fails the test.
inline std::unique_ptr<fixture::HttpServer> StartServer(fixture::Handler handler,
                                                        fixture::ServerOptions options = {}) {
  std::string error;
  auto server = fixture::HttpServer::Start(std::move(handler), std::move(options), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

inline fixture::Reply Ok(std::string body = "{}") {
  fixture::Reply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The header lines of a raw request ("Name: value"), without the request line.
inline std::vector<std::string> HeaderLines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t pos = raw.find("\r\n");
  while (pos != std::string::npos) {
    const std::size_t next = raw.find("\r\n", pos + 2);
    if (next == std::string::npos || next == pos + 2) break;
    lines.push_back(raw.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

// Serves its bytes in pieces of at most `chunk` bytes, then, if `failure`
// is set, fails with it instead of reporting the end.
class ChunkReader final : public corvanev1::Reader {
 public:
  ChunkReader(std::string data, std::size_t chunk, std::optional<std::string> failure = {})
      : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}
  corvanev1::Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (pos_ == data_.size()) {
      return {0, failure_ ? corvanev1::Error(*failure_) : corvanev1::Error()};
    }
    const std::size_t count = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, count);
    pos_ += count;
    return {count, corvanev1::Error()};
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<std::string> failure_;
  std::size_t pos_ = 0;
};

// How many CPUs this process may run on.
inline std::size_t AllowedCpus() {
  cpu_set_t all;
  return sched_getaffinity(0, sizeof all, &all) == 0 ? static_cast<std::size_t>(CPU_COUNT(&all))
                                                     : 0;
}

// Runs `body` on a new thread allowed only the first `count` of this
// process's CPUs, and waits for it; false when the thread could not be
// pinned (body not run).
inline bool RunOnCpus(std::size_t count, const std::function<void()>& body) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && static_cast<std::size_t>(taken) < count; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++taken;
    }
  }
  bool ran = false;
  std::thread pinned([&] {
    if (sched_setaffinity(0, sizeof some, &some) != 0) return;
    body();
    ran = true;
  });
  pinned.join();
  return ran;
}

// Runs `body` on a new thread with a stack of `bytes`, and waits for it:
// code that needs stack per level of nesting crashes there.
inline void RunOnStack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int started =
      pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  pthread_join(thread, nullptr);
}

}  // namespace corvane::testing
