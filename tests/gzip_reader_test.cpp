// Decoding gzip bodies: members in a row, and every way a body can be broken.
#include "platform/detail/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane.h"
#include "fixture/http_server.h"

namespace corvanev1 {
namespace {

std::string gzip(const std::string& text) {
  std::string out;
  EXPECT_TRUE(corvane::fixture::GzipCompress(text, &out));
  return out;
}

std::string sample(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "{\"id\":" + std::to_string(i * 7919 % 100003) + "},";
  s.resize(n);
  return s;
}

// A body that arrives in pieces of 1, 2, ... `most` bytes, and again.
class PieceSource final : public ReadCloser {
 public:
  PieceSource(std::string data, std::size_t most) : data_(std::move(data)), most_(most) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    next_ = next_ % most_ + 1;
    const std::size_t count = std::min({n, next_, data_.size() - pos_});
    data_.copy(dst, count, pos_);
    pos_ += count;
    return {count, Error()};
  }
  void Close() override {}

 private:
  std::string data_;
  std::size_t most_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// Reads all of `body` decoded, in reads of `size` bytes; the body comes in
// pieces of at most `piece` bytes.
Result<std::string> decode(const std::string& body, std::size_t size,
                           std::size_t piece = std::size_t{1} << 20) {
  auto reader = NewGzipReader(std::make_unique<PieceSource>(body, piece));
  std::string out;
  std::vector<char> buffer(size);
  for (;;) {
    auto [n, err] = reader->Read(buffer.data(), size);
    out.append(buffer.data(), n);
    if (err || n == 0) return {out, err};
  }
}

// The member with a check sum of its header (FHCRC) added: the 16 low
// bits of the header's CRC-32, after it.
std::string withHeaderCheck(const std::string& member) {
  std::string header = member.substr(0, 10);
  header[3] = static_cast<char>(header[3] | 0x02);
  const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(header.data()), header.size());
  header += static_cast<char>(crc & 0xFF);
  header += static_cast<char>((crc >> 8) & 0xFF);
  return header + member.substr(10);
}

TEST(GzipReader, DecodesWhatZlibWroteAndRefusesWhatIsBroken) {
  const std::string text = sample(300000);
  const std::string one = gzip(text);
  const std::string other = gzip("and more");
  std::string badCheck = one;
  badCheck[badCheck.size() - 8] ^= 1;  // the trailer's check sum
  std::string badLength = one;
  badLength[badLength.size() - 4] ^= 1;  // the trailer's length
  const std::string checked = withHeaderCheck(one);
  std::string badHeader = checked;
  badHeader[10] ^= 1;
  std::string checkedBadCheck = checked;
  checkedBadCheck[checked.size() - 6] ^= 0x10;
  std::string badSecond = one + other;
  badSecond[badSecond.size() - 5] ^= 1;  // the second member's check sum
  std::string badData = one;
  badData[one.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string body;
    std::string text;   // what comes out before the end
    const char* error;  // "" for a clean end; else a prefix of the error
  };
  const Case cases[] = {
      {"one member", one, text, ""},
      {"two members in a row", one + other, text + "and more", ""},
      {"two short members in one read", gzip("first") + gzip(" second"), "first second", ""},
      {"an empty member", gzip(""), "", ""},
      {"cut inside the data", one.substr(0, one.size() / 3), text, "unexpected EOF"},
      {"cut inside the trailer", one.substr(0, one.size() - 3), text, "unexpected EOF"},
      {"a wrong check sum", badCheck, text, "gzip: incorrect data check"},
      {"a wrong length", badLength, text, "gzip: incorrect length check"},
      {"a wrong check sum of the second member", badSecond, text + "and more",
       "gzip: incorrect data check"},
      {"a check sum of the header", checked, text, ""},
      {"a wrong check sum of the header", badHeader, "", "gzip: header crc mismatch"},
      {"a check sum of the header and a wrong one of the data", checkedBadCheck, text,
       "gzip: incorrect data check"},
      {"a member with a check sum of its header after one without", one + withHeaderCheck(other),
       text + "and more", ""},
      {"a wrong check sum of the data after a member with one of its header", checked + badCheck,
       text + text, "gzip: incorrect data check"},
      {"no gzip at all", "this is not gzip at all", "", "gzip: "},
      {"garbage after a member", one + "garbage, not a header", text, "gzip: "},
      {"a few bytes after a member", one + "junk", text, "gzip: incorrect header check"},
      {"a header cut short after a member", one + other.substr(0, 6), text, "unexpected EOF"},
      {"no bytes", "", "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{64} << 10}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
      if (size == 1 && c.body.size() > 100000) continue;  // slow, and covered by 100
      auto [got, err] = decode(c.body, size);
      // The same, the body coming in pieces of 1 to 9 bytes: a piece may
      // end anywhere, inside a header, a trailer or between members.
      const auto [pieces, piecesErr] = decode(c.body, size, 9);
      EXPECT_TRUE(pieces == got) << pieces.size() << " bytes, not " << got.size();
      EXPECT_EQ(piecesErr.message(), err.message());
      if (*c.error == '\0') {
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(got == c.text) << got.size() << " bytes, not " << c.text.size();
      } else {
        EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
        // What came before the fault, at most.
        EXPECT_TRUE(got.size() <= c.text.size() && c.text.compare(0, got.size(), got) == 0)
            << got.size() << " bytes";
      }
    }
  }
  // Flipped bits in the data: whatever comes out, the end is an error.
  EXPECT_EQ(decode(badData, 4096).err.message().rfind("gzip: ", 0), 0u);
}

}  // namespace
}  // namespace corvanev1
