// The whole update through the real executable: download, unpacking, state
// file, and the failures that must leave the recorded state as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/tavrik_update.h"
#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/zip_builder.h"

namespace e2e {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::ReplyEnd;
using testing_support::WriteFile;
using testing_support::ZipArchive;
using testing_support::ZipMember;

// Puts the version into every line, so content from one set cannot pass for another's, and a test
// can rebuild the expected text. A version of four characters gives 40890 bytes.
std::string ScanContent(const std::string& version) {
  std::string content;
  for (int i = 0; i < 2000; ++i)
    content += "signature " + version + " #" + std::to_string(i) + "\n";
  return content;
}

// In the ZIP format method 8 is deflate and 0 is stored. The mode 0100644 marks a regular file
// that its owner can write and others can read.
ZipMember File(const std::string& name, const std::string& content, std::uint16_t method = 8) {
  ZipMember member;
  member.name = name;
  member.content = content;
  member.method = method;
  member.external_attributes = testing_support::UnixAttributes(0100644);
  return member;
}

// The three members cover a large deflated file, a file in a subdirectory and a stored one. Their
// order matters: the failure test damages the first and second by index and expects their names in
// the messages.
ZipArchive SampleSet(const std::string& version) {
  ZipArchive archive;
  archive.members.push_back(File("avvscan.dat", ScanContent(version)));
  archive.members.push_back(File("sub/avvnames.dat", "names " + version + "\n"));
  archive.members.push_back(File("legal.txt", "legal " + version + "\n", 0));
  return archive;
}

// Publishes a sample set under one fixed archive name and path. ArchiveTarget gives the same
// location as PublishSample's "/current/" and kName, so a test can put another reply in the
// archive's place; the two have to change together.
class InstallationTest : public ProgramTest {
 protected:
  static constexpr const char* kName = "avvdat-1001.zip";

  void PublishSample(const std::string& md5 = "d41d8cd98f00b204e9800998ecf8427e",
                     const std::string& version = "1001") {
    Publish(md5, version, kName, "/current/", testing_support::BuildZip(SampleSet(version)));
  }
  std::string ArchiveTarget() const { return std::string(kServerBase) + "/current/" + kName; }
};

// The digest in the index decides whether there is anything to do. A changed digest installs and
// exits with 0; an unchanged one prints "Update checked!" and exits with 1.
TEST_F(InstallationTest, FirstRunInstallsSecondFindsNothingNewNewDigestInstallsAgain) {
  PublishSample("11111111111111111111111111111111", "1001");

  auto result = Run();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), ScanContent("1001"));
  EXPECT_EQ(ReadFile(ExeDir() + "sub/avvnames.dat"), "names 1001\n");
  EXPECT_EQ(ReadFile(ExeDir() + "legal.txt"), "legal 1001\n");
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "11111111111111111111111111111111\n1001\n");
  // The archive stays in the working directory, not beside the program.
  EXPECT_EQ(ReadFile(WorkDir() + "/" + kName), testing_support::BuildZip(SampleSet("1001")));
  EXPECT_FALSE(Exists(ExeDir() + kName));
  EXPECT_FALSE(Exists(ExeDir() + "avvdat.ini"));
  EXPECT_EQ(RequestLines().back(), "GET /products/commonupdater2/current/avvdat-1001.zip HTTP/1.0");

  result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, std::string(app::kBanner) + "\nUpdate checked!\n");

  // The archive keeps the name avvdat-1001.zip, and the first run left a file of that name in the
  // working directory. Finding the 1002 content below shows that the new download was unpacked and
  // not the old file.
  PublishSample("22222222222222222222222222222222", "1002");
  result = Run();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), ScanContent("1002"));
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "22222222222222222222222222222222\n1002\n");
}

// Base, path and name are simply joined. Without its leading slash "current/" runs into
// "commonupdater2", an empty path does the same with the name, and a space or a query goes out
// unescaped.
TEST_F(InstallationTest, ArchiveUrlJoinsPathAndNameExactlyAsPublished) {
  struct Case {
    std::string file_path;
    std::string request_line;
  };
  const Case cases[] = {
      {"/current/", "GET /products/commonupdater2/current/a.zip HTTP/1.0"},
      {"current/", "GET /products/commonupdater2current/a.zip HTTP/1.0"},
      {"", "GET /products/commonupdater2a.zip HTTP/1.0"},
      {"/with space/?q=1&", "GET /products/commonupdater2/with space/?q=1&a.zip HTTP/1.0"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_path);
    // A new digest for each round keeps the update due; with the same one the second run would
    // stop after the index and never request the archive.
    Publish("digest" + std::to_string(++round), "1", "a.zip", c.file_path,
            testing_support::BuildZip(SampleSet("1")));
    const auto result = Run();
    EXPECT_EQ(result.out, InstalledLines());
    EXPECT_EQ(RequestLines().back(), c.request_line);
  }
}

TEST_F(InstallationTest, FailuresLeaveTheRecordedStateUnchanged) {
  ZipArchive bad_crc = SampleSet("1001");
  bad_crc.members[0].crc = 0x12345678;
  ZipArchive encrypted_second = SampleSet("1001");
  // Bit 0 of a member's ZIP flags marks it as encrypted. The first member stays good, so the
  // failure comes only when the second is reached.
  encrypted_second.members[1].flags = 1;

  struct Case {
    const char* name;
    std::string file_name;
    // When empty, the archive's address answers with the 404 page.
    std::optional<Reply> archive_reply;
    bool leftover = false;      // an old archive of that name in the working directory
    std::string expected_tail;  // after the announcement
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // Wraps the bytes in a reply whose Content-Length is right, so the download succeeds and only
  // the archive's content can fail.
  auto body = [&](const std::string& bytes) {
    return Reply::Bytes(ok + std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
  };
  const Case cases[] = {
      {"an error page served as the archive", kName, std::nullopt, false,
       "Update downloaded\n" + RaisedReport("EZipError", "Corrupt ZIP file avvdat-1001.zip.")},
      {"a download cut short", kName,
       Reply::Bytes(ok + "100000\r\n\r\nPK\x03\x04", ReplyEnd::kReset), false,
       RaisedReport("EFOpenError", "Unable to open file \"avvdat-1001.zip\".")},
      {"a download cut short over an archive left from before", kName,
       Reply::Bytes(ok + "100000\r\n\r\nPK\x03\x04", ReplyEnd::kClose), true,
       RaisedReport("EFOpenError", "Unable to open file \"avvdat-1001.zip\".")},
      {"a file name that climbs out", "../avvdat-1001.zip", std::nullopt, false,
       RaisedReport("Exception",
                    "Refusing to install \"../avvdat-1001.zip\": the archive name holds a \"/\".")},
      {"a member that fails its CRC-32", kName, body(testing_support::BuildZip(bad_crc)), false,
       "Update downloaded\n" +
           RaisedReport("EZipError", "Invalid CRC checksum while unzipping avvscan.dat.")},
      {"an encrypted second member", kName, body(testing_support::BuildZip(encrypted_second)),
       false,
       "Update downloaded\n" +
           RaisedReport("EZipError",
                        "Cannot unzip item \"sub/avvnames.dat\" : encryption is not supported.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an older set on record, whose digest differs from the index's "new
    // digest", so the update is due. The subdirectory and the earlier download are removed so that
    // neither can be taken for this run's result.
    WriteFile(ExeDir() + "tavrik.conf", "old digest\n1000\n");
    WriteFile(ExeDir() + "avvscan.dat", "good old signatures\n");
    std::filesystem::remove_all(ExeDir() + "sub");
    std::filesystem::remove(WorkDir() + "/" + kName);
    PublishIndex("[AVV-ZIP]\nMD5=new digest\nDATVersion=1001\nFileName=" + c.file_name +
                 "\nFilePath=/current/\n");
    if (c.archive_reply) {
      ServeReply(ArchiveTarget(), *c.archive_reply);
    } else {
      // The program does not stop at the 404: the nine bytes are kept as the archive, "Update
      // downloaded" is printed, and the failure comes only when they are opened as a ZIP file.
      ServeReply(ArchiveTarget(),
                 Reply::Bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"));
    }
    if (c.leftover) {
      // This is a complete archive that would install without error. The expected EFOpenError
      // shows that a broken download does not fall back on it.
      WriteFile(WorkDir() + "/" + kName, testing_support::BuildZip(SampleSet("0999")));
    }
    const std::size_t requests_before = Requests().size();

    // After a successful update "-x" would add an invalid option report. The expected output ends
    // with the report of the failure, so a failed update has to end the run before the options are
    // checked.
    const auto result = Run({"-x"});

    // A failed update exits with 0 as well, so only the output and the files tell it from an
    // installation.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(MaskAddresses(result.out), CheckedLines() + c.expected_tail);
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "old digest\n1000\n");
    // The first member of the archive is not kept when the second fails.
    EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "good old signatures\n");
    EXPECT_FALSE(Exists(ExeDir() + "sub/avvnames.dat"));
    if (c.file_name.find('/') != std::string::npos) {
      // Refused before anything was touched: no archive request went out.
      EXPECT_EQ(Requests().size(), requests_before + 1);
      EXPECT_FALSE(Exists(Root() + "/avvdat-1001.zip"));
    }
  }
}

TEST_F(InstallationTest, StateFileRecordsWhatTheIndexGave) {
  const std::string archive = testing_support::BuildZip(SampleSet("1001"));
  // No DATVersion: the recorded version is "unknown".
  PublishIndex("[AVV-ZIP]\nMD5=abc\nFileName=a.zip\nFilePath=/\n");
  Serve(std::string(kServerBase) + "/a.zip", archive);
  EXPECT_EQ(Run().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "abc\nunknown\n");

  // No MD5 over a recorded digest: installs and records an empty line, so
  // the next run finds nothing new while the index still lacks it.
  PublishIndex("[AVV-ZIP]\nDATVersion=1002\nFileName=a.zip\nFilePath=/\n");
  EXPECT_EQ(Run().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "\n1002\n");
  EXPECT_EQ(Run().exit_status, 1);

  // A state file that is a link: its target receives the lines.
  const std::string target = Root() + "/state-elsewhere";
  WriteFile(target, "old\n1\n");
  std::filesystem::remove(ExeDir() + "tavrik.conf");
  ASSERT_EQ(::symlink(target.c_str(), (ExeDir() + "tavrik.conf").c_str()), 0);
  PublishIndex("[AVV-ZIP]\nMD5=def\nDATVersion=1003\nFileName=a.zip\nFilePath=/\n");
  EXPECT_EQ(Run().out, InstalledLines());
  EXPECT_EQ(ReadFile(target), "def\n1003\n");
  // The state file is written through the link. Replacing it with a new file would leave the
  // target at its old lines and turn the link into a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(ExeDir() + "tavrik.conf"));
}

TEST_F(InstallationTest, StateFileThatCannotBeWrittenKeepsItsContent) {
  PublishSample("abc", "1001");
  WriteFile(ExeDir() + "tavrik.conf", "old\n1000\n");
  ::chmod((ExeDir() + "tavrik.conf").c_str(), 0444);
  testing_support::ProcessOptions options;
  if (::geteuid() == 0) {
    // Root writes read-only files; run as an ordinary user who owns every
    // directory the program writes, but not the state file.
    for (const std::string& dir : {Root(), ExeDir(), WorkDir(), TempDirPath()}) {
      // Only the directories change owner. The state file stays with root and keeps mode 0444, so
      // the program can read the old digest but not open the file for writing.
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    ::chmod(Root().c_str(), 0755);
    ::chmod((Root() + "/ca.pem").c_str(), 0644);
    options.uid = 65534;
    options.gid = 65534;
  }

  const auto result = Run({}, options);

  // The report follows the full set of installation lines: the state is written after the
  // unpacking, so the new files are in place while the old digest stays on record.
  EXPECT_EQ(MaskAddresses(result.out),
            InstalledLines() + RaisedReport("EInOutError", "File not open."));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "old\n1000\n");
  EXPECT_EQ(ReadFile(ExeDir() + "legal.txt"), "legal 1001\n");
}

// A copy of the archive is put into both directories before each run, and only the one in the
// chosen directory may disappear. TEMP is asked before TMP, an empty value counts as not set, and
// the directory works with or without a trailing slash.
TEST_F(InstallationTest, TemporaryCopyIsRemovedFromTheFirstTemporaryDirectorySet) {
  const std::string other = Root() + "/other-tmp";
  std::filesystem::create_directories(other);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string removed_from;  // the directory whose copy goes
  };
  const Case cases[] = {
      {"TEMP without a trailing slash", {{"TEMP", TempDirPath()}, {"TMP", other}}, TempDirPath()},
      {"TEMP empty lets TMP decide", {{"TEMP", ""}, {"TMP", other}}, other},
      {"TMPDIR last", {{"TEMP", ""}, {"TMPDIR", other + "/"}}, other},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("digest" + std::to_string(++round), "1", kName, "/current/",
            testing_support::BuildZip(SampleSet("1")));
    WriteFile(TempDirPath() + "/" + kName, "copy");
    WriteFile(other + "/" + kName, "copy");
    testing_support::ProcessOptions options;
    options.env = c.env;
    EXPECT_EQ(Run({}, options).out, InstalledLines());
    // The copy has to survive exactly when the other directory was chosen.
    EXPECT_EQ(Exists(TempDirPath() + "/" + kName), c.removed_from != TempDirPath());
    EXPECT_EQ(Exists(other + "/" + kName), c.removed_from != other);
  }
}

// Here the downloaded archive and the temporary copy are the same file, so the cleanup removes the
// download itself. The installed legal.txt shows that this happens only after the unpacking.
TEST_F(InstallationTest, WorkingInTheTemporaryDirectoryRemovesTheDownloadedArchive) {
  PublishSample();
  testing_support::ProcessOptions options;
  options.cwd = TempDirPath();
  EXPECT_EQ(Run({}, options).out, InstalledLines());
  EXPECT_FALSE(Exists(TempDirPath() + "/" + kName));
  EXPECT_EQ(ReadFile(ExeDir() + "legal.txt"), "legal 1001\n");
}

}  // namespace
}  // namespace e2e
