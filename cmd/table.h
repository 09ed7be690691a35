// The table output: for people, not for programs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "formats.h"

namespace corvane::cmd {

// Aligned columns NAME, DISPLAY NAME, EMAIL, ACTIVE and TYPE under a header
// line, one user per line, printed once every page has arrived (after an
// error: nothing, and the message on standard error). Columns are as wide as
// their widest text, two spaces apart, widths in terminal columns (see
// DisplayWidth). On a terminal the display name and e-mail columns are
// narrowed, widest first, until a line fits its width, and text wider than
// its column is cut with "…"; the name column is never cut. Every cell is
// made safe (TerminalSafe: controls and bytes that are not UTF-8 shown as
// escapes), in a file too, so that no text from the server reaches a
// terminal as a control sequence and every cell's width is known.
// It keeps at most `keepLimit` bytes of rows (0: no limit).
// With --fields the columns are the members named, headed by their names,
// and any of them may narrow; each cell is CellText of its member.
std::unique_ptr<UserOutput> NewTableOutput(const Terminal& terminal, std::size_t keepLimit,
                                           const Selection& selection);

// The columns UTF-8 text takes on a terminal: two for a wide character (CJK,
// most emoji), none for a combining mark or a joiner, one for the others.
std::size_t DisplayWidth(std::string_view text);

// `text` cut to at most `width` columns between grapheme clusters (never
// between a character and its combining marks), ending in "…" when it was
// cut; it may come out a column short when a wide character does not fit.
std::string CutTo(std::string_view text, std::size_t width);

}  // namespace corvane::cmd
