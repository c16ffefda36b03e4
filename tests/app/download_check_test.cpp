/*
 * Runs app::CheckArchiveDigest on files written to a scratch directory: a matching MD5 must return
 * quietly, and a mismatch or an unreadable archive must throw an error of a given class and exact
 * text. The expected digests are fixed strings, so they do not depend on the code under test.
 */
#include "app/download_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>

#include "support/error_checks.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::ExpectError;
using testing_support::WriteFile;

// md5sum of "signature archive\n".
constexpr const char* kDigest = "8d5c5f817c044fa287f2827e3046c2a5";

class DownloadCheck : public testing::Test {
 protected:
  testing_support::ScratchDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string archive_ = dir_ / "avvdat-1.zip";
};

TEST_F(DownloadCheck, TheIndexDigestInEitherLetterCasePasses) {
  WriteFile(archive_, "signature archive\n");
  app::CheckArchiveDigest(archive_, kDigest);
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  app::CheckArchiveDigest(archive_, upper);
}

TEST_F(DownloadCheck, AnotherDigestIsRefusedNamingBoth) {
  WriteFile(archive_, "signature archive, cut");
  // The content differs from the one kDigest belongs to, so all three values mismatch. The message
  // must end with the published text unaltered, even when that is empty or has a trailing blank.
  for (const std::string& published :
       {std::string(kDigest), std::string(), std::string(kDigest) + " "}) {
    ExpectError([&] { app::CheckArchiveDigest(archive_, published); }, "Exception",
                "Refusing to install \"" + archive_ +
                    "\": its MD5 is f27bca72881b6f5911222ae237b5a1ff, the index gives " +
                    published);
  }
}

TEST_F(DownloadCheck, AnArchiveLargerThanOneReadIsDigestedWhole) {
  // 600 KiB of one byte: more than two reads, the last one short.
  WriteFile(archive_, std::string(600 * 1024, 'a'));
  // "0" cannot equal a digest of 32 digits, so the check must fail and its message shows the MD5
  // computed over all 614400 bytes.
  ExpectError([&] { app::CheckArchiveDigest(archive_, "0"); }, "Exception",
              "Refusing to install \"" + archive_ +
                  "\": its MD5 is ef6dccc8e1cc7f08c271d4c4e013a39b, the index gives 0");
}

TEST_F(DownloadCheck, AnArchiveThatCannotBeOpenedIsTheUnpackingsOpenError) {
  ExpectError([&] { app::CheckArchiveDigest(archive_, kDigest); }, "EFOpenError",
              "Unable to open file \"" + archive_ + "\"");
  // The path is still free here, since the failed check above created nothing; now a directory
  // takes it and must give the same error as a missing file.
  ASSERT_EQ(::mkdir(archive_.c_str(), 0755), 0);
  ExpectError([&] { app::CheckArchiveDigest(archive_, kDigest); }, "EFOpenError",
              "Unable to open file \"" + archive_ + "\"");
}

}  // namespace
