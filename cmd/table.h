// The table output: for people, not for programs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/formats.h"

namespace corvane::cmd {

// Aligned columns NAME, DISPLAY NAME, EMAIL, ACTIVE and TYPE under a header
// line, one user per line, printed once every page has arrived (after an
// error: nothing, and the message on standard error). Columns are as wide as
// their widest text, two spaces apart. On a terminal the name, display name
// and e-mail columns are narrowed, widest first, until a line fits its
// width, and text wider than its column is cut with "…". Control characters
// and bytes that are not UTF-8 are shown as U+FFFD, so that no text from the
// server reaches a terminal as a control sequence.
// It keeps at most `keepLimit` bytes of rows (0: no limit).
std::unique_ptr<UserOutput> NewTableOutput(const Terminal& terminal, std::size_t keepLimit);

// `text` with every control character and every byte that is not UTF-8
// replaced by U+FFFD.
std::string Printable(std::string_view text);

// The number of characters (code points) of UTF-8 text.
std::size_t Columns(std::string_view text);

// `text` cut to at most `width` characters, the last of them "…" when it
// was cut.
std::string CutTo(std::string_view text, std::size_t width);

}  // namespace corvane::cmd
