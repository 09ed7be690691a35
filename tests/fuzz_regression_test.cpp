// Faults the fuzz targets in fuzz/ found, each kept as a test of the unit's
// documented behaviour.
#include <gtest/gtest.h>

#include <string>

#include "platform/header_set.h"
#include "platform/json.h"
#include "platform/value.h"
#include "platform/xml.h"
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

}  // namespace
