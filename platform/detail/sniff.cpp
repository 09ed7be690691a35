// The MIME sniffer. The signature tables below are written exactly as the
// WHATWG MIME Sniffing Standard prints them (pattern, mask, which leading
// bytes to ignore, result) and turned into byte arrays at compile time; the
// three signatures that cannot be told by a fixed pattern (MP4, WebM and MP3
// without ID3) are the functions after them.
#include "sniff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

namespace corvanev1 {
namespace {

using Byte = unsigned char;

// Which leading bytes a signature skips before it is compared.
enum class Skip { None, Whitespace };

// One row of a signature table. The input matches when, after the skipped
// leading bytes, it holds `length` more bytes and each of them, ANDed with the
// mask byte, equals the pattern byte. A mask byte of FF asks for that exact
// byte, DF for that letter in either case, 00 for any byte. When
// `tagTerminated` is set, the last position is instead one tag-terminating
// byte (space or '>').
struct Signature {
  static constexpr std::size_t kMaxLength = 16;
  std::array<Byte, kMaxLength> pattern{};
  std::array<Byte, kMaxLength> mask{};
  std::size_t length = 0;
  bool tagTerminated = false;
  Skip skip = Skip::None;
  std::string_view type;
};

// Called only from the compile-time parser below, on a malformed table row.
// It is not constexpr, so reaching it stops the compilation at that row.
void malformedSignatureRow() {}

consteval Byte hexByte(char high, char low) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    malformedSignatureRow();
    return 0;
  };
  return static_cast<Byte>(digit(high) * 16 + digit(low));
}

// Splits "3C 48 TT" into its two-character tokens and calls `take(token)`
// for each; returns how many there were.
template <class F>
consteval std::size_t forEachToken(std::string_view text, F take) {
  std::size_t count = 0;
  while (!text.empty()) {
    if (text.size() < 2 || (text.size() > 2 && text[2] != ' ')) malformedSignatureRow();
    take(text.substr(0, 2));
    ++count;
    text.remove_prefix(std::min<std::size_t>(text.size(), 3));
  }
  return count;
}

// Builds a table row from the standard's hex notation. In the pattern, "TT"
// stands for one tag-terminating byte; it may only come last, over mask FF.
consteval Signature row(std::string_view pattern, std::string_view mask, Skip skip,
                        std::string_view type) {
  Signature sig;
  sig.skip = skip;
  sig.type = type;
  const std::size_t patternLength = forEachToken(
      pattern, [&](std::string_view t) consteval {
        if (sig.length == Signature::kMaxLength || sig.tagTerminated) malformedSignatureRow();
        if (t == "TT") {
          sig.tagTerminated = true;
        } else {
          sig.pattern[sig.length] = hexByte(t[0], t[1]);
        }
        ++sig.length;
      });
  std::size_t p = 0;
  const std::size_t maskLength = forEachToken(
      mask, [&](std::string_view t) consteval {
        if (p == Signature::kMaxLength) malformedSignatureRow();
        sig.mask[p++] = hexByte(t[0], t[1]);
      });
  if (patternLength != maskLength || patternLength == 0) malformedSignatureRow();
  if (sig.tagTerminated && sig.mask[sig.length - 1] != 0xFF) malformedSignatureRow();
  // Every pattern byte is already masked, so a 00 mask byte sits over a 00
  // pattern byte and a DF mask byte over an upper-case letter.
  for (std::size_t i = 0; i < sig.length; ++i) {
    if ((sig.pattern[i] & sig.mask[i]) != sig.pattern[i]) malformedSignatureRow();
  }
  return sig;
}

// Short names for the "ignore leading" column of the tables.
constexpr Skip WS = Skip::Whitespace;
constexpr Skip NONE = Skip::None;

// HTML, XML and PDF: consulted because the sniff-scriptable flag is set.
constexpr Signature kScriptable[] = {
    row("3C 21 44 4F 43 54 59 50 45 20 48 54 4D 4C TT",
        "FF FF DF DF DF DF DF DF DF FF DF DF DF DF FF", WS, "text/html"),        // <!DOCTYPE HTML
    row("3C 48 54 4D 4C TT", "FF DF DF DF DF FF", WS, "text/html"),              // <HTML
    row("3C 48 45 41 44 TT", "FF DF DF DF DF FF", WS, "text/html"),              // <HEAD
    row("3C 53 43 52 49 50 54 TT", "FF DF DF DF DF DF DF FF", WS, "text/html"),  // <SCRIPT
    row("3C 49 46 52 41 4D 45 TT", "FF DF DF DF DF DF DF FF", WS, "text/html"),  // <IFRAME
    row("3C 48 31 TT", "FF DF FF FF", WS, "text/html"),                          // <H1
    row("3C 44 49 56 TT", "FF DF DF DF FF", WS, "text/html"),                    // <DIV
    row("3C 46 4F 4E 54 TT", "FF DF DF DF DF FF", WS, "text/html"),              // <FONT
    row("3C 54 41 42 4C 45 TT", "FF DF DF DF DF DF FF", WS, "text/html"),        // <TABLE
    row("3C 41 TT", "FF DF FF", WS, "text/html"),                                // <A
    row("3C 53 54 59 4C 45 TT", "FF DF DF DF DF DF FF", WS, "text/html"),        // <STYLE
    row("3C 54 49 54 4C 45 TT", "FF DF DF DF DF DF FF", WS, "text/html"),        // <TITLE
    row("3C 42 TT", "FF DF FF", WS, "text/html"),                                // <B
    row("3C 42 4F 44 59 TT", "FF DF DF DF DF FF", WS, "text/html"),              // <BODY
    row("3C 42 52 TT", "FF DF DF FF", WS, "text/html"),                          // <BR
    row("3C 50 TT", "FF DF FF", WS, "text/html"),                                // <P
    row("3C 21 2D 2D TT", "FF FF FF FF FF", WS, "text/html"),                    // <!--
    row("3C 3F 78 6D 6C", "FF FF FF FF FF", WS, "text/xml"),                     // <?xml
    row("25 50 44 46 2D", "FF FF FF FF FF", NONE, "application/pdf"),            // %PDF-
};

// PostScript and the byte-order marks: always consulted.
constexpr Signature kPostScriptAndByteOrderMarks[] = {
    row("25 21 50 53 2D 41 64 6F 62 65 2D", "FF FF FF FF FF FF FF FF FF FF FF", NONE,
        "application/postscript"),                          // %!PS-Adobe-
    row("FE FF 00 00", "FF FF 00 00", NONE, "text/plain"),  // UTF-16BE BOM
    row("FF FE 00 00", "FF FF 00 00", NONE, "text/plain"),  // UTF-16LE BOM
    row("EF BB BF 00", "FF FF FF 00", NONE, "text/plain"),  // UTF-8 BOM
};

constexpr Signature kImages[] = {
    row("00 00 01 00", "FF FF FF FF", NONE, "image/x-icon"),           // icon
    row("00 00 02 00", "FF FF FF FF", NONE, "image/x-icon"),           // cursor
    row("42 4D", "FF FF", NONE, "image/bmp"),                          // BM
    row("47 49 46 38 37 61", "FF FF FF FF FF FF", NONE, "image/gif"),  // GIF87a
    row("47 49 46 38 39 61", "FF FF FF FF FF FF", NONE, "image/gif"),  // GIF89a
    row("52 49 46 46 00 00 00 00 57 45 42 50 56 50", "FF FF FF FF 00 00 00 00 FF FF FF FF FF FF",
        NONE, "image/webp"),  // RIFF....WEBPVP
    row("89 50 4E 47 0D 0A 1A 0A", "FF FF FF FF FF FF FF FF", NONE, "image/png"),
    row("FF D8 FF", "FF FF FF", NONE, "image/jpeg"),
};

constexpr Signature kAudioVideo[] = {
    row("46 4F 52 4D 00 00 00 00 41 49 46 46", "FF FF FF FF 00 00 00 00 FF FF FF FF", NONE,
        "audio/aiff"),                                                              // FORM....AIFF
    row("49 44 33", "FF FF FF", NONE, "audio/mpeg"),                                // ID3
    row("4F 67 67 53 00", "FF FF FF FF FF", NONE, "application/ogg"),               // OggS 00
    row("4D 54 68 64 00 00 00 06", "FF FF FF FF FF FF FF FF", NONE, "audio/midi"),  // MThd
    row("52 49 46 46 00 00 00 00 41 56 49 20", "FF FF FF FF 00 00 00 00 FF FF FF FF", NONE,
        "video/avi"),  // RIFF....AVI
    row("52 49 46 46 00 00 00 00 57 41 56 45", "FF FF FF FF 00 00 00 00 FF FF FF FF", NONE,
        "audio/wave"),  // RIFF....WAVE
};

constexpr Signature kArchives[] = {
    row("1F 8B 08", "FF FF FF", NONE, "application/x-gzip"),
    row("50 4B 03 04", "FF FF FF FF", NONE, "application/zip"),  // PK 03 04
    row("52 61 72 21 1A 07 00", "FF FF FF FF FF FF FF", NONE,
        "application/x-rar-compressed"),  // Rar! 1A 07 00
};

constexpr bool isWhitespace(Byte b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Control bytes that do not occur in text. Whitespace, ESC (1B) and every
// byte from 20 up are not among them.
constexpr bool isBinaryDataByte(Byte b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The sniffed bytes. Every read goes through at(), whose callers check the
// length first, or through startsWith(), which checks it itself.
class Header {
 public:
  explicit Header(std::string_view data)
      : bytes_(reinterpret_cast<const Byte*>(data.data()), std::min(data.size(), kSniffLength)) {
    // The rows that skip whitespace all skip the same set, so the offset of
    // the first other byte is found once.
    while (textStart_ < bytes_.size() && isWhitespace(bytes_[textStart_])) ++textStart_;
  }

  std::size_t size() const { return bytes_.size(); }
  Byte at(std::size_t i) const { return bytes_[i]; }
  std::size_t textStart() const { return textStart_; }

  // Whether the bytes from `offset` on begin with `literal`.
  bool startsWith(std::size_t offset, std::string_view literal) const {
    if (offset > size() || size() - offset < literal.size()) return false;
    return std::equal(literal.begin(), literal.end(),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char l, Byte b) { return static_cast<Byte>(l) == b; });
  }

  std::uint32_t bigEndian32(std::size_t offset) const {
    return std::uint32_t{at(offset)} << 24 | std::uint32_t{at(offset + 1)} << 16 |
           std::uint32_t{at(offset + 2)} << 8 | std::uint32_t{at(offset + 3)};
  }

  bool hasBinaryDataByte() const {
    return std::any_of(bytes_.begin(), bytes_.end(), isBinaryDataByte);
  }

 private:
  std::span<const Byte> bytes_;
  std::size_t textStart_ = 0;
};

bool matches(const Signature& sig, const Header& h) {
  const std::size_t start = sig.skip == Skip::Whitespace ? h.textStart() : 0;
  // The standard compares the length before skipping; comparing what is left
  // after the skip also keeps a header of nothing but whitespace from being
  // read past its end.
  if (h.size() - start < sig.length) return false;
  for (std::size_t p = 0; p < sig.length; ++p) {
    const Byte b = h.at(start + p);
    if (sig.tagTerminated && p + 1 == sig.length) {
      if (b != 0x20 && b != 0x3E) return false;
    } else if ((b & sig.mask[p]) != sig.pattern[p]) {
      return false;
    }
  }
  return true;
}

// The type of the first row of `table` that matches, or "".
std::string_view firstMatch(std::span<const Signature> table, const Header& h) {
  for (const Signature& sig : table) {
    if (matches(sig, h)) return sig.type;
  }
  return {};
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand,
// either as its major brand or among its compatible brands.
bool isMP4(const Header& h) {
  if (h.size() < 12) return false;
  const std::uint32_t boxSize = h.bigEndian32(0);
  if (h.size() < boxSize || boxSize % 4 != 0) return false;
  if (!h.startsWith(4, "ftyp")) return false;
  if (h.startsWith(8, "mp4")) return true;  // the major brand
  // Bytes 12 to 15 are the minor version; the compatible brands follow, four
  // bytes each, up to the end of the box. Both the box size and the offset
  // are multiples of 4, so each brand lies inside the box.
  for (std::size_t offset = 16; offset < boxSize; offset += 4) {
    if (h.startsWith(offset, "mp4")) return true;
  }
  return false;
}

// The width in bytes of the EBML variable-size integer starting with `first`:
// one more than its count of leading zero bits, at most 8.
std::size_t vintWidth(Byte first) {
  return std::min<std::size_t>(static_cast<std::size_t>(std::countl_zero(first)) + 1, 8);
}

// A Matroska file whose EBML header declares the DocType "webm": the EBML
// header ID, then, starting before offset 38, the DocType element (ID 42 82,
// its size as a vint, then optional 00 padding and "webm").
bool isWebM(const Header& h) {
  if (!h.startsWith(0, "\x1A\x45\xDF\xA3")) return false;
  const std::size_t n = h.size();
  for (std::size_t i = 4; i < n && i < 38; ++i) {
    if (i + 1 >= n || h.at(i) != 0x42 || h.at(i + 1) != 0x82) continue;
    i += 2;
    if (i >= n) return false;
    i += vintWidth(h.at(i));
    if (i + 4 >= n) return false;
    std::size_t j = i;
    while (j < n && h.at(j) == 0x00) ++j;
    if (h.startsWith(j, "webm")) return true;
  }
  return false;
}

// An MPEG audio Layer III frame header at `offset`: the 11-bit sync, layer
// bits 01, and neither the invalid bit-rate index 15 nor the reserved
// sample-rate index 3.
bool isMP3FrameHeader(const Header& h, std::size_t offset) {
  if (offset > h.size() || h.size() - offset < 4) return false;
  const Byte b1 = h.at(offset + 1);
  const Byte b2 = h.at(offset + 2);
  return h.at(offset) == 0xFF && (b1 & 0xE0) == 0xE0 && ((b1 & 0x06) >> 1) == 1 &&
         ((b2 & 0xF0) >> 4) != 15 && ((b2 & 0x0C) >> 2) != 3;
}

// MP3 without an ID3 tag: a Layer III frame header at offset 0 and another
// one right after that first frame. The standard's own wording of this check
// can never succeed (it compares the frame size with a negative number, and
// mixes up the tables); this is the reading it was transcribed from, where
// the second header has to lie inside the sniffed bytes.
bool isMP3WithoutID3(const Header& h) {
  if (!isMP3FrameHeader(h, 0)) return false;
  static constexpr std::array<std::uint32_t, 15> kMPEG1Rates = {
      0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
      112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<std::uint32_t, 15> kMPEG2Rates = {
      0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
      64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};

  const unsigned version = (h.at(1) & 0x18) >> 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const unsigned bitRateIndex = (h.at(2) & 0xF0) >> 4;
  const unsigned sampleRateIndex = (h.at(2) & 0x0C) >> 2;
  const unsigned padding = (h.at(2) & 0x02) >> 1;

  const bool mpeg1Tables = (version & 1) != 0;
  const std::uint32_t bitRate = (mpeg1Tables ? kMPEG1Rates : kMPEG2Rates)[bitRateIndex];
  std::uint32_t sampleRate = kSampleRates[sampleRateIndex];
  if (version == 2) sampleRate /= 2;
  if (version == 0) sampleRate /= 4;
  const std::uint32_t scale = mpeg1Tables ? 144 : 72;
  const std::size_t frameSize = bitRate * scale / sampleRate + padding;

  if (frameSize < 4 || frameSize + 4 >= h.size()) return false;
  return isMP3FrameHeader(h, frameSize);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  const Header h(data);
  // The first step that gives a type ends the search.
  for (std::span<const Signature> table :
       {std::span<const Signature>(kScriptable),
        std::span<const Signature>(kPostScriptAndByteOrderMarks),
        std::span<const Signature>(kImages), std::span<const Signature>(kAudioVideo)}) {
    if (std::string_view type = firstMatch(table, h); !type.empty()) return std::string(type);
  }
  if (isMP4(h)) return "video/mp4";
  if (isWebM(h)) return "video/webm";
  if (isMP3WithoutID3(h)) return "audio/mpeg";
  if (std::string_view type = firstMatch(kArchives, h); !type.empty()) return std::string(type);
  return h.hasBinaryDataByte() ? "application/octet-stream" : "text/plain";
}

}  // namespace corvanev1
