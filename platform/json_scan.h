// Finding where the elements of an open JSON list end, at the speed of
// memory: the commas between them and the bracket that closes the list.
//
// Internal to the decoder (platform/json.cpp); not part of the public API.
//
// The scan follows only strings (with their escapes) and nesting, 64 bytes
// at a time, and checks nothing else: on text that is not JSON it may find
// a boundary where there is none. Whoever decodes what lies between the
// boundaries must therefore check it, and does (see json.cpp).
#pragma once

#include <cstddef>

namespace corvanev1::json::detail {

class ElementScanner {
 public:
  // Starts `depth` containers deep inside an element of the list (0:
  // between its elements), between tokens or, with `inString`, inside a
  // string (and not inside an escape).
  explicit ElementScanner(std::size_t depth = 0, bool inString = false) noexcept
      : depth_(depth), inString_(inString) {}

  // Scans on through text[0, n), which follows what was scanned before, up
  // to the first bracket that closes the list, or the first comma between
  // its elements at an offset of `commasFrom` or more, and returns that
  // offset; n when there is neither. The scan stands just past what it
  // returns.
  std::size_t Seek(const char* text, std::size_t n, std::size_t commasFrom);

  // True once a closing bracket ended the list.
  bool ended() const noexcept { return ended_; }

  // The same scan, one byte at a time: the reference the fast scan is
  // tested against, and the scan of the last bytes of a piece.
  std::size_t SeekBytes(const char* text, std::size_t n, std::size_t commasFrom) noexcept;

 private:
  // One block of 64 bytes, with SSE2.
  std::size_t seekBlock(const char* p, std::size_t from) noexcept;

  std::size_t depth_;
  bool inString_ = false;
  bool escaped_ = false;  // the next byte is escaped
  bool ended_ = false;
};

}  // namespace corvanev1::json::detail
