/*
 * Tests the folder lookups: where the data, media and shot folders go, the program's own folder,
 * and how hideWindow prepares a child. The fixture saves the three folder variables and unsets
 * them before each test, so a test sees only the variables it sets. The tests check both the
 * returned path and that the folder now exists. Where no usable variable is set, a folder falls
 * back to the data folder or the program's folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/common/folders.h"
#include "platform/process_info.h"
#include "support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Sets the folder variables for one test and puts back what was there.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // All values are saved before any is unset, so every test starts with none of the three set.
    for (const char* name : kNames) saved_.emplace_back(name, platform::Getenv(name));
    for (const char* name : kNames) platform::Unsetenv(name);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A saved empty value is put back by unsetting, so a variable that was set but empty comes
      // back unset.
      if (value.empty())
        platform::Unsetenv(name);
      else
        platform::Setenv(name, value);
    }
  }
  static constexpr const char* kNames[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::pair<std::string, std::string>> saved_;
  testsupport::TempDir tmp;
};

TEST_F(Folders, ExeDirectoryIsTheTestProgramsFolder) {
  EXPECT_TRUE(fs::path(exeDirectory()).is_absolute());
  EXPECT_TRUE(fs::exists(fs::path(exeDirectory()) / "unit_foundation"));
}

TEST_F(Folders, DataDirTakesTheFirstSetVariable) {
  platform::Setenv("HOME", tmp.str() + "/home");
  EXPECT_EQ(dataDir(), tmp.str() + "/home/.local/share/Corvane");
  platform::Setenv("XDG_DATA_HOME", tmp.str() + "/xdg");
  EXPECT_EQ(dataDir(), tmp.str() + "/xdg/Corvane");
  // The doubled slash, the "." and the trailing slash do not show up in the result, since the
  // expected path has none of them.
  platform::Setenv("LOCALAPPDATA", tmp.str() + "/local//./");
  EXPECT_EQ(dataDir(), tmp.str() + "/local/Corvane");
  EXPECT_TRUE(fs::is_directory(tmp / "local" / "Corvane"));
}

TEST_F(Folders, DataDirWithoutAnyVariableIsTheProgramFolder) {
  // An empty LOCALAPPDATA counts as not set, so the result is the program's folder.
  platform::Setenv("LOCALAPPDATA", "");
  EXPECT_EQ(dataDir(), exeDirectory());
}

TEST_F(Folders, MediaAndShotFoldersUnderHome) {
  platform::Setenv("HOME", tmp.str());
  platform::Setenv("LOCALAPPDATA", tmp.str() + "/data");
  EXPECT_EQ(mediaDir(), tmp.str() + "/Videos/Corvane");
  EXPECT_EQ(shotDir(), tmp.str() + "/Pictures/Corvane");
  EXPECT_TRUE(fs::is_directory(tmp / "Videos" / "Corvane"));
}

TEST_F(Folders, MediaDirFallsBackToDataDirWhenItCannotBeCreated) {
  platform::Setenv("HOME", tmp.str());
  platform::Setenv("LOCALAPPDATA", tmp.str() + "/data");
  // A plain file named Videos keeps the media folder from being made, so the answer is the data
  // folder: LOCALAPPDATA plus "Corvane".
  testsupport::WriteFile(tmp / "Videos", "a file in the way");
  EXPECT_EQ(mediaDir(), tmp.str() + "/data/Corvane");
}

TEST_F(Folders, WithoutHomeMediaGoesNextToTheProgram) {
  platform::Setenv("LOCALAPPDATA", tmp.str() + "/data");
  std::string want = exeDirectory() + "/Videos";
  // The folder is removed afterwards only if this test made it.
  bool existed = fs::exists(want);
  EXPECT_EQ(mediaDir(), want);
  EXPECT_TRUE(fs::is_directory(want));
  if (!existed) fs::remove(want);
}

// A hidden child leads a process group of its own (the terminal's Ctrl+C does
// not reach it) and reads nothing from the terminal.
TEST_F(Folders, HideWindowMakesABackgroundChild) {
  platform::ChildSpec spec;
  spec.program = "sh";
  // Field 5 of /proc/<pid>/stat is the process group id, and fd 0 shows where the shell's input
  // comes from.
  spec.args = {"-c", "cut -d' ' -f5 /proc/$$/stat; readlink /proc/$$/fd/0"};
  spec.stdoutMode = platform::ChildSpec::Stream::Pipe;
  hideWindow(spec);
  auto [child, err] = platform::ChildProcess::Start(spec);
  ASSERT_FALSE(err) << err.Message();
  std::string out;
  platform::ReadToEnd(child->Stdout(), [&](std::string_view piece) { out.append(piece); });
  EXPECT_EQ(child->Wait(), 0);
  // A group id equal to the child's own pid means the child leads its own group.
  EXPECT_EQ(out, std::to_string(child->pid()) + "\n/dev/null\n");
}

}  // namespace
}  // namespace app
