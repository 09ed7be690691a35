// A program built outside the tree, as an adopter builds one: it includes
// <corvane/corvane.h> only and lists the users of the server it is given.
//
//   CORVANE_PASSWORD=... consumer BASE_URL USER
//
// Prints "users: N first: NAME" and exits 0, or prints the error and exits 1.
#include <corvane/corvane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef CONSUMER_OWN_CONTEXT_H
#include "platform/context.h"  // the consumer's own header of that name
#endif

int main(int argc, char** argv) {
  using namespace corvanev1;
  const char* password = std::getenv("CORVANE_PASSWORD");
  if (argc != 3 || password == nullptr) {
    std::fprintf(stderr, "usage: CORVANE_PASSWORD=... consumer BASE_URL USER\n");
    return 2;
  }
#ifdef CONSUMER_OWN_CONTEXT_H
  if (consumer::contextName() != std::string("consumer")) return 3;
#endif
  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(6));
  CancelOnExit release(cancel);
  const Context ctx = WithValue(root, ContextBasicAuth, BasicAuth{argv[2], password});
  auto client = NewAPIClient(ctx, NewConfiguration(argv[1]));
  auto [response, err] = client->DefaultApi->GetUsers();
  if (err) {
    std::printf("%s\n", err.message().c_str());
    return 1;
  }
  const Value* users = response->Values ? response->Values->Find("values") : nullptr;
  const List* list = users != nullptr ? users->Elements() : nullptr;
  const Map* first = list != nullptr && !list->empty() ? list->front().AsMap() : nullptr;
  const Value* name = first != nullptr ? first->Find("name") : nullptr;
  std::printf("users: %zu first: %s\n", list != nullptr ? list->size() : 0,
              name != nullptr ? std::string(name->AsText().value_or("")).c_str() : "");
  return 0;
}
