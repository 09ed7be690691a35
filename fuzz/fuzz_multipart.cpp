// The multipart writer: a form of generated fields and files, with a
// generated boundary, is read back by an independent reader of RFC 2046
// delimiters and RFC 7578 part headers, and gives the same parts. A refused
// boundary is one ValidBoundary refuses; a refused part leaves the buffer as
// it was; a form's content type names its boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/multipart.h"

using namespace corvanev1;
using corvane::fuzz::Shown;

namespace {

// Equality goes member by member, so a part with no file name differs from one whose file name is
// empty.
struct Part {
  std::string name;
  std::optional<std::string> fileName;
  std::string content;
  bool operator==(const Part&) const = default;
};

// The value of parameter `param` (name or filename) in a Content-Disposition
// line, with its backslash escapes undone.
std::optional<std::string> quotedParam(std::string_view line, std::string_view param) {
  // The leading "; " keeps a search for name from stopping at filename: "; filename=" does not
  // begin with "; name=".
  const std::string key = "; " + std::string(param) + "=\"";
  std::size_t i = 0;
  // Skip quoted strings while looking, so that a name holding `key` does not
  // count.
  bool quoted = false;
  for (; i < line.size(); ++i) {
    if (!quoted && line.substr(i, key.size()) == key) break;
    // Inside quotes a backslash takes the next byte with it, so an escaped quote does not end the
    // string.
    if (line[i] == '\\' && quoted) {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  // A backslash as the last byte moves i one past the size, hence >= and not ==.
  if (i >= line.size()) return std::nullopt;
  std::string out;
  for (i += key.size(); i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out.push_back(line[++i]);
    } else if (line[i] == '"') {
      return out;
    } else {
      out.push_back(line[i]);
    }
  }
  return std::nullopt;  // unterminated
}

Part readPart(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos, "a part without a header end: %s", Shown(raw).c_str());
  // Keeps the CRLF of the last header line, so every line in the loop below ends in one and eol is
  // always found.
  std::string_view headers = raw.substr(0, end + 2);
  Part part;
  // The first blank line ends the headers, so content may hold blank lines of its own.
  part.content = std::string(raw.substr(end + 4));
  bool disposition = false;
  bool type = false;
  while (!headers.empty()) {
    const std::size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol + 2);
    if (line.starts_with("Content-Disposition: form-data")) {
      FUZZ_CHECK(!disposition && !type, "header order: %s", Shown(raw).c_str());
      disposition = true;
      auto name = quotedParam(line, "name");
      FUZZ_CHECK(name.has_value(), "no name in %s", Shown(line).c_str());
      part.name = *name;
      part.fileName = quotedParam(line, "filename");
    } else {
      FUZZ_CHECK(line == "Content-Type: application/octet-stream" && !type,
                 "unexpected header line %s", Shown(line).c_str());
      type = true;
    }
  }
  // A content type must be there exactly when a file name is: files carry one, plain fields do
  // not.
  FUZZ_CHECK(disposition && type == part.fileName.has_value(), "headers of %s", Shown(raw).c_str());
  return part;
}

// The parts of a closed form.
std::vector<Part> readForm(std::string_view body, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--\r\n";
  std::vector<Part> parts;
  // A form without parts is the closing delimiter alone, with no opening one before it.
  if (body == closing) return parts;
  FUZZ_CHECK(body.starts_with(delimiter + "\r\n"), "form start: %s", Shown(body).c_str());
  FUZZ_CHECK(body.ends_with("\r\n" + closing), "form end: %s", Shown(body).c_str());
  body.remove_prefix(delimiter.size() + 2);
  body.remove_suffix(closing.size() + 2);
  // The CRLF before a delimiter belongs to the delimiter, not the content: with boundary "b",
  // content "x\r\n" is followed by "\r\n--b" and comes back with its own line end.
  const std::string between = "\r\n" + delimiter + "\r\n";
  for (;;) {
    const std::size_t next = body.find(between);
    parts.push_back(readPart(body.substr(0, next)));
    if (next == std::string_view::npos) break;
    body.remove_prefix(next + between.size());
  }
  return parts;
}

// Gives either raw bytes or up to four pieces picked to strain quoting: a quote, a backslash, text
// that looks like another parameter, and a CR, which makes the name one to be refused.
std::string genName(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(10);
  static constexpr std::string_view kPieces[] = {"a", "\"",       "\\", "; name=\"",
                                                 " ", "\xC3\xA9", "\r"};
  std::string out;
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < n; ++i) {
    out += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
  }
  return out;
}

bool refusedName(std::string_view s) {
  // The length is given because the literal holds a NUL, which would otherwise end the set after
  // CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Random bytes mostly try the refusal, and may be empty or too long; a run of 1 to 70 letters is
  // well formed and lets the rest of the target run.
  std::string boundary = in.ConsumeBool() ? in.ConsumeRandomLengthString(72)
                                          : std::string(in.ConsumeIntegralInRange(1, 70), 'b');
  std::string body;
  auto [writer, err] = multipart::Writer::WithBoundary(body, boundary);
  FUZZ_CHECK(static_cast<bool>(err) == !multipart::ValidBoundary(boundary), "boundary \"%s\": %s",
             Shown(boundary).c_str(), err ? "refused" : "taken");
  if (err) return 0;
  const std::string contentType = writer.FormDataContentType();
  // Either form will do, as a boundary with characters such as a space or colon has to be quoted
  // in a header parameter.
  FUZZ_CHECK(contentType == "multipart/form-data; boundary=" + boundary ||
                 contentType == "multipart/form-data; boundary=\"" + boundary + "\"",
             "content type %s", Shown(contentType).c_str());

  std::vector<Part> written;
  bool contentHoldsDelimiter = false;
  const std::string delimiter = "\r\n--" + boundary;
  // Refused parts do not count towards the 8, but each round uses up input, so the loop ends.
  while (in.remaining_bytes() > 0 && written.size() < 8) {
    Part part{genName(in), std::nullopt, ""};
    if (in.ConsumeBool()) part.fileName = genName(in);
    part.content = in.ConsumeRandomLengthString(40);
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the writer appends to body.
    const std::string before = body;
    // The choice rests on whether a file name is present, so an empty one still goes through
    // WriteFile.
    const Error partErr = part.fileName ? writer.WriteFile(part.name, *part.fileName, part.content)
                                        : writer.WriteField(part.name, part.content);
    const bool refused = refusedName(part.name) || (part.fileName && refusedName(*part.fileName));
    FUZZ_CHECK(static_cast<bool>(partErr) == refused, "part \"%s\": %s", Shown(part.name).c_str(),
               partErr ? partErr.message().c_str() : "taken");
    if (partErr) {
      FUZZ_CHECK(body == before, "a refused part changed the buffer");
      continue;
    }
    // The reader cannot tell content that holds a delimiter from the
    // delimiter; the writer leaves that to the boundary's randomness.
    contentHoldsDelimiter |= (part.content + "\r\n").find(delimiter) != std::string::npos ||
                             ("\r\n" + part.content).find(delimiter) != std::string::npos;
    written.push_back(std::move(part));
  }
  FUZZ_CHECK(!writer.Close(), "Close failed");
  // The name and content are acceptable in themselves, so only the earlier Close can be the reason
  // for the error.
  FUZZ_CHECK(writer.WriteField("late", "x"), "a part after Close was taken");
  if (contentHoldsDelimiter) return 0;
  const std::vector<Part> read = readForm(body, boundary);
  FUZZ_CHECK(read == written, "%zu parts written, %zu read back from %s", written.size(),
             read.size(), Shown(body).c_str());
  return 0;
}
