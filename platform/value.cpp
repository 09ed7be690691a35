// The value model; see value.h.
#include "platform/value.h"
