// The pre-start JSON records, the printf-style formatter and the application logger's lines.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/ovlog/log_writer.h"
#include "shared/ovlog/ovlog.h"
#include "shared/ovlog/repeat_limiter.h"

namespace fs = std::filesystem;

namespace {

std::string format(std::string_view f, std::initializer_list<ovlog::Arg> args) {
  return ovlog::Sprintf(f, std::span<const ovlog::Arg>(args.begin(), args.size()));
}

TEST(OvlogTest, SprintfMarksLikeTheFormatterDoes) {
  using ovlog::MakeArg;
  EXPECT_EQ(format("port %s", {MakeArg(":3000")}), "port :3000");
  EXPECT_EQ(format("%d seconds", {MakeArg(10)}), "10 seconds");
  EXPECT_EQ(format("%v and %v", {MakeArg(true), MakeArg(2.5)}), "true and 2.5");
  EXPECT_EQ(format("100%%", {}), "100%");
  EXPECT_EQ(format("%q", {MakeArg("a\"b")}), "\"a\\\"b\"");
  EXPECT_EQ(format("%s", {}), "%!s(MISSING)");
  EXPECT_EQ(format("x", {MakeArg(1)}), "x%!(EXTRA int=1)");
  EXPECT_EQ(format("%d", {MakeArg("x")}), "%!d(string=x)");
  EXPECT_EQ(format("%5d|%-4s|", {MakeArg(42), MakeArg("ab")}), "   42|ab  |");
}

TEST(OvlogTest, PreStartRecordForms) {
  using ovlog::MakeArg;
  EXPECT_EQ(ovlog::PreStartRecord(ovlog::Level::Info, "ready", {}),
            R"({"level":"info","msg":"ready"})");
  const ovlog::Arg args[] = {MakeArg(10)};
  EXPECT_EQ(ovlog::PreStartRecord(ovlog::Level::Warn,
                                  "Failed to reach database. Retrying in %d seconds", args),
            R"({"level":"warn","msg":"Failed to reach database. Retrying in %d seconds","fields":[10]})");
  const ovlog::Arg texts[] = {MakeArg("<a&b>"), MakeArg(false)};
  EXPECT_EQ(ovlog::PreStartRecord(ovlog::Level::Error, "%s %v", texts),
            R"({"level":"error","msg":"%s %v","fields":["\u003ca\u0026b\u003e",false]})");
}

TEST(OvlogTest, GlobalCallsBeforeInstallationGoToStandardError) {
  ovlog::ResetForTests();
  testing::internal::CaptureStderr();
  ovlog::Info("hello");
  ovlog::Warn("n=%d", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "{\"level\":\"info\",\"msg\":\"hello\"}\n{\"level\":\"warn\",\"msg\":\"n=%d\",\"fields\":[3]}\n");
}

TEST(OvlogTest, InstalledLoggerAppendsJsonLinesAndPrintsColumns) {
  const fs::path dir = fs::temp_directory_path() / ("ovlog-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  { std::ofstream(dir / "logs" / "orvalis.log") << "old line\n"; }
  const fs::path before = fs::current_path();
  fs::current_path(dir);

  ovlog::InitGlobalLogger(ovlog::NewLogger());
  testing::internal::CaptureStdout();
  ovlog::Warn("Server listening on port %s", ":3000");
  const int line = __LINE__ - 1;
  ovlog::Info("missing %s");
  ovlog::ResetForTests();  // its writer's thread writes what is queued as it ends
  const std::string console = testing::internal::GetCapturedStdout();
  fs::current_path(before);

  std::ifstream in(dir / "logs" / "orvalis.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  fs::remove_all(dir);

  const std::string caller = "unit/ovlog_test.cpp:" + std::to_string(line);
  const std::regex json("^old line\n\\{\"level\":\"WARN\",\"ts\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                        "\\d\\d\\.\\d{3}(Z|[+-]\\d{4})\",\"caller\":\"" + caller +
                        "\",\"msg\":\"Server listening on port :3000\"\\}\n"
                        "\\{\"level\":\"INFO\",.*\"msg\":\"missing %!s\\(MISSING\\)\"\\}\n$");
  EXPECT_TRUE(std::regex_match(file, json)) << file;
  const std::regex columns("^[^\t]+\tWARN\t" + caller + "\tServer listening on port :3000\n.*\n$");
  EXPECT_TRUE(std::regex_match(console, columns)) << console;
}

// One client-supplied value cannot make a line of any length: each formatted argument is cut
// at kMaxArgBytes, never inside a UTF-8 character, whatever the verb or the path it takes.
TEST(OvlogTest, LongArgumentsAreCut) {
  using ovlog::MakeArg;
  constexpr std::size_t limit = ovlog::kMaxArgBytes;
  const std::string huge(900 * 1024, 'x');
  const std::string cutMark = "...(" + std::to_string(huge.size() - limit) + " bytes cut)";
  EXPECT_EQ(format("name %s!", {MakeArg(huge)}), "name " + std::string(limit, 'x') + cutMark + "!");
  EXPECT_EQ(format("%v", {MakeArg(huge)}), std::string(limit, 'x') + cutMark);
  EXPECT_LT(format("%q", {MakeArg(huge)}).size(), limit + 64);
  EXPECT_LT(format("%x", {MakeArg(huge)}).size(), limit + 64);
  EXPECT_LT(format("x", {MakeArg(huge)}).size(), limit + 64);  // as a surplus argument
  const std::string exact(limit, 'y');
  EXPECT_EQ(format("%s", {MakeArg(exact)}), exact);  // at the limit: whole
  // A two-byte character straddling the limit is left out whole.
  const std::string accents = "a" + [] {
    std::string s;
    for (std::size_t i = 0; i < ovlog::kMaxArgBytes; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::string cut = format("%s", {MakeArg(accents)});
  EXPECT_EQ(cut.substr(0, limit - 1), accents.substr(0, limit - 1));
  EXPECT_EQ(cut.substr(limit - 1, 4), "...(");
  const ovlog::Arg args[] = {MakeArg(huge)};
  EXPECT_LT(ovlog::PreStartRecord(ovlog::Level::Info, "%s", args).size(), limit + 128);
}

// The log file is moved aside past its size, keeping the newest old files only.
TEST(OvlogTest, LogFileRotatesBySize) {
  const fs::path dir = fs::temp_directory_path() / ("ovlog-rot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  testing::internal::CaptureStdout();
  {
    const auto logger = ovlog::NewLogger();
    logger->SetRotation({.maxBytes = 4096, .keep = 2});
    for (int i = 0; i < 200; ++i) logger->Info("line %d %s", i, std::string(100, 'p'));
  }
  (void)testing::internal::GetCapturedStdout();
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir / "logs" / "orvalis.log"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "orvalis.log.1"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "orvalis.log.2"));
  EXPECT_FALSE(fs::exists(dir / "logs" / "orvalis.log.3"));
  std::uintmax_t total = 0;
  for (const char* name : {"orvalis.log", "orvalis.log.1", "orvalis.log.2"}) {
    const auto size = fs::file_size(dir / "logs" / name);
    EXPECT_LT(size, 4096u + 512u) << name;
    total += size;
  }
  EXPECT_LT(total, 3u * (4096u + 512u));
  // The newest line is in the current file, an older one in the first old file.
  std::ifstream current(dir / "logs" / "orvalis.log");
  std::stringstream ss;
  ss << current.rdbuf();
  EXPECT_NE(ss.str().find("line 199 "), std::string::npos);
  fs::remove_all(dir);
}

// A flood of one line gives the first, then at most one count line a second carrying the
// number held back; other lines pass meanwhile, and a count still due goes out with any later
// line once its second is over.
TEST(OvlogTest, RepeatedLinesAreCountedAtMostOncePerSecond) {
  using namespace std::chrono_literals;
  using Limiter = ovlog::RepeatLimiter;
  Limiter limiter;
  const Limiter::Clock::time_point t0{};
  auto texts = [](const std::vector<Limiter::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(Limiter::Text(l));
    return out;
  };
  using Texts = std::vector<std::string>;

  EXPECT_EQ(texts(limiter.Admit(3, "a.cpp:1", "redis: down", t0 + 1s)), Texts{"redis: down"});
  for (int i = 1; i < 100; ++i) {
    EXPECT_TRUE(limiter.Admit(3, "a.cpp:1", "redis: down", t0 + 1s + i * 5ms).empty());
  }
  // The same text from another caller or at another level is another line.
  EXPECT_EQ(texts(limiter.Admit(3, "b.cpp:9", "redis: down", t0 + 1500ms)), Texts{"redis: down"});
  EXPECT_EQ(texts(limiter.Admit(1, "a.cpp:1", "redis: down", t0 + 1500ms)), Texts{"redis: down"});
  // A second after the first: the 99 held back and this one, in one line.
  EXPECT_EQ(texts(limiter.Admit(3, "a.cpp:1", "redis: down", t0 + 2s)),
            Texts{"redis: down (100 identical lines)"});
  EXPECT_TRUE(limiter.Admit(3, "a.cpp:1", "redis: down", t0 + 2100ms).empty());
  EXPECT_TRUE(limiter.Admit(3, "a.cpp:1", "redis: down", t0 + 2200ms).empty());
  // The flood stops; the next line of any kind brings the count that fell due.
  const auto later = limiter.Admit(2, "c.cpp:5", "something else", t0 + 4s);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(Limiter::Text(later[0]), "redis: down (2 identical lines)");
  EXPECT_EQ(later[0].caller, "a.cpp:1");
  EXPECT_EQ(later[0].level, 3);
  EXPECT_EQ(Limiter::Text(later[1]), "something else");
  // Quiet since: the line is written as it comes again.
  EXPECT_EQ(texts(limiter.Admit(3, "a.cpp:1", "redis: down", t0 + 9s)), Texts{"redis: down"});
}

// A writer whose output stalls (a disk that stops answering) keeps every caller going: the
// lines past the queue's bound are dropped and counted, and the count is written right after the
// lines that were queued before them; a line logged after the close is written by its caller.
TEST(OvlogTest, StalledWriterDropsAndCountsWithoutBlockingCallers) {
  std::mutex m;
  std::condition_variable cv;
  bool stalled = true;
  std::vector<std::string> written;
  ovlog::LogWriter writer(
      [&](std::span<const ovlog::LogRecord> records) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !stalled; });
        for (const auto& r : records) written.push_back(r.text);
      },
      {.lines = 4, .bytes = 1 << 20});
  auto record = [](std::string text) {
    return ovlog::LogRecord{1, "a.cpp:1", std::move(text), {}};
  };

  writer.Push(record("first"));  // taken by the thread, which then waits on the output
  auto pushes = std::async(std::launch::async, [&] {
    // Once the thread holds "first", the next four fill the queue and the rest are dropped.
    for (int i = 0; i < 20; ++i) {
      writer.Push(record("line " + std::to_string(i)));
      if (i == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
  ASSERT_EQ(pushes.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a stalled output blocked a caller";
  {
    std::lock_guard lock(m);
    stalled = false;
  }
  cv.notify_all();
  writer.Close();
  writer.Push(record("closed"));

  const std::string dropped = ovlog::LogWriter::DroppedRecord(0).text.substr(1);
  ASSERT_GE(written.size(), 5u);
  EXPECT_EQ(written.front(), "first");
  // Whatever the thread had taken when the pushes began, every line is written once or counted.
  std::size_t lines = 0;
  std::uint64_t counted = 0;
  bool countSeen = false;
  for (const auto& text : written) {
    if (text.ends_with(dropped)) {
      counted += std::stoull(text);
      countSeen = true;
    } else if (text.starts_with("line ")) {
      EXPECT_FALSE(countSeen) << "lines dropped stand before the count, not after";
      ++lines;
    }
  }
  EXPECT_TRUE(countSeen);
  EXPECT_EQ(lines + counted, 20u);
  EXPECT_GE(counted, 15u);
  EXPECT_EQ(written.back(), "closed");
}

}  // namespace
