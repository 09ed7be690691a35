/// @file
/// An HTTP client that sends a request again when the answer says the
/// failure was passing. Opt-in: the default client never retries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "context.h"
#include "export.h"
#include "http.h"

namespace corvanev1::http {

/// How NewRetryingClient retries. Written before the client is made, which
/// keeps its own copy: Draw and Sleep are then called from every thread that
/// sends a request through the client, and must allow that.
struct CORVANE_EXPORT RetryPolicy {
  /// Retries after the first attempt; 0 sends every request once.
  int MaxRetries = 3;
  /// The wait before the first retry when the answer names none; it doubles
  /// with each retry up to MaxDelay, and each wait is drawn at random from its
  /// upper half, so that clients that failed together do not return together.
  Clock::duration BaseDelay = std::chrono::milliseconds(250);
  /// The longest wait of the backoff.
  Clock::duration MaxDelay = std::chrono::seconds(8);
  /// The longest Retry-After honoured; an answer that asks for a longer wait
  /// is returned as it is.
  Clock::duration MaxRetryAfter = std::chrono::minutes(2);
  /// Draws a count of clock ticks in [lo, hi] for the jitter; empty: a
  /// random generator of the client's own.
  std::function<Clock::rep(Clock::rep lo, Clock::rep hi)> Draw;
  /// Waits `delay` (which ends before the context's deadline); false when
  /// the context ended meanwhile. Empty: sleeps, watching the context.
  std::function<bool(const Context& ctx, Clock::duration delay)> Sleep;
  /// Told of each retry as its wait begins: the retry's number (from 1) and
  /// the wait. Empty: nothing is told.
  std::function<void(int retry, Clock::duration delay)> OnRetry;
};

/// A client that sends each request through `inner` and sends it again, up
/// to policy.MaxRetries times, after an answer of 429, 502, 503 or 504 or a
/// failure before any byte of an answer arrived
/// (an error of code NoAnswer). Only requests whose repetition does no
/// harm are retried: the methods GET, HEAD, OPTIONS, TRACE, PUT and DELETE
/// (their body, held whole, goes out again); POST, PATCH and others are sent
/// once, since sending one twice may do its work twice.
///
/// The wait before a retry is the answer's Retry-After (delay-seconds or an
/// HTTP date), otherwise exponential backoff with jitter. A Retry-After that
/// asks for less than 100 ms (0, or a date past) waits 100 to 200 ms, drawn
/// at random; one that asks for more than policy.MaxRetryAfter, however
/// many digits or however far the date, is not waited for: the answer is
/// returned as it is. A wait that would
/// end after the request's deadline is not begun: the last answer (or error)
/// is returned at once, and a cancellation during a wait ends it the same way.
/// Every discarded answer's body is closed.
CORVANE_EXPORT std::shared_ptr<Client> NewRetryingClient(std::shared_ptr<Client> inner,
                                                         RetryPolicy policy = {});

/// The wait a Retry-After value asks for, measured from `now`: delay-seconds
/// ("120") or an HTTP date (IMF-fixdate, RFC 850 or asctime form; a date in
/// the past asks for no wait). A wait of more than 100 years, in either form,
/// is told as 100 years. Nullopt for anything else.
CORVANE_EXPORT std::optional<std::chrono::system_clock::duration> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace corvanev1::http
