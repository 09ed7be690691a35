// Content sniffing: the MIME type of a byte buffer that came with no type,
// by the WHATWG MIME Sniffing Standard's rules for identifying an unknown
// MIME type, run with the sniff-scriptable flag set (so HTML, XML and PDF are
// recognised).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanev1 {

// How many leading bytes of a buffer the sniffer looks at. Bytes from this
// offset on never change the result.
inline constexpr std::size_t kSniffLength = 512;

// The MIME type of `data`, judged from its first kSniffLength bytes. The result
// is the standard's bare type, lower case and without parameters ("text/html",
// "image/png", ...). When no signature matches it is "text/plain" if those
// bytes hold no binary data byte, else "application/octet-stream". Fonts are
// not sniffed. MP3 audio without an ID3 tag is recognised by two consecutive
// MPEG Layer III frame headers, the second of which must lie inside the
// sniffed bytes.
std::string DetectContentType(std::string_view data);

}  // namespace corvanev1
