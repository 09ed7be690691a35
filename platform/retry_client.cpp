#include "retry_client.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <thread>

namespace corvanev1::http {
namespace {

using std::chrono::system_clock;

// How long one wait may sleep before it looks at the context again.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

bool repeatable(std::string_view method) {
  constexpr std::string_view kRepeatable[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  return std::find(std::begin(kRepeatable), std::end(kRepeatable), method) != std::end(kRepeatable);
}

bool transientStatus(int code) { return code == 429 || code == 502 || code == 503 || code == 504; }

// An answer worth asking again for: a passing status, or a failure before
// any byte of an answer arrived while the request's context is still live.
bool transient(const Result<std::shared_ptr<Response>>& result, const Context& ctx) {
  if (result.err) return result.err.code() == ErrorCode::NoAnswer && !(ctx && ctx.Done());
  return result.value && transientStatus(result.value->StatusCode);
}

// The shortest wait before a retry that a Retry-After asks for: an answer
// asking for less (0, or a date just past) is asked again after this and up
// to as long again, drawn at random, so that a server cannot have a client
// hammer it, nor bring back at once the clients it answered together.
constexpr std::chrono::milliseconds kShortestWait{100};

// The longest wait a Retry-After is told as: a longer one, in seconds or as a
// date, is told as this: longer than anyone waits, and with room to spare in
// the clock's count (some 292 years of nanoseconds).
constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// Delay-seconds: digits only, as many as the header holds.
std::optional<std::chrono::seconds> parseSeconds(std::string_view value) {
  if (value.empty()) return std::nullopt;
  long long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = std::min<long long>(seconds * 10 + (c - '0'), kLongestWait.count());
  }
  return std::chrono::seconds(seconds);
}

// An HTTP date as seconds since the epoch, in any of its three forms.
std::optional<std::time_t> parseHttpDate(const std::string& value) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(value.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

Clock::rep draw(Clock::rep lo, Clock::rep hi) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::uniform_int_distribution<Clock::rep>(lo, hi)(random);
}

// Sleeps in slices, so that a cancellation ends the wait soon.
bool sleep(const Context& ctx, Clock::duration delay) {
  const Clock::time_point until = Clock::now() + delay;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    if (ctx && ctx.Done()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kWaitSlice));
  }
  return !(ctx && ctx.Done());
}

class RetryingClient final : public Client {
 public:
  RetryingClient(std::shared_ptr<Client> inner, RetryPolicy policy)
      : inner_(std::move(inner)), policy_(std::move(policy)) {
    if (!policy_.Draw) policy_.Draw = draw;
    if (!policy_.Sleep) policy_.Sleep = sleep;
  }

  Result<std::shared_ptr<Response>> Do(const Request& request) override {
    auto result = inner_->Do(request);
    if (!repeatable(request.Method)) return result;
    for (int retry = 0; retry < policy_.MaxRetries && transient(result, request.Ctx); ++retry) {
      const std::optional<Clock::duration> delay = delayBefore(retry, result.value.get());
      if (!delay || !wait(request.Ctx, retry + 1, *delay)) return result;
      if (result.value && result.value->Body) result.value->Body->Close();
      result = inner_->Do(request);
    }
    return result;
  }

 private:
  // The wait before retry number `retry` (from 0); nullopt when the answer
  // asks for more than the policy honours.
  std::optional<Clock::duration> delayBefore(int retry, const Response* answer) const {
    const std::string* retryAfter = answer ? answer->Header.Get("Retry-After") : nullptr;
    if (retryAfter != nullptr) {
      if (auto asked = ParseRetryAfter(*retryAfter, system_clock::now())) return askedWait(*asked);
    }
    return backoff(retry);
  }

  // The wait a Retry-After asks for, kShortestWait at least.
  std::optional<Clock::duration> askedWait(system_clock::duration asked) const {
    if (asked > policy_.MaxRetryAfter) return std::nullopt;
    const auto wait = std::chrono::duration_cast<Clock::duration>(asked);
    if (wait >= kShortestWait) return wait;
    const Clock::duration floor = kShortestWait;
    return Clock::duration(policy_.Draw(floor.count(), 2 * floor.count()));
  }

  Clock::duration backoff(int retry) const {
    Clock::duration delay = policy_.BaseDelay;
    for (int i = 0; i < retry && delay < policy_.MaxDelay; ++i) delay *= 2;
    // Drawn from the upper half, so that clients that failed together do not return together.
    delay = std::min(delay, policy_.MaxDelay);
    return Clock::duration(policy_.Draw(delay.count() / 2, delay.count()));
  }

  // Sleeps `delay` unless that would end past the deadline; false when it
  // would, or when the context ended during the wait.
  // Tells OnRetry of retry number `retry` before the sleep.
  bool wait(const Context& ctx, int retry, Clock::duration delay) const {
    if (ctx && ctx.Deadline() && *ctx.Deadline() < Clock::now() + delay) return false;
    if (policy_.OnRetry) policy_.OnRetry(retry, delay);
    return policy_.Sleep(ctx, delay);
  }

  std::shared_ptr<Client> inner_;
  RetryPolicy policy_;
};

}  // namespace

std::optional<system_clock::duration> ParseRetryAfter(std::string_view value,
                                                      system_clock::time_point now) {
  if (auto seconds = parseSeconds(value)) return *seconds;
  const auto date = parseHttpDate(std::string(value));
  if (!date) return std::nullopt;
  // Clamped in seconds, before the date becomes a count of the clock's ticks.
  const std::time_t from = system_clock::to_time_t(now);
  const std::time_t at = std::clamp<std::time_t>(*date, from, from + kLongestWait.count());
  return std::max<system_clock::duration>(system_clock::from_time_t(at) - now,
                                          system_clock::duration::zero());
}

std::shared_ptr<Client> NewRetryingClient(std::shared_ptr<Client> inner, RetryPolicy policy) {
  return std::make_shared<RetryingClient>(std::move(inner), std::move(policy));
}

}  // namespace corvanev1::http
