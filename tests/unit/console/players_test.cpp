/*
 * Checks the ffplay argument lists for the video and sound players. It also checks that findFFplay
 * prefers an executable in the program folder over a search of PATH. A last test pins the console
 * run's timing defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/console/players.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace {

TEST(Players, VideoPlayerArguments) {
  const std::vector<std::string> fixed = {
      "-hide_banner", "-loglevel", "error", "-window_title", "iPhone (Corvane)", "-fflags", "nobuffer", "-flags",
      "low_delay", "-framedrop", "-probesize", "32", "-analyzeduration", "0", "-sync", "ext", "-threads", "3",
      "-flags2", "fast", "-f", "h264", "-i", "-", "-vf", "setpts=0"};
  // A height of 0 adds no window position.
  EXPECT_EQ(app::videoPlayerArgs(0), fixed);
  auto tall = fixed;
  tall.insert(tall.end(), {"-y", "918"});
  // With a height of 1080, "-y 918" is added, since 85 % of 1080 is 918.
  EXPECT_EQ(app::videoPlayerArgs(1080), tall);
  EXPECT_EQ(app::videoPlayerArgs(1).back(), "0");  // 85 % of 1, rounded down
}

TEST(Players, SoundPlayerArguments) {
  EXPECT_EQ(app::audioPlayerArgs(),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nodisp", "-fflags", "nobuffer",
                                      "-flags", "low_delay", "-probesize", "32", "-analyzeduration", "0", "-f",
                                      "s16le", "-ar", "48000", "-ch_layout", "stereo", "-i", "-"}));
}

TEST(Players, FFplayInTheProgramFolderComesFirst) {
  testsupport::TempDir dir;
  auto local = dir / "ffplay";
  testsupport::WriteFile(local, "#!/bin/sh\n");
  std::filesystem::permissions(local, std::filesystem::perms::owner_all);
  EXPECT_EQ(app::findFFplay(dir.str()), local.string());
  testsupport::TempDir empty;
  // Without a local copy the result must equal the PATH lookup, whether or not ffplay is
  // installed.
  EXPECT_EQ(app::findFFplay(empty.str()), platform::LookPath("ffplay"));
}

}  // namespace

#include "app/console/cmd_run.h"

namespace {

// Force exit after 7000 ms; wait up to 5000 ms for the audio writer.
TEST(ConsoleRun, TimingDefaults) {
  EXPECT_EQ(app::ConsoleTimings{}.forceExitAfter, std::chrono::milliseconds(7000));
  EXPECT_EQ(app::ConsoleTimings{}.audioWriterWait, std::chrono::milliseconds(5000));
}

}  // namespace
