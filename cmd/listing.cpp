#include "listing.h"

#include <corvane/corvane.h>
#include <corvane/platform/retry_client.h>

#include <cstdint>
#include <string>

#include "progress.h"
#include "trace.h"

namespace corvane::cmd {
namespace {

using namespace corvanev1;

// Gives each request a deadline of its own, `timeout` from when it is sent,
// its body and its retries included.
class RequestDeadline final : public http::Client {
 public:
  RequestDeadline(std::shared_ptr<http::Client> inner, Clock::duration timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}

  Result<std::shared_ptr<http::Response>> Do(const http::Request& request) override {
    http::Request bounded = request;
    bounded.Ctx = WithTimeout(request.Ctx, timeout_).ctx;
    return inner_->Do(bounded);
  }

 private:
  std::shared_ptr<http::Client> inner_;
  Clock::duration timeout_;
};

// A walk without --timeout: each request has the time of one exchange, the
// walk as a whole no limit.
bool deadlinePerRequest(const Settings& s) { return s.all && !s.timeout; }

// The deadline's context with the credentials: a bearer token or Basic.
Context withCredentials(const Context& root, const Settings& s) {
  if (s.token) return WithValue(root, ContextAccessToken, *s.token);
  const BasicAuth basicAuth{s.user, s.password.value_or("")};
  return WithValue(root, ContextBasicAuth, basicAuth);
}

// What the outputs show: the users' members; for corvane api, the members
// of what the answers hold, and one answer as a whole.
Selection selection(const Settings& s) {
  Selection selection;
  selection.fields = s.fields;
  if (!s.api) selection.columns = UserColumns();
  selection.wholeAnswer = s.api && !s.all;
  return selection;
}

// The options of every request: the filter; the page size for a single page
// (the pager sets it on each page itself).
std::optional<Map> options(const Settings& s) {
  if (!s.filter && !(s.limit && !s.all)) return std::nullopt;
  Map m;
  if (s.filter) m.Set("filter", *s.filter);
  if (s.limit && !s.all) m.Set("limit", *s.limit);
  return m;
}

// With json, jsonl or table, one page that is not the last says so on
// standard error; the text form shows the page's links itself.
// (Not for corvane api, whose answers need not be pages of users.)
void tellOfMore(const Settings& s, const APIResponse& page, Writer& err) {
  if (s.api || s.output == OutputFormat::Text || page.Values.Get("isLastPage").AsBool() == true)
    return;
  err.Write("corvane: more users follow this page; --all lists every page\n");
}

// The call of corvane api for one answer: --limit goes into its query.
CallOptions oneCall(const Settings& s) {
  CallOptions call = *s.api;
  if (s.limit) call.Query["limit"] = {std::to_string(*s.limit)};
  return call;
}

Result<std::shared_ptr<APIResponse>> onePage(DefaultApiService& api, const Settings& s,
                                             UserOutput& output, Writer& err) {
  auto [response, getErr] = s.api ? api.Call(s.apiPath, oneCall(s)) : api.GetUsers(options(s));
  if (getErr) return {response, getErr};
  Error pageErr = output.Page(response);
  if (!pageErr) tellOfMore(s, *response, err);
  return {response, pageErr};
}

// How far a walk got: the pages and their elements (users, in the listing)
// so far, and where the next page starts.
struct WalkPlace {
  std::size_t pages = 0;
  std::size_t elements = 0;
  std::int64_t nextStart = 0;
};

// What a walk fetched, in its own words: the listing's users; the pages of
// corvane api, whose elements are whatever its path's "values" hold.
std::string fetched(const Settings& s, const WalkPlace& place) {
  if (!s.api) return std::to_string(place.elements) + " users";
  return std::to_string(place.pages) + (place.pages == 1 ? " page (" : " pages (") +
         std::to_string(place.elements) + (place.elements == 1 ? " element" : " elements") +
         " of values)";
}

// A walk that met its deadline: the error names the page it waited for.
Error placedDeadline(const Settings& s, const WalkPlace& place, const Error& err) {
  if (err.code() != ErrorCode::DeadlineExceeded) return err;
  const std::string advice =
      s.timeout ? "a longer --timeout gives the run more time"
                : "each request has 6s unless --timeout gives the whole run a deadline";
  return Error(err.message() + " (the page at start " + std::to_string(place.nextStart) +
                   ", with " + fetched(s, place) + " fetched so far; " + advice + ")",
               err.code());
}

// Counts a page that arrived.
void advance(WalkPlace& place, const APIResponse& page, std::size_t elements) {
  ++place.pages;
  place.elements += elements;
  place.nextStart =
      static_cast<std::int64_t>(page.Values.Get("nextPageStart").AsFloat().value_or(0));
}

Result<std::shared_ptr<APIResponse>> allPages(DefaultApiService& api, const Settings& s,
                                              UserOutput& output, Progress& progress) {
  WalkPlace place;
  auto visit = [&](const std::shared_ptr<APIResponse>& p) {
    Error err = output.Page(p);
    const std::size_t elements = output.Elements(*p);
    advance(place, *p, elements);
    progress.Page(elements);
    return err;
  };
  const PageOptions paging{0, s.limit, s.parallel};
  auto [page, err] = s.api ? WalkPathPages(api, s.apiPath, *s.api, paging, visit)
                           : WalkUserPages(api, options(s), paging, visit);
  return {page, placedDeadline(s, place, err)};
}

// The progress line goes where it cannot mix with the listing (see
// ProgressStyleFor), and not onto the terminal that the listing streams to
// (its own lines then show how far it got), nor between the lines of a
// trace.
ProgressStyle progressStyle(const Settings& s, const ProgressPlace& place) {
  const bool streams = s.output != OutputFormat::Json && s.output != OutputFormat::Table;
  // It counts users, which the pages of another path do not hold.
  if (!s.all || !s.progress || s.api || s.verbose || (streams && place.outIsTerminal))
    return ProgressStyle::Off;
  return ProgressStyleFor(place);
}

// The status of a run that ended with `err`: the credentials refused (the
// answer's status, on whichever page it came), the deadline passed, or
// another error.
int failureStatus(const std::shared_ptr<APIResponse>& envelope, const Error& err) {
  if (err.code() == ErrorCode::DeadlineExceeded) return kExitDeadline;
  const int status = envelope ? envelope->StatusCode() : 0;
  if (status == 401 || status == 403) return kExitRefused;
  return kExitError;
}

}  // namespace

std::shared_ptr<Configuration> ClientConfiguration(const Settings& s, const Terminal& terminal) {
  auto cfg = NewConfiguration(s.baseUrl);
  cfg->MaxResponseSize = s.maxResponseSize;
  cfg->KeepBodyText = ReadsBodyText(s.output, selection(s));
  // What reads the text reads no other values but a page's own members.
  cfg->ShallowValues = cfg->KeepBodyText;
  std::shared_ptr<TraceSink> sink;
  if (s.verbose) {
    sink = std::make_shared<TraceSink>(terminal.err, terminal.errIsTerminal);
    cfg->HTTPClient = NewTracingClient(http::DefaultClient(), sink);
  }
  if (s.retries > 0) {
    http::RetryPolicy policy;
    policy.MaxRetries = s.retries;
    if (sink) TraceRetries(policy, sink);
    cfg->HTTPClient =
        http::NewRetryingClient(sink ? cfg->HTTPClient : http::DefaultClient(), policy);
  }
  if (deadlinePerRequest(s)) {
    auto inner = cfg->HTTPClient ? cfg->HTTPClient : http::DefaultClient();
    cfg->HTTPClient = std::make_shared<RequestDeadline>(std::move(inner), kExchangeTimeout);
  }
  return cfg;
}

int ListUsers(const Settings& s, const Terminal& terminal, const ProgressPlace& place) {
  // The deadline covers the whole run, from connecting to the last byte of
  // the last page, every retry included; a walk without --timeout has none
  // of its own, only one for each request.
  auto [root, cancel] = deadlinePerRequest(s) ? WithCancel(Context::Background())
                                              : WithTimeout(Context::Background(),
                                                            s.timeout.value_or(kExchangeTimeout));
  CancelOnExit releaseDeadline(cancel);
  auto client = NewAPIClient(withCredentials(root, s), ClientConfiguration(s, terminal));
  const std::unique_ptr<UserOutput> output =
      NewUserOutput(s.output, terminal, s.maxResponseSize, selection(s));

  Progress progress(terminal.err, progressStyle(s, place), place.errColumns);
  auto [envelope, err] = s.all ? allPages(*client->DefaultApi, s, *output, progress)
                               : onePage(*client->DefaultApi, s, *output, terminal.err);
  progress.Clear();
  // Output that could not be written is the caller's to report.
  if (terminal.out.Err()) return kExitError;
  if (output->End(envelope, err) == 0) return kExitListed;
  return err ? failureStatus(envelope, err) : kExitError;
}

}  // namespace corvane::cmd
