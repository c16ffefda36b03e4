// Writes that fail for lack of space: each gives its documented error and
// loses nothing that was good before.
#include "reliability/full_disk.h"

#include <gtest/gtest.h>

#include <string>

#include "app/installed_state.h"
#include "app/update_index.h"
#include "common/errors.h"
#include "support/files.h"

namespace {

using reliability::FullDisk;
using testing_support::ReadFile;
using testing_support::WriteFile;

#define SKIP_WITHOUT_FULL_DISK(disk)   \
  do {                                 \
    if (!(disk).Available()) {         \
      GTEST_SKIP() << (disk).Reason(); \
    }                                  \
  } while (false)

TEST(FullDiskTest, StateFileWriteOnAFullDiskRaisesDiskFull) {
  FullDisk disk;
  SKIP_WITHOUT_FULL_DISK(disk);
  // A neighbour written before the disk filled up must survive the failure.
  const std::string neighbour = disk.dir() + "/signatures.dat";
  if (disk.IsTmpfs()) WriteFile(neighbour, "good signatures\n");
  disk.Fill();
  const std::string path = disk.FailingPath("tavrik.conf");
  app::UpdateIndex index;
  index.MD5 = "0123456789abcdef0123456789abcdef";
  index.DATVersion = "11042";
  try {
    app::WriteInstalledState(path, index);
    FAIL() << "no error";
  } catch (const common::EInOutError& e) {
    EXPECT_EQ(e.message(), "Disk Full");
  }
  if (disk.IsTmpfs()) {
    EXPECT_EQ(ReadFile(neighbour), "good signatures\n");
  }
}

TEST(FullDiskTest, StateFileRewriteLargerThanTheFreeSpaceRaisesDiskFull) {
  FullDisk disk;
  SKIP_WITHOUT_FULL_DISK(disk);
  if (!disk.IsTmpfs()) GTEST_SKIP() << "needs a real small file system (root)";
  const std::string path = disk.dir() + "/tavrik.conf";
  WriteFile(path, "old digest\n1\n");
  disk.Fill();
  app::UpdateIndex index;
  index.MD5 = "new digest";
  index.DATVersion = std::string(32 * 1024, '7');  // more than truncation frees
  try {
    app::WriteInstalledState(path, index);
    FAIL() << "no error";
  } catch (const common::EInOutError& e) {
    EXPECT_EQ(e.message(), "Disk Full");
  }
}

}  // namespace
