/*
 * Checks that form parts written into a caller's string come out as exact multipart/form-data
 * bytes, and that refused or failed calls leave that string as it was. Tests build a writer over a
 * local string, add fields and files, close the form and compare the string, which the writer goes
 * on appending to and which must therefore outlive it. Expected forms are either spelled out with
 * CRLF line ends or obtained by having Python's email package parse the body back and comparing
 * its report. The order matters throughout: parts first, then one Close, after which the writer
 * takes nothing more.
 */
#include "platform/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multipart_parse.h"
#include "support.h"

namespace corvanev1::multipart {
namespace {

using namespace std::string_literals;

// Turns every LF of `text` into CR LF, so that expected forms can be written
// as raw string literals, one wire line per source line.
std::string CRLF(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The CR is added whether or not one is there already, so the text must hold bare LFs: "a\r\n"
    // would become "a\r\r\n".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

using corvane::testing::ChunkReader;
using corvane::testing::ParseWithPython;
using corvane::testing::ToHex;

// The writer refers to `out`, so the caller's string has to stay in place while the writer is
// used. A refused boundary is recorded as a failure but does not stop the test. An Error converts
// to true when it holds a failure, which is why success is checked with EXPECT_FALSE here and
// below. The explicit move is needed because a structured binding is not moved implicitly on
// return.
Writer MustWriter(std::string& out, std::string boundary) {
  auto [writer, err] = Writer::WithBoundary(out, std::move(boundary));
  EXPECT_FALSE(err) << err.message();
  return std::move(writer);
}

TEST(MultipartWriter, WritesTheExactWireFormat) {
  std::string out = "kept";  // the writer appends to what the buffer holds
  Writer w = MustWriter(out, "BOUNDARY");
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=BOUNDARY");
  EXPECT_FALSE(w.WriteField("a", "1"));
  // In a quoted name, the quote and the backslash each get a backslash before them, while line
  // breaks in the value pass through untouched. Only names are restricted, as the refusal test
  // below shows.
  EXPECT_FALSE(w.WriteField(R"(we"ird\name)", "two\r\nlines"));
  EXPECT_FALSE(w.WriteField("empty", ""));
  EXPECT_FALSE(w.WriteFile("doc", R"(C:\dir\"q".txt)", "hello bytes"));
  ChunkReader file("0123456789", 3);
  EXPECT_FALSE(w.CopyFile("log", "log.txt", file));
  EXPECT_FALSE(w.Close());
  // The line break before a delimiter belongs to that delimiter, not to the content, and the first
  // delimiter has none: "kept" runs straight into --BOUNDARY. An empty value therefore shows as
  // two blank lines, one ending the headers and one opening the next delimiter.
  EXPECT_EQ(out, "kept" + CRLF(R"(--BOUNDARY
Content-Disposition: form-data; name="a"

1
--BOUNDARY
Content-Disposition: form-data; name="we\"ird\\name"

two
lines
--BOUNDARY
Content-Disposition: form-data; name="empty"


--BOUNDARY
Content-Disposition: form-data; name="doc"; filename="C:\\dir\\\"q\".txt"
Content-Type: application/octet-stream

hello bytes
--BOUNDARY
Content-Disposition: form-data; name="log"; filename="log.txt"
Content-Type: application/octet-stream

0123456789
--BOUNDARY--
)"));
}

TEST(MultipartWriter, AFormWithoutPartsIsOnlyTheClosingLine) {
  std::string out;
  Writer w = MustWriter(out, "b0");
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(out, "--b0--\r\n");
}

TEST(MultipartWriter, RefusesNamesThatWouldBreakTheHeaderLine) {
  struct Case {
    std::string field;
    std::optional<std::string> fileName;  // none: a plain field
    std::string message;
  };
  // The s suffix on the literals with \0 gives the string its full length; a plain literal would
  // end at the NUL, and "a\0b" would be the valid name "a".
  const std::vector<Case> cases = {
      {"a\rb", std::nullopt, "multipart: the field name contains CR, LF or NUL"},
      {"a\nb", std::nullopt, "multipart: the field name contains CR, LF or NUL"},
      {"a\0b"s, std::nullopt, "multipart: the field name contains CR, LF or NUL"},
      {"a\r\nX-Injected: 1", "f.txt", "multipart: the field name contains CR, LF or NUL"},
      {"file", "f\r\n.txt", "multipart: the file name contains CR, LF or NUL"},
      {"file", "f\n", "multipart: the file name contains CR, LF or NUL"},
      {"file", "\rf", "multipart: the file name contains CR, LF or NUL"},
      {"file", "f\0.txt"s, "multipart: the file name contains CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w = MustWriter(out, "b");
    Error err;
    if (!c.fileName) {
      err = w.WriteField(c.field, "v");
    } else {
      ChunkReader r("content", 4);
      err = w.WriteFile(c.field, *c.fileName, "content");
      // Both ways of adding a file must refuse the same names with the same message, and the check
      // of `out` below covers the two calls together.
      EXPECT_EQ(w.CopyFile(c.field, *c.fileName, r).message(), c.message);
    }
    EXPECT_EQ(err.message(), c.message) << c.field;
    EXPECT_EQ(out, "") << "nothing may be written for a refused part";
    // The refused part does not count: the form closes as an empty one.
    EXPECT_FALSE(w.Close());
    // Had the refused part been counted, a line break would stand before this delimiter.
    EXPECT_EQ(out, "--b--\r\n");
  }
}

TEST(MultipartWriter, RandomBoundaryIs60LowerCaseHexDigitsAndFresh) {
  std::string out;
  auto [first, err1] = Writer::New(out);
  auto [second, err2] = Writer::New(out);
  ASSERT_FALSE(err1) << err1.message();
  ASSERT_FALSE(err2) << err2.message();
  for (const Writer* w : {&first, &second}) {
    EXPECT_EQ(w->Boundary().size(), 60u);
    EXPECT_TRUE(std::all_of(w->Boundary().begin(), w->Boundary().end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << w->Boundary();
    // Hex digits need no quoting in the header, so the boundary appears bare.
    EXPECT_EQ(w->FormDataContentType(), "multipart/form-data; boundary=" + w->Boundary());
  }
  EXPECT_NE(first.Boundary(), second.Boundary());
}

TEST(MultipartWriter, ExplicitBoundariesFollowRFC2046) {
  struct Case {
    std::string boundary;
    bool valid;
    std::string contentType;  // when valid
  };
  // The cases sit on both sides of the limits: 70 characters pass and 71 fail, and a space is
  // accepted inside a boundary but not at its end. A valid boundary holding a space or characters
  // such as ( / : = ? is quoted in the content type, while - _ . + and ' stay bare.
  const std::vector<Case> cases = {
      {"simple-boundary_1.0+'", true, "multipart/form-data; boundary=simple-boundary_1.0+'"},
      {std::string(70, 'x'), true, "multipart/form-data; boundary=" + std::string(70, 'x')},
      {"with space", true, R"(multipart/form-data; boundary="with space")"},
      {"()/:=?,", true, R"(multipart/form-data; boundary="()/:=?,")"},
      {"", false, ""},
      {std::string(71, 'x'), false, ""},
      {"ends in space ", false, ""},
      {"semi;colon", false, ""},
      {"quo\"te", false, ""},
      {"back\\slash", false, ""},
      {"line\r\nbreak", false, ""},
      {"tab\t", false, ""},
      {"caf\xC3\xA9", false, ""},
  };
  for (const Case& c : cases) {
    // The standalone check and the factory must agree on every case, so callers may test a
    // boundary beforehand.
    EXPECT_EQ(ValidBoundary(c.boundary), c.valid) << c.boundary;
    std::string out;
    auto [w, err] = Writer::WithBoundary(out, c.boundary);
    EXPECT_EQ(!err, c.valid) << c.boundary;
    if (c.valid) {
      EXPECT_EQ(w.Boundary(), c.boundary);
      EXPECT_EQ(w.FormDataContentType(), c.contentType);
    } else {
      EXPECT_NE(err.message().find("invalid boundary"), std::string::npos) << err.message();
      EXPECT_TRUE(w.WriteField("a", "b")) << "the writer of a failed call is unusable";
    }
  }
}

TEST(MultipartWriter, NothingCanBeWrittenAfterClose) {
  std::string out;
  Writer w = MustWriter(out, "b");
  ASSERT_FALSE(w.WriteField("a", "1"));
  ASSERT_FALSE(w.Close());
  const std::string closed = out;
  ChunkReader r("x", 1);
  EXPECT_EQ(w.WriteField("a", "1").message(), "multipart: the form is already closed");
  EXPECT_EQ(w.WriteFile("f", "f", "x").message(), "multipart: the form is already closed");
  EXPECT_EQ(w.CopyFile("f", "f", r).message(), "multipart: the form is already closed");
  // Even a second Close is an error, and it must not append another closing line.
  EXPECT_EQ(w.Close().message(), "multipart: the form is already closed");
  EXPECT_EQ(out, closed);
}

TEST(MultipartWriter, MovedFromAndDefaultWritersRefuseEverything) {
  std::string out;
  Writer original = MustWriter(out, "b");
  Writer moved = std::move(original);
  Writer empty;
  ChunkReader r("x", 1);
  // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from writer does is tested here.
  for (Writer* w : {&original, &empty}) {
    EXPECT_EQ(w->WriteField("a", "1").message(), "multipart: the writer has no buffer");
    EXPECT_EQ(w->CopyFile("f", "f", r).message(), "multipart: the writer has no buffer");
    EXPECT_EQ(w->Close().message(), "multipart: the writer has no buffer");
  }
  // Checked before `moved` writes, because the move carried the same buffer over and `out` changes
  // from here on.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(moved.WriteField("a", "1"));
  EXPECT_FALSE(moved.Close());
  EXPECT_EQ(out, CRLF("--b\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b--\n"));
}

TEST(MultipartWriter, AFailedCopyLeavesNoTraceOfItsPart) {
  for (bool earlierPart : {false, true}) {
    std::string out;
    Writer w = MustWriter(out, "b");
    if (earlierPart) {
      ASSERT_FALSE(w.WriteField("a", "1"));
    }
    const std::string before = out;
    // The content is long and comes in pieces, so that part of it may already have been taken when
    // the error arrives. The reader's message must come back unchanged, without the "multipart:"
    // prefix of the writer's own errors.
    ChunkReader failing(std::string(70000, 'z'), 10000, "disk read failed");
    EXPECT_EQ(w.CopyFile("f", "f.bin", failing).message(), "disk read failed");
    EXPECT_EQ(out, before);
    // The writer goes on as if the part had never been started.
    ChunkReader good("ok", 1);
    EXPECT_FALSE(w.CopyFile("g", "g.txt", good));
    EXPECT_FALSE(w.Close());
    const std::string gPart = CRLF(
        "--b\nContent-Disposition: form-data; name=\"g\"; filename=\"g.txt\"\n"
        "Content-Type: application/octet-stream\n\nok\n--b--\n");
    std::string expected = before;
    // With an earlier part, `before` ends in its content "1" with no line break, since that comes
    // with the next delimiter. The rollback must take this line break away too, and the next part
    // must write it again exactly once.
    if (earlierPart) expected += "\r\n";
    expected += gPart;
    EXPECT_EQ(out, expected);
  }
}

struct Part {
  std::string name;
  std::optional<std::string> fileName;  // none: a plain field
  std::string content;
};

// The parser's report for a form of `parts` with no defects, as
// multipart_parse.py prints it.
std::string ExpectedReport(const std::vector<Part>& parts) {
  std::string report = "defects:\npreamble: -\nepilogue: \n";
  for (const Part& p : parts) {
    // Hex keeps each part on one report line whatever bytes it holds, and never contains a dash,
    // so "-" for no file name differs from an empty one. A plain field has no type, as the writer
    // sends no Content-Type for it.
    report += "part name=" + ToHex(p.name) +
              " filename=" + (p.fileName ? ToHex(*p.fileName) : "-") +
              " type=" + (p.fileName ? ToHex("application/octet-stream") : "-") +
              " content=" + ToHex(p.content) + "\n";
  }
  return report;
}

TEST(MultipartWriter, PythonsEmailPackageReadsTheFormBack) {
  std::string binary;
  // Every byte value once, including NUL, CR, LF and those above 127, to show that content is not
  // altered or cut.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string large;  // several copy chunks, with line breaks and dashes inside
  // The size ends the loop; `i` only makes the lines differ.
  for (int i = 0; large.size() < 100000; ++i)
    large += "line " + std::to_string(i) + " --\r\n-\r\r\n\n";

  // Contents and names chosen to mislead a parser. "x\r" is followed by the delimiter's CR LF, of
  // which only the last pair may be removed; "--not-the-boundary--" looks like a closing line; and
  // a name ending in a backslash would swallow its closing quote if it were not escaped.
  const std::vector<Part> parts = {
      {"plain", std::nullopt, "value"},
      {R"(quote"and\backslash;x=y)", std::nullopt, "with\r\nline breaks\r\n"},
      {"empty", std::nullopt, ""},
      {"ends-in-cr", std::nullopt, "x\r"},
      {"dashes", std::nullopt, "--\r\n--not-the-boundary--\r\n"},
      {"bytes", R"(dir\"name".bin)", binary},
      {"upload", "large.txt", large},
      {"trailing-backslash\\", "f\\", "z"},
  };

  struct Run {
    std::string boundary;  // empty: a random one
    bool copyFiles;        // files through CopyFile rather than WriteFile
  };
  for (const Run& run :
       {Run{"", false}, Run{"", true}, Run{"a boundary with spaces:and=more", true}}) {
    std::string body;
    // The empty boundary is just this test's mark for a random one; WithBoundary itself refuses an
    // empty string.
    auto [w, err] =
        run.boundary.empty() ? Writer::New(body) : Writer::WithBoundary(body, run.boundary);
    ASSERT_FALSE(err) << err.message();
    for (const Part& p : parts) {
      Error partErr;
      if (!p.fileName) {
        partErr = w.WriteField(p.name, p.content);
      } else if (run.copyFiles) {
        // An odd chunk size puts the cuts in the large file at uneven places, some of which may
        // split a line break.
        ChunkReader r(p.content, 4093);
        partErr = w.CopyFile(p.name, *p.fileName, r);
      } else {
        partErr = w.WriteFile(p.name, *p.fileName, p.content);
      }
      ASSERT_FALSE(partErr) << partErr.message();
    }
    ASSERT_FALSE(w.Close());
    const auto report = ParseWithPython(w.FormDataContentType(), body);
    // ParseWithPython has already recorded why it failed; stopping here keeps the empty optional
    // from being read.
    ASSERT_TRUE(report);
    // The same report is expected from all runs, so neither the boundary nor the choice between
    // WriteFile and CopyFile may show in what the parser reads.
    EXPECT_EQ(*report, ExpectedReport(parts)) << "boundary " << w.Boundary();
  }
}

TEST(MultipartWriter, PythonsEmailPackageReadsTheEmptyFormAsOnlyAClosingDelimiter) {
  std::string body;
  auto [w, err] = Writer::New(body);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(w.Close());
  // The email package holds to RFC 2046, where a multipart body has at least
  // one part, so it names the missing part. What matters is that it finds
  // the closing delimiter as the very first thing, with nothing (not even an
  // empty line) before it and nothing after it.
  const auto report = ParseWithPython(w.FormDataContentType(), body);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report,
            "defects: StartBoundaryNotFoundDefect MultipartInvariantViolationDefect\n"
            "no parts: before-close= epilogue=\n");
}

}  // namespace
}  // namespace corvanev1::multipart
