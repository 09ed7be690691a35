// The output formats of the user listing: text (the envelope's default text
// form), json, jsonl and table.
#pragma once

#include <cstddef>
#include <memory>

#include "api_response.h"
#include "cmd/flag_values.h"
#include "cmd/writer.h"
#include "platform/error.h"
#include "platform/value.h"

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
};

// The users of a page: its "values" list; null when it has none.
const corvanev1::List* UsersOf(const APIResponse& page);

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
// json: one JSON array of every user, then a line feed, written once every
//   page has arrived; after an error nothing, and the message on standard
//   error. What it keeps is at most `keepLimit` bytes (0: no limit).
// jsonl: one JSON object per user and line, written as each page arrives;
//   after an error the message on standard error.
// table: see table.h.
std::unique_ptr<UserOutput> NewUserOutput(OutputFormat format, const Terminal& terminal,
                                          std::size_t keepLimit);

}  // namespace corvane::cmd
