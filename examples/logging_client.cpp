// A custom http::Client: logs each request and its outcome on standard
// error and hands the request on to the default client.
//
//   CORVANE_PASSWORD=... logging_client https://git.example.com/rest admin
//
// Prints the number of users on the first page.
#include <corvane/corvane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

using namespace corvanev1;

namespace {

class LoggingClient final : public http::Client {
 public:
  explicit LoggingClient(std::shared_ptr<http::Client> next) : next_(std::move(next)) {}

  Result<std::shared_ptr<http::Response>> Do(const http::Request& request) override {
    const auto started = std::chrono::steady_clock::now();
    std::fprintf(stderr, "> %s %s\n", request.Method.c_str(), request.URL.String().c_str());
    auto result = next_->Do(request);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    if (result.err) {
      std::fprintf(stderr, "< error after %lld ms: %s\n", static_cast<long long>(ms),
                   result.err.message().c_str());
    } else {
      // The headers are in; the body is still to be read by the caller.
      std::fprintf(stderr, "< %s after %lld ms\n", result.value->Status.c_str(),
                   static_cast<long long>(ms));
    }
    return result;
  }

 private:
  std::shared_ptr<http::Client> next_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("CORVANE_PASSWORD");
  if (argc != 3 || password == nullptr) {
    std::fprintf(stderr, "usage: CORVANE_PASSWORD=... logging_client BASE_URL USER\n");
    return 2;
  }

  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(6));
  CancelOnExit release(cancel);
  const Context ctx = WithValue(root, ContextBasicAuth, BasicAuth{argv[2], password});

  // Every request of this client goes through the logging client first.
  auto cfg = NewConfiguration(argv[1]);
  cfg->HTTPClient = std::make_shared<LoggingClient>(http::DefaultClient());
  auto client = NewAPIClient(ctx, cfg);

  auto [response, err] = client->DefaultApi->GetUsers();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%zu users\n", response->Values.Get("values").Len());
  return 0;
}
