// What the corvane command writes of the server's JSON with --output json,
// jsonl, csv and tsv, and --fields: the server's own text, run as a process
// against a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_support.h"
#include "process.h"
#include "support.h"

namespace {

using corvane::fixture::Always;
using corvane::testing::ProcessResult;
using corvane::testing::RunProcess;
using corvane::testing::StartServer;
using corvane::testing::command::corvane;
using corvane::testing::command::corvaneOnTerminal;
using corvane::testing::command::reply;
using corvane::testing::command::settings;

// One page holding `elements` (JSON texts, comma-separated), the last.
std::string page(const std::string& elements) {
  return R"({"size": 1, "values": [)" + elements + R"(] ,"isLastPage":true})";
}

// Runs the command against a server that answers `body` to every request.
ProcessResult runOn(const std::string& body, std::vector<std::string> args) {
  auto server = StartServer(Always(reply(200, "OK", body)));
  return corvane(std::move(args), settings(server->url() + "/rest"));
}

// Each element comes out as the server wrote it, its white space dropped:
// numbers in their own digits, members in their order, strings and their
// escapes as they are; a byte that is not UTF-8 becomes U+FFFD so that the
// output stays JSON. --fields picks members, in its order, the last of two
// of one name, and leaves out those an element lacks.
TEST(CommandJson, EachElementAsTheServerWroteIt) {
  struct Case {
    std::string element, compact, fields, picked;
  };
  const std::vector<Case> cases = {
      {R"({"id": 9007199254740993, "big": 12345678901234567890, "neg": -9223372036854775809})",
       R"({"id":9007199254740993,"big":12345678901234567890,"neg":-9223372036854775809})", "big,id",
       R"({"big":12345678901234567890,"id":9007199254740993})"},
      {R"({"z":-0,"y":1.0,"x":1E+2,"w":-1.5e-7,"v":0.10,"u":1e-400})",
       R"({"z":-0,"y":1.0,"x":1E+2,"w":-1.5e-7,"v":0.10,"u":1e-400})", "u,z,y",
       R"({"u":1e-400,"z":-0,"y":1.0})"},
      {R"({"s":"\u00e9\ud83d\ude00\"\\\/\n","t":"é","\u006eame":"n"})",
       R"({"s":"\u00e9\ud83d\ude00\"\\\/\n","t":"é","\u006eame":"n"})", "name,t",
       R"({"name":"n","t":"é"})"},
      {R"({"a":1,"b":true,"a":2})", R"({"a":1,"b":true,"a":2})", "a", R"({"a":2})"},
      {"{ \"o\" :\n\t{ \"p\" : [ 1 , { \"q\" : null } ] , \"r\" : { } } , \"l\" : [ ] }",
       R"({"o":{"p":[1,{"q":null}],"r":{}},"l":[]})", "l,o,missing",
       R"({"l":[],"o":{"p":[1,{"q":null}],"r":{}}})"},
      {R"({"a b":" a , b ","c":"x]}"})", R"({"a b":" a , b ","c":"x]}"})", "c,a b",
       R"({"c":"x]}","a b":" a , b "})"},
      {"{\"bad\":\"a\xFF"
       "b\xC3\",\"\xFE\":1}",
       "{\"bad\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\",\"\xEF\xBF\xBD\":1}",
       "bad",
       "{\"bad\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"}"},
      {R"("text")", R"("text")", "a", R"("text")"},
      {"[ 1, [] ]", "[1,[]]", "a", "[1,[]]"},
      {"{}", "{}", "a", "{}"},
  };
  for (const Case& c : cases) {
    const std::string body = page(c.element);
    for (const bool fields : {false, true}) {
      const std::string expected = fields ? c.picked : c.compact;
      std::vector<std::string> more;
      if (fields) more = {"--fields", c.fields};
      for (const std::string format : {"json", "jsonl"}) {
        std::vector<std::string> args = {"--output", format};
        args.insert(args.end(), more.begin(), more.end());
        const ProcessResult r = runOn(body, args);
        EXPECT_EQ(r.exitCode, 0) << c.element << r.err;
        EXPECT_EQ(r.out, format == "json" ? "[" + expected + "]\n" : expected + "\n")
            << c.element << " " << format << (fields ? " --fields " + c.fields : "");
      }
    }
  }
}

// Several elements, and none; a number out of a double's range is the
// decoder's error still, and nothing is printed.
TEST(CommandJson, ListsOfElementsAndTheDecodersErrors) {
  EXPECT_EQ(runOn(page(R"({"a":1} , 2,"x" )"), {"--output", "json"}).out, "[{\"a\":1},2,\"x\"]\n");
  EXPECT_EQ(runOn(page(R"({"a":1} , 2,"x" )"), {"--output", "jsonl"}).out, "{\"a\":1}\n2\n\"x\"\n");
  EXPECT_EQ(runOn(page(""), {"--output", "json"}).out, "[]\n");
  EXPECT_EQ(runOn(page(""), {"--output", "jsonl"}).out, "");
  // "values" named twice: the last, as the decoder keeps it.
  EXPECT_EQ(runOn(R"({"values":[1],"values":[2],"isLastPage":true})", {"--output", "jsonl"}).out,
            "2\n");
  for (const std::string format : {"json", "jsonl", "csv", "tsv"}) {
    const ProcessResult r = runOn(page(R"({"n":1e400})"), {"--output", format});
    EXPECT_EQ(r.exitCode, 1) << format;
    EXPECT_EQ(r.out, "") << format;
    EXPECT_NE(r.err.find("out of the range"), std::string::npos) << format << r.err;
  }
}

// Strings holding C1 controls, DEL and the bidirectional controls pass
// through into a pipe or file; a terminal gets them as \u escapes (the same
// JSON value, nothing that drives it). Escapes the server wrote stay.
TEST(CommandJson, ATerminalGetsTheControlsInsideStringsAsEscapes) {
  const std::string element =
      "{\"n\":\"a\xC2\x9B"
      "31m\x7F\xE2\x80\xAE"
      "b\xE2\x81\xA6"
      "c\\u001b\xE2\x80\xA9\"}";
  auto server = StartServer(Always(reply(200, "OK", page(element))));
  const std::vector<std::string> env = settings(server->url() + "/rest");
  const ProcessResult piped = corvane({"--output", "jsonl"}, env);
  EXPECT_EQ(piped.out, element + "\n");
  const ProcessResult shown = corvaneOnTerminal({"--output", "jsonl"}, env, {true, false});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find(R"({"n":"a\u009b31m\u007f\u202eb\u2066c\u001b)"
                           "\xE2\x80\xA9\"}"),
            std::string::npos)
      << shown.out;
}

// What python3's csv module reads of `csv`, one JSON list per row.
std::string readCsv(const std::string& csv) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("corvane-csv-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << csv;
  const char* path = std::getenv("PATH");
  const ProcessResult r =
      RunProcess({"/usr/bin/env", "python3", std::string(CORVANE_TESTS_DIR) + "/csv_read.py"},
                 {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")},
                 std::chrono::seconds(60), {}, file.string());
  fs::remove(file);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

const std::string kHostileUsers =
    R"({"name":"plain","displayName":"a, \"quoted\" name","emailAddress":"line\none","active":true,"type":"NORMAL"},)"
    R"({"name":"cr\r\nlf","displayName":"tab\there \\ back","active":false,"type":null,"id":12345678901234567890},)"
    R"({"name":"\u00e9\ud83d\ude00","emailAddress":"","active":null,"links":{"self":[{"href":"h"}]},"n":1.50})";

// A real CSV reader reads back every cell: quotes, commas, line ends inside
// cells, booleans, null and missing members empty, nested values as JSON,
// numbers as written. Lines end in CR LF.
TEST(CommandCsv, ARealReaderReadsBackEveryCell) {
  const std::string body = page(kHostileUsers);
  const ProcessResult r = runOn(body, {"--output", "csv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 43), "name,displayName,emailAddress,active,type\r\n");
  EXPECT_EQ(readCsv(r.out),
            "[\"name\", \"displayName\", \"emailAddress\", \"active\", \"type\"]\n"
            "[\"plain\", \"a, \\\"quoted\\\" name\", \"line\\none\", \"true\", \"NORMAL\"]\n"
            "[\"cr\\r\\nlf\", \"tab\\there \\\\ back\", \"\", \"false\", \"\"]\n"
            "[\"\\u00e9\\ud83d\\ude00\", \"\", \"\", \"\", \"\"]\n");
  const ProcessResult picked = runOn(body, {"--output", "csv", "--fields", "links,id,n,name"});
  EXPECT_EQ(readCsv(picked.out),
            "[\"links\", \"id\", \"n\", \"name\"]\n"
            "[\"\", \"\", \"\", \"plain\"]\n"
            "[\"\", \"12345678901234567890\", \"\", \"cr\\r\\nlf\"]\n"
            "[\"{\\\"self\\\":[{\\\"href\\\":\\\"h\\\"}]}\", \"\", \"1.50\", "
            "\"\\u00e9\\ud83d\\ude00\"]\n");
}

// TSV: the same cells, tab, line feed, carriage return and backslash as
// escapes, one line per row.
TEST(CommandCsv, TsvWritesItsSeparatorsAsEscapes) {
  const ProcessResult r =
      runOn(page(kHostileUsers), {"--output", "tsv", "--fields", "name,displayName,active,id"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "name\tdisplayName\tactive\tid\n"
            "plain\ta, \"quoted\" name\ttrue\t\n"
            "cr\\r\\nlf\ttab\\there \\\\ back\tfalse\t12345678901234567890\n"
            "\xC3\xA9\xF0\x9F\x98\x80\t\t\t\n");
  // No users: the header alone.
  EXPECT_EQ(runOn(page(""), {"--output", "tsv"}).out,
            "name\tdisplayName\temailAddress\tactive\ttype\n");
}

// A table of the members named, headed by their names: numbers as the
// server wrote them, nested values as JSON, controls as escapes.
TEST(CommandCsv, ATableOfTheFieldsNamed) {
  const ProcessResult r =
      runOn(page(kHostileUsers), {"--output", "table", "--fields", "id,name,active,links"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "id                    name      active  links\n"
            "                      plain     true\n"
            "12345678901234567890  cr\\r\\nlf  false\n"
            "                      \xC3\xA9\xF0\x9F\x98\x80               "
            "{\"self\":[{\"href\":\"h\"}]}\n");
}

// --fields takes names apart by commas, and needs an output that shows them.
TEST(CommandCsv, FieldsAreCheckedBeforeAnyRequest) {
  for (const std::string bad : {"", "a,", ",a", "a,,b"}) {
    const ProcessResult r =
        corvane({"--output", "csv", "--fields", bad}, settings("http://127.0.0.1:1/rest"));
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_NE(r.err.find("--fields takes member names separated by commas"), std::string::npos)
        << r.err;
  }
  const ProcessResult text = corvane({"--fields", "name"}, settings("http://127.0.0.1:1/rest"));
  EXPECT_EQ(text.exitCode, 2);
  EXPECT_NE(text.err.find("--fields needs --output"), std::string::npos) << text.err;
}

}  // namespace
