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

// Writes the elements of answers as the json and jsonl outputs show them.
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

  // Hands each element of `answer`, written, to `sink`.
  template <class Sink>
  void Elements(const APIResponse& answer, Sink&& sink) {
    ReadElements(answer, wholeAnswer_, terminal_, compact_);
    for (std::string_view element : compact_.elements()) {
      scratch_.clear();
      append(element);
      sink(scratch_);
    }
  }

 private:
  void append(std::string_view element) {
    if (fields_.empty() || element.substr(0, 1) != "{") {
      scratch_.append(element);
      return;
    }
    const auto members = Members(element, fields_);
    scratch_.push_back('{');
    bool first = true;
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (!members[k]) continue;
      if (!std::exchange(first, false)) scratch_.push_back(',');
      scratch_.append(names_[k]);
      scratch_.append(*members[k]);
    }
    scratch_.push_back('}');
  }

  std::vector<std::string> fields_;
  std::vector<std::string> names_;  // each field's name in JSON and a colon
  bool wholeAnswer_;
  bool terminal_;
  CompactElements compact_;
  std::string scratch_;
};

// The encoded users kept in blocks, so that keeping them never needs twice
// their size at once the way one growing string would.
class BlockBuffer {
 public:
  void Append(std::string_view bytes) {
    if (blocks_.empty() || blocks_.back().size() + bytes.size() > kBlockBytes) {
      blocks_.emplace_back().reserve(std::max(kBlockBytes, bytes.size()));
    }
    blocks_.back().append(bytes);
  }
  void WriteTo(Writer& out) const {
    for (const std::string& block : blocks_) out.Write(block);
  }

 private:
  static constexpr std::size_t kBlockBytes = 1 << 20;
  std::vector<std::string> blocks_;
};

class JsonOutput final : public UserOutput {
 public:
  JsonOutput(const Terminal& t, std::size_t keepLimit, const Selection& selection)
      : t_(t),
        writer_(selection, t.outIsTerminal),
        wholeAnswer_(selection.wholeAnswer),
        kept_(keepLimit) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    Error tooMuch;
    writer_.Elements(*page, [this, &tooMuch](const std::string& element) {
      if (!tooMuch) tooMuch = kept_.Add(element.size() + 1);
      if (!wholeAnswer_) buffer_.Append(count_ == 0 ? "[" : ",");
      ++count_;
      buffer_.Append(element);
    });
    return tooMuch;
  }

  int End(const std::shared_ptr<APIResponse>&, const Error& err) override {
    if (err) {
      ReportError(t_, err);
      return 1;
    }
    if (!wholeAnswer_) buffer_.Append(count_ == 0 ? "[]" : "]");
    // A whole answer that holds nothing (204 No Content) prints nothing.
    if (!wholeAnswer_ || count_ > 0) buffer_.Append("\n");
    buffer_.WriteTo(t_.out);
    return 0;
  }

 private:
  Terminal t_;
  ElementWriter writer_;
  bool wholeAnswer_;
  BlockBuffer buffer_;
  KeptBytes kept_;
  std::size_t count_ = 0;
};

class JsonLinesOutput final : public UserOutput {
 public:
  JsonLinesOutput(const Terminal& t, const Selection& selection)
      : t_(t), writer_(selection, t.outIsTerminal) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    writer_.Elements(*page, [this](std::string& element) {
      element.push_back('\n');
      t_.out.Write(element);
    });
    t_.out.Flush();
    return t_.out.Err();
  }

  int End(const std::shared_ptr<APIResponse>&, const Error& err) override {
    if (!err) return 0;
    t_.out.Flush();
    ReportError(t_, err);
    return 1;
  }

 private:
  Terminal t_;
  ElementWriter writer_;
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

const corvanev1::List* UsersOf(const APIResponse& page) {
  return page.Values.Get("values").AsList();
}

std::vector<std::string> UserColumns() {
  return {"name", "displayName", "emailAddress", "active", "type"};
}

void ReadElements(const APIResponse& answer, bool wholeAnswer, bool terminal,
                  CompactElements& compact) {
  compact.Read(answer.BodyText, terminal,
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
