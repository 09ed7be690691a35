/*
 * Feeds DetectContentType byte strings and compares the media type it returns with the expected
 * one. The tests build tables of Case rows, with Hex, Repeat and Frames making the inputs that are
 * awkward to write as literals, and ExpectSniffs runs the rows; the byte-class test at the end
 * calls the detector directly. Many rows sit next to a near miss that differs in one byte or in
 * length. A miss falls back to text/plain, or to application/octet-stream if the input holds a
 * binary byte, so the fallback expected depends on the bytes. The tests share no state and can run
 * in any order.
 */
#include "platform/detail/sniff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanev1 {
namespace {

using namespace std::string_literals;

// Bytes from hex pairs separated by spaces: Hex("FE FF 00").
std::string Hex(std::string_view hex) {
  // Digits sort before letters in ASCII, so one comparison separates them, and setting bit 0x20
  // folds upper case to lower: 'F' becomes 'f' and gives 15. Other characters are not rejected, so
  // the input must be well formed.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  // Steps over two digits and one separator. For "FE FF", of length 5, the pairs start at 0 and 3
  // and the loop ends at 6, so no trailing space is needed; an empty string gives no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps those from 0x80 up from turning into negative table
  // indexes. C3 splits into 12 and 3 and prints as "C3".
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Repeat(std::string_view s, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += s;
  return out;
}

// `size` bytes of 00 with `frame` written at each of `offsets`.
std::string Frames(std::string_view frame, const std::vector<std::size_t>& offsets,
                   std::size_t size) {
  std::string out(size, '\0');
  // Replacing as many bytes as the frame has keeps the length at size, provided the frame fits: 4
  // bytes at 417 just fit into 421. A frame running over the end would lengthen the string, and an
  // offset past the end throws.
  for (std::size_t o : offsets) out.replace(o, frame.size(), frame);
  return out;
}

struct Case {
  std::string what;
  std::string input;
  std::string expected;
};

void ExpectSniffs(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Inputs are shown in hex because many hold unprintable bytes; above 48 bytes only the length
    // is given, to keep failure messages readable.
    const std::string shown =
        c.input.size() <= 48 ? ToHex(c.input) : std::to_string(c.input.size()) + " bytes";
    // EXPECT lets the remaining rows run after a mismatch, and the row's name in the message tells
    // which one failed.
    EXPECT_EQ(DetectContentType(c.input), c.expected) << c.what << " [" << shown << "]";
  }
}

TEST(Sniff, ReferenceVectors) {
  // Row 12 has three bytes, too few for the two-byte mark plus two more, so the 00 makes it
  // binary. In row 15 the box size 0x14 is 20, which takes in the brand "mp41" at offset 16. In
  // row 16 the document type element 42 82 starts at offset 21, its size byte 84 means four bytes,
  // and "webm" follows.
  ExpectSniffs({
      {"1 empty header", "", "text/plain"},
      {"2 five whitespace bytes before a doctype", " \t\n\r\f<!doctype html>", "text/html"},
      {"3 whitespace fills the header: no row may read past its end", Repeat("\t\n\f\r ", 3),
       "text/plain"},
      {"4 <br/> lacks a tag-terminating byte", "<br/>", "text/plain"},
      {"5 comment", "<!-- c -->", "text/html"},
      {"6 xml after a line feed", "\n<?xml version=\"1.0\"?>", "text/xml"},
      {"7 pdf", "%PDF-1.7\n", "application/pdf"},
      {"8 pdf does not skip whitespace", " %PDF-1.7\n", "text/plain"},
      {"9 postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"10 UTF-16BE with BOM", Hex("FE FF 00 48 00 69"), "text/plain"},
      {"11 a BOM is not whitespace", Hex("EF BB BF 3C 68 74 6D 6C 3E"), "text/plain"},
      {"12 truncated BOM", Hex("FE FF 00"), "application/octet-stream"},
      {"13 webp", Hex("52 49 46 46 24 00 00 00 57 45 42 50 56 50 38 20"), "image/webp"},
      {"14 wave", Hex("52 49 46 46 24 08 00 00 57 41 56 45 66 6D 74 20"), "audio/wave"},
      {"15 mp4 brand among the compatible ones",
       Hex("00 00 00 14 66 74 79 70 69 73 6F 6D 00 00 02 00 6D 70 34 31"), "video/mp4"},
      {"16 webm EBML header",
       Hex("1A 45 DF A3 9F 42 86 81 01 42 F7 81 01 42 F2 81 04 42 F3 81 08 42 82 84 77 65 62 6D 42 "
           "87 81 04 42 85 81 02"),
       "video/webm"},
      {"17 RAR 4", Hex("52 61 72 21 1A 07 00"), "application/x-rar-compressed"},
      {"18 fonts are not sniffed", Hex("77 4F 46 46 00 01 00 00"), "application/octet-stream"},
      {"19 ESC, DEL and high bytes are text", "\x1B[31mA\x7F\xC3\xA9", "text/plain"},
      {"20 VT is binary", "abc\v", "application/octet-stream"},
  });
}

TEST(Sniff, HTMLAndXMLTags) {
  // Tag names match in either case, but their spacing must be exact, and a tag counts only when a
  // space or > follows it. So "<html" is one byte short of a match and "<pre>" does not pass for
  // "<p". The XML row is stricter about case and needs nothing after it. Tab, line feed, form
  // feed, carriage return and space may come first; vertical tab and NUL may not, and being binary
  // they also change the fallback.
  ExpectSniffs({
      {"doctype, upper case", "<!DOCTYPE HTML>", "text/html"},
      {"doctype, mixed case, space ends it", "<!DoCtYpE hTmL lang=en>", "text/html"},
      {"doctype with two spaces", "<!DOCTYPE  HTML>", "text/plain"},
      {"doctype with a tab", "<!DOCTYPE\tHTML>", "text/plain"},
      {"html", "<HTML>", "text/html"},
      {"html, mixed case", "<hTmL lang=en>", "text/html"},
      {"head", "<head>", "text/html"},
      {"script", "<SCRIPT src=a.js>", "text/html"},
      {"iframe", "<iframe >", "text/html"},
      {"h1", "<h1>Title", "text/html"},
      {"h2 is no row", "<h2>Title", "text/plain"},
      {"div", "<Div>", "text/html"},
      {"font", "<font size=2>", "text/html"},
      {"table", "<TABLE>", "text/html"},
      {"a", "<a href=x>", "text/html"},
      {"style", "<style>", "text/html"},
      {"title", "<title>", "text/html"},
      {"b", "<B>", "text/html"},
      {"body", "<body>", "text/html"},
      {"br", "<br>", "text/html"},
      {"p", "<p>", "text/html"},
      {"pre is not p", "<pre>", "text/plain"},
      {"comment needs a terminating byte", "<!--x-->", "text/plain"},
      {"comment ended by >", "<!-->", "text/html"},
      {"the terminating byte counts toward the length", "<html", "text/plain"},
      {"a tab does not terminate a tag", "<html\t>", "text/plain"},
      {"a slash does not terminate a tag", "<p/>", "text/plain"},
      {"leading whitespace before a doctype", "\r\n\t <!DOCTYPE HTML>", "text/html"},
      {"whitespace after '<'", "< html>", "text/plain"},
      {"VT is not whitespace", "\v<p>", "application/octet-stream"},
      {"NUL is not whitespace", Hex("00 3C 70 3E"), "application/octet-stream"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", "text/plain"},
      {"xml needs no terminating byte", "<?xmlfoo", "text/xml"},
      {"text that is not a tag", "hello <html>", "text/plain"},
  });
}

TEST(Sniff, PostScriptAndByteOrderMarks) {
  // A mark that matches settles the answer before binary bytes are looked for, so EF BB BF 00 01
  // 02 is text despite its control bytes. The UTF-32LE mark passes as the UTF-16LE one followed by
  // two bytes. A mark standing alone is too short or simply unmatched, but it holds no binary byte
  // and ends up as text all the same.
  ExpectSniffs({
      {"postscript", "%!PS-Adobe-", "application/postscript"},
      {"postscript is case-sensitive", "%!ps-adobe-3.0", "text/plain"},
      {"UTF-16BE BOM and any two bytes", Hex("FE FF 00 41"), "text/plain"},
      {"UTF-16LE BOM and any two bytes", Hex("FF FE 41 00"), "text/plain"},
      {"UTF-32LE BOM", Hex("FF FE 00 00"), "text/plain"},
      {"UTF-8 BOM and one byte", Hex("EF BB BF 41"), "text/plain"},
      {"UTF-8 BOM then binary bytes", Hex("EF BB BF 00 01 02"), "text/plain"},
      {"two-byte BOM alone", Hex("FE FF"), "text/plain"},
      {"three-byte UTF-8 BOM alone", Hex("EF BB BF"), "text/plain"},
  });
}

TEST(Sniff, Images) {
  // Two bytes are enough for a bitmap, so ordinary text that starts with BM is taken for one,
  // while a JPEG needs all three of FF D8 FF. In the RIFF rows the four size bytes are ignored,
  // but their zeros make a failed WebP binary. The s suffix keeps the trailing NUL of the GIF row,
  // where a plain literal would stop at it.
  ExpectSniffs({
      {"icon", Hex("00 00 01 00 01 00 10 10"), "image/x-icon"},
      {"cursor", Hex("00 00 02 00 01 00 10 10"), "image/x-icon"},
      {"bmp", Hex("42 4D 36 00 0C 00 00 00"), "image/bmp"},
      {"any text starting with BM", "BMW is a car", "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"no gif88a", "GIF88a", "text/plain"},
      {"webp needs upper-case VP", Hex("52 49 46 46 24 00 00 00 57 45 42 50 76 70 38 20"),
       "application/octet-stream"},
      {"png", Hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52"), "image/png"},
      {"jpeg", Hex("FF D8 FF E0 00 10 4A 46 49 46"), "image/jpeg"},
      {"two bytes of a jpeg", Hex("FF D8"), "text/plain"},
  });
}

TEST(Sniff, AudioVideoTableAndArchives) {
  // The four bytes after FORM or RIFF are a size and may hold anything, whereas the length field
  // of MIDI is part of the pattern and must be 00 00 00 06. Likewise the third gzip byte must be
  // 08, and the seventh RAR byte must be 00, which is why RAR 5 with its 01 is not matched.
  ExpectSniffs({
      {"aiff", Hex("46 4F 52 4D 00 00 10 00 41 49 46 46"), "audio/aiff"},
      {"mp3 with ID3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg needs the 00 after OggS", "OggS", "text/plain"},
      {"midi", Hex("4D 54 68 64 00 00 00 06 00 01"), "audio/midi"},
      {"midi with another header length", Hex("4D 54 68 64 00 00 00 07"),
       "application/octet-stream"},
      {"avi", Hex("52 49 46 46 00 10 00 00 41 56 49 20 4C 49 53 54"), "video/avi"},
      {"wave", Hex("52 49 46 46 00 10 00 00 57 41 56 45"), "audio/wave"},
      {"gzip", Hex("1F 8B 08 00 00 00 00 00"), "application/x-gzip"},
      {"gzip with another method", Hex("1F 8B 09"), "application/octet-stream"},
      {"zip", Hex("50 4B 03 04 14 00"), "application/zip"},
      {"empty zip archive", Hex("50 4B 05 06"), "application/octet-stream"},
      {"rar 4", Hex("52 61 72 21 1A 07 00 CF"), "application/x-rar-compressed"},
      {"the old 'Rar ' row is gone", Hex("52 61 72 20 1A 07 00"), "application/octet-stream"},
      {"rar 5", Hex("52 61 72 21 1A 07 01 00"), "application/octet-stream"},
  });
}

// Inputs where well-known sniffers answer otherwise, and fonts, which the
// unknown-type rules do not sniff.
TEST(Sniff, ExtensionsOfOtherSniffersAreNotMade) {
  // Results carry the bare type with no charset parameter. Fonts get whatever their bytes suggest:
  // "wOFF" and "OTTO" are printable and so text, while the TrueType header contains 00 and so is
  // binary. The lone EBML ID is binary because of its first byte, 1A.
  ExpectSniffs({
      {"no charset on html", "<p>", "text/html"},
      {"no charset on text", "hello", "text/plain"},
      {"no charset on xml", "<?xml", "text/xml"},
      {"no encoding named for a BOM", Hex("FE FF 00 41"), "text/plain"},
      {"woff alone", "wOFF", "text/plain"},
      {"opentype", "OTTO", "text/plain"},
      {"truetype", Hex("00 01 00 00"), "application/octet-stream"},
      {"webassembly", Hex("00 61 73 6D 01 00 00 00"), "application/octet-stream"},
      {"bare EBML ID", Hex("1A 45 DF A3"), "application/octet-stream"},
  });
}

TEST(Sniff, MP4) {
  // The first four bytes are the box size, high byte first. "mp4" is looked for at offset 8 and
  // then every 4 bytes from 16 up to the end of the box, skipping the minor version at 12. A size
  // of 0x18 = 24 covers brands at 16 and 20, while 0x14 = 20 stops before the second. Sizes that
  // exceed the input or are not multiples of 4 are refused. The last row is 256 bytes long, so its
  // box would fit, but its size bytes 00 00 01 00 match the icon first.
  ExpectSniffs({
      {"major brand mp42, box of 8", Hex("00 00 00 08 66 74 79 70 6D 70 34 32"), "video/mp4"},
      {"major brand 'mp4 '", Hex("00 00 00 10 66 74 79 70 6D 70 34 20 00 00 00 00"), "video/mp4"},
      {"last compatible brand of the box",
       Hex("00 00 00 18 66 74 79 70 69 73 6F 6D 00 00 00 00 61 76 63 31 6D 70 34 32"), "video/mp4"},
      {"a brand after the end of the box does not count",
       Hex("00 00 00 14 66 74 79 70 69 73 6F 6D 00 00 00 00 61 76 63 31 6D 70 34 32"),
       "application/octet-stream"},
      {"mp4 in the minor version does not count",
       Hex("00 00 00 14 66 74 79 70 69 73 6F 6D 6D 70 34 31 61 76 63 31"),
       "application/octet-stream"},
      {"no mp4 brand", Hex("00 00 00 14 66 74 79 70 69 73 6F 6D 00 00 02 00 61 76 63 31"),
       "application/octet-stream"},
      {"box larger than the header",
       Hex("00 00 00 20 66 74 79 70 69 73 6F 6D 00 00 02 00 6D 70 34 31"),
       "application/octet-stream"},
      {"box size not a multiple of 4", Hex("00 00 00 0D 66 74 79 70 6D 70 34 32 00"),
       "application/octet-stream"},
      {"64-bit box size form", Hex("00 00 00 01 66 74 79 70 6D 70 34 32 00 00 00 00"),
       "application/octet-stream"},
      {"shorter than 12 bytes", Hex("00 00 00 08 66 74 79 70 6D 70 34"),
       "application/octet-stream"},
      {"box type is case-sensitive", Hex("00 00 00 08 66 74 79 50 6D 70 34 32"),
       "application/octet-stream"},
      {"box of 256 is an icon first",
       Hex("00 00 01 00 66 74 79 70 6D 70 34 32") + std::string(244, '\0'), "image/x-icon"},
  });
}

TEST(Sniff, WebM) {
  // The size after 42 82 has a variable width, given by the position of the first set bit in its
  // first byte: 84 is one byte wide, 40 starts two, 01 starts eight, and 00 is treated as eight as
  // well. Zeros may stand before "webm", and at least one byte must follow it. The four-byte ID
  // plus 33 fillers puts 42 82 at offset 37, the last place where it is found; one filler more is
  // too many.
  const std::string ebml = Hex("1A 45 DF A3");
  ExpectSniffs({
      {"one-byte size", ebml + Hex("42 82 84 77 65 62 6D 00"), "video/webm"},
      {"two-byte size", ebml + Hex("42 82 40 04 77 65 62 6D 00"), "video/webm"},
      {"eight-byte size", ebml + Hex("42 82 01 00 00 00 00 00 00 04 77 65 62 6D 00"), "video/webm"},
      {"zero first byte is eight bytes wide",
       ebml + Hex("42 82 00 00 00 00 00 00 00 04 77 65 62 6D 00"), "video/webm"},
      {"00 padding before the doctype", ebml + Hex("42 82 86 00 00 77 65 62 6D 00"), "video/webm"},
      {"matroska", ebml + Hex("42 82 88 6D 61 74 72 6F 73 6B 61 00"), "application/octet-stream"},
      {"doctype ID starting at 37", ebml + std::string(33, '\x01') + Hex("42 82 84 77 65 62 6D 00"),
       "video/webm"},
      {"doctype ID starting at 38", ebml + std::string(34, '\x01') + Hex("42 82 84 77 65 62 6D 00"),
       "application/octet-stream"},
      {"the header ends after the ID", ebml + Hex("42 82"), "application/octet-stream"},
      {"the header ends after 42", ebml + Hex("42"), "application/octet-stream"},
      {"webm as the last four bytes", ebml + Hex("42 82 84 77 65 62 6D"),
       "application/octet-stream"},
      {"no EBML ID", Hex("1A 45 DF A4 42 82 84 77 65 62 6D 00"), "application/octet-stream"},
  });
}

TEST(Sniff, MP3WithoutID3) {
  // The frame length is 144 × 128000 / 44100 = 417.9, cut to 417, and a second header must stand
  // exactly there. The MPEG-2 and 2.5 rows use 72 in place of 144, so 72 × 80000 / 22050 gives
  // 261.
  const std::string mpeg1 = Hex("FF FB 90 64");  // Layer III, 128 kbit/s, 44100 Hz: 417 bytes
  // Setting the padding bit (90 becomes 92) moves the second header from 417 to 418. At least one
  // byte must follow that header: 417 + 4 = 421 bytes are too few and 422 suffice. The zeros
  // between the frames are binary, so every miss here ends as application/octet-stream and not as
  // text.
  ExpectSniffs({
      {"two MPEG-1 frames", Frames(mpeg1, {0, 417}, 512), "audio/mpeg"},
      {"second header one byte early", Frames(mpeg1, {0, 416}, 512), "application/octet-stream"},
      {"a single frame header", Frames(mpeg1, {0}, 512), "application/octet-stream"},
      {"padding adds a byte", Frames(Hex("FF FB 92 64"), {0, 418}, 512), "audio/mpeg"},
      {"padding, second header unpadded place", Frames(Hex("FF FB 92 64"), {0, 417}, 512),
       "application/octet-stream"},
      // 80 kbit/s from the low table, 22050 Hz, scale 72: 261 bytes.
      {"MPEG-2", Frames(Hex("FF F3 90 64"), {0, 261}, 512), "audio/mpeg"},
      // 8 kbit/s, 11025 Hz, scale 72: 52 bytes.
      {"MPEG-2.5", Frames(Hex("FF E3 10 64"), {0, 52}, 512), "audio/mpeg"},
      {"the reserved version 1 counts as MPEG-1", Frames(Hex("FF EB 90 64"), {0, 417}, 512),
       "audio/mpeg"},
      {"layer II", Frames(Hex("FF FD 90 64"), {0, 417}, 512), "application/octet-stream"},
      {"bit-rate index 15", Frames(Hex("FF FB F0 64"), {0, 417}, 512), "application/octet-stream"},
      {"sample-rate index 3", Frames(Hex("FF FB 9C 64"), {0, 417}, 512),
       "application/octet-stream"},
      {"free-format bit rate gives no frame size", Frames(Hex("FF FB 00 64"), {0}, 512),
       "application/octet-stream"},
      {"sync of 11 bits needed", Frames(Hex("FF DB 90 64"), {0, 417}, 512),
       "application/octet-stream"},
      {"second header must be a header",
       Frames(mpeg1, {0}, 512).replace(417, 4, Hex("FF FD 90 64")), "application/octet-stream"},
      {"header ends one byte after the second frame header", Frames(mpeg1, {0, 417}, 422),
       "audio/mpeg"},
      {"header ends with the second frame header", Frames(mpeg1, {0, 417}, 421),
       "application/octet-stream"},
  });
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  // Offsets count from 0, so 511 is the last byte looked at. After 506 spaces the six bytes of the
  // tag fill 506 to 511 and match; with one space more the > is cut off and only text remains. A
  // NUL shows the same limit from the other side: it makes the input binary at 511 and goes unseen
  // at 512.
  ExpectSniffs({
      {"a tag ending at byte 511", Repeat(" ", 506) + "<html>", "text/html"},
      {"a tag ending at byte 512", Repeat(" ", 507) + "<html>", "text/plain"},
      {"600 spaces then a tag", Repeat(" ", 600) + "<html>", "text/plain"},
      {"a NUL at byte 511", Repeat("a", 511) + '\0', "application/octet-stream"},
      {"a NUL at byte 512", Repeat("a", 512) + '\0', "text/plain"},
      {"a NUL at byte 600", Repeat("a", 600) + '\0', "text/plain"},
      // 160 kbit/s, 44100 Hz: a frame of 522 bytes, so its successor lies past byte 512.
      {"second MP3 frame header past byte 512", Frames(Hex("FF FB A0 64"), {0, 522}, 600),
       "application/octet-stream"},
  });
}

// The byte classes, byte by byte: "t" for a byte that counts as text, "b"
// for a binary data byte, for the bytes 00 to 1F.
TEST(Sniff, BinaryDataBytes) {
  // The position in the string is the byte's value. The five text bytes are 09, 0A, 0C, 0D and 1B:
  // tab, line feed, form feed, carriage return and escape.
  constexpr std::string_view kClasses = "bbbbbbbbbttbttbbbbbbbbbbbbbtbbbb";
  for (std::size_t b = 0; b < kClasses.size(); ++b) {
    // The letters on both sides keep the byte from being leading whitespace or the start of a
    // signature, so only its class decides. It is appended as a char, so even 00 stays in the
    // string.
    const std::string input = "x"s + static_cast<char>(b) + "x";
    EXPECT_EQ(DetectContentType(input),
              kClasses[b] == 't' ? "text/plain" : "application/octet-stream")
        << "byte " << b;
  }
  // These sit at the edges of the range above the control bytes. Where char is signed, values from
  // 0x80 up become negative, and a detector comparing them as signed numbers would take them for
  // control bytes.
  for (int b : {0x20, 0x7E, 0x7F, 0x80, 0xA0, 0xFF}) {
    EXPECT_EQ(DetectContentType("x"s + static_cast<char>(b) + "x"), "text/plain") << "byte " << b;
  }
}

}  // namespace
}  // namespace corvanev1
