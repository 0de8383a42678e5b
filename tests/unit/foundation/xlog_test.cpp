/*
 * Exercises the xlog logger through writers that capture its output. Each line gets a time stamp
 * and a bracketed level tag. The level threshold filters only the console, while the file writer
 * gets every line. Printf goes unstamped to standard output and the file, and Fatal runs an exit
 * hook and then exits with code 1. The logger's writers and level are process-wide, so the fixture
 * installs fresh captures before each test and puts back the stderr writer, no file and threshold
 * 2 afterwards. Thread tests check that concurrent lines stay whole and in one order; the
 * file-limit tests check that a FileWriter stops at its byte limit, counting bytes that other
 * writers appended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"
#include "xlog/xlog.h"

namespace {

// True when `line` is the time of day "15:04:05.000", a blank and `rest`.
bool Stamped(const std::string& line, const std::string& rest) {
  // Each '0' in the shape matches any digit and every other character must match exactly, so the
  // trailing blank is required between the stamp and `rest`.
  const std::string shape = "00:00:00.000 ";
  // The length check comes first so that neither compare nor the loop reads past the line; for
  // example, the 13-character stamp plus "[INFO] t\n" (9 characters) must total exactly 22.
  if (line.size() != shape.size() + rest.size() || line.compare(shape.size(), std::string::npos, rest) != 0)
    return false;
  for (size_t i = 0; i < shape.size(); i++) {
    // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Appends every text it receives to `data` so a test can compare exactly what the logger wrote; it
// has no lock of its own.
class Capture : public xlog::Writer {
 public:
  void Write(std::string_view text) override { data += text; }
  std::string data;
};

// Gives every test its own console and file capture and the default threshold.
class Logger : public ::testing::Test {
 protected:
  // The writers and the level are global logger state, so every test starts from its own empty
  // captures and threshold 2.
  void SetUp() override {
    xlog::SetOutput(console);
    xlog::SetFile(file);
    xlog::SetLevel(2);
  }
  void TearDown() override {
    // Descriptor 2 is standard error; resetting here also leaves a clean state for the tests that
    // do not use this fixture.
    xlog::SetOutput(std::make_shared<xlog::FdWriter>(2));
    xlog::SetFile(nullptr);
    xlog::SetLevel(2);
  }
  std::shared_ptr<Capture> console = std::make_shared<Capture>();
  std::shared_ptr<Capture> file = std::make_shared<Capture>();
};

TEST_F(Logger, LineFormat) {
  // Infof puts 42 in place of the {} placeholder, and at threshold 2 the INFO line reaches both
  // writers byte for byte.
  xlog::Infof("hello {}", 42);
  EXPECT_TRUE(Stamped(file->data, "[INFO] hello 42\n")) << file->data;
  EXPECT_EQ(console->data, file->data);
}

TEST_F(Logger, TextIsNotTrimmed) {
  // The text is kept as given, so its own line feeds stay and the logger still appends one, which
  // ends the line with two line feeds.
  xlog::Warn("two\nlines\n");
  EXPECT_TRUE(Stamped(file->data, "[WARN] two\nlines\n\n")) << file->data;
}

TEST_F(Logger, ThresholdDecidesTheConsoleOnly) {
  struct Case {
    int level;
    std::string consoleTags;
  };
  // Threshold n lets levels 0 to n reach the console: 0 passes only ERROR, and each step up adds
  // WARN, INFO and then DEBUG.
  const Case cases[] = {{0, "ERROR"}, {1, "ERROR WARN"}, {2, "ERROR WARN INFO"}, {3, "ERROR WARN INFO DEBUG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    console->data.clear();
    file->data.clear();
    xlog::SetLevel(c.level);
    xlog::Error("e");
    xlog::Warn("w");
    xlog::Info("i");
    xlog::Debug("d");
    std::string tags;
    std::istringstream lines(console->data);
    for (std::string line; std::getline(lines, line);) {
      // The tag is whatever lies between the first '[' and the first ']', for example "ERROR" from
      // "10:15:30.042 [ERROR] e".
      size_t open = line.find('['), close = line.find(']');
      tags += (tags.empty() ? "" : " ") + line.substr(open + 1, close - open - 1);
    }
    EXPECT_EQ(tags, c.consoleTags);
    // The file receives all four lines at every threshold.
    EXPECT_EQ(std::count(file->data.begin(), file->data.end(), '\n'), 4);
  }
}

TEST_F(Logger, JoinsValuesWithBlanksOnlyBetweenNonTexts) {
  util::Error boom("boom");
  // A blank goes only between two adjacent non-text values: "a" then 1 gives "a1", 1 and 2 give "1
  // 2", 2 then "b" gives "2b", the two errors give "boom boom", std::string counts as text (so "c"
  // then true gives "ctrue"), and true then 7 gives "true 7".
  xlog::Info("a", 1, 2, "b", boom, boom, std::string("c"), true, 7);
  EXPECT_NE(file->data.find("[INFO] a1 2bboom boomctrue 7\n"), std::string::npos) << file->data;
}

TEST_F(Logger, WithoutFileOnlyTheConsole) {
  xlog::SetFile(nullptr);
  xlog::Info("only console");
  EXPECT_TRUE(file->data.empty());
  EXPECT_NE(console->data.find("only console"), std::string::npos);
}

TEST_F(Logger, PrintfIsPlainOnStdoutAndFile) {
  ::testing::internal::CaptureStdout();
  // Printf adds no stamp or tag and bypasses the console writer, so the console capture stays
  // empty.
  xlog::Printf("{}\n", "report text");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "report text\n");
  EXPECT_EQ(file->data, "report text\n");
  EXPECT_TRUE(console->data.empty());
}

TEST_F(Logger, SetFileReturnsTheReplacedFile) {
  auto other = std::make_shared<Capture>();
  // SetFile returns the writer it replaced, which lets a caller restore it later; after the swap
  // only the new writer gets lines.
  EXPECT_EQ(xlog::SetFile(other), file);
  xlog::Info("x");
  EXPECT_TRUE(file->data.empty());
  EXPECT_FALSE(other->data.empty());
}

TEST(LoggerThreads, LinesOfTwoThreadsNeverMix) {
  testsupport::TempDir dir;
  auto [f, err] = platform::File::Open((dir / "log.txt").string(), platform::File::Mode::Append);
  ASSERT_FALSE(err);
  // A real FileWriter with the largest possible limit never writes its limit line, and 300-byte
  // texts make any interleaving between the two threads show up as a mixed line.
  xlog::SetFile(std::make_shared<xlog::FileWriter>(std::move(f), std::numeric_limits<uint64_t>::max()));
  xlog::SetLevel(-1);  // keep the console quiet
  const std::string a(300, 'a'), b(300, 'b');
  auto spam = [](const std::string& text) {
    for (int i = 0; i < 2000; i++) xlog::Info(text);
  };
  std::thread t1(spam, a), t2(spam, b);
  t1.join();
  t2.join();
  xlog::SetFile(nullptr);
  xlog::SetLevel(2);
  std::istringstream lines(testsupport::ReadFile(dir / "log.txt"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Every line must be one whole stamped line from a single thread.
    ASSERT_TRUE(Stamped(line, "[INFO] " + a) || Stamped(line, "[INFO] " + b)) << line.substr(0, 80);
    count++;
  }
  // Two threads write 2000 lines each, so none may be lost or split.
  EXPECT_EQ(count, 4000);
}

// The stamp's milliseconds are cut, not rounded: a line never shows ".1000",
// nor a time later than the moment it was written.
TEST_F(Logger, StampIsTheTimeCutToMilliseconds) {
  using namespace std::chrono;
  // This takes the milliseconds within the current minute, which is what the stamp's seconds and
  // milliseconds show, so both values can be compared directly.
  auto msOfMinute = [](system_clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count() % 60000;
  };
  int checked = 0;
  for (int i = 0; i < 3000; i++) {
    file->data.clear();
    auto before = msOfMinute(system_clock::now());
    xlog::Info("t");
    auto after = msOfMinute(system_clock::now());
    ASSERT_TRUE(Stamped(file->data, "[INFO] t\n")) << file->data;
    if (after < before) continue;  // a new minute began meanwhile
    // Characters 6–7 hold the seconds and 9–11 the milliseconds of "HH:MM:SS.mmm"; for example
    // "10:15:30.042" gives 30*1000+42 = 30042.
    long stamped = std::stol(file->data.substr(6, 2)) * 1000 + std::stol(file->data.substr(9, 3));
    // Rounding up could give a stamp later than `after`, so a stamp inside [before, after] shows
    // the value was cut.
    ASSERT_GE(stamped, before) << file->data;
    ASSERT_LE(stamped, after) << file->data;
    checked++;
  }
  // Over 2000 of the 3000 tries must stay within one minute, so the bounds were actually checked
  // and not skipped.
  EXPECT_GT(checked, 2000);
}

// Whatever writes to it, the log file stops at its limit with one line saying
// so; the console keeps getting every line its threshold lets through.
TEST(LoggerFileLimit, TheFileStopsAtItsLimitWithOneLineSayingSo) {
  testsupport::TempDir dir;
  const auto path = (dir / "log.txt").string();
  const std::string earlier(1000, 'e');  // a previous run's lines count towards the limit
  testsupport::WriteFile(path, earlier + "\n");
  // Starting from 1001 bytes of earlier lines, a 4001-byte outside line and 121-byte INFO lines,
  // three threads write far more than fits, so the limit is reached while they race.
  constexpr uint64_t kLimit = 16384;
  auto [f, err] = platform::File::Open(path, platform::File::Mode::Append);
  ASSERT_FALSE(err);
  auto console = std::make_shared<Capture>();
  xlog::SetOutput(console);
  xlog::SetFile(std::make_shared<xlog::FileWriter>(std::move(f), kLimit));
  xlog::SetLevel(2);
  ::testing::internal::CaptureStdout();
  const std::string text(100, 'x');
  // This line goes in before the outside write below, so it must come out as the second line of
  // the file.
  xlog::Info("first");
  {
    // What another writer appends to the same file (a nested run, a second copy) counts too.
    auto [other, otherErr] = platform::File::Open(path, platform::File::Mode::Append);
    ASSERT_FALSE(otherErr);
    ASSERT_FALSE(other.WriteAll(std::string(4000, 'o') + "\n"));
  }
  auto flood = [&] {
    for (int i = 0; i < 200; i++) {
      xlog::Info(text);
      xlog::Printf("plain {}\n", i);
    }
  };
  std::thread t1(flood), t2(flood), t3(flood);
  t1.join();
  t2.join();
  t3.join();
  // The size is read before the Error below, so the check that follows shows the Error did not
  // grow the file.
  const uint64_t full = platform::FileSize(path).value_or(0);
  xlog::Error("after the end");
  std::string stdoutText = ::testing::internal::GetCapturedStdout();
  xlog::SetOutput(std::make_shared<xlog::FdWriter>(2));
  xlog::SetFile(nullptr);

  EXPECT_LE(full, kLimit);
  EXPECT_GT(full, kLimit - 400) << "stopped well before the limit";
  // Logging after the limit added nothing to the file.
  EXPECT_EQ(platform::FileSize(path).value_or(0), full);
  std::istringstream lines(testsupport::ReadFile(path));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], earlier);
  EXPECT_TRUE(Stamped(got[1], "[INFO] first")) << got[1];
  EXPECT_EQ(got[2], std::string(4000, 'o'));
  // Every line between the outside write and the last line is either a whole INFO line or a whole
  // Printf line.
  for (size_t i = 3; i + 1 < got.size(); i++)
    ASSERT_TRUE(Stamped(got[i], "[INFO] " + text) || got[i].rfind("plain ", 0) == 0) << got[i];
  // The last line is the single WARN line that names the limit in bytes.
  EXPECT_TRUE(Stamped(got.back(), "[WARN] the log file reached its limit of 16384 bytes: the log stops here until "
                                  "the next start"))
      << got.back();
  // The console and standard output lost nothing.
  size_t consoleLines = 0;
  // Each of the 3 threads logged 200 INFO lines, so 600 reached the console even though the file
  // had stopped.
  for (size_t at = 0; (at = console->data.find("[INFO] " + text + "\n", at)) != std::string::npos; at++) consoleLines++;
  EXPECT_EQ(consoleLines, 600u);
  EXPECT_NE(console->data.find("[ERROR] after the end\n"), std::string::npos);
  size_t plainLines = 0;
  // Printf output to standard output is unaffected in the same way: 3 × 200 = 600 lines.
  for (size_t at = 0; (at = stdoutText.find("plain ", at)) != std::string::npos; at++) plainLines++;
  EXPECT_EQ(plainLines, 600u);
}

// A second copy of the program empties a log file over its start-up size
// before it finds the first running: the first one's log goes on from there.
TEST(LoggerFileLimit, ALogEmptiedByAnotherStartGoesOn) {
  testsupport::TempDir dir;
  const auto path = (dir / "log.txt").string();
  auto [f, err] = platform::File::Open(path, platform::File::Mode::Append);
  ASSERT_FALSE(err);
  // The limit is 1000 bytes, so the first 601-byte line fits but a second would not.
  xlog::FileWriter log(std::move(f), 1000);
  const std::string line(600, 'a');
  log.Write(line + "\n");
  log.Write(line + "\n");  // beyond the limit: the line that ends the log instead
  // Once the log has stopped, further writes are dropped.
  log.Write("still stopped\n");
  const std::string stopped = testsupport::ReadFile(path);
  EXPECT_EQ(stopped.find("still stopped"), std::string::npos);
  ASSERT_NE(stopped.find("the log stops here until the next start\n"), std::string::npos) << stopped;
  // Opening with AppendTruncate empties the file in the way another start of the program would.
  ASSERT_FALSE(platform::File::Open(path, platform::File::Mode::AppendTruncate).err);
  // The writer sees the emptied file and goes on writing, so the file then holds only this line.
  log.Write("after the other start\n");
  EXPECT_EQ(testsupport::ReadFile(path), "after the other start\n");
}

// Records the order of what it receives and whether two writes ever overlap.
class OrderedCapture : public xlog::Writer {
 public:
  void Write(std::string_view text) override {
    // inside_ counts the calls currently in Write; a count that is nonzero on entry means two
    // writes overlapped.
    if (inside_.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // widens any gap in the locking
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
    }
    inside_.fetch_sub(1);
  }
  // Returns a copy taken under the lock so it can be compared without racing further writes.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Three threads each log 300 lines; matching lists show that no line from another thread got
// between one line's console write and its file write.
TEST(LoggerThreads, ConsoleAndFileGetTheSameLinesInTheSameOrder) {
  auto console = std::make_shared<OrderedCapture>();
  auto file = std::make_shared<OrderedCapture>();
  xlog::SetOutput(console);
  xlog::SetFile(file);
  auto spam = [](char c) {
    for (int i = 0; i < 300; i++) xlog::Info(std::string(1, c), i);
  };
  std::thread t1(spam, 'a'), t2(spam, 'b'), t3(spam, 'c');
  t1.join();
  t2.join();
  t3.join();
  xlog::SetOutput(std::make_shared<xlog::FdWriter>(2));
  xlog::SetFile(nullptr);
  // 3 threads × 300 lines = 900.
  EXPECT_EQ(console->Lines().size(), 900u);
  EXPECT_EQ(console->Lines(), file->Lines());
  EXPECT_FALSE(console->overlapped);
  EXPECT_FALSE(file->overlapped);
}

TEST(LoggerDeathTest, FatalWithoutHookExitsWithOne) {
  // With the threadsafe style, gtest re-runs the test binary for the child, so the hook and other
  // logger state are set inside the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The FATAL line must appear on standard error and the process must end with exit code 1.
  EXPECT_EXIT(
      {
        xlog::ExitHook = nullptr;
        xlog::Fatalf("bye {}", 1);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] bye 1\n");
}

TEST(LoggerDeathTest, FatalRunsTheHookFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected output puts the FATAL line before the hook's text, so the line is written before
  // the hook runs.
  EXPECT_EXIT(
      {
        xlog::ExitHook = [] { platform::WriteStderr("hook ran\n"); };
        xlog::Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] bye\nhook ran\n");
}

TEST(LoggerDeathTest, FatalFromAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fatal called on a thread other than the main one still runs the hook and ends the whole
  // process with code 1.
  EXPECT_EXIT(
      {
        xlog::ExitHook = [] { platform::WriteStderr("hook ran\n"); };
        std::thread([] { xlog::Fatal("from a reader"); }).join();
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] from a reader\nhook ran\n");
}

}  // namespace
