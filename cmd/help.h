// The text of `corvane --help`.
#pragma once

#include <string_view>

namespace corvane::cmd {

std::string_view HelpText();

}  // namespace corvane::cmd
