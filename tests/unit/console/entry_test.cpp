/*
 * Tests the console's log file and its crash guard. openLogFile empties an existing file only when
 * it is over 2 MiB, stops writing at a size cap, and returns null when the folder is missing.
 * runGuarded returns normally from its body; on an exception it logs a CRASH line and exits with
 * code 2.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/console/entry.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace app {
namespace {

TEST(LogFile, EmptiedOnlyWhenOverTwoMebibytes) {
  testsupport::TempDir dir;
  struct Case {
    size_t size;
    size_t after;  // size after opening and writing one byte
  };
  // At exactly 2097152 bytes the file is kept and the byte is appended, giving 2097153. At one
  // byte more the file is emptied, leaving only the new byte.
  const Case cases[] = {{0, 1}, {2097152, 2097153}, {2097153, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto path = dir / "log.txt";
    testsupport::WriteFile(path, std::string(c.size, 'x'));
    auto writer = openLogFile(path.string());
    ASSERT_TRUE(writer);
    writer->Write("y");
    // Destroying the writer closes the file before its size is read.
    writer.reset();
    EXPECT_EQ(platform::FileSize(path.string()).value_or(0), c.after);
  }
}

TEST(LogFile, StopsGrowingAtItsMaximumSize) {
  testsupport::TempDir dir;
  auto path = dir / "log.txt";
  testsupport::WriteFile(path, std::string(3000, 'x'));
  // 3000 existing bytes plus 2000 new ones would pass 4096, so the block is refused and the stop
  // notice is written instead. The later "z" adds nothing after that notice.
  auto writer = openLogFile(path.string(), 4096);
  ASSERT_TRUE(writer);
  writer->Write(std::string(2000, 'y'));
  writer->Write("z");
  writer.reset();
  std::string text = testsupport::ReadFile(path);
  EXPECT_LE(text.size(), 4096u);
  EXPECT_EQ(text.find("yyyy"), std::string::npos);
  EXPECT_EQ(text.size() - text.find("the log stops here until the next start\n", 3000),
            std::string_view("the log stops here until the next start\n").size());
}

TEST(LogFile, MissingFolderGivesNoFile) {
  testsupport::TempDir dir;
  EXPECT_EQ(openLogFile((dir / "no" / "log.txt").string()), nullptr);
}

TEST(CrashHandlerDeathTest, LogsAndExitsWithTwo) {
  // The threadsafe style re-runs the test binary for the death test instead of forking a process
  // that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runGuarded([] { throw std::runtime_error("boom"); }), ::testing::ExitedWithCode(2),
              "\\[ERROR\\] CRASH: boom\n");
}

TEST(CrashHandler, ReturnsWhenTheBodyDoes) {
  bool ran = false;
  runGuarded([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace app
