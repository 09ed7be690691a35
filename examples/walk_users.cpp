// Lists every user of a server, page after page, with a bearer token,
// sending a request again after a passing failure, within 30 seconds.
//
//   CORVANE_TOKEN=... walk_users https://git.example.com/rest
//
// Prints the user name of every user, one a line, then "N users in P pages".
// The README shows its core lines, which a test finds here.
#include <corvane/corvane.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace corvanev1;

int main(int argc, char** argv) {
  const char* token = std::getenv("CORVANE_TOKEN");
  if (argc != 2 || token == nullptr || *token == '\0') {
    std::fprintf(stderr, "usage: CORVANE_TOKEN=... walk_users BASE_URL\n");
    return 2;
  }
  const std::string baseUrl = argv[1];

  // The whole walk, every page and every retry, may take at most 30 seconds.
  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  CancelOnExit release(cancel);
  // Sent as "Authorization: Bearer <token>".
  const Context ctx = WithValue(root, ContextAccessToken, std::string(token));

  // Up to 3 retries after 429, 502, 503, 504 or a failed connection, waiting
  // as Retry-After asks or backing off, never past the deadline.
  auto cfg = NewConfiguration(baseUrl);  // e.g. https://git.example.com/rest
  http::RetryPolicy retries;
  retries.MaxRetries = 3;
  cfg->HTTPClient = http::NewRetryingClient(http::DefaultClient(), retries);
  auto client = NewAPIClient(ctx, cfg);

  // Each page as it arrives; the walk holds one page at a time.
  std::size_t users = 0;
  std::size_t pages = 0;
  auto printNames = [&](const std::shared_ptr<APIResponse>& page) {
    const Value& values = page->Values.Get("values");
    for (std::size_t i = 0; i < values.Len(); ++i) {
      std::string name(values.At(i).Get("name").AsText().value_or(""));
      std::printf("%s\n", name.c_str());
    }
    users += values.Len();
    ++pages;
    return Error();  // an error returned here would end the walk
  };
  // From the first page, in the server's page size, every user.
  auto [last, err] = WalkUserPages(*client->DefaultApi, std::nullopt, PageOptions{}, printNames);
  if (err) {
    // An error status after the retries, the deadline, or pages that do not link up.
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%zu users in %zu pages\n", users, pages);
  return 0;
}
