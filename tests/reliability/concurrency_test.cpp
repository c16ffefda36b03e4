// A second process holding advisory locks on the files the program uses.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "e2e/program_fixture.h"
#include "fetch/url_fetch.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"

namespace {

using testing_support::ExpectError;
using testing_support::LockHolder;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// The order matters: a.dat comes before b.dat, so a lock on the output b.dat is met when the set
// already has an earlier member.
std::string TwoMembers() {
  testing_support::ZipArchive zip;
  zip.members.push_back(testing_support::FileMember("a.dat", "new a", 0));
  zip.members.push_back(testing_support::FileMember("b.dat", "new b", 0));
  return testing_support::BuildZip(zip);
}

TEST(ConcurrencyTest, ArchiveLockedExclusivelyByAnotherProcessRaisesEFOpenError) {
  ScratchDir dir;
  const std::string archive = dir / "avvdat.zip";
  WriteFile(archive, TwoMembers());
  // Declared before the call and destroyed only at the end of the test, so the holder outlives the
  // whole unpacking.
  LockHolder other(archive, LockHolder::Kind::kExclusive);
  ExpectError([&] { unzip::UnpackArchive(archive, dir / "out"); }, "EFOpenError",
              "Unable to open file \"" + archive + "\"");
  // The archive has to open before any output is made, so a refused one leaves not even the target
  // directory.
  EXPECT_FALSE(testing_support::Exists(dir / "out"));
}

TEST(ConcurrencyTest, ArchiveHeldUnderASharedLockStillUnpacks) {
  ScratchDir dir;
  const std::string archive = dir / "avvdat.zip";
  WriteFile(archive, TwoMembers());
  // Same archive and call as above with only the kind of lock changed: another reader doesn't
  // stand in the way, an exclusive holder does.
  LockHolder other(archive, LockHolder::Kind::kShared);
  unzip::UnpackArchive(archive, dir / "out");
  EXPECT_EQ(ReadFile(dir / "out/b.dat"), "new b");
}

TEST(ConcurrencyTest, OutputFileLockedByAnotherProcessRaisesEFCreateErrorAndStaysUnchanged) {
  // For an output file even a shared lock is enough to refuse, unlike for the archive: whoever is
  // reading the old file must not see it change.
  for (const auto kind : {LockHolder::Kind::kShared, LockHolder::Kind::kExclusive}) {
    SCOPED_TRACE(kind == LockHolder::Kind::kShared ? "shared lock" : "exclusive lock");
    ScratchDir dir;
    const std::string archive = dir / "avvdat.zip";
    WriteFile(archive, TwoMembers());
    WriteFile(dir / "b.dat", "old b, in use");
    LockHolder other(dir / "b.dat", kind);
    ExpectError([&] { unzip::UnpackArchive(archive, dir.path()); }, "EFCreateError",
                "Unable to create file \"" + dir.path() + "/b.dat\"");
    EXPECT_FALSE(testing_support::Exists(dir / "a.dat"));  // the member before it is not kept
    EXPECT_EQ(ReadFile(dir / "b.dat"), "old b, in use");
  }
}

TEST(ConcurrencyTest, IndexFileLockedByAnotherProcessRaisesEFCreateErrorAndStaysUnchanged) {
  // The reply gives no Content-Length, so the body ends where the connection closes. The handler
  // ignores its argument and answers every request alike.
  testing_support::LoopbackServer server([](const std::string&) {
    return testing_support::Reply::Bytes("HTTP/1.0 200 OK\r\n\r\n[AVV-ZIP]\r\nMD5=new\r\n");
  });
  for (const auto kind : {LockHolder::Kind::kShared, LockHolder::Kind::kExclusive}) {
    SCOPED_TRACE(kind == LockHolder::Kind::kShared ? "shared lock" : "exclusive lock");
    ScratchDir dir;
    const std::string path = dir / "avvdat.ini";
    WriteFile(path, "[AVV-ZIP]\nMD5=being read\n");
    LockHolder other(path, kind);
    // The ending is the system's text for EAGAIN, the result of a non-blocking lock attempt on a
    // held file: the fetch fails instead of waiting for the other process.
    ExpectError([&] { fetch::FetchToFile(server.BaseUrl() + "/avvdat.ini", path); },
                "EFCreateError",
                "Unable to create file \"" + path + "\": Resource temporarily unavailable");
    // Guards the order of opening and locking: a file truncated on opening, before the lock is
    // obtained, would be empty here although the fetch failed.
    EXPECT_EQ(ReadFile(path), "[AVV-ZIP]\nMD5=being read\n");
  }
}

// Adds nothing to the fixture but gives these tests a suite name of their own.
class ProgramConcurrencyTest : public e2e::ProgramTest {};

// A second copy of the program reading the index while this one fetches it.
TEST_F(ProgramConcurrencyTest, IndexLockedByAnotherProcessEndsTheRunWithTheReport) {
  PublishIndex("[AVV-ZIP]\r\nMD5=new\r\nFileName=a.zip\r\n");
  // ExeDir() ends in a slash, so file names are appended directly.
  const std::string index = ExeDir() + "avvdat.ini";
  WriteFile(index, "[AVV-ZIP]\nMD5=being read\n");
  LockHolder other(index, LockHolder::Kind::kShared);
  const testing_support::ProcessResult result = Run();
  // The run exits with 0 even though an exception ended it, so the failure has to be looked for in
  // the output.
  EXPECT_EQ(result.exit_status, 0);
  // Addresses in the report are masked before the comparison, and find() leaves open what the
  // program printed around it.
  EXPECT_NE(e2e::MaskAddresses(result.out)
                .find(e2e::RaisedReport("EFCreateError", "Unable to create file \"" + index +
                                                             "\": Resource temporarily "
                                                             "unavailable.")),
            std::string::npos)
      << result.out;
  EXPECT_EQ(ReadFile(index), "[AVV-ZIP]\nMD5=being read\n");
  // The state file must not appear: it would record a set as installed that this run never got to.
  EXPECT_FALSE(testing_support::Exists(ExeDir() + "tavrik.conf"));
}

}  // namespace
