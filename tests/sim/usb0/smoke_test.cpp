// The listing program against the system's libusb-0.1 (no device present) and
// against copies placed in the program's folder, which come first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The path of a library mapped into this process.
std::string MappedLibrary(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find('/');
    if (at != std::string::npos && line.find(name) != std::string::npos) return line.substr(at);
  }
  return "";
}

// Copies the listing program into a fresh folder beside `library` named as the
// system's libusb-0.1, and runs it there.
testsupport::ProcessResult RunBeside(const testsupport::TempDir& dir, const fs::path& library) {
  fs::copy_file(USB0_SMOKE_BINARY, dir / "usb0_smoke");
  fs::permissions(dir / "usb0_smoke", fs::perms::owner_all);
  fs::copy_file(library, dir / "libusb-0.1.so.4");
  return testsupport::RunProcess((dir / "usb0_smoke").string(), {});
}

TEST(Libusb0Smoke, SystemLibraryWithNoDeviceFindsNothing) {
  auto r = testsupport::RunProcess(USB0_SMOKE_BINARY, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No Apple device visible through libusb0. Is USB access granted? (corvane setup)\n");
  std::string mapped = r.err.substr(0, r.err.find('\n'));
  ASSERT_FALSE(mapped.empty());
  EXPECT_NE(fs::canonical(mapped), fs::canonical(FAKEUSB0_LIBRARY));
  EXPECT_NE(fs::path(mapped).parent_path(), fs::path(USB0_SMOKE_BINARY).parent_path());
}

TEST(Libusb0Smoke, CopyInTheProgramFolderComesFirst) {
  testsupport::TempDir dir;
  auto r = RunBeside(dir, FAKEUSB0_LIBRARY);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Apple 05ac:12a8 (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" serial=00008101-000A1B2C3D4E5F60 active-config=4 configs=4\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, (dir / "libusb-0.1.so.4").string() + "\n");
}

TEST(Libusb0Smoke, UnusableCopyInTheProgramFolderGivesTheLoadError) {
  std::string path;
  {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "not-a-library", "plain text\n");
    auto r = RunBeside(dir, dir / "not-a-library");
    path = (dir / "libusb-0.1.so.4").string();
    EXPECT_EQ(r.out.rfind("cannot load " + path + ": ", 0), 0u) << r.out;
  }
  {
    // A real library without the sixteen entry points.
    std::string other = MappedLibrary("libfmt.so");
    ASSERT_FALSE(other.empty());
    testsupport::TempDir dir;
    auto r = RunBeside(dir, other);
    EXPECT_EQ(r.out, "cannot load " + (dir / "libusb-0.1.so.4").string() + ": missing entry point usb_init\n");
  }
}

}  // namespace
