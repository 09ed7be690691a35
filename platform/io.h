/// @file
/// Readable streams: the body of a response, a file to upload, the stream
/// kind of a Value.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "error.h"
#include "export.h"

namespace corvanev1 {

/// A readable stream. Read fills up to `n` bytes of `dst` and returns how many
/// it wrote; a result of 0 with no error means the end of the stream. Once an
/// error is returned, every later call returns it again. A stream is used
/// (read, closed) by one thread at a time.
class CORVANE_EXPORT Reader {
 public:
  virtual ~Reader() = default;
  /// Fills up to `n` bytes of `dst`; returns how many, 0 at the end.
  virtual Result<std::size_t> Read(char* dst, std::size_t n) = 0;
};

/// A stream that holds a resource until it is closed. Close is idempotent;
/// reading after Close fails.
class CORVANE_EXPORT ReadCloser : public Reader {
 public:
  /// Releases the resource; idempotent.
  virtual void Close() = 0;
};

/// Reads `r` to its end. On a read error the bytes read so far come back
/// together with the error.
CORVANE_EXPORT Result<std::string> ReadAll(Reader& r);

/// A stream over bytes held in memory; used by one thread at a time.
class CORVANE_EXPORT StringReader final : public ReadCloser {
 public:
  /// A stream over `data`.
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  /// The Reader and ReadCloser calls.
  ///@{
  Result<std::size_t> Read(char* dst, std::size_t n) override;
  void Close() override { closed_ = true; }
  ///@}

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace corvanev1
