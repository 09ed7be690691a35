/*
 * Keeps each context as an immutable node that points to its parent, so deriving one adds a node
 * and leaves the parent untouched. Deadlines are merged downwards when a node is made, while
 * values and cancellations are found by walking up the chain. Cancelling only stamps a time into a
 * state shared by the node and its CancelFunc; nothing is pushed to children, which see it when
 * they next ask Err.
 */
#include "context.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace corvanev1 {
namespace detail {

struct CancelState {
  // Nanoseconds on the steady clock at which cancel() was first called; 0 while live.
  std::atomic<std::int64_t> canceledAt{0};
};

// A node owns its parent but knows nothing of its children, so a chain lives as long as some
// handle to its lower end does.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::optional<Clock::time_point> deadline;  // effective: the earliest along the chain
  std::shared_ptr<CancelState> cancel;        // set on cancelable nodes
  // Value nodes only.
  std::type_index keyType = typeid(void);
  std::any key;
  std::any value;
};

}  // namespace detail

namespace {

// Counts in the clock's own ticks, as Err does for the deadline, so the two can be compared
// directly.
std::int64_t nowNanos() noexcept {
  // Never 0, so that 0 can mean "not cancelled".
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

const std::shared_ptr<const detail::ContextNode>& backgroundNode() {
  static const auto node = std::make_shared<const detail::ContextNode>();
  return node;
}

}  // namespace

Context Context::Background() { return Context(backgroundNode()); }

std::optional<Clock::time_point> Context::Deadline() const noexcept {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

Error Context::Err() const noexcept {
  if (!node_) return Error();
  // The first event wins: the earliest cancellation along the chain, or the
  // deadline once it has passed.
  std::int64_t first = 0;
  bool byDeadline = false;
  // The walk goes on past a cancelled node, because an ancestor may have been cancelled earlier.
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel) {
      const std::int64_t at = n->cancel->canceledAt.load(std::memory_order_acquire);
      if (at != 0 && (first == 0 || at < first)) first = at;
    }
  }
  if (node_->deadline) {
    const std::int64_t deadline = node_->deadline->time_since_epoch().count();
    // Once cancelled, the deadline is compared with the cancel time, not with the present. With a
    // deadline at 100, a cancel at 80 still reads as canceled at 200, and a cancel at 120 as
    // deadline exceeded; a tie goes to the deadline.
    if (first != 0 ? deadline <= first : Clock::now() >= *node_->deadline) {
      first = deadline;
      byDeadline = true;
    }
  }
  if (byDeadline) {
    static const Error deadlineExceeded("context deadline exceeded", ErrorCode::DeadlineExceeded);
    return deadlineExceeded;
  }
  if (first != 0) {
    static const Error canceled("context canceled", ErrorCode::Canceled);
    return canceled;
  }
  return Error();
}

const std::any* Context::lookup(std::type_index type, const void* key,
                                bool (*equal)(const std::any&, const void*)) const noexcept {
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Root and cancel nodes keep typeid(void) as keyType, which no key has, so they are passed
    // over. The pointer returned lies inside the node and lasts only as long as the node.
    if (n->keyType == type && equal(n->key, key)) return &n->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const noexcept {
  if (!state_) return;
  std::int64_t expected = 0;
  // Swaps only from 0, so a repeated call cannot move the recorded time that Err compares.
  state_->canceledAt.compare_exchange_strong(expected, nowNanos(), std::memory_order_acq_rel);
}

Context detail::ContextAccess::withValue(const Context& parent, std::type_index type, std::any key,
                                         std::any value) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent ? parent.node_ : backgroundNode();
  // Copied because Deadline() and Err() read only the node's own deadline.
  node->deadline = node->parent->deadline;
  node->keyType = type;
  node->key = std::move(key);
  node->value = std::move(value);
  return Context(std::move(node));
}

CancelableContext detail::ContextAccess::withCancel(const Context& parent,
                                                    std::optional<Clock::time_point> deadline) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent ? parent.node_ : backgroundNode();
  node->deadline = node->parent->deadline;
  // A child can only tighten the deadline: under a parent ending in 5 s, asking for 10 s keeps 5
  // and asking for 2 s gives 2.
  if (deadline && (!node->deadline || *deadline < *node->deadline)) node->deadline = deadline;
  node->cancel = std::make_shared<detail::CancelState>();
  // Taken before the node is moved away below. It shares the state alone, so holding a CancelFunc
  // does not keep the chain alive.
  CancelFunc cancel(node->cancel);
  return CancelableContext{Context(std::move(node)), std::move(cancel)};
}

CancelableContext WithCancel(const Context& parent) {
  return detail::ContextAccess::withCancel(parent, std::nullopt);
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  return detail::ContextAccess::withCancel(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, Clock::duration timeout) {
  // The timeout runs from this call, not from first use; zero or less gives a context that is
  // already done.
  return detail::ContextAccess::withCancel(parent, Clock::now() + timeout);
}

}  // namespace corvanev1
