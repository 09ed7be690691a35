#include "multipart.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace corvanev1::multipart {
namespace {

constexpr std::size_t kRandomBoundaryBytes = kRandomBoundaryLength / 2;
constexpr std::size_t kMaxBoundaryLength = 70;
// How much CopyFile asks a reader for at a time.
constexpr std::size_t kCopyChunk = std::size_t{32} * 1024;

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kFileContentType = "application/octet-stream";

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters RFC 2046 allows in a boundary, apart from the space.
bool isBoundaryCharNoSpace(char c) {
  return isAsciiAlnum(c) || std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
}

// Whether `c` may stand in a bare (unquoted) header parameter value: a token
// character in the sense of RFC 2045, that is, not a space, a control
// character or one of the "tspecials".
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Fills `dst` from the kernel's random source (the one behind /dev/urandom,
// which blocks only until it is first seeded).
Error readRandom(unsigned char* dst, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(dst, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("multipart: reading the random source: " +
                   std::generic_category().message(errno));
    }
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return Error();
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The size of `s` once escaped for a quoted parameter value.
std::size_t escapedSize(std::string_view s) {
  return s.size() + static_cast<std::size_t>(std::count_if(
                        s.begin(), s.end(), [](char c) { return c == '\\' || c == '"'; }));
}

// Appends `s` with every backslash and double quote preceded by a backslash.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

bool ValidBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundaryLength || boundary.back() == ' ')
    return false;
  return std::all_of(boundary.begin(), boundary.end(),
                     [](char c) { return c == ' ' || isBoundaryCharNoSpace(c); });
}

Result<Writer> Writer::New(std::string& out) {
  unsigned char random[kRandomBoundaryBytes];
  if (Error err = readRandom(random, sizeof random)) return {Writer(), err};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(kRandomBoundaryLength);
  for (unsigned char b : random) {
    boundary.push_back(kHex[b >> 4]);
    boundary.push_back(kHex[b & 0x0F]);
  }
  return {Writer(out, std::move(boundary)), Error()};
}

Result<Writer> Writer::WithBoundary(std::string& out, std::string boundary) {
  if (!ValidBoundary(boundary)) {
    return {Writer(),
            Error("multipart: invalid boundary: it must be 1 to 70 letters, digits, spaces or "
                  "any of '()+_,-./:=? and must not end in a space")};
  }
  return {Writer(out, std::move(boundary)), Error()};
}

Writer::Writer(Writer&& other) noexcept
    : out_(std::exchange(other.out_, nullptr)),
      boundary_(std::move(other.boundary_)),
      hasParts_(other.hasParts_),
      closed_(other.closed_) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    out_ = std::exchange(other.out_, nullptr);
    boundary_ = std::move(other.boundary_);
    hasParts_ = other.hasParts_;
    closed_ = other.closed_;
  }
  return *this;
}

std::string Writer::FormDataContentType() const {
  std::string type = "multipart/form-data; boundary=";
  // Boundary characters never include a double quote or a backslash, so
  // quoting needs no escapes.
  if (std::all_of(boundary_.begin(), boundary_.end(), isTokenChar)) {
    type += boundary_;
  } else {
    type.append(1, '"').append(boundary_).append(1, '"');
  }
  return type;
}

Error Writer::beginPart(std::string_view field, std::optional<std::string_view> fileName,
                        std::size_t contentSize) {
  if (out_ == nullptr) return Error("multipart: the writer has no buffer");
  if (closed_) return Error("multipart: the form is already closed");
  if (hasLineBreakOrNul(field)) return Error("multipart: the field name contains CR, LF or NUL");
  if (fileName && hasLineBreakOrNul(*fileName)) {
    return Error("multipart: the file name contains CR, LF or NUL");
  }

  static constexpr std::string_view kDisposition = "Content-Disposition: form-data; name=\"";
  static constexpr std::string_view kFileNameParameter = "\"; filename=\"";
  static constexpr std::string_view kContentTypeLine = "Content-Type: ";

  std::size_t size = (hasParts_ ? kCRLF.size() : 0) + 2 + boundary_.size() + kCRLF.size() +
                     kDisposition.size() + escapedSize(field) + 1 + kCRLF.size() + kCRLF.size() +
                     contentSize;
  if (fileName) {
    size += kFileNameParameter.size() + escapedSize(*fileName) + kContentTypeLine.size() +
            kFileContentType.size() + kCRLF.size();
  }
  // Room for the closing delimiter too, so that closing a form whose last
  // part is a large file does not move the whole buffer once more.
  size += kCRLF.size() + 2 + boundary_.size() + 2 + kCRLF.size();
  std::string& out = *out_;
  out.reserve(out.size() + size);

  if (hasParts_) out += kCRLF;
  out.append("--").append(boundary_).append(kCRLF);
  // Header lines in ascending order of their names: Content-Disposition
  // sorts before Content-Type.
  out += kDisposition;
  appendEscaped(out, field);
  if (fileName) {
    out += kFileNameParameter;
    appendEscaped(out, *fileName);
  }
  out.append(1, '"').append(kCRLF);
  if (fileName) out.append(kContentTypeLine).append(kFileContentType).append(kCRLF);
  out += kCRLF;
  hasParts_ = true;
  return Error();
}

Error Writer::WriteField(std::string_view name, std::string_view value) {
  if (Error err = beginPart(name, std::nullopt, value.size())) return err;
  out_->append(value);
  return Error();
}

Error Writer::WriteFile(std::string_view field, std::string_view fileName,
                        std::string_view content) {
  if (Error err = beginPart(field, fileName, content.size())) return err;
  out_->append(content);
  return Error();
}

Error Writer::CopyFile(std::string_view field, std::string_view fileName, Reader& r) {
  const std::size_t partStart = out_ ? out_->size() : 0;
  const bool hadParts = hasParts_;
  if (Error err = beginPart(field, fileName, 0)) return err;
  std::string& out = *out_;
  for (;;) {
    // Read straight into the buffer's spare room; resize grows the string
    // geometrically, so a long file is moved only a logarithmic number of
    // times.
    const std::size_t size = out.size();
    out.resize(size + kCopyChunk);
    auto [n, err] = r.Read(out.data() + size, kCopyChunk);
    out.resize(size + std::min(n, kCopyChunk));
    if (err) {
      // Take the unfinished part out again, so that the buffer still holds a
      // well-formed (if unfinished) form.
      out.resize(partStart);
      hasParts_ = hadParts;
      return err;
    }
    if (n == 0) return Error();
  }
}

Error Writer::Close() {
  if (out_ == nullptr) return Error("multipart: the writer has no buffer");
  if (closed_) return Error("multipart: the form is already closed");
  std::string& out = *out_;
  if (hasParts_) out += kCRLF;  // the line break that ends the last part's content
  out.append("--").append(boundary_).append("--").append(kCRLF);
  closed_ = true;
  return Error();
}

}  // namespace corvanev1::multipart
