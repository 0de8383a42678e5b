// A file written from front to back keeps whole chunks on a full disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"
#include "support/namespaces.h"
#include "support/temp_dir.h"

namespace {

// Two pages of disk: the second chunk fits only in part, and that part is
// taken back; a later chunk that fits goes on where the file ended.
TEST(FileWriteWhole, APartWrittenOnAFullDiskIsTakenBack) {
  if (testsupport::RanInOwnNamespaces()) return;
  testsupport::TempDir dir;
  const auto disk = dir / "disk";
  std::filesystem::create_directory(disk);
  ASSERT_TRUE(testsupport::MountSmallDisk(disk.string(), 8192));
  const std::string path = (disk / "a").string();
  auto [f, err] = platform::File::Open(path, platform::File::Mode::Truncate);
  ASSERT_FALSE(err) << err.Message();

  ASSERT_FALSE(f.WriteWhole(std::string(6000, 'a')));
  auto full = f.WriteWhole(std::string(4000, 'b'));
  EXPECT_EQ(full.Message(), "write: No space left on device");
  EXPECT_EQ(platform::FileSize(path), 6000u);
  ASSERT_FALSE(f.WriteWhole(std::string(2000, 'c')));
  EXPECT_EQ(testsupport::ReadFile(path), std::string(6000, 'a') + std::string(2000, 'c'));
}

}  // namespace
