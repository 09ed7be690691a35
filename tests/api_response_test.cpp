/*
 * Checks how an HTTP response is turned into an envelope, either by decoding its JSON body or by
 * attaching an error to it, and how that envelope then prints. Each test builds a response in
 * memory, passes it to one of the two constructors and inspects the envelope and error that come
 * back. Decoding consumes the body, so a response serves for one decoding and the tests make a new
 * one for each call. The exact strings expected here pin the order of the envelope's fields, so
 * adding or moving a field changes them.
 */
#include "api_response.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/value.h"

namespace corvanev1 {
namespace {

// The body is a reader owned by the response and moves forward as it is read. A second decoding of
// the same response would start where the first one stopped.
std::shared_ptr<http::Response> MakeResponse(int code, std::string status, std::string body) {
  auto r = std::make_shared<http::Response>();
  r->StatusCode = code;
  r->Status = std::move(status);
  r->Proto = "HTTP/1.1";
  r->Header.Set("Content-Type", "application/json");
  r->Body = std::make_unique<StringReader>(std::move(body));
  return r;
}

// Goes through ToValue and the %v verb, so it shows the envelope as a pointer: "&{...}" when there
// is one, "<nil>" when the pointer is null.
std::string Render(const std::shared_ptr<APIResponse>& envelope) {
  return Sprintf("%v", {ToValue(envelope)});
}

// An address as the C library prints it: "0x" and lower-case hex digits.
std::string Address(const void* p) {
  // A 64-bit address needs at most 19 bytes: "0x", 16 digits and the terminating zero.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

TEST(APIResponse, ServerResponseHoldsTheDecodedObject) {
  auto r = MakeResponse(200, "200 OK", R"({"size":1,"values":[{"id":3}]})");
  auto [envelope, err] = NewServerAPIResponse(r);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->Response, r);
  ASSERT_TRUE(envelope->Values);
  EXPECT_EQ(envelope->Values->size(), 2u);
  EXPECT_EQ(envelope->Values->Find("size")->AsFloat(), 1.0);
  const List* values = envelope->Values->Find("values")->AsList();
  // An assertion that stops the test, because the list is dereferenced just below.
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].AsMap()->Find("id")->AsFloat(), 3.0);
  EXPECT_TRUE(envelope->Message.empty());
  // The same, on the read path that cannot fail.
  EXPECT_EQ(envelope->Values.Get("values").At(0).Get("id").AsFloat(), 3.0);
  EXPECT_EQ(envelope->Values.Get("values").Len(), 1u);
  // The list has one element, so index 1 is past its end. The absent value that results can itself
  // be asked for "id", and the answer is absent again.
  EXPECT_TRUE(envelope->Values.Get("values").At(1).Get("id").IsAbsent());

  // The response's own fields, directly on the envelope.
  EXPECT_EQ(envelope->StatusCode(), 200);
  EXPECT_EQ(envelope->Status(), "200 OK");
  EXPECT_EQ(envelope->Proto(), "HTTP/1.1");
  ASSERT_NE(envelope->Header().Get("Content-Type"), nullptr);
  EXPECT_EQ(*envelope->Header().Get("Content-Type"), "application/json");
  // The accessor hands out a plain pointer, while the response keeps ownership of the reader.
  EXPECT_EQ(envelope->Body(), r->Body.get());

  // The body was read, not closed: reading on gives its end, not an error.
  char c;
  auto [n, readErr] = envelope->Body()->Read(&c, 1);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(readErr) << readErr.message();
}

// The body's JSON text is kept only when asked for, exactly as the server
// wrote it up to the value's end, and within the same limit.
TEST(APIResponse, TheBodyTextIsKeptOnlyWhenAskedFor) {
  // The leading space, the uneven spacing and the final newline show whether the text is kept byte
  // for byte. The number is 2^53 + 1, which a double cannot hold.
  const std::string body = " {\"n\": 9007199254740993, \"b\":1 ,\"a\":[]}\n";
  auto [plain, err] = NewServerAPIResponse(MakeResponse(200, "200 OK", body));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(plain->BodyText, "");
  auto [kept, keptErr] = NewServerAPIResponse(MakeResponse(200, "200 OK", body), {}, 0, true);
  ASSERT_FALSE(keptErr) << keptErr.message();
  // Only the last character, the newline after the closing brace, is dropped. The space before the
  // opening brace stays.
  EXPECT_EQ(kept->BodyText, body.substr(0, body.size() - 1));
  // The decoded value is rounded to 2^53, ending in 2 instead of 3. The exact digits survive only
  // in the kept text.
  EXPECT_EQ(kept->Values.Get("n").AsFloat(), 9007199254740992.0);
  // The body is 40 bytes long, so a limit of 8 fails, while the 0 passed above lets it through.
  auto [none, tooLarge] = NewServerAPIResponse(MakeResponse(200, "200 OK", body), {}, 8, true);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(tooLarge);
  // Shallow values with the text: the members but for arrays and objects;
  // without the text the option does nothing.
  auto [shallow, shallowErr] =
      NewServerAPIResponse(MakeResponse(200, "200 OK", body), {}, 0, true, true);
  ASSERT_FALSE(shallowErr) << shallowErr.message();
  EXPECT_EQ(shallow->BodyText, kept->BodyText);
  // The key "a" stays in the map with a nil value although the body holds an empty list there.
  // Keys print in sorted order, not in the body's order n, b, a.
  EXPECT_EQ(Value(*shallow->Values).ToString(), "map[a:<nil> b:1 n:9.007199254740992e+15]");
  auto [whole, wholeErr] =
      NewServerAPIResponse(MakeResponse(200, "200 OK", body), {}, 0, false, true);
  ASSERT_FALSE(wholeErr) << wholeErr.message();
  EXPECT_NE(whole->Values.Get("a").AsList(), nullptr);
}

TEST(APIResponse, ServerResponseOutcomes) {
  struct Case {
    std::string body;
    std::string outcome;  // "error: ..." or the rendering with the address masked
  };
  // Decoding ends with the first JSON value, so the second object in the third case is ignored
  // without an error. A body of null succeeds with an empty map, whereas an empty body is an
  // error.
  const std::vector<Case> cases = {
      {"[]", "error: cannot decode a JSON array into a map: the body must hold an object"},
      {"", "error: unexpected end of JSON input"},
      {R"({"a":1}{"b":2})", "&{ADDR     [] map[a:1]}"},
      {"null", "&{ADDR     [] map[]}"},
  };
  for (const Case& c : cases) {
    auto r = MakeResponse(200, "200 OK", c.body);
    auto [envelope, err] = NewServerAPIResponse(r);
    if (err) {
      // The prefix lets one string cover both outcomes: an error where a rendering was expected,
      // or the reverse, cannot match.
      EXPECT_EQ("error: " + err.message(), c.outcome) << c.body;
      EXPECT_FALSE(envelope) << "no envelope comes with a decoding error";
      continue;
    }
    // The address differs from run to run, so it is masked before comparing.
    EXPECT_EQ(std::regex_replace(Render(envelope), std::regex("0x[0-9a-f]+"), "ADDR"), c.outcome)
        << c.body;
  }
}

TEST(APIResponse, AReadErrorOfTheBodyIsTheError) {
  // Fails on the first read with no bytes delivered, so the error cannot come from the JSON
  // decoder.
  class Failing final : public ReadCloser {
   public:
    Result<std::size_t> Read(char*, std::size_t) override { return {0, Error("stream broke")}; }
    void Close() override {}
  };
  auto r = MakeResponse(200, "200 OK", "");
  r->Body = std::make_unique<Failing>();
  auto [envelope, err] = NewServerAPIResponse(r);
  EXPECT_EQ(err.message(), "stream broke");
  EXPECT_FALSE(envelope);
}

TEST(APIResponse, ErrorEnvelopeCarriesTheMessageAndTheSameError) {
  auto r = MakeResponse(401, "401 Unauthorized", "denied");
  const Error given("Status: 401 Unauthorized, Body: denied", ErrorCode::None);
  auto [envelope, err] = NewAPIResponseWithError(r, given);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(err.message(), given.message());
  EXPECT_EQ(envelope->Response, r);
  EXPECT_EQ(envelope->Message, "Status: 401 Unauthorized, Body: denied");
  EXPECT_FALSE(envelope->Values);
  // Lookups on an envelope without values yield absent at every step, so callers can chain them
  // without testing Values first.
  EXPECT_TRUE(envelope->Values.Get("values").At(0).Get("name").IsAbsent());
  EXPECT_TRUE(envelope->Operation.empty());
  EXPECT_TRUE(envelope->RequestURL.empty());
  EXPECT_TRUE(envelope->Method.empty());
  EXPECT_TRUE(envelope->Payload.empty());
  EXPECT_EQ(envelope->StatusCode(), 401);
}

TEST(APIResponse, TheThreeRenderingsOfTheCommand) {
  // Success: the response's address, five spaces, [], the values, }.
  auto ok =
      MakeResponse(200, "200 OK", R"({"size":1,"isLastPage":true,"values":[{"name":"u","id":3}]})");
  auto [envelope, err] = NewServerAPIResponse(ok);
  ASSERT_FALSE(err);
  // The five spaces come from four empty strings (message, operation, URL, method), each still set
  // off by a space. With a message filled in, as below, four remain.
  EXPECT_EQ(Render(envelope), std::string("&{") + Address(ok.get()) +
                                  "     [] map[isLastPage:true size:1 values:[map[id:3 name:u]]]}");

  // An error status: the address, the message, four spaces, [], map[].
  auto denied = MakeResponse(401, "401 Unauthorized", "denied");
  auto [errorEnvelope, statusErr] =
      NewAPIResponseWithError(denied, Error("Status: 401 Unauthorized, Body: denied"));
  EXPECT_EQ(Render(errorEnvelope), std::string("&{") + Address(denied.get()) +
                                       " Status: 401 Unauthorized, Body: denied    [] map[]}");
  EXPECT_TRUE(std::regex_match(
      Render(errorEnvelope),
      std::regex(R"(&\{0x[0-9a-f]+ Status: 401 Unauthorized, Body: denied    \[\] map\[\]\})")));

  // No envelope.
  EXPECT_EQ(Render(nullptr), "<nil>");
}

TEST(APIResponse, AsARecordWithItsDeclaredJsonNames) {
  APIResponse envelope;
  envelope.Message = "m";
  envelope.Payload = {1, 2};
  envelope.Values = Map{{"k", "v"}};
  const Value v = ToValue(envelope);
  const Record* record = v.AsRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(v.TypeName(), "corvanev1.APIResponse");
  struct Expected {
    std::string name, jsonName;
    bool omitEmpty;
  };
  const std::vector<Expected> fields = {
      {"Response", "-", false},    {"Message", "message", true}, {"Operation", "operation", true},
      {"RequestURL", "url", true}, {"Method", "method", true},   {"Payload", "-", false},
      {"Values", "", false},
  };
  // Stops the test on a mismatch, since the loop indexes both lists by the same position. BodyText
  // is not among these fields, so it appears in no rendering.
  ASSERT_EQ(record->fields.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(record->fields[i].name, fields[i].name);
    EXPECT_EQ(record->fields[i].jsonName, fields[i].jsonName) << fields[i].name;
    EXPECT_EQ(record->fields[i].omitEmpty, fields[i].omitEmpty) << fields[i].name;
  }
  // With no HTTP response, the field is an absent reference.
  EXPECT_EQ(v.ToString(), "{<nil> m    [1 2] map[k:v]}");
  // Even with no response behind it, the field's value keeps its pointer type.
  EXPECT_EQ(record->Find("Response")->TypeName(), "*http.Response");

  // The envelope's accessors are safe without a response.
  EXPECT_EQ(envelope.StatusCode(), 0);
  EXPECT_EQ(envelope.Status(), "");
  EXPECT_TRUE(envelope.Header().empty());
  EXPECT_EQ(envelope.Body(), nullptr);
  // A null response is reported as an error with no envelope.
  auto [none, err] = NewServerAPIResponse(nullptr);
  EXPECT_TRUE(err);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace corvanev1
