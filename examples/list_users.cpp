// Lists a server's users with HTTP Basic credentials.
//
//   CORVANE_PASSWORD=... list_users https://git.example.com/rest admin [FILTER]
//
// Prints one line per user of the first page: the user name and the display
// name, separated by a tab.
#include <corvane/corvane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace corvanev1;

int main(int argc, char** argv) {
  const char* password = std::getenv("CORVANE_PASSWORD");
  if (argc < 3 || argc > 4 || password == nullptr) {
    std::fprintf(stderr, "usage: CORVANE_PASSWORD=... list_users BASE_URL USER [FILTER]\n");
    return 2;
  }

  // The whole exchange may take at most 6 seconds.
  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(6));
  CancelOnExit release(cancel);
  // The credentials travel in the context, by value.
  const Context ctx = WithValue(root, ContextBasicAuth, BasicAuth{argv[2], password});

  auto client = NewAPIClient(ctx, NewConfiguration(argv[1]));
  auto [response, err] = argc == 4 ? client->DefaultApi->GetUsers(Map{{"filter", argv[3]}})
                                   : client->DefaultApi->GetUsers();
  if (err) {
    // A transport failure, an expired deadline, or "Status: 401 Unauthorized, Body: ...".
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }

  // Decoded JSON: a lookup that finds nothing gives an absent value, whose
  // text is empty, so no step needs a check of its own.
  const Value& users = response->Values.Get("values");
  for (std::size_t i = 0; i < users.Len(); ++i) {
    const std::string_view name = users.At(i).Get("name").AsText().value_or("");
    const std::string_view displayName = users.At(i).Get("displayName").AsText().value_or("");
    std::printf("%.*s\t%.*s\n", static_cast<int>(name.size()), name.data(),
                static_cast<int>(displayName.size()), displayName.data());
  }
  return 0;
}
