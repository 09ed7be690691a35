#include "pager.h"

#include <climits>
#include <cmath>
#include <string>

#include "api_client.h"

namespace corvanev1 {
namespace {

// What a page says about the pages after it.
struct PageLinks {
  bool last = false;
  std::optional<int> next;  // the next page's start
  Error err;                // a page that links nowhere useful
};

// `asked` is the start the walk asked this page for. The next start must be
// greater: the page's own "start" is the server's word and proves nothing, so
// a page claiming "start":-1 cannot send the walk back to where it is. As the
// starts asked for only grow, no start is ever asked for twice.
PageLinks readLinks(const APIResponse& page, int asked) {
  PageLinks links;
  if (page.Values.Get("isLastPage").AsBool() == true) {
    links.last = true;
    return links;
  }
  const std::string where = "the page at start " + std::to_string(asked);
  const std::optional<double> n = page.Values.Get("nextPageStart").AsFloat();
  if (!n) {
    links.err = Error(where + " is not the last page but gives no nextPageStart");
  } else if (!(*n > asked) || *n > INT_MAX || *n != std::floor(*n)) {
    links.err = Error(where + " gives nextPageStart " + Value(*n).ToString() +
                      ": not a whole number after the start asked for");
  } else {
    links.next = static_cast<int>(*n);
  }
  return links;
}

// The query of `call` with the "start" and "limit" a walk asks for.
QueryParams pageQuery(const QueryParams& query, const std::optional<Map>& asked) {
  QueryParams paged = query;
  for (const char* name : {"start", "limit"}) {
    const Value* v = asked ? asked->Find(name) : nullptr;
    if (v != nullptr) {
      paged[name] = {parameterToString(*v, "")};
    } else {
      paged.erase(name);
    }
  }
  return paged;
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

Result<std::shared_ptr<APIResponse>> WalkPathPages(DefaultApiService& api, std::string_view path,
                                                   CallOptions call, PageOptions paging,
                                                   const PageVisitor& visit) {
  return WalkPages(
      [&](const std::optional<Map>& asked) {
        CallOptions page = call;
        page.Query = pageQuery(call.Query, asked);
        return api.Call(path, page);
      },
      std::nullopt, paging, visit);
}

}  // namespace corvanev1
