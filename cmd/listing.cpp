#include "cmd/listing.h"

#include "cmd/progress.h"
#include "corvane.h"
#include "platform/retry_client.h"

namespace corvane::cmd {
namespace {

using namespace corvanev1;

// The deadline's context with the credentials: a bearer token or Basic.
Context withCredentials(const Context& root, const Settings& s) {
  if (s.token) return WithValue(root, ContextAccessToken, *s.token);
  const BasicAuth basicAuth{s.user, s.password.value_or("")};
  return WithValue(root, ContextBasicAuth, basicAuth);
}

std::shared_ptr<Configuration> configuration(const Settings& s) {
  auto cfg = NewConfiguration(s.baseUrl);
  cfg->MaxResponseSize = s.maxResponseSize;
  if (s.retries > 0) {
    http::RetryPolicy policy;
    policy.MaxRetries = s.retries;
    cfg->HTTPClient = http::NewRetryingClient(http::DefaultClient(), policy);
  }
  return cfg;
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

Result<std::shared_ptr<APIResponse>> onePage(DefaultApiService& api, const Settings& s,
                                             UserOutput& output) {
  auto [response, err] = api.GetUsers(options(s));
  if (err) return {response, err};
  return {response, output.Page(response)};
}

Result<std::shared_ptr<APIResponse>> allPages(DefaultApiService& api, const Settings& s,
                                              UserOutput& output, Progress& progress) {
  return WalkUserPages(api, options(s), PageOptions{0, s.limit},
                       [&](const std::shared_ptr<APIResponse>& page) {
                         const List* users = UsersOf(*page);
                         progress.Page(users ? users->size() : 0);
                         return output.Page(page);
                       });
}

// The progress line goes where it cannot mix with the listing (see
// ProgressStyleFor), and not onto the terminal that the listing streams to
// (its own lines then show how far it got).
ProgressStyle progressStyle(const Settings& s, const ProgressPlace& place) {
  const bool streams = s.output == OutputFormat::Text || s.output == OutputFormat::Jsonl;
  if (!s.all || !s.progress || (streams && place.outIsTerminal)) return ProgressStyle::Off;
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

int ListUsers(const Settings& s, const Terminal& terminal, const ProgressPlace& place) {
  // The deadline covers the whole run, from connecting to the last byte of
  // the last page, every retry included.
  auto [root, cancel] = WithTimeout(Context::Background(), s.timeout);
  CancelOnExit releaseDeadline(cancel);
  auto client = NewAPIClient(withCredentials(root, s), configuration(s));
  const std::unique_ptr<UserOutput> output = NewUserOutput(s.output, terminal, s.maxResponseSize);

  Progress progress(terminal.err, progressStyle(s, place), place.errColumns);
  auto [envelope, err] = s.all ? allPages(*client->DefaultApi, s, *output, progress)
                               : onePage(*client->DefaultApi, s, *output);
  progress.Clear();
  // Output that could not be written is the caller's to report.
  if (terminal.out.Err()) return kExitError;
  if (output->End(envelope, err) == 0) return kExitListed;
  return err ? failureStatus(envelope, err) : kExitError;
}

}  // namespace corvane::cmd
