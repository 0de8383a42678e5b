/*
 * Checks how the console reads its command line in three steps. shouldAttachConsole decides from
 * the raw arguments whether to attach a console. walkFlags removes the recognised flags in the
 * order found and keeps everything else. resolveCommand turns what is left into a command with
 * video and audio paths, using a program folder. The last test pins down the shape of the usage
 * text.
 */
#include <gtest/gtest.h>

#include "app/console/command_line.h"

namespace app {
namespace {

using Args = std::vector<std::string>;

// One row of the walk table: the attach decision is taken from the same raw args that walkFlags
// receives.
struct WalkCase {
  Args args;                // after the program path
  bool attach;              // the console attach decision
  Args remaining;           // after the flags are gone
  std::vector<Flag> flags;  // in the order found
};

// Flag names match case-sensitively, so "--VERBOSE" stays in remaining, and "GUI" attaches where
// "gui" does not. Unknown dash words such as "-x" and "--version" are left in remaining untouched.
TEST(CommandLine, FlagWalkAndAttachDecision) {
  const WalkCase cases[] = {
      {{}, false, {}, {}},
      {{"--obs", "live"}, false, {"live"}, {Flag::Obs}},
      {{"live", "-v", "a.h264", "b.wav"}, true, {"live", "a.h264", "b.wav"}, {Flag::Verbose}},
      {{"live", "a.h264"}, true, {"live", "a.h264"}, {}},
      {{"gui"}, false, {"gui"}, {}},
      {{"GUI"}, true, {"GUI"}, {}},
      {{"-v"}, true, {}, {Flag::Verbose}},
      {{"--verbose", "--version"}, false, {"--version"}, {Flag::Verbose}},
      {{"-x", "live"}, true, {"-x", "live"}, {}},
      {{"--unknown"}, false, {"--unknown"}, {}},
      // A flag twice takes effect twice; neighbours move up and are examined in turn.
      {{"-v", "-v", "obs", "--VERBOSE"}, true, {"obs", "--VERBOSE"}, {Flag::Verbose, Flag::Verbose}},
      {{"record", "--libusb1", "--no-usbdk", "--minimized", "--mux", "--clear-halt", "--small-reads",
        "--parallel-reads", "--no-setconfig", "x"},
       true,
       {"record", "x"},
       {Flag::Libusb1, Flag::NoUsbDk, Flag::Minimized, Flag::Mux, Flag::ClearHalt, Flag::SmallReads,
        Flag::ParallelReads, Flag::NoSetConfig}},
      {{"--minimized"}, false, {}, {Flag::Minimized}},
  };
  for (const auto& c : cases) {
    // Any failure is labelled with the printed argument list of its row.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shouldAttachConsole(c.args), c.attach);
    FlagWalk walk = walkFlags(c.args);
    EXPECT_EQ(walk.remaining, c.remaining);
    EXPECT_EQ(walk.flags, c.flags);
  }
}

// With nothing left the command is "gui". "live" takes paths only when both are given and ignores
// extra words, so one path alone yields two empty paths. "record" falls back to iphone.h264 and
// iphone.wav in the program folder unless both paths are given. "obs" drops its paths.
TEST(CommandLine, CommandAndPaths) {
  struct Case {
    Args remaining;
    Invocation want;
  };
  const Case cases[] = {
      {{}, {"gui", "", ""}},
      {{"live"}, {"live", "", ""}},
      {{"live", "a.h264"}, {"live", "", ""}},
      {{"live", "a.h264", "b.wav", "extra"}, {"live", "a.h264", "b.wav"}},
      {{"record"}, {"record", "/prog/iphone.h264", "/prog/iphone.wav"}},
      {{"record", "a.h264"}, {"record", "/prog/iphone.h264", "/prog/iphone.wav"}},
      {{"record", "a.h264", "b.wav"}, {"record", "a.h264", "b.wav"}},
      {{"obs", "a", "b"}, {"obs", "", ""}},
      {{"--version"}, {"--version", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.remaining));
    // "/prog" stands for the program folder that record's default paths are joined to.
    Invocation got = resolveCommand(c.remaining, "/prog");
    EXPECT_EQ(got.command, c.want.command);
    EXPECT_EQ(got.videoPath, c.want.videoPath);
    EXPECT_EQ(got.audioPath, c.want.audioPath);
  }
}

TEST(CommandLine, UsageHasTenLinesAndPlatformNames) {
  const std::string& u = usageText();
  // Ten newline characters, with the last one at the very end, make exactly ten lines.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 10);
  EXPECT_EQ(u.back(), '\n');
  EXPECT_NE(u.find("(needs ffplay), optional recording"), std::string::npos);
  // The usage text must contain no ".exe" anywhere.
  EXPECT_EQ(u.find(".exe"), std::string::npos);
  EXPECT_NE(u.find("\n  corvane devices "), std::string::npos);
  EXPECT_NE(u.find("written to log.txt\n  in the data folder"), std::string::npos);
}

}  // namespace
}  // namespace app
