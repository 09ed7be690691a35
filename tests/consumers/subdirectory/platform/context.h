// The consumer's own header of a name that corvane uses too: corvane's
// headers, which include theirs by a path relative to themselves, must not
// pick it up.
#pragma once

namespace consumer {
inline const char* contextName() { return "consumer"; }
}  // namespace consumer
