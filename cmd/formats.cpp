#include "cmd/formats.h"

#include <string>
#include <string_view>
#include <vector>

#include "cmd/table.h"
#include "cmd/terminal_text.h"
#include "platform/json_encode.h"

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

// Encodes each user of a page as one JSON object and hands it to `sink`.
template <class Sink>
Error encodeUsers(const APIResponse& page, std::string& scratch, Sink&& sink) {
  const corvanev1::List* users = UsersOf(page);
  if (users == nullptr) return Error();
  for (const Value& user : *users) {
    scratch.clear();
    if (Error err = corvanev1::json::Encode(user, scratch)) return err;
    sink(scratch);
  }
  return Error();
}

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
  JsonOutput(const Terminal& t, std::size_t keepLimit) : t_(t), kept_(keepLimit) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    Error tooMuch;
    Error err = encodeUsers(*page, scratch_, [this, &tooMuch](const std::string& user) {
      if (!tooMuch) tooMuch = kept_.Add(user.size() + 1);
      buffer_.Append(count_++ == 0 ? "[" : ",");
      buffer_.Append(user);
    });
    return err ? err : tooMuch;
  }

  int End(const std::shared_ptr<APIResponse>&, const Error& err) override {
    if (err) {
      ReportError(t_, err);
      return 1;
    }
    if (count_ == 0) buffer_.Append("[");
    buffer_.Append("]\n");
    buffer_.WriteTo(t_.out);
    return 0;
  }

 private:
  Terminal t_;
  std::string scratch_;
  BlockBuffer buffer_;
  KeptBytes kept_;
  std::size_t count_ = 0;
};

class JsonLinesOutput final : public UserOutput {
 public:
  explicit JsonLinesOutput(const Terminal& t) : t_(t) {}

  Error Page(const std::shared_ptr<APIResponse>& page) override {
    if (Error err = encodeUsers(*page, scratch_, [this](std::string& user) {
          user.push_back('\n');
          t_.out.Write(user);
        })) {
      return err;
    }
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

const corvanev1::List* UsersOf(const APIResponse& page) {
  return page.Values.Get("values").AsList();
}

std::unique_ptr<UserOutput> NewUserOutput(OutputFormat format, const Terminal& terminal,
                                          std::size_t keepLimit) {
  switch (format) {
    case OutputFormat::Json: return std::make_unique<JsonOutput>(terminal, keepLimit);
    case OutputFormat::Jsonl: return std::make_unique<JsonLinesOutput>(terminal);
    case OutputFormat::Table: return NewTableOutput(terminal, keepLimit);
    case OutputFormat::Text: break;
  }
  return std::make_unique<TextOutput>(terminal);
}

}  // namespace corvane::cmd
