#include "pager.h"

#include <climits>
#include <cmath>
#include <string>

namespace corvanev1 {
namespace {

// What a page says about the pages after it.
struct PageLinks {
  bool last = false;
  std::optional<int> next;  // the next page's start
  Error err;                // a page that links nowhere useful
};

std::string numberText(double n) { return Value(n).ToString(); }

PageLinks readLinks(const APIResponse& page, int asked) {
  PageLinks links;
  if (page.Values.Get("isLastPage").AsBool() == true) {
    links.last = true;
    return links;
  }
  // The page's "start", or the one it was asked for when it gives none.
  const double start = page.Values.Get("start").AsFloat().value_or(asked);
  const std::string where = "the page at start " + numberText(start);
  const std::optional<double> n = page.Values.Get("nextPageStart").AsFloat();
  if (!n) {
    links.err = Error(where + " is not the last page but gives no nextPageStart");
  } else if (!(*n > start) || *n > INT_MAX || *n != std::floor(*n)) {
    links.err = Error(where + " gives nextPageStart " + numberText(*n) +
                      ": not a whole number after the page's start");
  } else {
    links.next = static_cast<int>(*n);
  }
  return links;
}

}  // namespace

Result<std::shared_ptr<APIResponse>> WalkPages(const PagedOperation& operation,
                                               std::optional<Map> options, PageOptions paging,
                                               const PageVisitor& visit) {
  Map asked = options ? std::move(*options) : Map();
  if (paging.Limit) asked.Set("limit", *paging.Limit);
  int start = paging.Start;
  for (;;) {
    asked.Set("start", start);
    auto [page, err] = operation(asked);
    if (err) return {page, err};
    if (!page) return {nullptr, Error("the operation returned no page")};
    const PageLinks links = readLinks(*page, start);
    if (links.err) return {page, links.err};
    if (Error visitErr = visit(page)) return {page, visitErr};
    if (links.last) return {nullptr, Error()};
    start = *links.next;
  }
}

Result<std::shared_ptr<APIResponse>> WalkUserPages(DefaultApiService& api,
                                                   std::optional<Map> options, PageOptions paging,
                                                   const PageVisitor& visit) {
  return WalkPages([&api](const std::optional<Map>& o) { return api.GetUsers(o); },
                   std::move(options), paging, visit);
}

}  // namespace corvanev1
