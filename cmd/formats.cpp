#include "formats.h"

#include <corvane/platform/json_encode.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delimited.h"
#include "json_text.h"
#include "table.h"
#include "terminal_text.h"

namespace corvane::cmd {
namespace {

using corvanev1::Sprintf;
using corvanev1::ToValue;
using corvanev1::Value;

class TextOutput final : public UserOutput {
 public:
  explicit TextOutput(const Terminal& t) : out_(t.out), terminal_(t.outIsTerminal) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    separate();
    writeText(page);
    out_.Flush();
    return out_.Err();
  }

  int End(const std::shared_ptr<APIResponse>& envelope, const Error& err) override {
    if (!err) return 0;
    separate();
    out_.Write(Sprintf("%s\n", {terminal_ ? TerminalSafe(err.message()) : err.message()}));
    writeText(envelope);
    return 1;
  }

 private:
  // The envelope's text form, written block by block as it is rendered. A
  // failed write ends it; the writer remembers the failure for Err().
  void writeText(const std::shared_ptr<APIResponse>& envelope) {
    if (!terminal_) {
      static_cast<void>(corvanev1::Fprintf(
          [this](std::string_view block) { return out_.Write(block); }, "%v", {ToValue(envelope)}));
      return;
    }
    TerminalText safe;
    std::string shown;
    static_cast<void>(corvanev1::Fprintf(
        [&](std::string_view block) {
          shown.clear();
          safe.Feed(block, shown);
          return out_.Write(shown);
        },
        "%v", {ToValue(envelope)}));
    shown.clear();
    safe.Finish(shown);
    out_.Write(shown);
  }

  // A line feed between the outputs of two pages.
  void separate() {
    if (pages_++ > 0) out_.Write("\n");
  }

  Writer& out_;
  bool terminal_;
  int pages_ = 0;
};

// Reads the elements of answers and writes them as the json and jsonl
// outputs show them.
class ElementWriter {
 public:
  ElementWriter(const Selection& selection, bool terminal)
      : fields_(selection.fields), wholeAnswer_(selection.wholeAnswer), terminal_(terminal) {
    for (const std::string& field : fields_) {
      std::string& name = names_.emplace_back();
      static_cast<void>(corvanev1::json::Encode(Value(field), name));  // text always encodes
      name.push_back(':');
    }
  }

  // Reads the elements of `answer`, taking its text over; they are valid
  // until the next Read, or until compact() gives its text up.
  const std::vector<std::string_view>& Read(APIResponse& answer) {
    ReadElements(answer, wholeAnswer_, terminal_, compact_);
    count_ = compact_.elements().size();
    return compact_.elements();
  }
  CompactElements& compact() { return compact_; }
  // The elements of the answer read last (also once its text is given up).
  std::size_t count() const { return count_; }

  // Whether --fields picks members: otherwise each element is shown as it is.
  bool selects() const { return !fields_.empty(); }
  // Appends an element with the members picked, in their order (an element
  // that is no object as it is).
  void AppendSelected(std::string_view element, std::string& out) const {
    if (element.substr(0, 1) != "{") {
      out.append(element);
      return;
    }
    const auto members = Members(element, fields_);
    out.push_back('{');
    bool first = true;
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (!members[k]) continue;
      if (!std::exchange(first, false)) out.push_back(',');
      out.append(names_[k]);
      out.append(*members[k]);
    }
    out.push_back('}');
  }

 private:
  std::vector<std::string> fields_;
  std::vector<std::string> names_;  // each field's name in JSON and a colon
  bool wholeAnswer_;
  bool terminal_;
  CompactElements compact_;
  std::size_t count_ = 0;
};

// The elements kept until the run ends, a run of them (commas between) for
// each page, written at the end in the order kept.
class KeptRuns {
 public:
  // Keeps text[from, from + size).
  void Add(std::string text, std::size_t from, std::size_t size) {
    runs_.push_back(Run{std::move(text), from, size});
  }
  // Writes the runs with `between` between each two.
  void WriteTo(Writer& out, std::string_view between) const {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (i > 0) out.Write(between);
      out.Write(std::string_view(runs_[i].text).substr(runs_[i].from, runs_[i].size));
    }
  }

 private:
  struct Run {
    std::string text;
    std::size_t from;
    std::size_t size;
  };
  std::vector<Run> runs_;
};

class JsonOutput final : public UserOutput {
 public:
  JsonOutput(const Terminal& t, std::size_t keepLimit, const Selection& selection)
      : t_(t),
        writer_(selection, t.outIsTerminal),
        wholeAnswer_(selection.wholeAnswer),
        kept_(keepLimit) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    const std::vector<std::string_view>& elements = writer_.Read(*page);
    if (elements.empty()) return Error();
    count_ += elements.size();
    if (writer_.selects()) return keepSelected(elements);
    // The elements as they lie in the page's text, commas between, in one run.
    const std::string_view text = writer_.compact().text();
    const std::size_t from = elements.front().data() - text.data();
    const std::size_t size = elements.back().data() + elements.back().size() - text.data() - from;
    Error tooMuch = kept_.Add(size + 1);
    // The page's text is kept itself, without a copy, unless the elements
    // are the lesser part of it.
    if (size * 2 >= text.size()) {
      runs_.Add(writer_.compact().Take(), from, size);
    } else {
      runs_.Add(std::string(text.substr(from, size)), 0, size);
    }
    return tooMuch;
  }

  std::size_t Elements(const APIResponse&) const override { return writer_.count(); }

  int End(const std::shared_ptr<APIResponse>&, const Error& err) override {
    if (err) {
      ReportError(t_, err);
      return 1;
    }
    if (!wholeAnswer_) t_.out.Write("[");
    runs_.WriteTo(t_.out, ",");
    if (!wholeAnswer_) t_.out.Write("]");
    // A whole answer that holds nothing (204 No Content) prints nothing.
    if (!wholeAnswer_ || count_ > 0) t_.out.Write("\n");
    return 0;
  }

 private:
  Error keepSelected(const std::vector<std::string_view>& elements) {
    std::string run;
    for (std::string_view element : elements) {
      if (!run.empty()) run.push_back(',');
      writer_.AppendSelected(element, run);
    }
    Error tooMuch = kept_.Add(run.size() + 1);
    const std::size_t size = run.size();
    runs_.Add(std::move(run), 0, size);
    return tooMuch;
  }

  Terminal t_;
  ElementWriter writer_;
  bool wholeAnswer_;
  KeptRuns runs_;
  KeptBytes kept_;
  std::size_t count_ = 0;
};

class JsonLinesOutput final : public UserOutput {
 public:
  JsonLinesOutput(const Terminal& t, const Selection& selection)
      : t_(t), writer_(selection, t.outIsTerminal) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    for (std::string_view element : writer_.Read(*page)) {
      if (writer_.selects()) {
        scratch_.clear();
        writer_.AppendSelected(element, scratch_);
        element = scratch_;
      }
      t_.out.Write(element);
      t_.out.Write("\n");
    }
    t_.out.Flush();
    return t_.out.Err();
  }

  std::size_t Elements(const APIResponse&) const override { return writer_.count(); }

  int End(const std::shared_ptr<APIResponse>&, const Error& err) override {
    if (!err) return 0;
    t_.out.Flush();
    ReportError(t_, err);
    return 1;
  }

 private:
  Terminal t_;
  ElementWriter writer_;
  std::string scratch_;
};

}  // namespace

void ReportError(const Terminal& terminal, const Error& e) {
  terminal.err.Write((terminal.errIsTerminal ? TerminalSafe(e.message()) : e.message()) + "\n");
}

Error KeptBytes::Add(std::size_t n) {
  total_ += n;
  if (limit_ == 0 || total_ <= limit_) return Error();
  return Error("the users kept for the output take more than " + std::to_string(limit_) +
               " bytes (--max-response-size); --output jsonl writes them as they arrive");
}

std::size_t UserOutput::Elements(const APIResponse& page) const {
  const corvanev1::List* users = UsersOf(page);
  return users != nullptr ? users->size() : 0;
}

const corvanev1::List* UsersOf(const APIResponse& page) {
  return page.Values.Get("values").AsList();
}

std::vector<std::string> UserColumns() {
  return {"name", "displayName", "emailAddress", "active", "type"};
}

void ReadElements(APIResponse& answer, bool wholeAnswer, bool terminal, CompactElements& compact) {
  compact.Read(std::move(answer.BodyText), terminal,
               wholeAnswer ? std::nullopt : std::optional<std::string_view>("values"));
}

bool ReadsBodyText(OutputFormat format, const Selection& selection) {
  if (format == OutputFormat::Table) return !selection.fields.empty();
  return format != OutputFormat::Text;
}

std::unique_ptr<UserOutput> NewUserOutput(OutputFormat format, const Terminal& terminal,
                                          std::size_t keepLimit, const Selection& selection) {
  switch (format) {
    case OutputFormat::Json: return std::make_unique<JsonOutput>(terminal, keepLimit, selection);
    case OutputFormat::Jsonl: return std::make_unique<JsonLinesOutput>(terminal, selection);
    case OutputFormat::Table: return NewTableOutput(terminal, keepLimit, selection);
    case OutputFormat::Csv: return NewDelimitedOutput(true, terminal, selection);
    case OutputFormat::Tsv: return NewDelimitedOutput(false, terminal, selection);
    case OutputFormat::Text: break;
  }
  return std::make_unique<TextOutput>(terminal);
}

}  // namespace corvane::cmd
