// Request bodies and multipart forms: encoders, content types, and what
// goes on the wire.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "corvane.h"
#include "multipart_parse.h"
#include "platform/detail/pattern.h"
#include "platform/detail/xml.h"
#include "platform/json_encode.h"
#include "support.h"

namespace corvanev1 {
namespace {

using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::RecordedRequest;
using corvane::testing::NoProxyEnv;
using corvane::testing::Ok;
using corvane::testing::ParseWithPython;
using corvane::testing::StartServer;
using namespace std::chrono_literals;

// Each field gives a name, a value, a JSON name and a flag that drops the field from JSON when it
// is empty. The five cover the choices: a JSON name of "-" keeps Secret out of JSON, and an empty
// one falls back to the field's own name, so Plain stays "Plain". With an empty email and an id of
// 0, just name and Plain are left in the JSON.
Value userRecord(std::string_view name, std::string_view email, std::int64_t id) {
  Record r;
  r.typeName = "main.User";
  r.fields = {
      {"Name", name, "name", false}, {"Email", email, "emailAddress", true},
      {"ID", Value(id), "id", true}, {"Secret", "hidden", "-", false},
      {"Plain", true, "", false},
  };
  return Value(std::move(r));
}

// Folds success and failure into one string, so a test can compare either with a single EXPECT_EQ.
// The "error: " prefix is added here and is not part of the encoder's message.
std::string json(const Value& v) {
  std::string out;
  Error err = json::Encode(v, out);
  return err ? "error: " + err.message() : out;
}

TEST(JsonEncoder, WritesCompactShortestEscapedJson) {
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value(), "null"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\ \x01 \xE2\x80\xA8 \xE2\x80\xA9",
       R"("line\nbreak\ttab\\ \u0001 \u2028 \u2029")"},
      {"bad \xff utf8 \xC3\xA9", "\"bad \\ufffd utf8 \xC3\xA9\""},
      {"\xED\xA0\x80|\xE2\x82", R"("\ufffd\ufffd\ufffd|\ufffd\ufffd")"},  // one per byte
      {1.0, "1"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1.5e300, "1.5e+300"},
      {static_cast<float>(0.1), "0.1"},
      {static_cast<std::int64_t>(-42), "-42"},
      {static_cast<std::uint64_t>(18446744073709551615ULL), "18446744073709551615"},
      {true, "true"},
      {Value::FromBytes("hi!"), "\"aGkh\""},
      {List{1, "a", Value()}, "[1,\"a\",null]"},
      {Value::NilList(), "null"},
      {Map{{"b", 2}, {"a", 1}, {"c", Map{}}}, R"({"a":1,"b":2,"c":{}})"},
      {userRecord("jdoe", "", 0), R"({"name":"jdoe","Plain":true})"},
      {userRecord("jdoe", "j@x", 7), R"({"name":"jdoe","emailAddress":"j@x","id":7,"Plain":true})"},
      {Value::RefTo(Value(Map{{"k", "v"}})), R"({"k":"v"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.value), c.text) << c.value.ToString();
}

// Go's bytes for these numbers (strconv.FormatFloat(x, 'f', -1, bits) from
// 1e-6 up to 1e21, 'e' outside, as its JSON encoder writes them): the
// shortest digits that read back, padded with zeros.
TEST(JsonEncoder, NumbersAreWrittenAsGoWritesThem) {
  struct Case {
    Value value;
    std::string text;
  };
  // The digits come from the value as stored, at its own width. 9007199254740993 is 2^53 + 1,
  // which a double rounds to ...992, and 16777217 is 2^24 + 1, which a float rounds to 16777216.
  // 123456789 as a float is stored as 123456792, but the eight digits 12345679 are enough to read
  // that back, so one zero pads them to 123456790.
  const std::vector<Case> cases = {
      {12345678901234567890.0, "12345678901234567000"},
      {static_cast<double>(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {static_cast<float>(123456789), "123456790"},
      {static_cast<float>(16777217), "16777216"},
      {static_cast<float>(18446744073709551615.0), "18446744000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {99999999999999999999.0, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {-1.5e17, "-150000000000000000"},
      {123456.789, "123456.789"},
      {0.0000015, "0.0000015"},
      {static_cast<float>(0.000001), "0.000001"},
      {static_cast<float>(3.4028235e38), "3.4028235e+38"},
      {static_cast<float>(1e-7), "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.value), c.text) << c.value.ToString();
}

// Values nested 10,000 levels deep (the limit) encode on a small stack; one
// level more is an error.
TEST(Encoders, DeepValuesNeedNoStackPerLevel) {
  // The values are built, encoded and destroyed inside this lambda, so each of the three must
  // manage with 256 KiB. Recursion in a destructor would overflow here just as recursion in an
  // encoder would.
  corvane::testing::RunOnStack(std::size_t{256} * 1024, [] {
    // Builds from the inside out: lists(2) is [[1]]. Each turn moves the value so far into a new
    // list, because copying it would repeat the whole nesting at each level.
    const auto lists = [](std::size_t levels) {
      Value v = 1;
      for (std::size_t i = 0; i < levels; ++i) {
        List items;
        items.push_back(std::move(v));
        v = Value(std::move(items));
      }
      return v;
    };
    // The same nesting with records of one field. The JSON name alternates between "f" and empty,
    // which falls back to "F", so both ways of naming a field are met at depth while the name
    // stays one character long. The size sums below depend on that length.
    const auto records = [](std::size_t levels) {
      Value v = 1;
      for (std::size_t i = 0; i < levels; ++i) {
        Record r{"corvanev1.R", {}};
        r.fields.push_back(Field{"F", std::move(v), i % 2 != 0 ? "" : "f", false});
        v = Value(std::move(r));
      }
      return v;
    };
    const std::size_t limit = kMaxDepth;
    EXPECT_EQ(json(lists(limit)), std::string(limit, '[') + "1" + std::string(limit, ']'));
    EXPECT_EQ(json(lists(limit + 1)), "error: json: value nested too deeply");
    // Each level adds the six characters {"f":} or {"F":}, and the innermost 1 adds the last one:
    // records(2) is {"F":{"f":1}}, 13 characters.
    EXPECT_EQ(json(records(limit)).size(), limit * 6 + 1);
    // A reference counts as a level of its own: limit - 1 lists and the map reach the limit
    // exactly, and the reference around them goes one over.
    EXPECT_EQ(json(Value::RefTo(Map{{"k", lists(limit - 1)}})),
              "error: json: value nested too deeply");

    std::string out;
    ASSERT_FALSE(xml::Encode(records(limit), out));
    // Each level adds <F></F>, 7 characters. The outer <R></R> is written once, since a nested
    // record appears under its field's name and not its type's, and adds 7 more, and the 1 makes
    // 8. One level gives <R><F>1</F></R>, 15 characters.
    EXPECT_EQ(out.size(), 7 * limit + 8) << "<R><F>...<F>1</F>...</F></R>";
    out.clear();
    EXPECT_EQ(xml::Encode(records(limit + 1), out).message(), "xml: value nested too deeply");
  });
}

// BasicAuth leaves out its empty password. The configuration is given an HTTP client on purpose:
// the expected text has no trace of it, so a client that is set must not reach the JSON.
TEST(JsonEncoder, LibraryRecordsUseTheirDeclaredNames) {
  EXPECT_EQ(json(ToValue(BasicAuth{"jdoe", ""})), "{\"userName\":\"jdoe\"}");
  auto cfg = NewConfiguration("http://h/rest");
  cfg->DefaultHeader["X-A"] = "1";
  cfg->HTTPClient = http::DefaultClient();
  EXPECT_EQ(json(ToValue(*cfg)),
            "{\"basePath\":\"http://h/"
            "rest\",\"defaultHeader\":{\"X-A\":\"1\"},\"userAgent\":\"corvane/1.0.0/cpp\"}");
}

TEST(JsonEncoder, RefusesWhatJsonCannotHold) {
  EXPECT_EQ(json(std::numeric_limits<double>::quiet_NaN()), "error: json: unsupported value: NaN");
  EXPECT_EQ(json(List{std::numeric_limits<double>::infinity()}),
            "error: json: unsupported value: +Inf");
  // Finding the text at position 0 makes this a prefix check: the rest of the message is left
  // open, unlike the two exact messages above.
  EXPECT_EQ(json(Value(std::shared_ptr<Reader>(std::make_shared<StringReader>("x"))))
                .rfind("error: json: unsupported type", 0),
            0u);
}

// XML goes by other rules than JSON for the same record. Elements take the field names and not the
// JSON names, the "-" field is written, and an empty Email still gets its element. The root is the
// type name without its "main." part. A map has no such name and is refused with an error.
TEST(XmlEncoder, WritesARecordAsElements) {
  std::string out;
  ASSERT_FALSE(xml::Encode(userRecord("a<b & \"c\"", "", 3), out));
  EXPECT_EQ(out,
            "<User><Name>a&lt;b &amp; &#34;c&#34;</Name><Email></Email><ID>3</ID>"
            "<Secret>hidden</Secret><Plain>true</Plain></User>");
  std::string map;
  Error err = xml::Encode(Map{{"a", 1}}, map);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "xml: unsupported type: map[string]int");
}

TEST(BodyContentTypes, PatternsAndDetection) {
  struct Check {
    std::string type;
    bool json, xml;
  };
  // The search ignores case and may match anywhere, so a charset suffix does no harm. For JSON it
  // needs "/json" with an accepted character right before the slash: that is why image/json and
  // x|/json match and a bare /json does not. In application/problem+json the slash is followed by
  // "problem", so suffix types match neither pattern.
  const std::vector<Check> checks = {
      {"application/json", true, false},
      {"application/json; charset=utf-8", true, false},
      {"TEXT/JSON", true, false},
      {"image/json", true, false},
      {"application/vnd.api+json", false, false},
      {"application/problem+json", false, false},
      {"x|/json", true, false},
      {"application/xml", false, true},
      {"text/XML; charset=utf-8", false, true},
      {"application/atom+xml", false, false},
      {"/json", false, false},
      {"text/plain", false, false},
  };
  for (const Check& c : checks) {
    EXPECT_EQ(jsonCheck.Search(c.type), c.json) << c.type;
    EXPECT_EQ(xmlCheck.Search(c.type), c.xml) << c.type;
  }
  // Without a declared type the kind of value decides. Records, maps, lists and references count
  // as JSON, even a reference to a plain number, while bare text and numbers are text/plain. Bytes
  // are judged by their content, so the PNG signature gives image/png.
  EXPECT_EQ(detectContentType(userRecord("a", "", 0)), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(Map{}), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(List{1}), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(Value::RefTo(Value(1))), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType("text"), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(42), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(Value::FromBytes("\x89PNG\r\n\x1a\n....")), "image/png");
  // The length is passed because the data starts with a NUL: built from the bare literal, the
  // string would stop there and be empty.
  EXPECT_EQ(detectContentType(Value::FromBytes(std::string("\x00\x01\x02", 3))),
            "application/octet-stream");
}

// Text, bytes and streams pass through unchanged whatever the content type says, but a record
// needs a type that one of the two patterns matches, so application/vnd.api+json is refused. Empty
// text and a number under text/plain get that same "Invalid body type" error.
TEST(SetBody, EncodesByKindAndContentType) {
  EXPECT_EQ(setBody("", "text/plain; charset=utf-8").err.message(),
            "Invalid body type text/plain; charset=utf-8\n");
  EXPECT_EQ(setBody(42, "text/plain; charset=utf-8").err.message(),
            "Invalid body type text/plain; charset=utf-8\n");
  EXPECT_EQ(setBody(userRecord("a", "", 0), "application/vnd.api+json").err.message(),
            "Invalid body type application/vnd.api+json\n");
  // The JSON form ends with a newline and the XML form below does not. The newline counts towards
  // Content-Length when the body is sent.
  EXPECT_EQ(setBody(userRecord("a", "", 0), "application/json").value,
            "{\"name\":\"a\",\"Plain\":true}\n");
  EXPECT_EQ(setBody(userRecord("a", "", 0), "application/xml").value,
            "<User><Name>a</Name><Email></Email><ID>0</ID><Secret>hidden</Secret><Plain>true</"
            "Plain></User>");
  EXPECT_EQ(setBody("as is", "application/json").value, "as is");
  EXPECT_EQ(setBody(Value::FromBytes("raw"), "application/json").value, "raw");
  auto stream = std::shared_ptr<Reader>(std::make_shared<StringReader>("streamed"));
  EXPECT_EQ(setBody(Value(stream), "application/json").value, "streamed");
  // An encoder's failure comes back in its own words and is not turned into "Invalid body type".
  EXPECT_EQ(setBody(Map{{"n", std::nan("")}}, "application/json").err.message(),
            "json: unsupported value: NaN");
}

// Members are built in the order they are declared, and that order matters: the client's
// configuration needs the address of a running server, and noProxy_ has to be in place before
// either of them. Destruction runs the other way, so the client goes before its server.
class BodyWireTest : public ::testing::Test {
 protected:
  NoProxyEnv noProxy_;
  std::unique_ptr<HttpServer> server_ = StartServer(Always(Ok()));
  std::shared_ptr<APIClient> client_ = NewAPIClient(Context(), NewConfiguration(server_->url()));

  // Builds a POST to /upload without sending it. A null body means there is none, which a form
  // requires. The headers are taken by reference because prepareRequest writes into them, and the
  // tests read Content-Type and Content-Length back from there.
  Result<http::Request> prepare(const Value* body, HeaderParams& headers,
                                const FormParams& form = {}, std::string_view fileName = "",
                                std::string_view fileBytes = "") {
    return client_->prepareRequest(client_->ctx, server_->url() + "/upload", "POST", body, headers,
                                   {}, form, fileName, fileBytes);
  }

  // Sends a prepared request and returns a copy of the last one the server recorded. The response
  // body has to be closed here, since the tests look at what was sent and not at the answer.
  RecordedRequest send(const http::Request& req) {
    auto [resp, err] = client_->callAPI(req);
    EXPECT_FALSE(err) << err.message();
    if (resp) resp->Body->Close();
    return server_->requests().back();
  }
};

TEST_F(BodyWireTest, RecordGoesOutAsJsonWithItsDetectedType) {
  HeaderParams headers;
  const Value body = userRecord("jdoe", "j@x", 1);
  auto [req, err] = prepare(&body, headers);
  ASSERT_FALSE(err) << err.message();
  // No Content-Type was given, so the detected one is put into the caller's headers. The same
  // value must then show up on the wire.
  EXPECT_EQ(headers["Content-Type"], "application/json; charset=utf-8");
  const RecordedRequest got = send(req);
  EXPECT_EQ(got.body, "{\"name\":\"jdoe\",\"emailAddress\":\"j@x\",\"id\":1,\"Plain\":true}\n");
  EXPECT_EQ(got.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
}

TEST_F(BodyWireTest, FormsAndTheirFailures) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("corvane-form-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "file on disk\n";

  // A body together with a form.
  HeaderParams h1;
  const Value text = "x";
  EXPECT_EQ(prepare(&text, h1, {{"f", {"v"}}}).err.message(),
            "Cannot specify postBody and multipart form at the same time.");
  // A file that cannot be opened.
  HeaderParams h2;
  // A leading "@" in a form field's name marks its value as the path of a file to upload. The file
  // is opened while the request is prepared, so the failure shows up here and not on sending.
  EXPECT_EQ(prepare(nullptr, h2, {{"@doc", {(dir / "missing.txt").string()}}}).err.message(),
            "open " + (dir / "missing.txt").string() + ": no such file or directory");
  // A name that would break the part's header lines.
  HeaderParams h3;
  EXPECT_TRUE(prepare(nullptr, h3, {{"bad\r\nX-Evil: 1", {"v"}}}).err);
  // No values at all still makes a form: just the closing line.
  HeaderParams h4;
  auto [empty, emptyErr] = prepare(nullptr, h4, {{"nothing", {}}});
  ASSERT_FALSE(emptyErr) << emptyErr.message();
  // A form without parts is just its closing delimiter: two dashes, the boundary of 60 hex digits,
  // two dashes and CRLF. The capture picks out the boundary, which must be the one that
  // Content-Type announces.
  const std::regex emptyForm("--([0-9a-f]{60})--\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*empty.Body, m, emptyForm)) << *empty.Body;
  EXPECT_EQ(h4["Content-Type"], "multipart/form-data; boundary=" + m[1].str());
  EXPECT_EQ(h4["Content-Length"], std::to_string(empty.Body->size()));
  // Preparing a request never connects, whether it succeeds or fails, so the server has seen
  // nobody up to here.
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
  fs::remove_all(dir);
}

TEST_F(BodyWireTest, AFullFormIsReadBackByAnIndependentParser) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("corvane-form-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the form reads it.
  std::ofstream(dir / "a.txt") << "file on disk\n";

  HeaderParams headers{
      {"Content-Type", "multipart/form-data"}};  // no boundary: the form's own wins
  // Covers the three kinds of part: a file read from disk, a field with two values, which becomes
  // two parts of the same name, and a file passed as bytes. The bytes start with a NUL, hence the
  // explicit length of 3.
  auto [req, err] =
      prepare(nullptr, headers,
              {{"@doc", {(dir / "a.txt").string()}}, {"title", {"one", "two \"quoted\""}}},
              "/some/where/report.bin", std::string("\x00\x01\xff", 3));
  ASSERT_FALSE(err) << err.message();
  const RecordedRequest got = send(req);
  const std::string contentType = got.header("Content-Type");
  ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u) << contentType;
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));

  fs::remove_all(dir);
  const auto parsed = ParseWithPython(contentType, got.body);
  ASSERT_TRUE(parsed);
  // Names and contents are compared in hex, so quotes, newlines and raw bytes cannot upset the
  // line format of the report. A lone "-" stands for an absent item and cannot be mistaken for
  // hex.
  auto hex = corvane::testing::ToHex;
  const std::string octet = hex("application/octet-stream");
  // The parts keep the order they were given in, with the file passed as bytes last, under the
  // name "file". Both file names lose their directories: /some/where/report.bin is sent as
  // report.bin.
  EXPECT_EQ(*parsed,
            "defects:\npreamble: -\nepilogue: \n"
            "part name=" +
                hex("doc") + " filename=" + hex("a.txt") + " type=" + octet +
                " content=" + hex("file on disk\n") +
                "\n"
                "part name=" +
                hex("title") + " filename=- type=- content=" + hex("one") +
                "\n"
                "part name=" +
                hex("title") + " filename=- type=- content=" + hex("two \"quoted\"") +
                "\n"
                "part name=" +
                hex("file") + " filename=" + hex("report.bin") + " type=" + octet +
                " content=" + hex(std::string("\x00\x01\xff", 3)) + "\n");
}

}  // namespace
}  // namespace corvanev1
