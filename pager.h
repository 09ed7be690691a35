/// @file
/// Walking the pages of a paged operation.
///
/// The server answers list operations one page at a time. Each page's JSON
/// object holds "size", "limit", "start", "isLastPage", the page's items under
/// "values" and, when more pages follow, "nextPageStart": the "start" of the
/// next page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "api_response.h"
#include "default_api.h"
#include "platform/error.h"
#include "platform/export.h"
#include "platform/value.h"

namespace corvanev1 {

/// One call of a paged operation: the page its options ask for, "start" and
/// "limit" (int) among them. GetUsers has this shape.
using PagedOperation =
    std::function<Result<std::shared_ptr<APIResponse>>(const std::optional<Map>& options)>;

/// Gets each page's envelope as it arrives. An error it returns ends the walk
/// with that error.
using PageVisitor = std::function<Error(const std::shared_ptr<APIResponse>& page)>;

/// Where a walk starts, how large its pages are and how many are asked for
/// at once. A plain value.
struct CORVANE_EXPORT PageOptions {
  int Start = 0;             ///< "start" of the first page
  std::optional<int> Limit;  ///< "limit" of every page; the server's own size when absent
  /// The most calls of the operation in flight at once. 1 (or less): one
  /// page after another, on the caller's thread alone. Above 1, once the
  /// first page has come and is not the last, the walk starts this many
  /// threads of its own, which live until it returns, and asks for the pages
  /// ahead while the caller visits (see WalkPages).
  int Parallel = 1;
};

/// Calls `operation` for the page at paging.Start, hands the page to `visit`,
/// then asks for the page at its "nextPageStart", until a page whose
/// "isLastPage" is true has been visited. `options` go with every call, with
/// "start" and "limit" set for each page. One page is held at a time (see
/// Parallel for more): the walk lets go of a page before it asks for the next.
/// The operation's context (for an operation of a client, the client's)
/// bounds every call, and so the whole walk.
///
/// With paging.Parallel = N above 1, up to N calls are in flight at once, on
/// the walk's threads, for the pages after the last one checked. Their
/// starts are predicted: the page's "nextPageStart", then steps of its
/// "limit" (or of the step it made when it gives none). Each answer is
/// checked as it comes, in order, against the "nextPageStart" of the page
/// before it; the calls for starts predicted wrongly are dropped (those not
/// yet begun are never made, the answers of the others are thrown away) and
/// the walk goes on from the real "nextPageStart". So `visit` sees the same
/// pages in the same order as without Parallel, on the caller's thread, and
/// the first failing page in that order ends the walk in the same way. At
/// most N-1 calls go past the last page; at most 2N+1 pages are held at a
/// time (N in flight, N checked and waiting for `visit`, the one visited). A
/// call that has begun cannot be taken back: the walk waits for the calls in
/// flight before it returns (WalkUserPages cancels them first). `operation`
/// must be safe to call from several threads at once.
///
/// Returns (null, none) once the last page has been visited. Otherwise the
/// walk stops at the first error and returns it with the envelope of the page
/// it concerns (null when the operation gave none):
///   - the operation's error;
///   - the visitor's error;
///   - a page that is not the last and gives no "nextPageStart", or one that
///     is not a whole number greater than the start the walk asked that page
///     for, whatever "start" the page claims (a server that would otherwise
///     make the walk repeat itself or never end); such a page is not visited.
///     The starts of the pages checked only grow: no page is visited twice
///     (with Parallel, a start predicted wrongly may be asked for again).
CORVANE_EXPORT Result<std::shared_ptr<APIResponse>> WalkPages(const PagedOperation& operation,
                                                              std::optional<Map> options,
                                                              PageOptions paging,
                                                              const PageVisitor& visit);

/// WalkPages over api.GetUsers: every page of the users, `options` ("filter")
/// going with each request. With paging.Parallel above 1 the requests go
/// through a client of the walk's own (same configuration, so the same
/// Configuration::HTTPClient) bound to a child of api's context, which the
/// walk cancels as it returns: a request for a page it no longer needs ends
/// at once.
CORVANE_EXPORT Result<std::shared_ptr<APIResponse>> WalkUserPages(DefaultApiService& api,
                                                                  std::optional<Map> options,
                                                                  PageOptions paging,
                                                                  const PageVisitor& visit);

/// WalkPages over api.Call(path, call): every page of any paged path
/// ("/api/1.0/projects"), `call` going with each request, its query's
/// "start" and "limit" replaced by the walk's for each page.
/// With paging.Parallel above 1, as WalkUserPages, through a client of the
/// walk's own.
CORVANE_EXPORT Result<std::shared_ptr<APIResponse>> WalkPathPages(DefaultApiService& api,
                                                                  std::string_view path,
                                                                  CallOptions call,
                                                                  PageOptions paging,
                                                                  const PageVisitor& visit);

}  // namespace corvanev1
