// The csv and tsv outputs: one row per element under a header row, for
// spreadsheets and the tools of the shell.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "formats.h"

namespace corvane::cmd {

// csv (RFC 4180): the header row of the column names, then one row per
// element, each line ended by CR LF as RFC 4180 has it (what spreadsheets
// and CSV readers expect; they all read it); a cell is quoted, its quotes
// doubled, when it holds '"', ',', CR or LF.
// tsv: the same rows, cells apart by a tab, lines ended by a line feed; in a
// cell, tab, line feed, carriage return and backslash are written as \t,
// \n, \r and \\.
// The columns are the selection's fields, else its columns, else the
// members of the first element; each cell is CellText of its member
// (strings as their characters, numbers as the server wrote them,
// true/false, empty for null or a missing member, other values as compact
// JSON). Rows are written as each page arrives; after an error the message
// goes to standard error. On a terminal each cell shows its controls as
// escapes (TerminalSafe).
std::unique_ptr<UserOutput> NewDelimitedOutput(bool csv, const Terminal& terminal,
                                               const Selection& selection);

// A cell as csv and tsv write it.
std::string CsvCell(std::string_view text);
std::string TsvCell(std::string_view text);

}  // namespace corvane::cmd
