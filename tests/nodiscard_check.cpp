// Compiled by the suite with -fsyntax-only, never linked: a call that drops
// an Error or a Result must not compile under -Werror=unused-result.
#include "platform/error.h"

corvanev1::Error Fails();
corvanev1::Result<int> Computes();

void Misuse() {
#if defined(DROP_ERROR)
  Fails();
#elif defined(DROP_RESULT)
  Computes();
#endif
}
