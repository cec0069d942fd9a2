// The multipart/form-data parser: well-formed and broken bodies fed whole and in small pieces,
// the spill of file parts to temporary files at the memory limit, their clean-up, moving a part
// into place, and a large part that never sits in memory.
#include "platform/http/multipart.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/detail/find_bytes.h"
#include "platform/http/request.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;
using orvalis::testing::TempDir;
using platform::http::FormFile;
using platform::http::MultipartForm;
using platform::http::MultipartLimits;
using platform::http::MultipartParser;

// The Content-Type a request carries; its boundary matches the "xb" every parser below is built
// with.
constexpr std::string_view kType = "multipart/form-data; boundary=xb";

// Reads a part through Open() in 4096-byte blocks until Read returns 0; an error becomes "<text>"
// in the result, so it shows up in a compared string instead of stopping the run.
std::string readAll(const FormFile& f) {
  auto reader = f.Open();
  if (!reader) {
    return "<" + reader.error() + ">";
  }
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n) {
      return "<" + n.error() + ">";
    }
    if (*n == 0) {
      return out;
    }
    out.append(buf, *n);
  }
}

// Reads a file straight from disk, past FormFile, to check what a spool file or a destination
// really holds.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One line per field: "v name=value" or "f name|filename|content type|content".
std::string describe(const MultipartForm& form) {
  // All values come before all files, so these lines show order within values and within files,
  // but not how the two were interleaved in the body.
  std::string out;
  for (const auto& [name, value] : form.AllValues()) {
    out += "v " + name + "=" + value + "\n";
  }
  for (const auto& f : form.AllFiles()) {
    out += "f " + f.Name() + "|" + f.Filename() + "|" + std::string(f.ContentType()) + "|" +
           readAll(f) + "\n";
  }
  return out;
}

// Feeds the body in pieces of `step` bytes (0: all at once).
std::expected<MultipartForm, std::string> parseInSteps(std::string_view body, std::size_t step,
                                                       MultipartLimits limits = {}) {
  MultipartParser parser("xb", std::move(limits));
  if (step == 0) {
    // Step 0 means one piece holding the whole body; the max keeps the step above zero even for an
    // empty body.
    step = std::max<std::size_t>(body.size(), 1);
  }
  for (std::size_t i = 0; i < body.size(); i += step) {
    // The first failing Feed ends the run; Finish is not called after it.
    if (auto fed = parser.Feed(body.substr(i, step)); !fed) {
      return std::unexpected(fed.error());
    }
  }
  // Finish is where a body that never reached its closing delimiter fails.
  return parser.Finish();
}

// One string for both outcomes, so a table entry can expect a form description or an error text
// alike.
std::string outcome(const std::expected<MultipartForm, std::string>& r) {
  return r ? describe(*r) : "error: " + r.error();
}

// 0 feeds the whole body at once, 1 cuts it at every byte so each delimiter and header is split at
// every offset, 7 cuts it at offsets that keep shifting against the parts.
constexpr std::size_t kSteps[] = {0, 1, 7};

// The delimiter line, one Content-Disposition header, the blank line and the value, then the CRLF
// that ends the value and belongs to the next delimiter.
std::string valuePart(std::string_view name, std::string_view value) {
  return "--xb\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// A file part named after its field, with filename name + ".bin" and type
// application/octet-stream, which is what Header("content-type") later returns.
std::string filePart(std::string_view name, std::string_view content) {
  return "--xb\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(name) + ".bin\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n" +
         std::string(content) + "\r\n";
}

// How many entries a directory holds, to watch spool files appear and disappear.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(MultipartBoundaryTest, ReadsTheContentType) {
  // 70 characters is the longest boundary accepted; the 71-character case below fails.
  const std::string seventy(70, 'b');
  const struct {
    std::string contentType;
    std::string want;  // the boundary, or "error: " and the text
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk",
       "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; boundary=\"q\\\"x\"", "q\"x"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b",
       "error: multipart boundary must be 1 to 70 characters"},
      {"multipart/form-data; boundary=", "error: multipart boundary must be 1 to 70 characters"},
      {"multipart/form-data", "error: multipart boundary missing from Content-Type"},
      {"multipart/mixed; boundary=x", "error: request is not multipart/form-data"},
      {"application/x-www-form-urlencoded", "error: request is not multipart/form-data"},
      {"", "error: request is not multipart/form-data"},
      {"multipart/form-data; boundary=\"abc",
       "error: malformed Content-Type: unterminated quoted string"},
  };
  for (const auto& c : cases) {
    auto got = platform::http::MultipartBoundary(c.contentType);
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.want) << c.contentType;
  }
}

// In the preamble a line like "--xbnot yet" is passed over, while text after a delimiter inside
// the body is an error; the two tests show both sides of that rule.
TEST(MultipartParserTest, ParsesWellFormedBodiesInAnyPieces) {
  const std::string disp = "Content-Disposition: form-data; ";
  const struct {
    const char* what;
    std::string body;
    std::string want;
  } cases[] = {
      {"one value", valuePart("a", "hello") + "--xb--\r\n", "v a=hello\n"},
      {"value and file",
       valuePart("path", "p1") + "--xb\r\n" + disp +
           "name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nabc\r\n--xb--",
       "v path=p1\nf file|a.txt|text/plain|abc\n"},
      {"preamble and epilogue",
       "This is the preamble.\r\n--xbnot yet\r\n" + valuePart("a", "1") +
           "--xb--\r\nepilogue\r\n--xb\r\ngarbage",
       "v a=1\n"},
      {"preamble line ending in a bare LF", "junk\n" + valuePart("a", "1") + "--xb--", "v a=1\n"},
      {"empty value and empty file",
       valuePart("e", "") + "--xb\r\n" + disp + "name=\"f\"; filename=\"z\"\r\n\r\n\r\n--xb--",
       "v e=\nf f|z||\n"},
      {"blanks after the boundaries",
       "--xb \t\r\n" + disp + "name=\"a\"\r\n\r\n1\r\n--xb  \r\n" + disp +
           "name=\"b\"\r\n\r\n2\r\n--xb--",
       "v a=1\nv b=2\n"},
      {"content that only looks like the boundary",
       valuePart("a", "x\r\n--xbY\r\n--xb-z\r\n--x\r\n-- a--xb b\r\n") + "--xb--",
       "v a=x\r\n--xbY\r\n--xb-z\r\n--x\r\n-- a--xb b\r\n\n"},
      {"binary content", valuePart("bin", "\0\r\n\r\r\n\n\xff--"s) + "--xb--",
       "v bin=\0\r\n\r\r\n\n\xff--\n"s},
      {"names as browsers escape them",
       "--xb\r\n" + disp + "name=\"a%22b\\\"c%41\"; filename=\"q%22%0a.txt\"\r\n\r\nx\r\n--xb--",
       "f a\"b\"c%41|q\"\n.txt||x\n"},
      {"directories stripped from file names",
       "--xb\r\n" + disp + "name=\"w\"; filename=\"C:\\dir\\pic.png\"\r\n\r\n1\r\n--xb\r\n" + disp +
           "name=\"u\"; filename=\"../../etc/passwd\"\r\n\r\n2\r\n--xb--",
       "f w|pic.png||1\nf u|passwd||2\n"},
      {"an empty filename is a text field",
       "--xb\r\n" + disp +
           "name=\"f\"; filename=\"\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--xb--",
       "v f=\n"},
      {"parts that are no form field are passed over",
       "--xb\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\n1\r\n"
       "--xb\r\nContent-Type: text/plain\r\n\r\n2\r\n"
       "--xb\r\n\r\n3\r\n"
       "--xb\r\n" +
           disp + "filename=\"nameless\"\r\n\r\n4\r\n" + valuePart("kept", "5") + "--xb--",
       "v kept=5\n"},
      {"repeated names keep their order",
       valuePart("a", "1") + valuePart("b", "x") + valuePart("a", "2") + "--xb--",
       "v a=1\nv b=x\nv a=2\n"},
      {"header names and parameters without case, folded lines",
       "--xb\r\ncontent-DISPOSITION: FORM-DATA;\r\n\tNAME=\"k\"\r\n\r\nv\r\n--xb--", "v k=v\n"},
      {"unquoted parameters", "--xb\r\n" + disp + "name=plain; filename=f.bin ;\r\n\r\nq\r\n--xb--",
       "f plain|f.bin||q\n"},
      {"empty parts without the line end before their boundary",
       "--xb\r\n" + disp + "name=\"a\"\r\n\r\n--xb\r\n" + disp + "name=\"b\"\r\n\r\n--xb--",
       "v a=\nv b=\n"},
      {"content starting like the boundary", valuePart("a", "--xbY") + "--xb--", "v a=--xbY\n"},
      {"an empty form", "--xb--\r\n", ""},
  };
  // Each case must give the same description at every step size, so no result may depend on where
  // a piece ends.
  for (const auto& c : cases) {
    for (const std::size_t step : kSteps) {
      EXPECT_EQ(outcome(parseInSteps(c.body, step)), c.want) << c.what << ", step " << step;
    }
  }
}

TEST(MultipartParserTest, RefusesMalformedBodies) {
  // This line is 42 bytes, so the ValueLimit below is 142: a 100-byte value plus 42 header bytes
  // fits exactly and 101 bytes fails, showing that 42 bytes beyond the value count against the
  // limit.
  const std::string disp = "Content-Disposition: form-data; name=\"a\"\r\n";
  // With MaxHeaderBytes 64, the 64-byte X-Pad value alone fills the limit before its header name
  // and the disposition line are added.
  const std::string tooLongHeader =
      "--xb\r\n" + disp + "X-Pad: " + std::string(64, 'p') + "\r\n\r\nv\r\n--xb--";
  const struct {
    const char* what;
    std::string body;
    MultipartLimits limits;
    std::string want;
  } cases[] = {
      {"empty body", "", {}, "multipart body has no boundary delimiter"},
      {"no delimiter",
       "just text\r\n--other--\r\n",
       {},
       "multipart body has no boundary delimiter"},
      {"only an opening delimiter", "--xb", {}, "multipart body has no boundary delimiter"},
      {"cut in the content",
       "--xb\r\n" + disp + "\r\nhello",
       {},
       "multipart body ends before the closing boundary"},
      {"cut in the headers",
       "--xb\r\n" + disp,
       {},
       "multipart body ends before the closing boundary"},
      {"cut after a delimiter",
       valuePart("a", "1") + "--xb",
       {},
       "multipart body ends before the closing boundary"},
      {"header without a colon",
       "--xb\r\nno colon\r\n\r\nx\r\n--xb--",
       {},
       "malformed multipart part header"},
      {"header name with a blank",
       "--xb\r\nBad Name: v\r\n\r\nx\r\n--xb--",
       {},
       "malformed multipart part header"},
      {"folded first line",
       "--xb\r\n " + disp + "\r\nx\r\n--xb--",
       {},
       "malformed multipart part header"},
      {"bare LF in a header",
       "--xb\r\nContent-Disposition: form-data; name=\"a\"\nX: y\r\n\r\nx\r\n--xb--",
       {},
       "malformed multipart part header"},
      {"unterminated quote",
       "--xb\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--xb--",
       {},
       "malformed multipart Content-Disposition: unterminated quoted string"},
      {"text after a boundary",
       valuePart("a", "1") + "--xb  junk\r\n",
       {},
       "malformed multipart boundary line"},
      {"text after a boundary that opens a part",
       "--xb\r\n" + disp + "\r\n--xb junk\r\n",
       {},
       "malformed multipart boundary line"},
      {"CR without LF after a boundary",
       valuePart("a", "1") + "--xb\rX",
       {},
       "malformed multipart boundary line"},
      {"header block too large",
       tooLongHeader,
       {.MaxHeaderBytes = 64, .TempDir = {}},
       "multipart part header block too large"},
      {"too many parts",
       valuePart("a", "1") + valuePart("b", "2") + valuePart("c", "3") + "--xb--",
       {.MaxParts = 2, .TempDir = {}},
       "multipart form has too many parts"},
      {"values too large",
       valuePart("a", std::string(101, 'v')) + "--xb--",
       {.ValueLimit = 100 + disp.size(), .TempDir = {}},
       "multipart form values too large"},
  };
  // Every malformed body fails with the same text at each step size.
  for (const auto& c : cases) {
    for (const std::size_t step : kSteps) {
      EXPECT_EQ(outcome(parseInSteps(c.body, step, c.limits)), "error: " + c.want)
          << c.what << ", step " << step;
    }
  }
  // Exactly at the value limit (the header block counts too) is still fine.
  EXPECT_TRUE(parseInSteps(valuePart("a", std::string(100, 'v')) + "--xb--", 0,
                           {.ValueLimit = 100 + disp.size(), .TempDir = {}}));
}

// A failure is remembered: after the first error, later Feed and Finish calls return that same
// text.
TEST(MultipartParserTest, ErrorsStayAndTheEndIsFinal) {
  MultipartParser parser("xb");
  ASSERT_FALSE(parser.Feed("--xb\r\nbroken\r\n\r\n"));
  EXPECT_EQ(parser.Feed(valuePart("a", "1")).error(), "malformed multipart part header");
  EXPECT_EQ(parser.Finish().error(), "malformed multipart part header");

  // Finish hands the form over once: after it, Feed reports the body as ended and a second Finish
  // finds nothing left.
  MultipartParser done("xb");
  ASSERT_TRUE(done.Feed(valuePart("a", "1") + "--xb--"));
  ASSERT_TRUE(done.Finish());
  EXPECT_EQ(done.Feed("more").error(), "multipart body fed after its end");
  EXPECT_EQ(done.Finish().error(), "multipart form already taken");
}

TEST(MultipartParserTest, ValueLookups) {
  // Two values named "a" and two files named "f", to show that the single-name lookups return the
  // first and the plural ones return all.
  auto form = parseInSteps(valuePart("a", "1") + valuePart("a", "2") + filePart("f", "x") +
                               filePart("f", "y") + "--xb--",
                           0);
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->Value("a"), "1");
  EXPECT_EQ(form->Values("a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(form->HasValue("a"));
  // Values and files are looked up apart: "f" is no value and "a" is no file.
  EXPECT_FALSE(form->HasValue("f"));
  // A missing name gives "", the same as an empty value, so HasValue is what tells them apart.
  EXPECT_EQ(form->Value("missing"), "");
  ASSERT_NE(form->File("f"), nullptr);
  EXPECT_EQ(form->File("f")->Bytes(), "x");
  // The header name is matched without regard to case: the part was written with "Content-Type".
  EXPECT_EQ(form->File("f")->Header("content-type"), "application/octet-stream");
  EXPECT_EQ(form->Files("f").size(), 2u);
  EXPECT_EQ(form->File("a"), nullptr);
}

// With a limit of 100 bytes over all file parts: which parts stay in memory. A part that would
// take the total past the limit goes to disk whole, and one on disk takes no memory.
TEST(MultipartParserTest, SpillsExactlyAtTheMemoryLimit) {
  // Traced for {30, 80, 70}: 30 stays (total 30), 80 would make 110 so it spills, 70 brings the
  // total to exactly 100 and stays. In {101, 100} the spilled first part takes nothing, so the
  // second still fits. A zero limit still holds an empty part.
  const struct {
    std::uint64_t limit;
    std::vector<std::size_t> sizes;
    std::vector<bool> inMemory;
  } cases[] = {
      {100, {100}, {true}},
      {100, {101}, {false}},
      {100, {60, 40}, {true, true}},
      {100, {60, 41}, {true, false}},
      {100, {101, 100}, {false, true}},
      {100, {30, 80, 70}, {true, false, true}},
      {0, {0}, {true}},
      {0, {1}, {false}},
  };
  TempDir dir("ovmp");
  for (const auto& c : cases) {
    std::string body;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      body +=
          filePart("f" + std::to_string(i), std::string(c.sizes[i], static_cast<char>('a' + i)));
    }
    body += "--xb--";
    for (const std::size_t step : kSteps) {
      // A new parser for each step size; all cases share one spool directory, and each form is
      // destroyed at the end of its iteration.
      MultipartParser parser("xb", {.MemoryLimit = c.limit, .TempDir = dir.path()});
      for (std::size_t i = 0; i < body.size(); i += step ? step : body.size()) {
        ASSERT_TRUE(parser.Feed(std::string_view(body).substr(i, step ? step : body.size())));
      }
      auto form = parser.Finish();
      ASSERT_TRUE(form) << form.error();
      ASSERT_EQ(form->AllFiles().size(), c.sizes.size());
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const FormFile& f = form->AllFiles()[i];
        const std::string want(c.sizes[i], static_cast<char>('a' + i));
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", part " + std::to_string(i) +
                     ", step " + std::to_string(step));
        EXPECT_EQ(f.InMemory(), c.inMemory[i]);
        EXPECT_EQ(f.Size(), c.sizes[i]);
        EXPECT_EQ(readAll(f), want);
        if (f.InMemory()) {
          EXPECT_EQ(f.Bytes(), want);
          EXPECT_TRUE(f.SpoolPath().empty());
        } else {
          // Bytes() being empty for a spilled part shows its content lives only in the spool file.
          EXPECT_TRUE(f.Bytes().empty());  // never split between memory and disk
          EXPECT_EQ(slurp(f.SpoolPath()), want);
          EXPECT_EQ(f.SpoolPath().parent_path(), dir.path());
        }
      }
      // Both the form's total and the parser's peak stay within the limit, so a spilled part was
      // never held whole in memory on its way to disk.
      EXPECT_LE(form->FileMemoryBytes(), c.limit);
      EXPECT_LE(parser.Usage().PeakFileMemoryBytes, c.limit);
    }
  }
}

TEST(MultipartParserTest, TemporaryFilesGoWithTheFormOrTheFailure) {
  TempDir dir("ovmp");
  // Each part holds 11 bytes against a limit of 4, so both spill.
  const MultipartLimits limits{.MemoryLimit = 4, .TempDir = dir.path()};
  const std::string twoSpilled = filePart("a", "spilled one") + filePart("b", "spilled two");
  {
    auto form = parseInSteps(twoSpilled + "--xb--", 0, limits);
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(entries(dir.path()), 2u);
    // Moving the form out leaves the spool files with the new form; they go when it leaves the
    // block.
    auto moved = std::move(*form);  // moving the form moves the files, it does not drop them
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(entries(dir.path()), 0u);

  // A body that breaks after its files were spilled leaves nothing, even while the parser lives.
  MultipartParser parser("xb", limits);
  ASSERT_TRUE(parser.Feed(twoSpilled));
  EXPECT_EQ(entries(dir.path()), 2u);
  // The failure removes the two spool files at once, while the parser is still alive.
  EXPECT_FALSE(parser.Feed("--xb\r\nno colon\r\n\r\n"));
  EXPECT_EQ(entries(dir.path()), 0u);

  // So does a parser dropped before the end of its body.
  {
    // Dropped after two spilled parts but before the closing delimiter, so it never returns a
    // form.
    MultipartParser unfinished("xb", limits);
    ASSERT_TRUE(unfinished.Feed(twoSpilled));
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(entries(dir.path()), 0u);

  // A spool directory that cannot be written fails the form with the reason.
  auto missing =
      parseInSteps(twoSpilled + "--xb--", 0, {.MemoryLimit = 4, .TempDir = dir.path() / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to create temporary file in "))
      << missing.error();
}

TEST(MultipartParserTest, MovesPartsIntoPlace) {
  TempDir spoolDir("ovmp");
  TempDir destDir("ovmp");
  auto form =
      parseInSteps(filePart("small", "tiny") + filePart("big", std::string(50, 'B')) + "--xb--", 0,
                   {.MemoryLimit = 10, .TempDir = spoolDir.path()});
  ASSERT_TRUE(form) << form.error();
  FormFile* small = form->File("small");
  FormFile* big = form->File("big");
  ASSERT_TRUE(small->InMemory());
  ASSERT_FALSE(big->InMemory());

  const auto smallDest = destDir.path() / "small";
  { std::ofstream(smallDest) << "old content"; }
  ASSERT_TRUE(small->MoveTo(smallDest));
  EXPECT_EQ(slurp(smallDest), "tiny");
  EXPECT_TRUE(small->Moved());
  // A moved in-memory part no longer counts toward the form's memory, though Size still reports
  // its 4 bytes; it can neither be opened nor moved again.
  EXPECT_EQ(form->FileMemoryBytes(), 0u);
  EXPECT_EQ(small->Size(), 4u);
  EXPECT_FALSE(small->Open());
  EXPECT_FALSE(small->MoveTo(smallDest));

  const auto spool = big->SpoolPath();
  const auto bigDest = destDir.path() / "big";
  ASSERT_TRUE(big->MoveTo(bigDest));
  // The spool path is gone after the move, so the file was renamed into place.
  EXPECT_FALSE(std::filesystem::exists(spool));  // renamed, not copied
  EXPECT_EQ(slurp(bigDest), std::string(50, 'B'));
  // The moved file keeps only owner read and write permission, whatever the umask.
  EXPECT_EQ(std::filesystem::status(bigDest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Nothing but the two destinations is left once the form is gone.
  *form = MultipartForm();
  // The spool directory is empty once the form is replaced, while both destinations remain.
  EXPECT_EQ(entries(spoolDir.path()), 0u);
  EXPECT_EQ(entries(destDir.path()), 2u);
}

TEST(MultipartParserTest, MoveFailureKeepsThePart) {
  TempDir dir("ovmp");
  // "mem" has 3 bytes and fits the limit of 3; "on disk" has 7 and spills, so both kinds of part
  // face the failing move.
  auto form = parseInSteps(filePart("a", "mem") + filePart("b", "on disk") + "--xb--", 0,
                           {.MemoryLimit = 3, .TempDir = dir.path()});
  ASSERT_TRUE(form) << form.error();
  for (const char* name : {"a", "b"}) {
    FormFile* f = form->File(name);
    // The parent directory of the destination does not exist, so the move fails for both parts.
    auto moved = f->MoveTo(dir.path() / "no such dir" / "x");
    ASSERT_FALSE(moved) << name;
    EXPECT_FALSE(f->Moved());
    EXPECT_EQ(readAll(*f), std::string(name) == "a" ? "mem" : "on disk");
  }
}

// A spool directory on another file system: the part is copied, then its spool file removed.
TEST(MultipartParserTest, MovesAcrossFileSystems) {
  struct stat shm {};
  struct stat tmp {};
  TempDir destDir("ovmp");
  // Same device numbers for /dev/shm and the destination mean a rename would work, and the copy
  // path could not be reached.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(destDir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system for the spool";
  }
  // 300 KiB with a memory limit of 0, so the whole part goes to the spool file on /dev/shm.
  const std::string content(300 * 1024, 'x');
  auto form =
      parseInSteps(filePart("f", content) + "--xb--", 0, {.MemoryLimit = 0, .TempDir = "/dev/shm"});
  ASSERT_TRUE(form) << form.error();
  FormFile* f = form->File("f");
  const auto spool = f->SpoolPath();
  ASSERT_TRUE(f->MoveTo(destDir.path() / "dest"));
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_EQ(slurp(destDir.path() / "dest"), content);
}

// The byte at offset i of the large part: text with CR, LF and near-boundaries, of a length
// that makes the pieces end at every point of it, delimiter prefixes included.
char bigByte(std::uint64_t i) {
  // The pattern is 27 bytes long and 65536 % 27 = 7, which shares no factor with 27, so over 27
  // pieces a piece boundary falls at every offset of the pattern.
  static constexpr std::string_view pattern = "payload \r\n--xbZ\r\n-\r\r\n--x \x01\xfe";
  return pattern[i % pattern.size()];
}

TEST(MultipartParserTest, LargePartNeverSitsInMemory) {
  // 50,000,000 bytes fed in 64 KiB pieces take 763 feeds, the last one 61,568 bytes.
  constexpr std::uint64_t kSize = 50'000'000;
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::uint64_t kLimit = 1 << 20;
  TempDir dir("ovmp");
  MultipartParser parser("xb", {.MemoryLimit = kLimit, .TempDir = dir.path()});
  // The value part and the file part's headers go in one Feed; the content starts with the next
  // piece.
  ASSERT_TRUE(parser.Feed(valuePart("path", "p") +
                          "--xb\r\nContent-Disposition: form-data; name=\"file\"; "
                          "filename=\"big.bin\"\r\n\r\n"));
  // One buffer is refilled for every piece, so only n bytes of it are fed each time.
  std::string piece(kPiece, '\0');
  for (std::uint64_t off = 0; off < kSize; off += kPiece) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kSize - off));
    for (std::size_t i = 0; i < n; ++i) {
      piece[i] = bigByte(off + i);
    }
    ASSERT_TRUE(parser.Feed(std::string_view(piece.data(), n)));
  }
  // The CRLF before the closing delimiter ends the content and is not part of it, as SpooledBytes
  // equal to kSize shows below.
  ASSERT_TRUE(parser.Feed("\r\n--xb--\r\n"));
  auto form = parser.Finish();
  ASSERT_TRUE(form) << form.error();

  const auto& usage = parser.Usage();
  EXPECT_LE(usage.PeakFileMemoryBytes, kLimit);
  // The parser's own buffer stays under 256 KiB while a 50 MB part passes through it.
  EXPECT_LE(usage.PeakBufferBytes, 4 * kPiece);  // a few pieces, not the part
  EXPECT_EQ(usage.SpooledBytes, kSize);
  EXPECT_EQ(form->FileMemoryBytes(), 0u);
  EXPECT_EQ(form->Value("path"), "p");

  const FormFile* f = form->File("file");
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(f->InMemory());
  EXPECT_EQ(f->Size(), kSize);
  auto reader = f->Open();
  ASSERT_TRUE(reader);
  EXPECT_GE(reader->Fd(), 0);
  // Reads back in 1 MiB blocks and compares each byte with the pattern at its absolute offset.
  std::string block(1 << 20, '\0');
  std::uint64_t at = 0;
  for (;;) {
    auto n = reader->Read(block.data(), block.size());
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) {
      break;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (block[i] != bigByte(at + i)) {
        FAIL() << "content differs at " << at + i;
      }
    }
    at += *n;
  }
  EXPECT_EQ(at, kSize);
}

// A whole body fed at once is parsed where it lies: the parser buffers only a short tail.
TEST(MultipartParserTest, WholeBodyIsNotCopied) {
  // A 4 MiB part under an 8 MiB limit stays in memory, fed in one piece.
  const std::string body = filePart("f", std::string(4 << 20, 'q')) + "--xb--";
  MultipartParser parser("xb", {.MemoryLimit = 8 << 20, .TempDir = {}});
  ASSERT_TRUE(parser.Feed(body));
  auto form = parser.Finish();
  ASSERT_TRUE(form) << form.error();
  // Under 1 KiB of buffer for a body over 4 MiB shows the content was not copied into the parser's
  // own buffer.
  EXPECT_LT(parser.Usage().PeakBufferBytes, 1024u);
  EXPECT_EQ(form->File("f")->Size(), 4u << 20);
}

// Where a name is in the query, its query value wins: path comes from the query, and id is empty
// there although the body has "body-id".
TEST(MultipartRequestTest, ReadsTheRequestBodyAndQueryFirstValues) {
  platform::http::Headers h;
  h.Set("Content-Type", std::string(kType));
  const std::string body = valuePart("path", "from-body") + valuePart("name", "n.txt") +
                           valuePart("id", "body-id") + filePart("file", "bytes") + "--xb--";
  auto r =
      platform::http::Request::Make("POST", "/api/files/upload?action=x&path=from-query&id=", h,
                                    platform::http::RequestBody(body));
  ASSERT_TRUE(r) << r.error();
  auto form = platform::http::ParseMultipartForm(*r);
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(platform::http::FormValue(*r, *form, "path"), "from-query");
  EXPECT_EQ(platform::http::FormValue(*r, *form, "id"), "");  // present in the query, though empty
  EXPECT_EQ(platform::http::FormValue(*r, *form, "name"), "n.txt");
  EXPECT_EQ(platform::http::FormValue(*r, *form, "none"), "");
  EXPECT_EQ(readAll(*form->File("file")), "bytes");

  // No Content-Type header at all is refused like a wrong one.
  auto plain = platform::http::Request::Make("POST", "/x", {}, platform::http::RequestBody(body));
  ASSERT_TRUE(plain);
  EXPECT_EQ(platform::http::ParseMultipartForm(*plain).error(),
            "request is not multipart/form-data");
}

}  // namespace

namespace {
// Writes into a file of the test's; records whether it was accepted or dropped.
class TestTarget final : public platform::http::FormFileTarget {
 public:
  // Holds a descriptor the caller owns and closes, and a log string that outlives the target.
  TestTarget(int fd, std::string* events) : fd_(fd), events_(events) {}
  // Only logs whether Accept ran; it removes nothing, which is why the output file holds the part
  // in both branches below.
  ~TestTarget() override { *events_ += accepted_ ? "kept;" : "undone;"; }
  // The parser writes the part here: with the output file open for writing it later holds all 300
  // bytes.
  int Fd() const override { return fd_; }
  // Reached through FormFile::Accept; it only sets the flag the destructor reports.
  std::expected<void, std::string> Accept() override {
    accepted_ = true;
    return {};
  }

 private:
  int fd_;
  std::string* events_;
  bool accepted_ = false;
};
}  // namespace

// A part that outgrows the memory limit goes to the target the chooser gives, which sees the
// fields before it; a part within the limit never asks. Accepted, the target keeps its bytes;
// dropped (the form, or a failure of the body), it undoes them; a failed write is the part's.
TEST(MultipartParserTest, LargePartsGoToTheChosenTarget) {
  TempDir dir("ovmp");
  const auto out = dir.path() / "out";
  // 300 bytes outgrow the limit of 100, while "ss" stays in memory and never asks the chooser.
  const std::string big(300, 'b');
  const std::string body = valuePart("id", "u1") + filePart("small", "ss") +
                           filePart("file", big) + "--xb--";
  for (const std::size_t step : kSteps) {
    for (const bool accept : {true, false}) {
      std::string events;
      // O_TRUNC empties the file for each run, so what slurp reads comes from this run alone.
      platform::fs::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      {
        MultipartParser parser("xb", {.MemoryLimit = 100, .TempDir = dir.path()});
        parser.SetFileTargets([&](const MultipartForm& soFar, const FormFile& part)
                                  -> std::unique_ptr<platform::http::FormFileTarget> {
          // The "u1" recorded shows the chooser sees the id field parsed before the file part.
          events += std::string(soFar.Value("id")) + ":" + part.Name() + ";";
          return std::make_unique<TestTarget>(fd.get(), &events);
        });
        for (std::size_t i = 0; i < body.size(); i += step ? step : body.size()) {
          ASSERT_TRUE(parser.Feed(std::string_view(body).substr(i, step ? step : body.size())));
        }
        auto form = parser.Finish();
        ASSERT_TRUE(form) << form.error();
        FormFile* file = form->File("file");
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->WrittenToTarget());
        EXPECT_EQ(file->Size(), big.size());
        // A part written to a target cannot be opened from the form.
        EXPECT_FALSE(file->Open());
        EXPECT_TRUE(form->File("small")->InMemory());
        if (accept) {
          EXPECT_TRUE(file->Accept());
        }
      }
      // The target is destroyed when the form leaves the block above, so "kept" or "undone" comes
      // after the chooser's entry.
      EXPECT_EQ(events, accept ? "u1:file;kept;" : "u1:file;undone;");
      EXPECT_EQ(slurp(out), big);
    }
  }

  // A body that breaks off mid-part drops the target at once; a write that fails is reported
  // by the part, and the rest of the body still parses.
  std::string events;
  // A read-only descriptor, so the part's writes to the target fail.
  platform::fs::UniqueFd readOnly(::open(out.c_str(), O_RDONLY));
  MultipartParser parser("xb", {.MemoryLimit = 100, .TempDir = dir.path()});
  parser.SetFileTargets([&](const MultipartForm&, const FormFile&) {
    return std::make_unique<TestTarget>(readOnly.get(), &events);
  });
  ASSERT_TRUE(parser.Feed(body));
  auto form = parser.Finish();
  ASSERT_TRUE(form);
  // The write failure stays with the part: Finish still succeeds, but the part carries a
  // TargetError and cannot be accepted.
  EXPECT_FALSE(form->File("file")->TargetError().empty());
  EXPECT_FALSE(form->File("file")->Accept());
  MultipartParser cut("xb", {.MemoryLimit = 100, .TempDir = dir.path()});
  std::string cutEvents;
  cut.SetFileTargets([&](const MultipartForm&, const FormFile&) {
    return std::make_unique<TestTarget>(readOnly.get(), &cutEvents);
  });
  // Dropping the last 20 bytes removes "--xb--", the CRLF and the last 12 bytes of the 300-byte
  // content, so the body ends inside the target's part.
  ASSERT_TRUE(cut.Feed(std::string_view(body).substr(0, body.size() - 20)));
  EXPECT_FALSE(cut.Finish());
  // Only the destructor wrote to this log, so "undone;" alone shows the target was dropped without
  // being accepted.
  EXPECT_EQ(cutEvents, "undone;");
}

namespace {
// Feeds the body in pieces of `step` (all at once for 0), running each lookup the parser stops
// for and feeding what it left of the piece again, as the connection does.
std::expected<MultipartForm, std::string> feedWithLookups(MultipartParser& parser,
                                                          std::string_view body,
                                                          std::size_t step, int* pauses) {
  for (std::size_t i = 0; i < body.size(); i += step ? step : body.size()) {
    std::string_view piece = body.substr(i, step ? step : body.size());
    for (;;) {
      // After a pause the same call resumes the parser on the rest of the piece.
      if (auto fed = parser.Feed(piece); !fed) return std::unexpected(fed.error());
      if (!parser.Paused()) break;
      ++*pauses;
      // The work queued when the parser paused; a pause with nothing to run would leave the feed
      // stuck.
      std::function<void()> work = parser.TakeLookup();
      if (!work) return std::unexpected("paused with no lookup");
      work();
      // Unfed() counts the bytes of the piece not yet consumed: for a 7-byte piece stopped after
      // 3, it is 4 and the last 4 bytes are fed again.
      piece = piece.substr(piece.size() - parser.Unfed());
    }
  }
  return parser.Finish();
}
}  // namespace

// A chooser whose lookup must run first: the parser stops when a part outgrows the memory
// limit, before the chooser is asked, and takes up exactly where it stopped, however the body
// was cut; the lookup is asked once per large part, with the fields before it, and a part
// within the limit, or no lookup to do, never stops the parser.
TEST(MultipartParserTest, ParsingStopsForTheTargetsLookup) {
  TempDir dir("ovmp");
  const auto out = dir.path() / "out";
  std::string big;
  // Sixty lines of 11 or 12 bytes make 710 bytes, each ending in "\r\n--x", one byte short of a
  // delimiter.
  for (int i = 0; i < 60; ++i) big += "line " + std::to_string(i) + "\r\n--x";  // near-delimiters
  const std::string body = valuePart("id", "u1") + filePart("small", "ss") +
                           filePart("file", big) + valuePart("after", "a") +
                           filePart("other", big + "2") + "--xb--";
  for (const std::size_t step : kSteps) {
    std::string events;
    int pauses = 0;
    platform::fs::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string lookedUp;
    MultipartParser parser("xb", {.MemoryLimit = 100, .TempDir = dir.path()});
    parser.SetFileTargets(
        [&](const MultipartForm&, const FormFile& part)
            -> std::unique_ptr<platform::http::FormFileTarget> {
          events += "choose " + part.Name() + " after " + lookedUp + ";";
          // "other" gets no target and so goes to a spool file, which readAll can open.
          if (part.Name() != "file") return nullptr;
          return std::make_unique<TestTarget>(fd.get(), &events);
        },
        [&](const MultipartForm& soFar, const FormFile& part) -> std::function<void()> {
          events += "lookup " + part.Name() + ";";
          // An empty function tells the parser there is nothing to run, so it does not pause for
          // "other".
          if (part.Name() != "file") return {};  // nothing to look up: no stop
          // Runs only when the feed loop calls it, so "choose file after u1" shows the chooser
          // waited for this work.
          return [&, id = std::string(soFar.Value("id"))] { lookedUp = id; };
        });
    auto form = feedWithLookups(parser, body, step, &pauses);
    ASSERT_TRUE(form) << form.error() << " (step " << step << ")";
    // One pause over the whole body, whatever the step size: only "file" asked for a lookup.
    EXPECT_EQ(pauses, 1) << step;
    EXPECT_EQ(events, "lookup file;choose file after u1;lookup other;choose other after u1;")
        << step;
    EXPECT_EQ(form->File("small")->Bytes(), "ss");
    EXPECT_EQ(form->Value("after"), "a");
    EXPECT_EQ(readAll(*form->File("other")), big + "2");
    ASSERT_TRUE(form->File("file")->WrittenToTarget());
    EXPECT_EQ(form->File("file")->Size(), big.size());
    EXPECT_TRUE(form->File("file")->Accept());
    EXPECT_EQ(slurp(out), big) << step;
  }
}

// The delimiter search answers as std::string_view::find does wherever the match lies: at
// either end, across the sixteen-byte blocks it tests at once, after near misses that share
// only the needle's first or last byte, and with `from` anywhere.
TEST(MultipartFindBytesTest, AnswersAsFindDoes) {
  using platform::http::detail::FindBytes;
  constexpr auto npos = std::string_view::npos;
  const std::string delim = "\r\n--ovbench1234boundary";
  EXPECT_EQ(FindBytes("", delim), npos);
  // An empty needle is never found, not even at offset 0.
  EXPECT_EQ(FindBytes(delim, ""), npos);
  EXPECT_EQ(FindBytes(delim, delim), 0u);
  // The delimiter is 23 bytes, and from 1 only 22 remain.
  EXPECT_EQ(FindBytes(delim, delim, 1), npos);
  EXPECT_EQ(FindBytes("ab", "abc"), npos);
  EXPECT_EQ(FindBytes("xx\r\n\r\nyy", "\r\n\r\n"), 2u);
  EXPECT_EQ(FindBytes("abc", "c", 2), 2u);
  // A start past the end of the haystack gives npos.
  EXPECT_EQ(FindBytes("abc", "c", 4), npos);

  // A fixed seed, so a failing round repeats.
  std::mt19937 random(7);
  // Bytes drawn from a few values, so first and last bytes of the needle turn up everywhere.
  const std::string alphabet = "\r\n-y" + delim.substr(4, 3);
  for (const std::string& needle : {delim, std::string("\r\n"), std::string("\r\n\r\n")}) {
    for (int round = 0; round < 400; ++round) {
      // Lengths up to 199 put the match before, across and after the sixteen-byte blocks.
      std::string hay(random() % 200, ' ');
      for (char& c : hay) c = alphabet[random() % alphabet.size()];
      // One round in three plants the needle; one in five then writes a near miss over a random
      // spot, which may land on the planted copy.
      if (round % 3 == 0 && hay.size() >= needle.size()) {
        hay.replace(random() % (hay.size() - needle.size() + 1), needle.size(), needle);
      }
      if (round % 5 == 0 && hay.size() >= needle.size()) {
        std::string miss = needle;
        miss[needle.size() / 2] ^= 1;  // first and last byte right, one inside wrong
        hay.replace(random() % (hay.size() - miss.size() + 1), miss.size(), miss);
      }
      // Searches from the start, from a third of the way in and from the end, where only an empty
      // answer is right.
      for (std::size_t from : {std::size_t{0}, hay.size() / 3, hay.size()}) {
        ASSERT_EQ(FindBytes(hay, needle, from), std::string_view(hay).find(needle, from))
            << "round " << round << ", from " << from;
      }
    }
  }
}
