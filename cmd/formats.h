// The output formats of the user listing and of any JSON answer: text (the
// envelope's default text form), json, jsonl, table, csv and tsv.
#pragma once

#include <corvane/api_response.h>
#include <corvane/platform/error.h>
#include <corvane/platform/value.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flag_values.h"
#include "json_text.h"
#include "writer.h"

namespace corvane::cmd {

using corvanev1::APIResponse;
using corvanev1::Error;

// Receives the pages of one run, in order, then its end.
class UserOutput {
 public:
  virtual ~UserOutput() = default;
  // Writes or keeps a page that arrived. An error (the output could not be
  // written) ends the run.
  virtual Error Page(const std::shared_ptr<APIResponse>& page) = 0;
  // Ends the output. `err` is absent when every page arrived; otherwise it
  // ended the run, and `envelope` is the envelope it came with (may be null).
  // Returns the exit status: 0, or 1 after an error.
  virtual int End(const std::shared_ptr<APIResponse>& envelope, const Error& err) = 0;
  // The elements (the users, on a page of them) of `page`, which Page took
  // last: what a walk counts. These are those of its "values" list, unless
  // the output reads them from the answer's text (see ReadsBodyText).
  virtual std::size_t Elements(const APIResponse& page) const;
};

// The users of a page: its "values" list; null when it has none.
const corvanev1::List* UsersOf(const APIResponse& page);

// What the outputs but text show of each answer.
struct Selection {
  // --fields: the top-level members of each element, in this order; empty:
  // every member (json, jsonl) or `columns` (table, csv, tsv).
  std::vector<std::string> fields;
  // The columns of csv and tsv without --fields; empty: the members of the
  // first element, in its order.
  std::vector<std::string> columns;
  // Whether each answer is one element as a whole; otherwise its elements
  // are those of its "values" list, as a page's are.
  bool wholeAnswer = false;
};

// The members the listing shows by default: the table's columns.
std::vector<std::string> UserColumns();

// Reads the elements of an answer (see Selection::wholeAnswer) from its
// BodyText into `compact`, which takes that text over.
void ReadElements(APIResponse& answer, bool wholeAnswer, bool terminal, CompactElements& compact);

// Whether an output reads the answers' JSON text (so that the library must
// keep it: Configuration::KeepBodyText): every output but text and a table
// without --fields. Such an output reads nothing else of an answer but the
// members that are no array or object (Configuration::ShallowValues).
bool ReadsBodyText(OutputFormat format, const Selection& selection);

// Standard output and standard error, and what the command knows of them.
struct Terminal {
  Writer& out;
  Writer& err;
  bool outIsTerminal = false;
  int outColumns = 80;  // the width of standard output, when it is a terminal
  bool errIsTerminal = false;
};

// Writes the message of `e` and a line feed to standard error; on a terminal
// with what the server wrote into it made safe (see terminal_text.h).
void ReportError(const Terminal& terminal, const Error& e);

// What an output keeps until the run ends, counted against a limit, so that
// a server with pages without end cannot exhaust the memory.
class KeptBytes {
 public:
  explicit KeptBytes(std::size_t limit) : limit_(limit) {}
  // Counts `n` more bytes; the error once the total passes the limit (0: none).
  Error Add(std::size_t n);

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
};

// text: each page's envelope in its default text form, a line feed between
//   pages; an error's message on standard output, then its envelope. On a
//   terminal both with their controls made visible (see terminal_text.h).
// json: one JSON array of every element, then a line feed, written once
//   every page has arrived (a whole answer: that answer alone, not in an
//   array); after an error nothing, and the message on standard error. What
//   it keeps is at most `keepLimit` bytes (0: no limit).
// jsonl: one element per line, written as each page arrives; after an error
//   the message on standard error.
// Both write each element as the server wrote it, compacted (see
// AppendCompact: its numbers' digits, its members' order); with --fields an
// object's named members, in the order named, those it lacks left out (an
// element that is no object as it is). On a terminal the characters inside
// strings that could drive it are written as escapes.
// table: see table.h.
std::unique_ptr<UserOutput> NewUserOutput(OutputFormat format, const Terminal& terminal,
                                          std::size_t keepLimit, const Selection& selection = {});

}  // namespace corvane::cmd
