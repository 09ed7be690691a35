/*
 * Concurrent first searches wait while one compiles the expression.
 */
#include "pattern.h"

namespace corvanev1 {

bool Pattern::Search(std::string_view text) const {
  // If assign throws, the next call tries again.
  std::call_once(once_,
                 [this] { regex_.assign(expression_, std::regex::icase | std::regex::optimize); });
  return std::regex_search(text.begin(), text.end(), regex_);
}

}  // namespace corvanev1
