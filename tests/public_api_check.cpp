// Compiled by the suite with -fsyntax-only, never linked: the public API
// (corvane.h) leaves the library's internals out.
#include "corvane.h"

// The content-type patterns' regular expressions stay in the library.
#if defined(_GLIBCXX_REGEX) || defined(_GLIBCXX_MUTEX)
#error "<regex> or <mutex> reached the public headers"
#endif

#include <type_traits>

template <class T, class = void>
struct Complete : std::false_type {};
template <class T>
struct Complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

static_assert(!Complete<corvanev1::Pattern>::value, "the pattern class is the library's own");
