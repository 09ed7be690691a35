// Faults the fuzz targets in fuzz/ found, each kept as a test of the unit's
// documented behaviour.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/detail/gzip_reader.h"
#include "platform/detail/json.h"
#include "platform/detail/xml.h"
#include "platform/header_set.h"
#include "platform/value.h"
#include "support.h"

namespace {

using namespace corvanev1;

// A name with a byte that may not stand in a header name is left as it is,
// wherever that byte is; before, a lower-case letter in front of it was
// enough for the name to be changed.
TEST(CanonicalHeaderKey, ChangesOnlyNamesOfTokenBytes) {
  const struct {
    std::string name, canonical;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-REQUEST-id", "X-Request-Id"},
      {"a\n", "a\n"},
      {"content type", "content type"},
      {"x-\xC3\xA9t\xC3\xA9", "x-\xC3\xA9t\xC3\xA9"},
      {"Ab:", "Ab:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::CanonicalHeaderKey(c.name), c.canonical) << c.name;
    http::HeaderSet set;
    set.Add(c.name, "v");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ((*set.begin()).first, c.canonical) << c.name;
    EXPECT_NE(set.Get(c.name), nullptr) << c.name;
  }
}

// The verb after "%" is one whole character: a verb of several bytes is
// not split, and a byte that starts no valid character stands for U+FFFD,
// so valid UTF-8 in gives valid UTF-8 out.
TEST(Sprintf, TakesTheVerbAsAWholeCharacter) {
  const struct {
    const char* format;
    int args;
    std::string out;
  } cases[] = {
      {"%\xC3\xA9", 1, "%!\xC3\xA9(int=1)"},
      {"%\xE5\x9D\xA1x", 0, "%!\xE5\x9D\xA1(MISSING)x"},
      {"%\xF0\x9F\x98\x80%d", 2, "%!\xF0\x9F\x98\x80(int=1)2"},
      {"%\xFF\xFE", 1, "%!\xEF\xBF\xBD(int=1)\xFE"},
  };
  for (const auto& c : cases) {
    const std::string out = c.args == 0   ? Sprintf(c.format)
                            : c.args == 1 ? Sprintf(c.format, {Value(1)})
                                          : Sprintf(c.format, {Value(1), Value(2)});
    EXPECT_EQ(out, c.out) << c.format;
  }
}

// Outside a record an element is named after its value's type: bytes have
// no name an element can take and are refused; the elements of a list in a
// list, and what references point to, name themselves.
TEST(XmlEncode, NamesTopLevelElementsAfterTheirOwnType) {
  std::string out;
  Error err = xml::Encode(Value::FromBytes("x"), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "xml: unsupported type: []uint8");

  List inner{Value(1), Value(2)};
  out.clear();
  ASSERT_FALSE(xml::Encode(Value(List{Value(inner), Value::RefTo(Value("a"))}), out));
  EXPECT_EQ(out, "<int>1</int><int>2</int><string>a</string>");

  Record record{"corvanev1.File", {{"Data", Value::FromBytes("x<"), "", false}}};
  out.clear();
  ASSERT_FALSE(xml::Encode(Value(List{Value(record)}), out));
  EXPECT_EQ(out, "<File><Data>x&lt;</Data></File>");
}

// Where a syntax error is reported does not depend on how the body arrives:
// it is where the bad literal starts, also when the reads cut the literal
// (which once moved the offset to the byte after the cut).
TEST(JsonDecode, ErrorOffsetsDoNotDependOnTheReads) {
  const struct {
    std::string body, message;
  } cases[] = {
      {"n6n\xEC", "invalid JSON at offset 0: syntax error"},
      {"[true,fals3]", "invalid JSON at offset 6: syntax error"},
      {"{\"a\":nul}", "invalid JSON at offset 5: syntax error"},
  };
  for (const auto& c : cases) {
    StringReader whole(c.body);
    EXPECT_EQ(json::Decode(whole).err.message(), c.message) << c.body;
    for (std::size_t piece : {1, 2, 5}) {
      corvane::testing::ChunkReader pieces(c.body, piece);
      EXPECT_EQ(json::Decode(pieces).err.message(), c.message)
          << c.body << " in pieces of " << piece;
    }
  }
}

// A body that arrives in pieces of at most `piece` bytes.
class Pieces final : public ReadCloser {
 public:
  Pieces(std::string data, std::size_t piece) : reader_(std::move(data), piece) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override { return reader_.Read(dst, n); }
  void Close() override {}

 private:
  corvane::testing::ChunkReader reader_;
};

struct Gunzipped {
  std::string text;
  std::string end;  // the error's message; empty at a clean end
};

Gunzipped gunzip(const std::string& body, std::size_t piece, std::size_t readSize) {
  auto reader = NewGzipReader(std::make_unique<Pieces>(body, piece));
  Gunzipped out;
  std::vector<char> buffer(readSize);
  for (;;) {
    auto [n, err] = reader->Read(buffer.data(), readSize);
    out.text.append(buffer.data(), n);
    if (err) out.end = err.message();
    if (err || n == 0) return out;
  }
}

// Corrupt gzip streams (a distance too far back, after a few kilobytes of
// text) whose decoded bytes once depended on where the body's pieces ended:
// in any pieces and reads, the same bytes come out before the same error.
TEST(GzipReader, DecodesCorruptStreamsAlikeInAnyPieces) {
  const char* const names[] = {
      "a4348ecc521cf51f204a33779aed7ecdd494ea61", "a6850117cf39ec5189b55e6cbbe394304aa7bbba",
      "aef567e2e3dc1675cf042d6a4a9e312d0f98903e", "e346cec9c38426730be615c35e6e2cf3b99a7e26",
      "e377fc32a305c2e21e42aa0acd139998578789ec", "f44c50567331321ef3c52a3893cccb33538776fc",
      "fd5154bf8327a1ae6e889898bd98dfc72f27162f", "46b51d6ff86681da4efe0a0d1df10e8f485e4566",
  };
  for (const char* name : names) {
    std::ifstream file(std::string(CORVANE_FUZZ_CORPUS "/fuzz_gzip/") + name, std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(body.empty()) << name;
    const Gunzipped whole = gunzip(body, body.size(), 64 << 10);
    EXPECT_EQ(whole.end, "gzip: invalid distance too far back") << name;
    for (const auto& [piece, read] :
         {std::pair<std::size_t, std::size_t>{1, 7}, {5, 1}, {13, 4096}}) {
      const Gunzipped cut = gunzip(body, piece, read);
      EXPECT_EQ(cut.end, whole.end) << name << " in pieces of " << piece << ", reads of " << read;
      EXPECT_TRUE(cut.text == whole.text)
          << name << ": " << cut.text.size() << " bytes in pieces of " << piece << ", reads of "
          << read << "; " << whole.text.size() << " whole";
    }
  }
}

}  // namespace
