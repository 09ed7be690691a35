// Boost.JSON's compiled part, for the JSON encoder target's oracle only.
#include <boost/json/src.hpp>  // IWYU pragma: keep
