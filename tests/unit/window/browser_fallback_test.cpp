#include "app/gui/window/browser_fallback.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_window_system.h"
#include "platform/process_info.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Stand-in programs that write their arguments, one per line, to <name>.args.
class BrowserFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = platform::Getenv("PATH");
    savedData_ = platform::Getenv("LOCALAPPDATA");
    std::filesystem::create_directories(dir_ / "bin");
    platform::Setenv("PATH", (dir_ / "bin").string());
    platform::Setenv("LOCALAPPDATA", dir_.str());
  }
  void TearDown() override {
    platform::Setenv("PATH", savedPath_);
    platform::Setenv("LOCALAPPDATA", savedData_);
  }
  void standIn(const std::string& name, bool starts = true) {
    auto path = dir_ / "bin" / name;
    WriteFile(path, starts ? "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 (dir_ / (name + ".args")).string() + ".tmp' && mv '" +
                                 (dir_ / (name + ".args")).string() + ".tmp' '" + (dir_ / (name + ".args")).string() +
                                 "'\n"
                           : "#!/nonexistent/interpreter\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string argsOf(const std::string& name) {
    fakekit::WaitUntil([&] { return std::filesystem::exists(dir_ / (name + ".args")); });
    return ReadFile(dir_ / (name + ".args"));
  }

  TempDir dir_;
  std::string savedPath_, savedData_;
};

const char* kAddress = "http://127.0.0.1:8765/";

TEST_F(BrowserFallback, TheFirstBrowserThatStartsGetsAnAppWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> installed;  // name, starts
    std::string used;
  };
  const Case cases[] = {
      {"all three", {{"microsoft-edge", true}, {"google-chrome", true}, {"chromium", true}}, "microsoft-edge"},
      {"chrome and chromium", {{"google-chrome", true}, {"chromium", true}}, "google-chrome"},
      {"edge that does not start", {{"microsoft-edge", false}, {"chromium", true}}, "chromium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& f : std::filesystem::directory_iterator(dir_.path()))
      if (f.path().filename() != "bin") std::filesystem::remove_all(f.path());
    for (auto& f : std::filesystem::directory_iterator(dir_ / "bin")) std::filesystem::remove(f.path());
    for (auto& [name, starts] : c.installed) standIn(name, starts);
    standIn("xdg-open");
    app::openBrowserWindow(kAddress);
    std::string want = std::string("--app=") + kAddress + "\n--user-data-dir=" + (dir_ / "Corvane" / "browser").string() +
                       "\n--window-size=520,860\n--autoplay-policy=no-user-gesture-required\n--no-first-run\n"
                       "--disable-features=Translate\n";
    EXPECT_EQ(argsOf(c.used), want);
    for (auto& [name, starts] : c.installed)
      if (name != c.used) EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".args"))) << name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "xdg-open.args"));
  }
}

TEST_F(BrowserFallback, WithoutABrowserTheDesktopOpensTheAddress) {
  standIn("xdg-open");
  app::openBrowserWindow(kAddress);
  EXPECT_EQ(argsOf("xdg-open"), std::string(kAddress) + "\n");
}

}  // namespace
