// Compiled by the suite with -fsyntax-only, never linked: a call that drops
// an Error, a Result, or a result that is the call's whole point (a new
// context and its cancel function, a client, a text, whether all of a
// rendering was written) must not compile under -Werror=unused-result.
#include "api_client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/value.h"

corvanev1::Error Fails();
corvanev1::Result<int> Computes();

void Misuse() {
  using namespace corvanev1;
#if defined(DROP_ERROR)
  Fails();
#elif defined(DROP_RESULT)
  Computes();
#elif defined(DROP_WITHCANCEL)
  WithCancel(Context::Background());
#elif defined(DROP_WITHTIMEOUT)
  WithTimeout(Context::Background(), Clock::duration(1));
#elif defined(DROP_WITHDEADLINE)
  WithDeadline(Context::Background(), Clock::now());
#elif defined(DROP_NEWAPICLIENT)
  NewAPIClient(Context(), nullptr);
#elif defined(DROP_SPRINTF)
  Sprintf("%v", {1});
#elif defined(DROP_TOSTRING)
  Value(1).ToString();
#elif defined(DROP_FPRINTF)
  Fprintf([](std::string_view) { return true; }, "%v", {1});
#endif
}
