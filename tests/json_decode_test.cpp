#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/detail/json.h"
#include "platform/http.h"
#include "platform/value.h"
#include "support.h"

namespace corvanev1 {
namespace {

using corvane::testing::ChunkReader;

Result<std::optional<Map>> DecodeBody(const std::string& body) {
  StringReader r(body);
  return json::DecodeObject(r);
}

// The decoded object's text form, or "error: " and the message.
std::string Outcome(const std::string& body) {
  auto [values, err] = DecodeBody(body);
  if (err) return "error: " + err.message();
  if (!values) return "absent";
  return Value(*values).ToString();
}

Result<Value> DecodeAny(const std::string& body) {
  StringReader r(body);
  return json::Decode(r);
}

TEST(JsonDecode, ObjectsBecomeMapsOfJsonValues) {
  auto [values, err] = DecodeBody(R"({"size":1,"values":[{"id":3}],"ok":true,"no":null,"s":"x"})");
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 5u);
  EXPECT_EQ(values->Find("size")->AsFloat(), 1.0);
  EXPECT_EQ(values->Find("size")->TypeName(), "float64") << "every number is a float64";
  const List* list = values->Find("values")->AsList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].AsMap()->Find("id")->AsFloat(), 3.0);
  EXPECT_EQ(values->Find("values")->TypeName(), "[]interface {}");
  EXPECT_EQ((*list)[0].TypeName(), "map[string]interface {}");
  EXPECT_EQ(values->Find("ok")->AsBool(), true);
  EXPECT_TRUE(values->Find("no")->IsAbsent());
  EXPECT_EQ(values->Find("s")->AsText(), "x");
}

TEST(JsonDecode, OneValueFromTheStartOfTheBody) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"a":1}{"b":2})", "map[a:1]"},                   // two objects: the first
      {"{\"a\":1}\n garbage ]]", "map[a:1]"},              // anything after it is ignored
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }  ", "map[a:[1 2]]"},  // surrounding white space
      {R"({"a":1,"b":2,"a":3})", "map[a:3 b:2]"},          // a repeated name keeps its last value
      {R"({"o":{"k":1,"k":{"x":2}}})", "map[o:map[k:map[x:2]]]"},
      {R"({"b":[],"a":{},"c":[[]]})", "map[a:map[] b:[] c:[[]]]"},
      {"null", "absent"},
      {"  null  {", "absent"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.body), c.outcome) << c.body;
}

TEST(JsonDecode, AnythingButAnObjectOrNullIsAnError) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[]", "cannot decode a JSON array into a map: the body must hold an object"},
      {R"("text")", "cannot decode a JSON string into a map: the body must hold an object"},
      {"12", "cannot decode a JSON number into a map: the body must hold an object"},
      {"true", "cannot decode a JSON boolean into a map: the body must hold an object"},
      {"", "unexpected end of JSON input"},
      {"   \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":"unterminated)", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid JSON at offset 5: syntax error"},
      {R"({"a":1,})", "invalid JSON at offset 7: syntax error"},
      {R"({"a":1 "b":2})", "invalid JSON at offset 7: syntax error"},
      {R"({"a":[1 2]})", "invalid JSON at offset 8: syntax error"},
      {R"({"a":tru})", "invalid JSON at offset 5: syntax error"},
      {R"({"a":01})", "invalid JSON at offset 6: syntax error"},
      {R"({"a":1.})", "invalid JSON at offset 7: syntax error"},
      {R"({"a":"\x"})", "invalid JSON at offset 7: syntax error"},
      {"{\"a\":\"tab\there\"}", "invalid JSON at offset 9: syntax error"},
      {"x", "invalid JSON at offset 0: syntax error"},
  };
  for (const Case& c : cases) {
    auto [values, err] = DecodeBody(c.body);
    EXPECT_EQ(err.message(), c.message) << c.body;
    EXPECT_FALSE(values) << c.body;
  }
}

TEST(JsonDecode, StringEscapesAndEncoding) {
  struct Case {
    std::string json;  // a JSON string literal
    std::string text;  // its decoded bytes, or "error: ..."
  };
  const std::vector<Case> cases = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},              // raw UTF-8 is kept
      {"\"bad \xFF byte\"", "bad \xEF\xBF\xBD byte"},  // a byte that is not UTF-8 becomes U+FFFD
      {R"("\udc00")", "\xEF\xBF\xBD"},                 // a lone low surrogate becomes U+FFFD
      {R"("\ud800x")", "\xEF\xBF\xBDx"},               // and so does a lone high one
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // a lone high one, then a pair
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\ud800")", "\xEF\xBF\xBD"},
      // One U+FFFD for each byte that is not part of a valid character: an
      // encoded surrogate is three, a cut-short character one per byte.
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82!\"", "\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"\"\xF0\x9F\x98\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form
      {R"("\u12G4")", "error: invalid JSON at offset 9: expected hex digit"},
  };
  for (const Case& c : cases) {
    auto [values, err] = DecodeBody("{\"k\":" + c.json + ",\"" + c.json.substr(1) + ":1}");
    if (err) {
      EXPECT_EQ("error: " + err.message(), c.text) << c.json;
      continue;
    }
    ASSERT_TRUE(values) << c.json;
    EXPECT_EQ(values->Find("k")->AsText(), c.text) << c.json;
    EXPECT_TRUE(values->Contains(c.text)) << "member names are decoded alike: " << c.json;
  }
}

TEST(JsonDecode, EscapesCutByTheStreamsPiecesDecodeTheSame) {
  const std::string body =
      R"({"a":"\ud83d\ude00 \ud800 \\u12 \udc00\ud83d","b":"x\u00e9\ud800\ud800\udc00"})";
  StringReader whole(body);
  const auto expected = json::DecodeObject(whole);
  ASSERT_FALSE(expected.err) << expected.err.message();
  EXPECT_EQ(expected.value->Find("a")->AsText(),
            "\xF0\x9F\x98\x80 \xEF\xBF\xBD \\u12 \xEF\xBF\xBD\xEF\xBF\xBD");
  for (std::size_t chunk = 1; chunk <= 16; ++chunk) {
    ChunkReader pieces(body, chunk);
    const auto got = json::DecodeObject(pieces);
    ASSERT_FALSE(got.err) << "pieces of " << chunk << ": " << got.err.message();
    EXPECT_EQ(Value(*got.value).ToString(), Value(*expected.value).ToString())
        << "pieces of " << chunk;
  }
}

TEST(JsonDecode, NumbersBecomeTheNearestDouble) {
  struct Case {
    std::string json;
    double value;
  };
  const std::vector<Case> cases = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: halfway, rounds to even
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072011e-308", std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF})},
      {"1234567890123456789012345678901234567890", 1234567890123456789012345678901234567890.0},
      {"18446744073709551617", 18446744073709551616.0},
      {"-12.5E+2", -1250.0},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},  // too small to tell from zero: zero
      {"0.000000000000000000000000000001e-300", 0.0},
      {"-0", -0.0},
      // Exponents of any length: zero and underflows are the nearest double.
      {"1e-9999999999", 0.0},
      {"0e9999999999", 0.0},
      {"0.0e-99999999999", 0.0},
      {"-0e+99999999999999999999", -0.0},
      {"1000e-9999999999", 0.0},
  };
  for (const Case& c : cases) {
    auto [values, err] = DecodeBody("{\"n\":" + c.json + "}");
    ASSERT_FALSE(err) << c.json << ": " << err.message();
    const auto n = values->Find("n")->AsFloat();
    ASSERT_TRUE(n) << c.json;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*n), std::bit_cast<std::uint64_t>(c.value)) << c.json;
  }
  auto [negative, err] = DecodeBody(R"({"n":-1e-400})");
  ASSERT_FALSE(err);
  EXPECT_TRUE(std::signbit(*negative->Find("n")->AsFloat())) << "an underflow keeps its sign";

  // A number too large for a double is an error, wherever the overflow is found.
  for (const std::string& big :
       {std::string("1e400"), std::string("-1e400"), std::string("1.8e308"), std::string(400, '9'),
        std::string("1e9999999999"), std::string("-2.5E+99999999999")}) {
    auto [values, err] = DecodeBody("{\"n\":" + big + "}");
    EXPECT_EQ(err.message(),
              "JSON number out of the range of a 64-bit floating-point number at offset 5")
        << big;
    EXPECT_FALSE(values);
  }
}

// Whole numbers of every length up to 20 digits, with room after them to be
// read eight digits at a time: the same double as their text gives.
TEST(JsonDecode, WholeNumbersOfAnyLengthAreExact) {
  const std::string digits = "12345678987654321234";
  std::vector<std::string> numbers = {"0", "-0"};
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    numbers.push_back(digits.substr(digits.size() - n));
    numbers.push_back(std::string("-").append(digits, 0, n));
  }
  for (const std::string& number : numbers) {
    auto [values, err] = DecodeAny("[" + number + ",\"room for sixteen bytes\"]");
    ASSERT_FALSE(err) << number << ": " << err.message();
    const auto got = values.AsList()->at(0).AsFloat();
    ASSERT_TRUE(got) << number;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(std::stod(number)))
        << number;
  }
}

std::string Nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDecode, NestingIsLimitedAndNeverOverflowsTheStack) {
  // The object itself is one level: 9999 arrays inside it make 10000.
  const std::size_t inside = json::kMaxDepth - 1;
  auto [values, err] = DecodeBody("{\"a\":" + Nested(inside, "1") + "}");
  ASSERT_FALSE(err) << err.message();
  const std::string text = Value(*values).ToString();
  EXPECT_EQ(text, "map[a:" + Nested(inside, "1") + "]");

  auto [tooDeep, err2] = DecodeBody("{\"a\":" + Nested(inside + 1) + "}");
  EXPECT_EQ(err2.message(), "JSON nesting exceeds 10000 levels at offset 10004");
  EXPECT_FALSE(tooDeep);

  // A million levels, of arrays or objects, unclosed: an error, not a crash.
  std::string objects;
  for (int i = 0; i < 1000000; ++i) objects += "{\"k\":";
  for (const std::string& body : {std::string(1000000, '['), objects}) {
    auto [v, e] = DecodeAny(body);
    EXPECT_EQ(e.message().rfind("JSON nesting exceeds 10000 levels", 0), 0u) << e.message();
  }
}

TEST(JsonDecode, DeepBodiesNeedNoStackPerLevel) {
  corvane::testing::RunOnStack(std::size_t{256} * 1024, [] {
    // 10000 levels: the outer object, 9997 arrays, an object and an array.
    const std::size_t inside = json::kMaxDepth - 3;
    const std::string body = "{\"a\":" + Nested(inside, "{\"k\":[1]}") + "}";
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{3}}) {
      ChunkReader r(body, chunk);
      auto [values, err] = json::DecodeObject(r);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(Value(*values).ToString(), "map[a:" + Nested(inside, "map[k:[1]]") + "]") << chunk;
    }
    std::string objects;
    for (int i = 0; i < 1000000; ++i) objects += "{\"k\":";
    for (const std::string& deep : {std::string(1000000, '['), objects}) {
      auto [v, e] = DecodeAny(deep);
      EXPECT_EQ(e.message().rfind("JSON nesting exceeds 10000 levels at offset", 0), 0u)
          << e.message();
    }
  });
}

TEST(JsonDecode, AnyValueAtTheTopWithDecode) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"([1,"a",null,{"k":[]}])", "[1 a <nil> map[k:[]]]"},
      {"\"s\"", "s"},
      {"-2.5e-7", "-2.5e-07"},
      {"false", "false"},
      {"null", "<nil>"},
  };
  for (const Case& c : cases) {
    auto [v, err] = DecodeAny(c.body);
    ASSERT_FALSE(err) << c.body << ": " << err.message();
    EXPECT_EQ(v.ToString(), c.text) << c.body;
  }
}

// Hands out a body in two reads, cut at `cut`.
class CutReader final : public Reader {
 public:
  CutReader(std::string body, std::size_t cut) : body_(std::move(body)), cut_(cut) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    const std::size_t stop = pos_ < cut_ ? cut_ : body_.size();
    const std::size_t count = std::min(n, stop - pos_);
    std::memcpy(dst, body_.data() + pos_, count);
    pos_ += count;
    return {count, Error()};
  }

 private:
  std::string body_;
  std::size_t cut_;
  std::size_t pos_ = 0;
};

std::string AnyOutcome(Reader& r) {
  auto [value, err] = json::Decode(r);
  return err ? "error: " + err.message() : value.ToString();
}

// Tokens that end within a read take a shorter way through the parser than
// those a read's end cuts: each kind of token, right and wrong, decodes to
// the same outcome wherever the body is cut and in reads of any size.
TEST(JsonDecode, EveryCutOfTheBodyDecodesAlike) {
  const std::vector<std::string> bodies = {
      R"({"a":"x","b":1,"c":true,"d":false,"e":null,"f":[1,"y",{},[]],"g":{"h":-2.5e3}})",
      R"(["a","b\"c",[],[[]],{"x":"y"},0,-0,12345678901234567890,-9223372036854775809,1e-400])",
      " { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : \"c\" , \"c\":{ } } ",
      R"({"k\"ey":"v\u00e9","\u00e9":"\ud83d\ude00","\ud800":"\\","long key of twenty":"long text of twenty"})",
      "{\"\xC3\xA9\":\"\xC3\xBC\",\"x\":\"\xFF\xFE\",\"\xE2\x82\":\"ok\",\"a\":\"\xED\xA0\x80\"}",
      R"([{"n":1,"m":2},{"n":3,"o":4},{"n":5,"m":6,"n":7},{"m":8,"n":9}])",
      R"({"a":"x" "b":1})",
      R"({"a":tru})",
      R"({"a":"x\u12G4"})",
      R"({"a":01})",
      "{\"a\":\"x\x01\"}",
      R"({"a" 1})",
      R"({"a":1,})",
      R"(["a",])",
      R"(["a"}])",
      R"({"a":1e400})",
      R"({"a":[1,2)",
      R"({"a":"b)",
      // Numbers and literals with room after them, read at a glance
      // unless a cut comes close.
      R"([7,12345678,123456789,-123456789012345,1234567890123456,-0,0,"sixteen more bytes"])",
      R"([12345678.5,1e5,-7E-1,"sixteen more bytes"])",
      R"([true ,false,null,"sixteen more bytes"])",
      R"([-,"sixteen more bytes"])",
      R"([-01,"sixteen more bytes"])",
      R"([00,"sixteen more bytes"])",
      R"([truex,"sixteen more bytes"])",
      R"([fals,"sixteen more bytes"])",
      R"([nul,"sixteen more bytes"])",
  };
  for (const std::string& body : bodies) {
    StringReader whole(body);
    const std::string expected = AnyOutcome(whole);
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      CutReader r(body, cut);
      EXPECT_EQ(AnyOutcome(r), expected) << body << " cut at " << cut;
    }
    for (std::size_t piece = 1; piece <= 9; ++piece) {
      ChunkReader r(body, piece);
      EXPECT_EQ(AnyOutcome(r), expected) << body << " in pieces of " << piece;
    }
  }
}

// The text kept beside the values is the body from its first byte to the
// value's end, exactly, however the body is read; what follows is not kept.
TEST(JsonDecode, TheValuesTextIsKeptAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" {\"b\" : 12345678901234567890,\n\"a\":[1.0,-0,1E+2]} trailing",
       " {\"b\" : 12345678901234567890,\n\"a\":[1.0,-0,1E+2]}"},
      {R"({"b":9007199254740993,"a":"\u00e9","a":{}}{})",
       R"({"b":9007199254740993,"a":"\u00e9","a":{}})"},
      {"\t[ 1 ,\"x\" ]\n", "\t[ 1 ,\"x\" ]"},
      {R"("text"{})", R"("text")"},
      {"-12.5e+3 ", "-12.5e+3"},
  };
  for (const auto& [body, kept] : cases) {
    for (std::size_t piece = 1; piece <= body.size(); piece += piece < 9 ? 1 : body.size()) {
      ChunkReader r(body, piece);
      std::string text;
      auto [value, err] = json::Decode(r, {Context(), 0, &text});
      ASSERT_FALSE(err) << body << ": " << err.message();
      EXPECT_EQ(text, kept) << body << " in pieces of " << piece;
    }
  }
}

// A shallow decoding builds the outermost value and its members or elements
// that are no array or object; those inside stand as absent values. They
// are still parsed in full: every error of a full decoding is its error
// too, wherever the pieces of the body end.
TEST(JsonDecode, AShallowDecodingBuildsTheOutermostScalarsAndChecksTheRest) {
  const auto decode = [](const std::string& body, std::size_t piece, bool object, bool shallow) {
    ChunkReader r(body, piece);
    json::DecodeOptions options;
    options.Shallow = shallow;
    if (object) {
      auto [values, err] = json::DecodeObject(r, options);
      if (err) return "error: " + err.message();
      return values ? Value(*values).ToString() : std::string("absent");
    }
    auto [value, err] = json::Decode(r, options);
    return err ? "error: " + err.message() : value.ToString();
  };
  const std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  struct Case {
    std::string body;
    bool object;
    std::string outcome;  // shallow; "" for an error, a full decoding's own
  };
  const std::vector<Case> cases = {
      {R"({"size":2,"values":[{"a":1}],"isLastPage":true,"o":{"b":[2]},"s":"t\u00e9","z":null})",
       true, "map[isLastPage:true o:<nil> s:t\xC3\xA9 size:2 values:<nil> z:<nil>]"},
      {R"([1,[2],{"a":3},"x"])", false, "[1 <nil> <nil> x]"},
      {R"({"values":[],"a":{}})", true, "map[a:<nil> values:<nil>]"},
      {"null", true, "absent"},
      {"{\"v\":" + deep + "}", true, "map[v:<nil>]"},  // the deepest nesting allowed
      {R"({"size":1,"x":1e400})", true, ""},           // out of range
      {R"({"values":[{"a":[1e400]}]})", true, ""},     // out of range inside
      {R"({"values":[{"a":}]})", true, ""},            // a syntax error inside
      {R"({"values":[tru]})", true, ""},               // a literal cut short
      {R"({"values":["\u12G4"]})", true, ""},          // a bad escape
      {"{\"values\":[\"a\x01\"]}", true, ""},          // a control in a string
      {R"({"values":[1,2)", true, ""},                 // the body cut short
      {"{\"v\":[" + deep + "]}", true, ""},            // one level more
      {"[[" + deep + "]]", false, ""},
  };
  for (const Case& c : cases) {
    const std::string full = decode(c.body, c.body.size(), c.object, false);
    if (c.outcome.empty()) {
      EXPECT_EQ(full.substr(0, 7), "error: ") << c.body.substr(0, 60);
    }
    const std::string wanted = c.outcome.empty() ? full : c.outcome;
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.body.size()}) {
      EXPECT_EQ(decode(c.body, piece, c.object, true), wanted)
          << c.body.substr(0, 60) << " in pieces of " << piece;
    }
  }
}

// Objects of one shape are sorted once and the order reused: others that
// come between them, or share their first name and count but not all of
// their names, are still sorted on their own.
TEST(JsonDecode, ObjectsOfOneShapeAndOthersAreSortedAlike) {
  StringReader r(R"([{"b":1,"a":2},{"c":{"z":0}},{"b":3,"a":4},{"b":5,"c":6},{"b":7,"a":8,"b":9},)"
                 R"({"b":1,"a":2},{"a":3,"b":4}])");
  auto [value, err] = json::Decode(r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(value.ToString(),
            "[map[a:2 b:1] map[c:map[z:0]] map[a:4 b:3] map[b:5 c:6] map[a:8 b:9] map[a:2 b:1] "
            "map[a:3 b:4]]");
}

// Long lists take the decoder's scratch storage over instead of a copy of
// it: lists after them, lists inside them and lists at the top level still
// hold exactly their own elements.
TEST(JsonDecode, LongListsOneAfterAnotherKeepTheirOwnElements) {
  const auto numbers = [](int from, int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
      if (i > 0) list += ',';
      list += std::to_string(from + i);
    }
    return list + "]";
  };
  const std::string body = "{\"a\":" + numbers(0, 6000) + ",\"b\":[0," + numbers(6000, 5000) +
                           ",[1,2]],\"c\":" + numbers(11000, 3) + ",\"d\":" + numbers(20000, 9000) +
                           "}";
  for (std::size_t piece : {std::size_t{7}, std::size_t{1} << 20}) {
    ChunkReader r(body, piece);
    auto [values, err] = json::DecodeObject(r);
    ASSERT_FALSE(err) << err.message();
    const List* a = values->Find("a")->AsList();
    const List* b = values->Find("b")->AsList();
    const List* d = values->Find("d")->AsList();
    ASSERT_TRUE(a && b && d);
    ASSERT_EQ(a->size(), 6000u);
    EXPECT_EQ((*a)[5999].AsFloat(), 5999.0);
    ASSERT_EQ(b->size(), 3u);
    EXPECT_EQ((*b)[0].AsFloat(), 0.0);
    EXPECT_EQ((*b)[1].Len(), 5000u);
    EXPECT_EQ((*b)[1].At(4999).AsFloat(), 10999.0);
    EXPECT_EQ((*b)[2].ToString(), "[1 2]");
    EXPECT_EQ(values->Find("c")->ToString(), "[11000 11001 11002]");
    ASSERT_EQ(d->size(), 9000u);
    EXPECT_EQ((*d)[0].AsFloat(), 20000.0);
    EXPECT_EQ((*d)[8999].AsFloat(), 28999.0);
  }
  StringReader top(numbers(0, 70000));
  auto [list, err] = json::Decode(top);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(list.Len(), 70000u);
  EXPECT_EQ(list.At(69999).AsFloat(), 69999.0);
}

TEST(JsonDecode, TheStreamIsReadInPiecesAndItsReadErrorIsTheError) {
  // Long strings and many members cross every block boundary.
  std::string body = "{";
  for (int i = 0; i < 500; ++i) {
    if (i > 0) body += ',';
    body += "\"key" + std::to_string(i) + "\":\"" +
            std::string(static_cast<std::size_t>(i) * 20, 'v') + "\"";
  }
  body += "}";
  const std::string whole = Outcome(body);
  ASSERT_EQ(whole.rfind("map[key0: key1:vvv", 0), 0u);
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1} << 20}) {
    ChunkReader r(body, chunk);
    auto [values, err] = json::DecodeObject(r);
    ASSERT_FALSE(err) << chunk;
    EXPECT_EQ(Value(*values).ToString(), whole) << chunk;
  }

  // The stream fails before the value is complete: its error, as it is.
  for (const std::string& partial :
       {std::string(), std::string(R"({"a":[1,)"), body.substr(0, 100000)}) {
    ChunkReader r(partial, 4096, "connection reset by peer");
    auto [values, err] = json::DecodeObject(r);
    EXPECT_EQ(err.message(), "connection reset by peer");
    EXPECT_FALSE(values);
  }
  // A failure after the complete value does not matter.
  ChunkReader done(R"({"a":1})", 4096, "connection reset by peer");
  auto [values, err] = json::DecodeObject(done);
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace corvanev1
