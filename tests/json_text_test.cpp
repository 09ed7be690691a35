// Reading JSON text as the server wrote it, without decoding it: the
// elements of an answer, an object's members, and their cells.
#include "cmd/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::cmd {
namespace {

std::vector<std::string> elementsOf(const std::string& text, std::optional<std::string_view> list,
                                    bool terminal = false) {
  CompactElements compact;
  compact.Read(text, terminal, list);
  return {compact.elements().begin(), compact.elements().end()};
}

// The list's elements, or the whole answer: compacted, the last list of the
// name, nothing where there is no such list.
TEST(JsonText, TheElementsOfAnAnswer) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<std::string_view> list;
    Strings elements;
  };
  const std::vector<Case> cases = {
      {R"( {"values" : [ {"a" : [1, 2]} , "x,]" , 3 ] } )", "values",
       Strings{R"({"a":[1,2]})", R"("x,]")", "3"}},
      {R"({"values":[1],"other":{"values":[9]},"values":[2,3]})", "values", Strings{"2", "3"}},
      {R"({"v\u0061lues":[1]})", "values", Strings{"1"}},
      {R"({"values":[]})", "values", Strings{}},
      {R"({"values":{"a":1}})", "values", Strings{}},
      {R"({"x":"values","y":["values",[1]]})", "values", Strings{}},
      {R"([[1],[2]])", "values", Strings{}},
      {" [ 1 , {\"k\" : \"v w\"} ]\n", std::nullopt, Strings{R"([1,{"k":"v w"}])"}},
      {"  ", std::nullopt, Strings{}},
  };
  for (const Case& c : cases) EXPECT_EQ(elementsOf(c.text, c.list), c.elements) << c.text;
  // One reader, used again, holds the second answer's elements only.
  CompactElements compact;
  compact.Read(R"({"values":[1,2,3]})", false, "values");
  compact.Read(R"({"values":[4]})", false, "values");
  EXPECT_EQ(Strings(compact.elements().begin(), compact.elements().end()), Strings{"4"});
}

// Long texts, compact or spaced, come to the same elements wherever their
// tokens fall among the blocks the reader takes at once: strings longer
// than a block or cut by one, escapes, characters beyond ASCII, the list's
// name among other names, lists and objects within the elements.
TEST(JsonText, LongAnswersAreReadAlikeHoweverTheyAreCut) {
  const std::vector<std::string> elements = {
      R"({"name":"user0001","emailAddress":"user0001@example.com","id":1,"active":true})",
      R"({"values":[1,[2,{"values":3}]],"long":")" + std::string(150, 'l') + R"(","n":null})",
      R"({"esc":"a\"b\\c\u00e9\n","e":"é","ctl":"x\u0001"})",
      R"("a string element, with a comma, a ] and a }")",
      R"([[],{},-1.5e-7,12345678901234567890,false])",
  };
  const auto spaced = [](const std::string& compact) {
    std::string out;
    bool inString = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
      const char c = compact[i];
      out.push_back(c);
      if (inString && c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        inString = !inString;
      } else if (!inString && (c == ',' || c == ':' || c == '[' || c == '{')) {
        out.append(" \n\t");
      }
    }
    return out;
  };
  for (std::size_t pad = 0; pad < 70; ++pad) {
    for (const std::string list : {"values", "v\\u0061lues"}) {
      std::string compact =
          R"({"size":5,"pad":")" + std::string(pad, 'p') + R"(",")" + list + R"(":[)";
      for (std::size_t k = 0; k < elements.size(); ++k) compact += (k > 0 ? "," : "") + elements[k];
      compact += R"(],"isLastPage":true,"nextPageStart":5})";
      for (const std::string& text : {compact, spaced(compact)}) {
        const std::string where = "pad " + std::to_string(pad) + (text == compact ? "" : " spaced");
        EXPECT_EQ(elementsOf(text, "values"), elements) << where << " " << list;
        CompactElements whole;
        whole.Read(text, false, std::nullopt);
        EXPECT_EQ(whole.text(), compact) << where;
      }
    }
  }
}

// The text the elements lie in: compact text as it came, without a copy,
// other text compacted; Take hands it over whole, and a Read after it
// starts afresh.
TEST(JsonText, TheCompactedTextIsHandedOver) {
  const std::string compact = R"({"values":[1,{"a":"x"}],"about":")" + std::string(64, 'y') + "\"}";
  const std::string spaced =
      R"({ "values" : [1, {"a" : "x"}], "about" : ")" + std::string(64, 'y') + "\"}";
  for (const std::string& text : {compact, spaced}) {
    std::string body = text;
    const char* const storage = body.data();
    CompactElements elements;
    elements.Read(std::move(body), false, "values");
    EXPECT_EQ(elements.text(), compact);
    EXPECT_EQ(elements.text().data() == storage, text == compact);
    ASSERT_EQ(elements.elements().size(), 2u);
    EXPECT_EQ(elements.elements()[1].data() - elements.text().data(), 13);
    EXPECT_EQ(elements.Take(), compact);
    EXPECT_TRUE(elements.elements().empty());
    elements.Read(text, false, "values");
    EXPECT_EQ(std::vector<std::string>(elements.elements().begin(), elements.elements().end()),
              (std::vector<std::string>{"1", R"({"a":"x"})"}));
  }
}

// Members in the order asked for, the last of a name; cells of each kind.
TEST(JsonText, MembersAndCells) {
  const std::string user = R"({"n":"a\"b\u00e9\ud83d\ude00\ud800","x":1.50,"t":true,"z":null,)"
                           R"("o":{"k":[1, 2]},"x":2E3})";
  const auto found = Members(user, {"o", "x", "missing", "n", "t", "z"});
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(CellText(found[0]), R"({"k":[1,2]})");
  EXPECT_EQ(CellText(found[1]), "2E3");
  EXPECT_EQ(CellText(found[2]), "");
  EXPECT_EQ(CellText(found[3]), "a\"b\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(CellText(found[4]), "true");
  EXPECT_EQ(CellText(found[5]), "");
  EXPECT_EQ(MemberNames(user), (std::vector<std::string>{"n", "x", "t", "z", "o"}));
  EXPECT_EQ(Members("[1]", {"a"}), (std::vector<std::optional<std::string_view>>{std::nullopt}));
}

// Strings keep their bytes but for those that are not UTF-8; on a terminal
// the characters that drive one become escapes, each a whole character.
TEST(JsonText, StringsComeOutAsValidJson) {
  const std::string text = "[\"a\xFF\xC3\",\"\xC2\x9B\x7F\xE2\x80\xAE\xE2\x81\xA9\xE2\x80\xAF\"]";
  EXPECT_EQ(elementsOf(text, std::nullopt),
            std::vector<std::string>{"[\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xC2\x9B\x7F\xE2\x80\xAE"
                                     "\xE2\x81\xA9\xE2\x80\xAF\"]"});
  EXPECT_EQ(elementsOf(text, std::nullopt, true),
            std::vector<std::string>{"[\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"\\u009b\\u007f\\u202e"
                                     "\\u2069\xE2\x80\xAF\"]"});
}

}  // namespace
}  // namespace corvane::cmd
