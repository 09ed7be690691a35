/*
 * Wraps an HTTP client so that each exchange is also written out as text: the request before it is
 * sent, then the answer's status and headers, or the error, with the time taken. Credentials are
 * masked as the lines are built. The wrapper and the retry hook can share one sink, whose lock
 * keeps blocks from parallel requests whole, though blocks of different requests may alternate.
 */
#include "trace.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "terminal_text.h"

namespace corvane::cmd {
namespace {

using corvanev1::Result;
using corvanev1::http::Client;
using corvanev1::http::Request;
using corvanev1::http::Response;
using Clock = std::chrono::steady_clock;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  // The casts keep bytes above 0x7F from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A header's value as the trace shows it: a credential as its scheme and
// ***, a cookie as ***.
std::string shownValue(std::string_view name, std::string_view value) {
  if (equalsIgnoringCase(name, "Cookie") || equalsIgnoringCase(name, "Set-Cookie")) return "***";
  if (!equalsIgnoringCase(name, "Authorization") &&
      !equalsIgnoringCase(name, "Proxy-Authorization"))
    return std::string(value);
  const std::size_t space = value.find(' ');
  // Without a space there is no telling a scheme from a secret, so nothing is shown; "Bearer abc"
  // becomes "Bearer ***".
  if (space == std::string_view::npos) return "***";
  return std::string(value.substr(0, space)) + " ***";
}

// The URL with the password of its user information written as ***.
std::string shownUrl(corvanev1::url::URL url) {
  // Cuts at the first colon, so a password with colons is hidden whole: "ann:a:b" becomes
  // "ann:***". `url` is a copy; the request keeps its password.
  if (const std::size_t colon = url.User.find(':'); colon != std::string::npos)
    url.User = url.User.substr(0, colon) + ":***";
  return url.String();
}

std::string milliseconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

class TracingClient final : public Client {
 public:
  TracingClient(std::shared_ptr<Client> inner, std::shared_ptr<TraceSink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}

  Result<std::shared_ptr<Response>> Do(const Request& request) override {
    sink_->Write(requestLines(request));
    const auto start = Clock::now();
    auto result = inner_->Do(request);
    // Taken before the answer is written, so waiting for the sink's lock does not count.
    const std::string took = milliseconds(Clock::now() - start);
    if (result.err) {
      sink_->Write("* failed after " + took + ": " + server(result.err.message()) + "\n");
    } else {
      // One Write for the headers and the closing line, so no other request's lines fall between
      // them.
      sink_->Write(answerLines(*result.value) + "* answered in " + took + "\n");
    }
    return result;
  }

 private:
  // What the server (or the network) wrote, made safe on a terminal.
  std::string server(std::string_view text) const {
    return sink_->Escape() ? TerminalSafe(text) : std::string(text);
  }

  static std::string requestLines(const Request& request) {
    std::string out = "> " + request.Method + " " + shownUrl(request.URL) + "\n";
    out += "> Host: " + (request.Host.empty() ? request.URL.Host : request.Host) + "\n";
    for (const auto& [name, value] : request.Header)
      out += "> " + std::string(name) + ": " + shownValue(name, value) + "\n";
    return out;
  }

  std::string answerLines(const Response& response) const {
    std::string out = "< " + server(response.Proto + " " + response.Status) + "\n";
    // Masking comes first, on the raw name; the joined line is then escaped, name included.
    for (const auto& [name, value] : response.Header)
      out += "< " + server(std::string(name) + ": " + shownValue(name, value)) + "\n";
    return out;
  }

  std::shared_ptr<Client> inner_;
  std::shared_ptr<TraceSink> sink_;
};

}  // namespace

void TraceSink::Write(std::string_view lines) {
  const std::lock_guard<std::mutex> lock(mutex_);
  err_.Write(lines);
  err_.Flush();
}

std::shared_ptr<Client> NewTracingClient(std::shared_ptr<Client> inner,
                                         std::shared_ptr<TraceSink> sink) {
  return std::make_shared<TracingClient>(std::move(inner), std::move(sink));
}

void TraceRetries(corvanev1::http::RetryPolicy& policy, std::shared_ptr<TraceSink> sink) {
  // `max` is copied here, so MaxRetries must be set before this call. The lambda shares ownership
  // of the sink, keeping it alive as long as the policy holds it.
  policy.OnRetry = [sink = std::move(sink), max = policy.MaxRetries](int retry,
                                                                     Clock::duration delay) {
    sink->Write("* retry " + std::to_string(retry) + " of " + std::to_string(max) + " in " +
                milliseconds(delay) + "\n");
  };
}

}  // namespace corvane::cmd
