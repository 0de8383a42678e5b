#include "app/gui/window/browser_fallback.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_window_system.h"
#include "platform/device_access.h"
#include "platform/process_info.h"
#include "support/namespaces.h"
#include "support/proc_counts.h"
#include "support/run_process.h"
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
    // owner_all makes the script executable, which the PATH lookup needs.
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
    std::string want;
    // The expected profile lies under LOCALAPPDATA, which the fixture set to the temporary folder.
    for (auto& a : app::browserWindowArgs(kAddress, (dir_ / "Corvane" / "browser").string(), platform::RunningAsRoot()))
      want += a + "\n";
    EXPECT_EQ(argsOf(c.used), want);
    // Every browser started has written its arguments once none is running.
    ASSERT_TRUE(fakekit::WaitUntil([] { return testsupport::ChildProcesses() == 0; }));
    for (auto& [name, starts] : c.installed) {
      if (name != c.used) {
        EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".args"))) << name;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "xdg-open.args"));
  }
}

TEST(BrowserWindowArgs, AnAppWindowOnItsOwnProfileWithoutTheSandboxOnlyAsRoot) {
  const std::vector<std::string> user = {"--app=http://127.0.0.1:8765/", "--user-data-dir=/d/Corvane/browser",
                                         "--window-size=520,860", "--autoplay-policy=no-user-gesture-required",
                                         "--no-first-run", "--disable-features=Translate"};
  // As root the list is the same, with --no-sandbox appended last.
  auto root = user;
  root.push_back("--no-sandbox");
  EXPECT_EQ(app::browserWindowArgs(kAddress, "/d/Corvane/browser", false), user);
  EXPECT_EQ(app::browserWindowArgs(kAddress, "/d/Corvane/browser", true), root);
}

// Chromium refuses to start as root inside its sandbox: the fallback started
// by a root program carries --no-sandbox (checked as root of a user namespace
// when the test runs as someone else).
TEST_F(BrowserFallback, AsRootTheBrowserRunsWithoutItsSandbox) {
  // When not root, the test reruns just itself in a new user namespace mapped to root and checks
  // that this run passed.
  if (!platform::RunningAsRoot()) {
    ASSERT_TRUE(testsupport::NamespacesAllowed({"-r"}));
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self);
    // By its full name: PATH holds the stand-ins alone.
    auto r = testsupport::RunProcess("/usr/bin/unshare", {"-r", *self, "--gtest_filter=BrowserFallback.AsRootTheBrowserRunsWithoutItsSandbox"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return;
  }
  standIn("chromium");
  app::openBrowserWindow(kAddress);
  std::string args = argsOf("chromium");
  EXPECT_NE(args.find("\n--no-sandbox\n"), std::string::npos) << args;
}

TEST_F(BrowserFallback, WithoutABrowserTheDesktopOpensTheAddress) {
  standIn("xdg-open");
  app::openBrowserWindow(kAddress);
  // With no browser found, xdg-open gets the address as its only argument.
  EXPECT_EQ(argsOf("xdg-open"), std::string(kAddress) + "\n");
}

}  // namespace
