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

// The page's "start", or the one it was asked for when it gives none.
double pageStart(const Map& values, int asked) {
  const Value* start = values.Find("start");
  const std::optional<double> n = start ? start->AsFloat() : std::nullopt;
  return n ? *n : asked;
}

PageLinks readLinks(const APIResponse& page, int asked) {
  static const Map none;
  const Map& values = page.Values ? *page.Values : none;
  PageLinks links;
  const Value* last = values.Find("isLastPage");
  if (last != nullptr && last->AsBool() == true) {
    links.last = true;
    return links;
  }
  const double start = pageStart(values, asked);
  const std::string where = "the page at start " + numberText(start);
  const Value* next = values.Find("nextPageStart");
  const std::optional<double> n = next ? next->AsFloat() : std::nullopt;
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
