#include "table.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <vector>

#include "json_text.h"
#include "terminal_text.h"

namespace corvane::cmd {
namespace {

using corvanev1::Value;

constexpr std::size_t kColumns = 5;
using Row = std::vector<std::string>;
using Widths = std::vector<std::size_t>;

constexpr std::array<std::string_view, kColumns> kHeader = {"NAME", "DISPLAY NAME", "EMAIL",
                                                            "ACTIVE", "TYPE"};
constexpr std::array<std::string_view, kColumns> kMembers = {"name", "displayName", "emailAddress",
                                                             "active", "type"};
// The columns that give up width on a narrow terminal: DISPLAY NAME and
// EMAIL. NAME, the key, keeps its width.
constexpr std::size_t kFirstNarrowable = 1;
constexpr std::size_t kEndNarrowable = 3;
// Columns are never narrowed below this.
constexpr std::size_t kMinWidth = 4;
constexpr std::string_view kGap = "  ";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::size_t kEllipsisWidth = 1;

// Calls `visit(cluster, columns)` on each grapheme cluster of UTF-8 `text`
// (a character with the combining marks and joined characters that go with
// it) until it returns false. `columns` is the sum of the display widths of
// the cluster's characters, as a terminal that measures each one with
// wcwidth() advances: wide characters two, combining marks none.
template <class Visit>
void forEachCluster(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t start = 0;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {  // not UTF-8 (cells never hold such bytes): one column a byte
      cp = 0xFFFD;
      n = 1;
    }
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      if (!visit(text.substr(start, i - start), columns)) return;
      start = i;
      columns = 0;
    }
    columns += static_cast<std::size_t>(std::max(utf8proc_charwidth(cp), 0));
    previous = cp;
    i += static_cast<std::size_t>(n);
  }
  if (start < text.size()) visit(text.substr(start), columns);
}

std::string cell(const Value& v) {
  if (v.IsAbsent()) return "";
  if (auto text = v.AsText()) return TerminalSafe(*text);
  return TerminalSafe(v.ToString());
}

Row rowOf(const Value& user) {
  Row row(kColumns);
  for (std::size_t i = 0; i < kColumns; ++i) row[i] = cell(user.Get(kMembers[i]));
  return row;
}

// The cells of the members named `fields`, read from an element's JSON text.
Row rowOf(std::string_view element, const std::vector<std::string>& fields) {
  Row row;
  for (const auto& member : Members(element, fields)) row.push_back(TerminalSafe(CellText(member)));
  return row;
}

std::size_t rowBytes(const Row& row) {
  std::size_t n = sizeof(Row) + row.size() * sizeof(std::string);
  for (const std::string& cell : row) n += cell.size();
  return n;
}

std::size_t lineWidth(const Widths& widths) {
  std::size_t total = kGap.size() * (widths.size() - 1);
  for (std::size_t w : widths) total += w;
  return total;
}

// Takes one column at a time from the widest narrowable one until the line
// fits, or each is down to kMinWidth (the terminal then wraps the lines).
void narrow(Widths& widths, std::size_t first, std::size_t end, std::size_t limit) {
  while (lineWidth(widths) > limit) {
    auto widest = std::max_element(widths.begin() + static_cast<std::ptrdiff_t>(first),
                                   widths.begin() + static_cast<std::ptrdiff_t>(end));
    if (*widest <= kMinWidth) return;
    --*widest;
  }
}

class TableOutput final : public UserOutput {
 public:
  TableOutput(const Terminal& t, std::size_t keepLimit, const Selection& selection)
      : t_(t), kept_(keepLimit), fields_(selection.fields), wholeAnswer_(selection.wholeAnswer) {
    if (fields_.empty()) {
      header_.assign(kHeader.begin(), kHeader.end());
      narrowable_ = {kFirstNarrowable, kEndNarrowable};
    } else {
      header_ = fields_;
      narrowable_ = {0, fields_.size()};
    }
  }

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    if (!fields_.empty()) {
      ReadElements(*page, wholeAnswer_, false, compact_);
      for (std::string_view element : compact_.elements()) {
        rows_.push_back(rowOf(element, fields_));
        if (Error err = kept_.Add(rowBytes(rows_.back()))) return err;
      }
      return Error();
    }
    const corvanev1::List* users = UsersOf(*page);
    if (users == nullptr) return Error();
    for (const Value& user : *users) {
      rows_.push_back(rowOf(user));
      if (Error err = kept_.Add(rowBytes(rows_.back()))) return err;
    }
    return Error();
  }

  std::size_t Elements(const APIResponse& page) const override {
    return fields_.empty() ? UserOutput::Elements(page) : compact_.elements().size();
  }

  int End(const std::shared_ptr<APIResponse>&, const Error& err) override {
    if (err) {
      ReportError(t_, err);
      return 1;
    }
    const auto widths = columnWidths();
    writeRow(header_, widths);
    for (const Row& row : rows_) writeRow(row, widths);
    return 0;
  }

 private:
  Widths columnWidths() const {
    Widths widths;
    for (const std::string& name : header_) widths.push_back(DisplayWidth(name));
    for (const Row& row : rows_) {
      for (std::size_t i = 0; i < widths.size(); ++i)
        widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    if (t_.outIsTerminal) {
      narrow(widths, narrowable_.first, narrowable_.second,
             static_cast<std::size_t>(std::max(t_.outColumns, 1)));
    }
    return widths;
  }

  void writeRow(const Row& row, const Widths& widths) {
    std::string line;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const std::string text = t_.outIsTerminal ? CutTo(row[i], widths[i]) : row[i];
      line.append(text);
      if (i + 1 < widths.size()) line.append(widths[i] - DisplayWidth(text), ' ').append(kGap);
    }
    // No spaces at the end of a line whose last cells are empty.
    line.erase(line.find_last_not_of(' ') + 1);
    line.push_back('\n');
    t_.out.Write(line);
  }

  Terminal t_;
  KeptBytes kept_;
  std::vector<std::string> fields_;
  bool wholeAnswer_;
  CompactElements compact_;
  Row header_;
  std::pair<std::size_t, std::size_t> narrowable_;  // the columns that may narrow
  std::vector<Row> rows_;
};

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  forEachCluster(text, [&](std::string_view, std::size_t columns) {
    width += columns;
    return true;
  });
  return width;
}

std::string CutTo(std::string_view text, std::size_t width) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width == 0) return "";
  std::string out;
  std::size_t kept = 0;
  // Whole clusters while they leave a column for the ellipsis.
  forEachCluster(text, [&](std::string_view cluster, std::size_t columns) {
    if (kept + columns + kEllipsisWidth > width) return false;
    out.append(cluster);
    kept += columns;
    return true;
  });
  return out.append(kEllipsis);
}

std::unique_ptr<UserOutput> NewTableOutput(const Terminal& terminal, std::size_t keepLimit,
                                           const Selection& selection) {
  return std::make_unique<TableOutput>(terminal, keepLimit, selection);
}

}  // namespace corvane::cmd
