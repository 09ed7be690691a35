// Servers whose pages would send a walk back to a start it has already
// asked for, or keep it on one start: the walk through the library and the
// command's --all both refuse them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

// A page that is not the last, claiming `start` and linking to `next`; its
// one user is named `name`.
inline std::string HostilePage(int start, int next, const std::string& name) {
  return R"({"size":1,"limit":1,"isLastPage":false,"values":[{"name":")" + name +
         R"("}],"start":)" + std::to_string(start) + R"(,"nextPageStart":)" + std::to_string(next) +
         "}";
}

struct HostilePages {
  std::string what;
  std::map<std::size_t, std::string> bodyByStart;  // for fixture::ScriptedPages
  std::vector<std::string> visited;                // the users of the pages visited, in order
  std::string message;                             // the walk's error
};

// Each would have the walk ask for the same pages until its deadline.
inline std::vector<HostilePages> HostilePageSequences() {
  const std::string after = ": not a whole number after the start asked for";
  return {
      {"a first page that claims start -1 and links to 0",
       {{0, HostilePage(-1, 0, "p0")}},
       {},
       "the page at start 0 gives nextPageStart 0" + after},
      {"a second page that claims start -1 and links back to 0",
       {{0, HostilePage(0, 25, "p0")}, {25, HostilePage(-1, 0, "p25")}},
       {"p0"},
       "the page at start 25 gives nextPageStart 0" + after},
      {"a page that claims a start before its own and links to itself",
       {{0, HostilePage(0, 25, "p0")}, {25, HostilePage(20, 25, "p25")}},
       {"p0"},
       "the page at start 25 gives nextPageStart 25" + after},
      {"a third page that links back to the second",
       {{0, HostilePage(0, 25, "p0")},
        {25, HostilePage(25, 50, "p25")},
        {50, HostilePage(10, 25, "p50")}},
       {"p0", "p25"},
       "the page at start 50 gives nextPageStart 25" + after},
  };
}

}  // namespace corvane::testing
