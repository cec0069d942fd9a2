// Identifiers, tokens, digests, periods, name and path checks.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/utils.h"

using namespace orvalis::utils;

// The patterns check shape, not randomness. NewID must be a version-4 UUID written without dashes:
// 32 hex digits, with "4" as the 13th and 8, 9, a or b as the 17th. NewUUID is the same form with
// dashes.
TEST(UtilsTest, IdentifiersAndTokensHaveTheirForms) {
  const std::regex id("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // NewToken and RandomBytes both return a wrapped value whose text must be 40 lowercase hex
  // digits; .value() turns a failed generation into a failed test.
  const std::regex token("^[0-9a-f]{40}$");
  // Fifty rounds let the fixed version and variant digits be seen across many random draws, not
  // just one.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(std::regex_match(NewID(), id));
    EXPECT_TRUE(std::regex_match(NewUUID(), uuid));
    EXPECT_TRUE(std::regex_match(NewToken().value(), token));
    EXPECT_TRUE(std::regex_match(RandomBytes().value(), token));
  }
  // Only a weak check of uniqueness; the thread test checks it at scale.
  EXPECT_NE(NewID(), NewID());
}

// Names from generators seeded per thread: threads started together give no name twice.
TEST(UtilsTest, UniqueNamesDifferAcrossThreads) {
  // 8 threads of 2000 names each, so the set must end with 16000 distinct entries.
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> names(kThreads);
  {
    // Each thread appends only to its own names[t], so no lock is needed. The jthreads join when
    // this block ends, so every list is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&names, t] {
        for (int i = 0; i < kEach; ++i) names[t].push_back(NewUniqueName());
      });
    }
  }
  std::set<std::string> seen;
  const std::regex form("^[0-9a-f]{32}$");
  for (const auto& list : names) {
    for (const auto& name : list) {
      EXPECT_TRUE(std::regex_match(name, form)) << name;
      seen.insert(name);
    }
  }
  // Any duplicate, within one thread or across threads, leaves the set smaller than 16000.
  EXPECT_EQ(seen.size(), std::size_t{kThreads} * kEach);
}

TEST(UtilsTest, HashSha256IsLowerHex) {
  // The standard SHA-256 digest of "abc", which must come back in lowercase hex.
  EXPECT_EQ(HashSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The string_view carries its length, so the embedded NUL is part of the input; only the
  // 64-digit result length is checked here.
  EXPECT_EQ(HashSha256(std::string_view("a\0b", 3)).size(), 64u);
}

TEST(UtilsTest, CurrentDateIsIsoDay) {
  // Only the YYYY-MM-DD form is checked, not which day it names.
  EXPECT_TRUE(std::regex_match(GetCurrentDate(), std::regex(R"(^\d{4}-\d{2}-\d{2}$)")));
}

TEST(UtilsTest, NameChecks) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Only the exact names "." and ".." are refused, so "..x" passes; any "." or ".." segment,
  // slash, backslash or NUL fails.
  const Case cases[] = {
      {"photo.png", true}, {"my-file", true}, {"a.b.c", true}, {"..x", true},
      {"", false}, {".", false}, {"..", false}, {"a/./b", false}, {"./x", false},
      {"x/../y", false}, {"../x", false}, {"a/b", false}, {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSingleName(c.name, NameRule::ItemName), c.valid) << c.name;
  }
}

// The three rules differ only where their callers need it: storage segments take a backslash
// and control characters, upload IDs and part names refuse any "..", even inside a name.
TEST(UtilsTest, SingleNameRulesDiffer) {
  struct Case {
    std::string name;
    bool segment, uploadPart, itemName;
  };
  // Columns are Segment, UploadPart and ItemName in that order. "." is a plain name to UploadPart
  // alone. The U+2065 row tests the lower bound of the refused U+2066..U+2069 run.
  const Case cases[] = {
      {"abc", true, true, true},
      {"", false, false, false},
      {".", false, true, false},
      {"..", false, false, false},
      {"a..b", true, false, true},
      {"..x", true, false, true},
      {"a/b", false, false, false},
      {std::string("a\0b", 3), false, false, false},
      {"a\\b", true, true, false},
      {"a\tb", true, true, false},
      {"a\x7f", true, true, false},
      {"\xc3\xa9t\xc3\xa9", true, true, true},
      // Bidirectional controls only trouble a name shown to people.
      {"invoice\xe2\x80\xae" "fdp.exe", true, true, false},  // U+202E
      {"a\xe2\x80\xaa" "b", true, true, false},              // U+202A
      {"a\xe2\x81\xa6" "b", true, true, false},              // U+2066
      {"a\xe2\x81\xa9", true, true, false},               // U+2069
      {"\xe2\x80\x8e" "a", true, true, false},               // U+200E
      {"a\xe2\x80\x8f", true, true, false},               // U+200F
      {"a\xd8\x9c" "b", true, true, false},                   // U+061C
      {"a\xe2\x80\x94" "b", true, true, true},               // an em dash is fine
      {"a\xe2\x81\xa5" "b", true, true, true},               // U+2065, just below the range
      {"\xd8\xa7\xd9\x84", true, true, true},                // Arabic letters
      // The name column holds 1024 characters, not bytes.
      {std::string(1024, 'a'), true, true, true},
      {std::string(1025, 'a'), true, true, false},
      {[] {
         // 1024 two-byte "é" make 2048 bytes, and the row is accepted because the limit counts
         // characters.
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\xc3\xa9";
         return s;
       }(),
       true, true, true},
  };
  // Every name is run through all three rules, so each row pins where the rules agree as well as
  // where they differ.
  for (const auto& c : cases) {
    EXPECT_EQ(IsSingleName(c.name, NameRule::Segment), c.segment) << c.name;
    EXPECT_EQ(IsSingleName(c.name, NameRule::UploadPart), c.uploadPart) << c.name;
    EXPECT_EQ(IsSingleName(c.name, NameRule::ItemName), c.itemName) << c.name;
  }
}

// The root ends in a slash, yet no result has a doubled one. A leading slash in rel counts from
// the root, so "/../a" stays inside. A path that climbs above the root and then names something,
// as "../..." does, gives nullopt.
TEST(UtilsTest, ContainedPathNeverLeavesRoot) {
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"index.html", "/srv/www/index.html"},
      {"/css/a.css", "/srv/www/css/a.css"},
      {"a//b/./c", "/srv/www/a/b/c"},
      {"a/../b", "/srv/www/b"},
      {"", "/srv/www"},
      {"../etc/passwd", std::nullopt},
      {"a/../../etc", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      // Climbing to the root and no further is the root; "..." is a name.
      {"..", "/srv/www"},
      {"a/../..", "/srv/www"},
      {"/../a", "/srv/www/a"},
      {"...", "/srv/www/..."},
      {"../...", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainedPath("/srv/www/", c.rel), c.want) << c.rel;
  // An empty root acts as ".", and "/" is joined as written, giving "//a" rather than "/a".
  EXPECT_EQ(ContainedPath("", "a"), "./a");
  EXPECT_EQ(ContainedPath("/", "a"), "//a");
}

TEST(UtilsTest, CleanPathResolvesSegmentsLexically) {
  // Cleaning is purely lexical. Empty becomes ".", repeated slashes and "." segments go, and
  // "x/.." pairs cancel. A trailing slash is dropped. A leading ".." stays on a relative path but
  // is dropped at "/". "..." is an ordinary name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},          {"a//b/../c", "a/c"},
      {"/a/./b/", "/a/b"}, {"..", ".."},        {"../../a", "../../a"}, {"a/../..", ".."},
      {"/../..", "/"},     {"/a/../../b", "/b"}, {"a/b/../../..", ".."}, {".../a", ".../a"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(orvalis::utils::CleanPath(path), want) << path;
}

TEST(UtilsTest, PeriodsInAZone) {
  // 2026-03-14 09:26:53 UTC
  constexpr std::int64_t now = 1773480413;
  struct Case {
    std::string zone, period;
    std::int64_t start, end;
  };
  // An empty zone reads as UTC. Berlin is at +01:00 on the 14th, so its day starts 3600 seconds
  // before the UTC one. An unrecognised period such as "week" still succeeds, with start and end
  // both at one fixed value.
  const Case cases[] = {
      {"UTC", "today", 1773446400, 1773446400 + 86399},
      {"", "today", 1773446400, 1773446400 + 86399},
      {"UTC", "month", 1772323200, 1775001599},  // 1 March .. 31 March 23:59:59
      {"UTC", "year", 1767225600, 1798761599},   // 1 January .. 31 December 23:59:59
      {"Europe/Berlin", "today", 1773446400 - 3600, 1773446400 - 3600 + 86399},
      // March in Berlin changes to summer time on the 29th: the end is at +02:00.
      {"Europe/Berlin", "month", 1772323200 - 3600, 1775001599 - 7200},
      {"UTC", "week", -62135596800, -62135596800},
  };
  for (const auto& c : cases) {
    // The instant is passed in, so the results never depend on the clock of the machine running
    // the test.
    auto got = GetTimeStartAndEndAt(c.zone, c.period, now);
    ASSERT_TRUE(got) << c.zone << " " << c.period;
    EXPECT_EQ(got->first, c.start) << c.zone << " " << c.period;
    EXPECT_EQ(got->second, c.end) << c.zone << " " << c.period;
  }
  // An unknown zone name gives no result rather than falling back to UTC.
  EXPECT_FALSE(GetTimeStartAndEndAt("Mars/Olympus", "today", now));
}

TEST(UtilsTest, FileExistsIsFalseOnlyForMissingPaths) {
  // The process id in the name keeps concurrent runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ovexists-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f") << "x";
  EXPECT_TRUE(FileExists((dir / "f").string()));
  EXPECT_FALSE(FileExists((dir / "missing").string()));
  EXPECT_TRUE(FileExists((dir / "f" / "below").string()));  // not a directory: not "missing"
  // Cleanup still runs after a failed EXPECT, since those do not end the test.
  std::filesystem::remove_all(dir);
}
