// Sends a bearer token taken from an OAuth 2.0 token source.
//
//   CORVANE_TOKEN=... oauth2_token https://git.example.com/rest
//
// The token source here reads the token from the environment; a real one
// would fetch it from an authorisation server, cache it and refresh it
// before it expires. Prints the envelope's default text form.
#include <corvane/corvane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace corvanev1;

namespace {

// Gives the token in CORVANE_TOKEN, read again on every request.
class EnvironmentTokenSource final : public oauth2::TokenSource {
 public:
  Result<oauth2::Token> GetToken() override {
    const char* token = std::getenv("CORVANE_TOKEN");
    if (token == nullptr || *token == '\0') return {{}, Error("CORVANE_TOKEN holds no token")};
    return {oauth2::Token{token, "Bearer"}, {}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: CORVANE_TOKEN=... oauth2_token BASE_URL\n");
    return 2;
  }

  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(6));
  CancelOnExit release(cancel);
  // The source is asked for a token on each request; its token goes out as
  // "Authorization: <type> <token>". A source's error fails the request.
  std::shared_ptr<oauth2::TokenSource> tokens = std::make_shared<EnvironmentTokenSource>();
  const Context ctx = WithValue(root, ContextOAuth2, tokens);

  auto client = NewAPIClient(ctx, NewConfiguration(argv[1]));
  auto [response, err] = client->DefaultApi->GetUsers();
  if (err) std::printf("%s\n", err.message().c_str());
  std::printf("%s\n", Sprintf("%v", {ToValue(response)}).c_str());
  return err ? 1 : 0;
}
