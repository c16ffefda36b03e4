// A second process holding advisory locks on the files the program uses.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "reliability/lock_holder.h"
#include "reliability/raw_zip.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "transfer/archive_unpack.h"

namespace {

using reliability::LockHolder;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

std::string TwoMembers() {
  reliability::RawArchive zip;
  zip.members.push_back({.name = "a.dat", .content = "new a"});
  zip.members.push_back({.name = "b.dat", .content = "new b"});
  return reliability::BuildRawZip(zip);
}

TEST(ConcurrencyTest, ArchiveLockedExclusivelyByAnotherProcessRaisesEFOpenError) {
  ScratchDir dir;
  const std::string archive = dir / "avvdat.zip";
  WriteFile(archive, TwoMembers());
  LockHolder other(archive, LockHolder::Kind::kExclusive);
  try {
    transfer::UnpackArchive(archive, dir / "out");
    FAIL() << "no error";
  } catch (const common::EFOpenError& e) {
    EXPECT_EQ(e.message(), "Unable to open file \"" + archive + "\"");
  }
  EXPECT_FALSE(testing_support::Exists(dir / "out"));
}

TEST(ConcurrencyTest, ArchiveHeldUnderASharedLockStillUnpacks) {
  ScratchDir dir;
  const std::string archive = dir / "avvdat.zip";
  WriteFile(archive, TwoMembers());
  LockHolder other(archive, LockHolder::Kind::kShared);
  transfer::UnpackArchive(archive, dir / "out");
  EXPECT_EQ(ReadFile(dir / "out/b.dat"), "new b");
}

TEST(ConcurrencyTest, OutputFileLockedByAnotherProcessRaisesEFCreateErrorAndStaysUnchanged) {
  for (const auto kind : {LockHolder::Kind::kShared, LockHolder::Kind::kExclusive}) {
    SCOPED_TRACE(kind == LockHolder::Kind::kShared ? "shared lock" : "exclusive lock");
    ScratchDir dir;
    const std::string archive = dir / "avvdat.zip";
    WriteFile(archive, TwoMembers());
    WriteFile(dir / "b.dat", "old b, in use");
    LockHolder other(dir / "b.dat", kind);
    try {
      transfer::UnpackArchive(archive, dir.path());
      FAIL() << "no error";
    } catch (const common::EFCreateError& e) {
      EXPECT_EQ(e.message(), "Unable to create file \"" + dir.path() + "/b.dat\"");
    }
    EXPECT_EQ(ReadFile(dir / "a.dat"), "new a");  // the member before it is written
    EXPECT_EQ(ReadFile(dir / "b.dat"), "old b, in use");
  }
}

}  // namespace
