// Decoded JSON lives in one arena per body: values copied or moved out of
// the tree outlive it, changes copy on write, and the text form goes out in
// blocks. (Run under AddressSanitizer, a dangling value or a leak fails.)
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/json.h"
#include "platform/http.h"
#include "platform/value.h"

namespace corvanev1 {
namespace {

const std::string kLong = "a text longer than any inline one";

std::optional<Map> decodeObject(const std::string& body) {
  StringReader r(body);
  auto [values, err] = json::DecodeObject(r);
  EXPECT_FALSE(err) << err.message();
  return values;
}

std::string body() {
  return R"({"values":[{"name":")" + kLong + R"(","links":{"self":[{"href":")" + kLong +
         R"("}]},"a key longer than fifteen bytes":1}],"size":1,"text":")" + kLong + R"("})";
}

TEST(DecodedValues, CopiesAndMovesOutliveTheDecodedTree) {
  std::optional<Map> values = decodeObject(body());
  ASSERT_TRUE(values);
  const std::string expected = Value::AnyMap(*values).ToString();
  const Map& constValues = *values;
  const Value copiedList = *constValues.Find("values");
  const Value copiedText = *constValues.Find("text");
  const Map copiedUser = *(*constValues.Find("values")->AsList())[0].AsMap();
  const Map copiedRoot = *values;
  Value movedList = std::move(*values->Find("values"));
  values.reset();  // the tree and its arena go, but for what the copies hold

  EXPECT_EQ(copiedText.AsText(), kLong);
  EXPECT_EQ(Value::AnyMap(copiedRoot).ToString(), expected);
  EXPECT_EQ(copiedList.ToString(), movedList.ToString());
  ASSERT_NE(copiedUser.Find("a key longer than fifteen bytes"), nullptr);
  EXPECT_EQ(copiedUser.begin()->key.view(), "a key longer than fifteen bytes");
  EXPECT_EQ(copiedUser.Find("name")->AsText(), kLong);
  const Map* links = copiedUser.Find("links")->AsMap();
  EXPECT_EQ((*links->Find("self")->AsList())[0].AsMap()->Find("href")->AsText(), kLong);
}

TEST(DecodedValues, ChangesCopyOnWrite) {
  std::optional<Map> values = decodeObject(body());
  ASSERT_TRUE(values);
  const Value before = *values->Find("values");
  const std::string beforeText = before.ToString();

  // Through the tree itself: the change is seen there, not in the copy.
  Value* list = values->Find("values");
  list->MutableList()->push_back("added");
  (*list->MutableList())[0].MutableMap()->Set("name", "changed");
  EXPECT_EQ(list->AsList()->size(), 2u);
  EXPECT_EQ((*list->AsList())[0].AsMap()->Find("name")->AsText(), "changed");
  EXPECT_EQ(before.ToString(), beforeText);

  // Through a copy: the tree is unchanged.
  Value copy = before;
  copy.MutableList()->clear();
  EXPECT_TRUE(copy.AsList()->empty());
  EXPECT_EQ(before.ToString(), beforeText);

  // A whole decoded value, changed deep inside after the decoder's tree went.
  StringReader r(body());
  auto [any, err] = json::Decode(r);
  ASSERT_FALSE(err) << err.message();
  Value deep = any;
  any = Value();
  (*deep.MutableMap()->Find("values")->MutableList())[0]
      .MutableMap()
      ->Find("links")
      ->MutableMap()
      ->Erase("self");
  EXPECT_NE(deep.ToString().find("links:map[]"), std::string::npos) << deep.ToString();
}

TEST(DecodedValues, ThreadsShareOneTree) {
  std::optional<Map> values = decodeObject(body());
  ASSERT_TRUE(values);
  const Value shared = *values->Find("values");
  values.reset();
  const std::string expected = shared.ToString();
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  threads.reserve(seen.size());
  for (std::string& slot : seen) {
    threads.emplace_back([&shared, &slot] {
      for (int i = 0; i < 200; ++i) {
        Value copy = shared;
        if (i % 2 == 0) copy.MutableList()->push_back(i);  // a copy of its own
        slot = Value(shared).ToString();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, expected);
}

// Concurrent reads of one decoded tree, through one non-const handle, with
// no lock: every read accessor only reads (under ThreadSanitizer a write
// among them, such as a copy on write, fails).
TEST(DecodedValues, ThreadsReadOneTreeThroughOneHandle) {
  auto decode = [] {
    StringReader r(body());
    auto [tree, err] = json::Decode(r);
    EXPECT_FALSE(err) << err.message();
    return tree;
  };
  auto read = [](Value& tree) {
    const Value& values = tree.AsMap()->Get("values");
    const Value& user = (*values.AsList())[0];
    return std::string(user.Get("name").AsText().value_or("")) +
           std::to_string(values.Elements()->size() + user.AsMap()->size() + tree.Len()) +
           Sprintf(" %v", {tree});
  };
  Value another = decode();
  const std::string expected = read(another);
  Value tree = decode();  // first read by the threads
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  threads.reserve(seen.size());
  for (std::string& slot : seen) {
    threads.emplace_back([&read, &tree, &slot] {
      for (int i = 0; i < 200; ++i) slot = read(tree);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, expected);
}

TEST(DecodedValues, ADeepTreeIsCopiedAndFreedWithoutRecursion) {
  constexpr int kDepth = 9000;
  const std::string deep = "{\"d\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  std::optional<Map> values = decodeObject(deep);
  ASSERT_TRUE(values);
  Value copy = *values->Find("d");
  values.reset();
  Value* v = &copy;
  for (int i = 0; i < kDepth - 1; ++i) v = v->MutableList()->data();  // each level copied on write
  EXPECT_TRUE(v->AsList()->empty());
}

TEST(DecodedValues, TheTextFormGoesOutInBlocksAsSprintfWritesIt) {
  std::string body = "{\"values\":[";
  for (int i = 0; i < 40000; ++i) {
    body += (i != 0 ? "," : "") + std::string(R"({"name":"user)") + std::to_string(i) + "\"}";
  }
  body += "]}";
  std::optional<Map> values = decodeObject(body);
  ASSERT_TRUE(values);
  const Value v = Value::AnyMap(*values);
  const std::string whole = Sprintf("x %v y %d", {v, 5});
  ASSERT_GT(whole.size(), 600000u);

  std::string joined;
  std::vector<std::size_t> blocks;
  EXPECT_TRUE(Fprintf(
      [&](std::string_view block) {
        joined += block;
        blocks.push_back(block.size());
        return true;
      },
      "x %v y %d", {v, 5}));
  EXPECT_EQ(joined, whole);
  ASSERT_GE(blocks.size(), 3u);
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    EXPECT_GT(blocks[i], 200000u);
    EXPECT_LE(blocks[i], 256u << 10);
  }

  // A sink that refuses a block ends the rendering: nothing more is offered.
  int offered = 0;
  EXPECT_FALSE(Fprintf(
      [&](std::string_view) {
        ++offered;
        return false;
      },
      "%v", {v}));
  EXPECT_EQ(offered, 1);
}

TEST(DecodedValues, WholeNumbersPrintTheirShortestDigits) {
  struct Case {
    double number;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-7.0, "-7"},
      {100000.0, "100000"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {-1200000.0, "-1.2e+06"},
      {1766000001000.0, "1.766000001e+12"},
      {9007199254740991.0, "9.007199254740991e+15"},  // 2^53 - 1
      {9007199254740992.0, "9.007199254740992e+15"},  // 2^53: the general path
      {1e21, "1e+21"},
      {0.5, "0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.number).ToString(), c.text) << c.text;
  EXPECT_EQ(Value(static_cast<float>(16777216.0)).ToString(), "1.6777216e+07");
}

// Keys and texts in the arena render as the same ones on the heap do, at
// every length around the steps in which short pieces are copied.
TEST(DecodedValues, ArenaKeysAndTextsRenderAsHeapOnesDo) {
  std::string body = "{";
  Map expected;
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + (i * 7 + n) % 26);
    const std::string key = std::to_string(100 + n) + text;
    body.append(n > 0 ? "," : "").append("\"").append(key).append("\":[\"").append(text);
    body.append("\",").append(std::to_string(n)).append("]");
    expected.Set(key, List{text, static_cast<double>(n)});
  }
  body += "}";
  std::optional<Map> values = decodeObject(body);
  ASSERT_TRUE(values);
  EXPECT_EQ(Value::AnyMap(*values).ToString(), Value(expected).ToString());
}

}  // namespace
}  // namespace corvanev1
