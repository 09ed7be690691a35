// The trace of -v: every request and answer on standard error, with the
// credentials masked.
#pragma once

#include <corvane/platform/http.h>
#include <corvane/platform/retry_client.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "writer.h"

namespace corvane::cmd {

// Where the trace goes, shared by the client below and the retry notice.
// Its lines are written whole under a lock and flushed at once.
class TraceSink {
 public:
  // `escape`: standard error is a terminal, and what the server wrote is
  // shown through TerminalSafe.
  TraceSink(Writer& err, bool escape) : err_(err), escape_(escape) {}
  void Write(std::string_view lines);
  bool Escape() const { return escape_; }

 private:
  Writer& err_;
  bool escape_;
  std::mutex mutex_;
};

// A client that sends each request through `inner` and traces it: "> " the
// method and URL (its password written as ***) and each header line
// (Authorization, Proxy-Authorization and Cookie as "Basic ***", "Bearer
// ***" or "***"), then "< " the status line and each header line of the
// answer (Set-Cookie as ***), and "* " the time the answer's head took, or
// the error.
std::shared_ptr<corvanev1::http::Client> NewTracingClient(
    std::shared_ptr<corvanev1::http::Client> inner, std::shared_ptr<TraceSink> sink);

// Traces each retry of `policy` ("* retry 1 of 3 in 250 ms") on `sink`.
void TraceRetries(corvanev1::http::RetryPolicy& policy, std::shared_ptr<TraceSink> sink);

}  // namespace corvane::cmd
