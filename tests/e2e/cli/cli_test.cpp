/*
 * Runs the built program as a child process with a temporary data and home folder, and checks its
 * standard output, exit status and log file for the version, usage, unavailable-command and
 * menu-exit paths.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/console/command_line.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadFile;

// Runs the real program with its own data and home folders.
class Cli : public ::testing::Test {
 protected:
  testsupport::ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return testsupport::RunProcess(CORVANE_BINARY, args, input,
                                   {{"LOCALAPPDATA", dir.str()}, {"HOME", dir.str()}, {"XDG_DATA_HOME", ""}});
  }
  std::string Log() { return ReadFile(dir / "Corvane" / "log.txt"); }
  int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Overlapping matches count too: the search resumes one byte past each hit, so "aa" in "aaa"
    // counts 2.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  }
  testsupport::TempDir dir;
};

TEST_F(Cli, VersionGoesToStandardOutputOnly) {
  for (auto args : {std::vector<std::string>{"version"}, {"--version"}, {"--verbose", "--version"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.9.0\n");
  }
  // The log holds the banner lines and nothing else.
  std::regex banner(R"((\d\d:\d\d:\d\d\.\d{3} \[INFO\] Corvane 0\.9\.0\n){3})");
  EXPECT_TRUE(std::regex_match(Log(), banner)) << Log();
}

TEST_F(Cli, UnknownCommandsPrintTheUsage) {
  for (auto args : {std::vector<std::string>{"LIVE"}, {"-x"}, {"Gui"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, app::usageText());
  }
  // The usage goes only to standard output and never into the log.
  EXPECT_EQ(Log().find("Usage"), std::string::npos);
}

TEST_F(Cli, CommandsOfLaterBuildsFailClearly) {
  auto r = Run({"setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[FATAL] setup: not available in this build yet"), std::string::npos) << r.err;
  EXPECT_NE(Log().find("[FATAL] setup: not available in this build yet"), std::string::npos);
}

TEST_F(Cli, MenuExitAsksForEnterOnce) {
  // The input chooses 0 and then gives one empty line for the closing prompt, which must appear
  // once and end the output.
  auto r = Run({"menu"}, "0\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  0) Exit\n\n Choose: "), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "Press Enter to close..."), 1);
  const std::string tail = "\nPress Enter to close...";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
