// Boost.JSON's compiled part, built into this library from its headers:
// users need no Boost package, and in a shared build none of its names
// leave the library.
#include <boost/json/src.hpp>  // IWYU pragma: keep
