#include "pager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>

#include "api_client.h"
#include "detail/page_fetches.h"

namespace corvanev1 {
namespace {

using PageResult = Result<std::shared_ptr<APIResponse>>;

// What a page says about the pages after it.
struct PageLinks {
  bool last = false;
  std::optional<int> next;  // the next page's start
  Error err;                // a page that links nowhere useful
};

// `asked` is the start the walk asked this page for. The next start must be
// greater: the page's own "start" is the server's word and proves nothing, so
// a page claiming "start":-1 cannot send the walk back to where it is. As the
// starts checked only grow, no start is ever checked twice.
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

// Checks the answer for the page at `start`: false, with `end` what the walk
// returns, when it ends the walk (the operation's error, no page, a page that
// links nowhere useful); otherwise `links` are the page's.
bool checkAnswer(const PageResult& answer, int start, PageLinks& links, PageResult& end) {
  if (answer.err) {
    end = answer;
    return false;
  }
  if (!answer.value) {
    end = {nullptr, Error("the operation returned no page")};
    return false;
  }
  links = readLinks(*answer.value, start);
  if (links.err) {
    end = {answer.value, links.err};
    return false;
  }
  return true;
}

// One page after another from `start`, each asked for once the one before
// it has been visited.
PageResult walkInTurn(const PagedOperation& operation, Map& asked, int start,
                      const PageVisitor& visit) {
  for (;;) {
    asked.Set("start", start);
    PageResult answer = operation(asked);
    PageLinks links;
    PageResult end;
    if (!checkAnswer(answer, start, links, end)) return end;
    if (Error visitErr = visit(answer.value)) return {answer.value, visitErr};
    if (links.last) return {nullptr, Error()};
    start = *links.next;
  }
}

// How far apart the pages after `page` are expected to start: its "limit"
// when that is a whole number of at least 1, else the step it made.
std::int64_t strideAfter(const APIResponse& page, int start, int next) {
  const std::optional<double> limit = page.Values.Get("limit").AsFloat();
  if (limit && *limit >= 1 && *limit <= INT_MAX && *limit == std::floor(*limit)) {
    return static_cast<std::int64_t>(*limit);
  }
  return std::max<std::int64_t>(1, std::int64_t{next} - start);
}

// The answer for the page at `start`, checked.
detail::PageStep checkStep(PageResult answer, int start) {
  PageLinks links;
  PageResult end;
  if (!checkAnswer(answer, start, links, end)) return {std::move(end), true, 0, 1};
  if (links.last) return {std::move(answer), true, 0, 1};
  const int next = *links.next;
  const std::int64_t stride = strideAfter(*answer.value, start, next);
  return {std::move(answer), false, next, stride};
}

// Visits the pages from the one checked in `step` on; once one is not the
// last, with up to `parallel` calls in flight, which `stop` cancels.
PageResult walkAhead(const PagedOperation& operation, const Map& asked, int parallel,
                     const CancelFunc& stop, detail::PageStep step, const PageVisitor& visit) {
  std::optional<detail::PageFetches> fetches;
  for (;;) {
    if (step.answer.err) return step.answer;
    if (!step.last && !fetches) {
      fetches.emplace(operation, asked, parallel, checkStep, stop);
      fetches->Begin(step);
    }
    if (Error visitErr = visit(step.answer.value)) return {step.answer.value, visitErr};
    if (step.last) return {nullptr, Error()};
    step.answer.value.reset();  // let go of the page before waiting for the next
    step = fetches->Next();
  }
}

PageResult walk(const PagedOperation& operation, std::optional<Map> options, PageOptions paging,
                const PageVisitor& visit, const CancelFunc& stop) {
  Map asked = options ? std::move(*options) : Map();
  if (paging.Limit) asked.Set("limit", *paging.Limit);
  if (paging.Parallel <= 1) return walkInTurn(operation, asked, paging.Start, visit);
  // The first page alone: its answer tells where the next ones start.
  asked.Set("start", paging.Start);
  detail::PageStep first = checkStep(operation(asked), paging.Start);
  return walkAhead(operation, asked, paging.Parallel, stop, std::move(first), visit);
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

// A walk whose calls `call` makes through `api` or, with pages in flight,
// through a client of the walk's own on a child of api's context, which the
// walk cancels as it ends: the calls still in flight then end at once.
template <class Call>
PageResult walkThrough(DefaultApiService& api, std::optional<Map> options, PageOptions paging,
                       const PageVisitor& visit, const Call& call) {
  if (paging.Parallel <= 1) {
    return walk([&](const std::optional<Map>& asked) { return call(api, asked); },
                std::move(options), paging, visit, CancelFunc());
  }
  const CancelableContext walkCtx = WithCancel(api.client->ctx);
  CancelOnExit release(walkCtx.cancel);
  const std::shared_ptr<APIClient> client = NewAPIClient(walkCtx.ctx, api.client->cfg);
  return walk([&](const std::optional<Map>& asked) { return call(*client->DefaultApi, asked); },
              std::move(options), paging, visit, walkCtx.cancel);
}

}  // namespace

Result<std::shared_ptr<APIResponse>> WalkPages(const PagedOperation& operation,
                                               std::optional<Map> options, PageOptions paging,
                                               const PageVisitor& visit) {
  return walk(operation, std::move(options), paging, visit, CancelFunc());
}

Result<std::shared_ptr<APIResponse>> WalkUserPages(DefaultApiService& api,
                                                   std::optional<Map> options, PageOptions paging,
                                                   const PageVisitor& visit) {
  return walkThrough(api, std::move(options), paging, visit,
                     [](DefaultApiService& through, const std::optional<Map>& asked) {
                       return through.GetUsers(asked);
                     });
}

Result<std::shared_ptr<APIResponse>> WalkPathPages(DefaultApiService& api, std::string_view path,
                                                   CallOptions call, PageOptions paging,
                                                   const PageVisitor& visit) {
  return walkThrough(api, std::nullopt, paging, visit,
                     [&](DefaultApiService& through, const std::optional<Map>& asked) {
                       CallOptions page = call;
                       page.Query = pageQuery(call.Query, asked);
                       return through.Call(path, page);
                     });
}

}  // namespace corvanev1
