/*
 * Writes users as delimited rows, page by page, in either of two dialects chosen by one flag. Page
 * splits an answer into elements, picks the cells for the columns and passes them to writeRow,
 * which escapes and joins them. The column list and the header flag last across pages, so the
 * header is written once and later pages keep the same columns.
 */
#include "delimited.h"

#include <vector>

#include "json_text.h"
#include "terminal_text.h"

namespace corvane::cmd {
namespace {

class DelimitedOutput final : public UserOutput {
 public:
  DelimitedOutput(bool csv, const Terminal& t, const Selection& selection)
      : csv_(csv),
        t_(t),
        selection_(selection),
        columns_(selection.fields.empty() ? selection.columns : selection.fields) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    ReadElements(*page, selection_.wholeAnswer, false, compact_);
    for (std::string_view element : compact_.elements()) {
      // Without a selection the first element fixes the columns: members that appear only in later
      // elements are not shown.
      if (columns_.empty() && !headerWritten_) columns_ = MemberNames(element);
      writeHeader();
      std::vector<std::string> cells;
      for (const auto& member : Members(element, columns_)) cells.push_back(CellText(member));
      writeRow(cells);
    }
    t_.out.Flush();
    return t_.out.Err();
  }

  // Ignores its argument and counts what the latest Page call left in compact_, so it has to be
  // asked after that call.
  std::size_t Elements(const APIResponse&) const override { return compact_.elements().size(); }

  int End(const std::shared_ptr<APIResponse>&, const Error& err) override {
    if (!err) {
      // Gives an answer without elements its header row when the selection named columns;
      // otherwise it does nothing.
      writeHeader();
      return 0;
    }
    t_.out.Flush();
    ReportError(t_, err);
    return 1;
  }

 private:
  void writeHeader() {
    if (headerWritten_ || columns_.empty()) return;
    headerWritten_ = true;
    writeRow(columns_);
  }

  void writeRow(const std::vector<std::string>& cells) {
    line_.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line_.push_back(csv_ ? ',' : '\t');
      // Controls are replaced before quoting, so the quoting judges the characters that are really
      // written.
      const std::string shown = t_.outIsTerminal ? TerminalSafe(cells[i]) : cells[i];
      line_.append(csv_ ? CsvCell(shown) : TsvCell(shown));
    }
    line_.append(csv_ ? "\r\n" : "\n");
    t_.out.Write(line_);
  }

  bool csv_;
  Terminal t_;
  Selection selection_;
  std::vector<std::string> columns_;
  bool headerWritten_ = false;
  CompactElements compact_;
  std::string line_;
};

}  // namespace

// For example, a,"b" becomes "a,""b""", while plain text passes unquoted.
std::string CsvCell(std::string_view text) {
  if (text.find_first_of("\",\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string TsvCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      // Doubling the backslash keeps a literal backslash followed by t distinct from an escaped
      // tab.
      case '\\': out.append("\\\\"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::unique_ptr<UserOutput> NewDelimitedOutput(bool csv, const Terminal& terminal,
                                               const Selection& selection) {
  return std::make_unique<DelimitedOutput>(csv, terminal, selection);
}

}  // namespace corvane::cmd
