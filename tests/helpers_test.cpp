// The operations' parameter, header and error helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_client.h"

namespace corvanev1 {
namespace {

// Each expected text can be traced from the value's printed form: the nested list prints as [[1 2]
// [3]], its spaces become commas, and the brackets at both ends go, which leaves 1,2],[3.
TEST(ParameterToString, ListsAreJoinedByTheCollectionDelimiter) {
  const Value abc = List{"a", "b", "c"};
  struct Case {
    Value value;
    std::string format;
    std::string text;
  };
  // "multi" and the empty format have no delimiter of their own, so the elements run together as
  // abc.
  const std::vector<Case> cases = {
      {abc, "csv", "a,b,c"},
      {abc, "ssv", "a b c"},
      {abc, "tsv", "a\tb\tc"},
      {abc, "pipes", "a|b|c"},
      {abc, "multi", "abc"},
      {abc, "", "abc"},
      {List{"x y", "z"}, "csv", "x,y,z"},             // spaces inside elements split too
      {List{List{1, 2}, List{3}}, "csv", "1,2],[3"},  // only the outermost brackets go
      {List{1, 2}, "ssv", "1 2"},
      {List{}, "csv", ""},
      {"a b [c]", "csv", "a b [c]"},                    // a single text stays as it is
      {Value::FixedArray(List{1, 2}), "csv", "[1 2]"},  // a fixed-size array is not a list
      {5, "csv", "5"},
      {2.5, "pipes", "2.5"},
      {true, "", "true"},
  };
  for (const Case& c : cases) {
    // The cases carry no names, so a failure shows the value and format that tell which row broke.
    EXPECT_EQ(parameterToString(c.value, c.format), c.text)
        << c.value.ToString() << " " << c.format;
  }
}

TEST(SelectHeaders, PreferJsonOtherwiseFirstOrAll) {
  EXPECT_EQ(selectHeaderContentType({}), "");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "application/xml"}), "text/plain");
  // JSON wins from any position and in any case, and the result is the lower-case spelling, not
  // the element as it was passed.
  EXPECT_EQ(selectHeaderContentType({"text/plain", "Application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderAccept({}), "");
  EXPECT_EQ(selectHeaderAccept({"Application/JSON", "text/plain"}), "application/json");
  // Without JSON the two differ: a request body has one content type, so the first is taken, while
  // Accept may list several.
  EXPECT_EQ(selectHeaderAccept({"text/plain", "text/html"}), "text/plain,text/html");
  EXPECT_EQ(selectHeaderAccept({"", "a/b"}), ",a/b") << "every element is joined, empty ones too";
  EXPECT_EQ(selectHeaderAccept({"a/b", "", ""}), "a/b,,");
}

TEST(Contains, ComparesInUnicodeLowerCase) {
  EXPECT_FALSE(contains({}, ""));
  EXPECT_TRUE(contains({"a", "APPLICATION/JSON"}, "application/json"));
  // Lowering ASCII letters alone would leave these bytes different and fail here.
  EXPECT_TRUE(
      contains({"\xCE\x91\xCE\x92"}, "\xCE\xB1\xCE\xB2"));  // Greek capitals and small letters
  EXPECT_TRUE(contains({"\xC3\x84pfel"}, "\xC3\xA4PFEL"));  // Ä and ä
  // The whole element must match; a shared prefix is not enough.
  EXPECT_FALSE(contains({"application/json+x"}, "application/json"));
  EXPECT_TRUE(contains({"\xff\xfeX"}, "\xff\xfex")) << "invalid UTF-8 compares byte for byte";
}

TEST(TypeCheckParameter, NamesTheTypeItGot) {
  // An absent value gives no error, just as a text does.
  EXPECT_FALSE(typeCheckParameter(Value(), "string", "filter"));
  EXPECT_FALSE(typeCheckParameter("abc", "string", "filter"));
  struct Case {
    Value value;
    std::string typeName;
  };
  // Integer widths are told apart: a plain 5 is reported as int, the same number cast to 64 bits
  // as int64.
  const std::vector<Case> cases = {
      {5, "int"},
      {static_cast<std::int64_t>(5), "int64"},
      {static_cast<std::uint8_t>(5), "uint8"},
      {2.5, "float64"},
      {true, "bool"},
      {Value::FromBytes("ab"), "[]uint8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typeCheckParameter(c.value, "string", "filter").message(),
              "Expected filter to be of type string but received " + c.typeName + ".");
  }
}

TEST(ReportError, FillsTheFormat) {
  // Bytes given to %s come out as their text, not as a list of numbers.
  EXPECT_EQ(reportError("Status: %v, Body: %s", {"401 Unauthorized", Value::FromBytes("denied")})
                .message(),
            "Status: 401 Unauthorized, Body: denied");
  // The doubled percent sign prints one and uses up no argument, so the list is still there for
  // %v.
  EXPECT_EQ(reportError("%d%% of %v", {50, List{1, 2}}).message(), "50% of [1 2]");
}

}  // namespace
}  // namespace corvanev1
