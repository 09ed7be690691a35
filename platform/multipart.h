/// @file
/// A multipart/form-data writer (RFC 7578) that builds the whole form in a
/// caller-owned string, so that the body can be sent with a known length.
///
/// Wire format, for boundary B:
///   every part:  "--" B CRLF, its header lines sorted by name ("Name: value"
///                CRLF each), CRLF, then the content; every part after the
///                first is preceded by CRLF;
///   the end:     CRLF "--" B "--" CRLF.
/// The CRLF before a delimiter belongs to that delimiter, not to the content
/// in front of it. A form without parts has no content to end, so it is only
/// the closing line "--" B "--" CRLF. (The grammar of RFC 2046 has no body
/// without parts at all; this line is how an empty form is sent in practice,
/// and a reader of delimiter lines takes it as the end straight away.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "export.h"
#include "io.h"

namespace corvanev1::multipart {

/// The length of a random boundary: 30 random bytes as lower-case hex.
inline constexpr std::size_t kRandomBoundaryLength = 60;

/// Whether `boundary` is a valid MIME boundary (RFC 2046, section 5.1.1):
/// 1 to 70 characters, each a letter, a digit or one of ' ( ) + _ , - . / : = ?
/// or a space, and not ending in a space.
CORVANE_EXPORT bool ValidBoundary(std::string_view boundary);

/// Appends the parts of one form to a string, then closes the form. Used by
/// one thread at a time, as the string is.
///
/// Field names and file names go into quoted header parameters: a backslash or
/// double quote in them is escaped with a backslash, and a name holding CR, LF
/// or NUL is refused with nothing written, because it would end the header
/// line early. Content is written as given; it must not contain CRLF "--" and
/// the boundary, which a random boundary makes practically impossible.
///
/// The buffer must outlive the writer. Every method returns an absent Error
/// on success. A refused or failed part
/// leaves the buffer as it was before that part, and the writer usable.
class CORVANE_EXPORT Writer {
 public:
  /// A writer with a new random boundary, appending to `out`. Fails when the
  /// operating system's random source cannot be read.
  static Result<Writer> New(std::string& out);
  /// A writer with the given boundary, appending to `out`. Fails when the
  /// boundary is not valid (see ValidBoundary).
  static Result<Writer> WithBoundary(std::string& out, std::string boundary);

  /// A writer bound to no buffer, on which every call fails. It exists so that
  /// a Result<Writer> can carry an error; moved-from writers are in this state.
  Writer() = default;
  /// Moving hands over the buffer and the boundary; the source is left bound to none.
  ///@{
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  ///@}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() = default;

  /// The boundary between the parts, without the leading "--".
  const std::string& Boundary() const noexcept { return boundary_; }

  /// "multipart/form-data; boundary=B", with B in double quotes when it holds
  /// a character that a bare header parameter value cannot.
  std::string FormDataContentType() const;

  /// Writes a plain field part: Content-Disposition: form-data; name="NAME".
  Error WriteField(std::string_view name, std::string_view value);

  /// Writes a file part holding `content`, copied once into the buffer:
  ///   Content-Disposition: form-data; name="FIELD"; filename="FILE"
  ///   Content-Type: application/octet-stream
  Error WriteFile(std::string_view field, std::string_view fileName, std::string_view content);

  /// Writes a file part like WriteFile, its content read from `r` until its
  /// end, in chunks straight into the buffer. A read error is returned as it
  /// came and the part is taken out of the buffer again.
  Error CopyFile(std::string_view field, std::string_view fileName, Reader& r);

  /// Writes the closing delimiter. Every call after it fails.
  Error Close();

 private:
  Writer(std::string& out, std::string boundary) : out_(&out), boundary_(std::move(boundary)) {}

  /// Checks that the writer can take another part and that the names are safe,
  /// then writes the delimiter and the part's header lines; afterwards the
  /// buffer ends where the content starts. A field part has no file name.
  /// `contentSize` is the size of the content when it is known, so that the
  /// buffer grows once for the whole part.
  Error beginPart(std::string_view field, std::optional<std::string_view> fileName,
                  std::size_t contentSize);

  std::string* out_ = nullptr;
  std::string boundary_;
  bool hasParts_ = false;
  bool closed_ = false;
};

}  // namespace corvanev1::multipart
