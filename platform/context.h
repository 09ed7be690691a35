/// @file
/// Contexts: an immutable bag of values with an optional deadline and
/// cancellation. Derived contexts add one value, a deadline or a cancel
/// function; a request bound to a context fails once the context is done.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "error.h"
#include "export.h"

namespace corvanev1 {

/// The clock of deadlines and timeouts.
using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextNode;
struct CancelState;
struct ContextAccess;
}  // namespace detail

/// A handle to a context. Copies share the same context. A default-constructed
/// Context is "no context": it holds nothing, never ends, and a request given
/// no context is sent unbound and without credentials.
///
/// Threads: a context never changes once made, but for ending; copies of it
/// are read, passed on and derived from by any number of threads at once,
/// and every one sees its end (a deadline, a cancellation from any thread).
class CORVANE_EXPORT Context {
 public:
  Context() = default;

  /// The root context: no values, no deadline, never cancelled.
  static Context Background();

  /// False for "no context".
  explicit operator bool() const noexcept { return node_ != nullptr; }

  /// The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const noexcept;
  /// True once the deadline has passed or the context (or an ancestor) was cancelled.
  bool Done() const noexcept { return static_cast<bool>(Err()); }
  /// Absent while the context is live; otherwise "context deadline exceeded"
  /// (code DeadlineExceeded) or "context canceled" (code Canceled), whichever
  /// happened first.
  Error Err() const noexcept;

  /// The value stored under a key equal to `key` (same type, equal value),
  /// nearest first; null when there is none.
  template <class K>
  const std::any* Value(const K& key) const noexcept;

  /// The value under `key` when it is exactly of type T; null otherwise.
  template <class T, class K>
  const T* ValueAs(const K& key) const noexcept {
    return std::any_cast<T>(Value(key));
  }

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const std::any* lookup(std::type_index type, const void* key,
                         bool (*equal)(const std::any&, const void*)) const noexcept;
  std::shared_ptr<const detail::ContextNode> node_;
};

/// Cancels the context it came with. Safe to call more than once and from any
/// thread; calls after the first do nothing.
class CORVANE_EXPORT CancelFunc {
 public:
  CancelFunc() = default;
  /// Cancels the context; a default-constructed CancelFunc does nothing.
  void operator()() const noexcept;

 private:
  friend struct detail::ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

/// Runs a cancel function when the scope ends: `CancelOnExit guard(cancel);`.
/// It belongs to the scope, and so to the thread, that made it.
class CORVANE_EXPORT CancelOnExit {
 public:
  /// Runs `cancel` when the guard goes out of scope.
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc cancel_;
};

/// A derived context and the function that cancels it; each is shared by
/// threads as its type allows.
struct CORVANE_EXPORT CancelableContext {
  Context ctx;        ///< the new context
  CancelFunc cancel;  ///< cancels it (and its children); release it when done
};

/// A child of `parent` that can be cancelled. A "no context" parent counts as Background().
[[nodiscard]] CORVANE_EXPORT CancelableContext WithCancel(const Context& parent);
/// A child that ends at `deadline` (or earlier, with its parent).
[[nodiscard]] CORVANE_EXPORT CancelableContext WithDeadline(const Context& parent,
                                                            Clock::time_point deadline);
/// A child that ends `timeout` from now.
[[nodiscard]] CORVANE_EXPORT CancelableContext WithTimeout(const Context& parent,
                                                           Clock::duration timeout);

/// A child that holds `value` under `key`. Keys are compared by type and
/// value, so keys of distinct types never collide; a string literal, as key
/// or value, is stored as std::string.
template <class K, class V>
Context WithValue(const Context& parent, K&& key, V&& value);

// ---- implementation ----

namespace detail {

/// Text given as a string literal or a C string is stored as std::string,
/// both as a key and as a value.
template <class K>
using StoredKey =
    std::conditional_t<std::is_convertible_v<K, const char*>, std::string, std::remove_cvref_t<K>>;
template <class V>
using StoredValue = StoredKey<V>;

/// Builds contexts for the templates above; the library's own business.
struct CORVANE_EXPORT ContextAccess {
  static Context withValue(const Context& parent, std::type_index type, std::any key,
                           std::any value);
  static CancelableContext withCancel(const Context& parent,
                                      std::optional<Clock::time_point> deadline);
};

}  // namespace detail

template <class K>
const std::any* Context::Value(const K& key) const noexcept {
  using Stored = detail::StoredKey<K>;
  const Stored probe(key);
  return lookup(typeid(Stored), &probe, [](const std::any& stored, const void* wanted) {
    const auto* s = std::any_cast<Stored>(&stored);
    return s != nullptr && *s == *static_cast<const Stored*>(wanted);
  });
}

template <class K, class V>
Context WithValue(const Context& parent, K&& key, V&& value) {
  using Stored = detail::StoredKey<K>;
  return detail::ContextAccess::withValue(parent, typeid(Stored),
                                          std::any(Stored(std::forward<K>(key))),
                                          std::any(detail::StoredValue<V>(std::forward<V>(value))));
}

}  // namespace corvanev1
