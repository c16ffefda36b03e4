// The update check through the real executable: what the index and the state
// file decide, and where the program keeps its files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/tavrik_update.h"
#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/test_certs.h"
#include "support/test_config.h"

namespace e2e {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

class UpdateCheckTest : public ProgramTest {};

TEST_F(UpdateCheckTest, EqualDigestEndsWithStatusOneAndRemovesTheIndex) {
  PublishIndex("[AVV-ZIP]\nMD5=0123456789abcdef\nDATVersion=1001\nFileName=a.zip\n");
  WriteFile(ExeDir() + "tavrik.conf", "0123456789abcdef\n1000\n");

  const auto result = Run({"-h", "-x"});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, std::string(app::kBanner) + "\nUpdate checked!\n");
  EXPECT_FALSE(Exists(ExeDir() + "avvdat.ini"));
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "0123456789abcdef\n1000\n");
  ASSERT_EQ(RequestLines().size(), 1u);
  EXPECT_EQ(Requests()[0],
            "GET /products/commonupdater2/avvdat.ini HTTP/1.0\r\n"
            "Host: localhost:" +
                std::to_string(ServerPort()) +
                "\r\n"
                "Keep-Alive: 300\r\n"
                "Connection: keep-alive\r\n"
                "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
                "\r\n");
}

TEST_F(UpdateCheckTest, DigestsCompareByteForByte) {
  struct Case {
    const char* name;
    std::string index_md5_line;
    std::string state;
    int exit_status;  // 1: nothing new; 0: an update was announced
  };
  const Case cases[] = {
      {"same digest, CR LF state file", "MD5=abc", "abc\r\n1\r\n", 1},
      {"blanks around the index value are trimmed", "MD5 =  abc  ", "abc\n", 1},
      {"letter case differs", "MD5=ABC", "abc\n", 0},
      {"trailing blank in the state file", "MD5=abc", "abc \n", 0},
      {"no digest published, empty state file", "", "", 1},
      {"no digest published, digest recorded", "", "abc\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishIndex("[avv-zip]\r\n" + c.index_md5_line + "\r\n");
    WriteFile(ExeDir() + "tavrik.conf", c.state);
    const auto result = Run();
    EXPECT_EQ(result.exit_status, c.exit_status == 1 ? 1 : 0);
    const bool announced = result.out.find("An update is available") != std::string::npos;
    EXPECT_EQ(announced, c.exit_status == 0) << result.out;
  }
}

TEST_F(UpdateCheckTest, FailedIndexFetchAnnouncesAnUpdateWithoutNames) {
  StopServer();

  const auto result = Run();

  // Nothing names the archive, so the download of the bare base URL fails
  // too and the unpacking has no file name.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(MaskAddresses(result.out),
            std::string(app::kBanner) +
                "\nAn update is available, downloading, please be patient\n" +
                RaisedReport("EZipError", "No archive filename for examine operation."));
  EXPECT_FALSE(Exists(ExeDir() + "avvdat.ini"));
  EXPECT_FALSE(Exists(ExeDir() + "tavrik.conf"));
}

TEST_F(UpdateCheckTest, FailedIndexFetchWithEmptyStateFileFindsNothingNew) {
  ServeReply(std::string(kServerBase) + "/avvdat.ini",
             testing_support::Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort",
                                           testing_support::ReplyEnd::kClose));
  WriteFile(ExeDir() + "tavrik.conf", "");

  const auto result = Run();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, std::string(app::kBanner) + "\n");
  EXPECT_FALSE(Exists(ExeDir() + "avvdat.ini"));
}

TEST_F(UpdateCheckTest, ErrorPageAsIndexGivesTheEmptyDigest) {
  // The 404 page is stored and read as the index; without a state file the
  // recorded digest is "0", so an update is announced, and the bare base URL
  // answers 404 too, which cannot be written to an empty file name.
  const auto result = Run();

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(
      MaskAddresses(result.out),
      CheckedLines() +
          RaisedReport("EFCreateError", "Unable to create file \"\": No such file or directory."));
  EXPECT_EQ(RequestLines(),
            (std::vector<std::string>{"GET /products/commonupdater2/avvdat.ini HTTP/1.0",
                                      "GET /products/commonupdater2 HTTP/1.0"}));

  WriteFile(ExeDir() + "tavrik.conf", "\n");
  EXPECT_EQ(Run().exit_status, 1);
}

// The trust decision is the system's default one, also where the bundle file
// and the hashed directory disagree about a CA of one name: the bundle is
// asked first. An expired copy in the directory once hid the bundle's valid
// CA and stopped every update.
TEST_F(UpdateCheckTest, TrustsTheServerAsTheDefaultStoreDoes) {
  PublishIndex("[AVV-ZIP]\nMD5=abc\n");
  WriteFile(ExeDir() + "tavrik.conf", "abc\n");
  testing_support::ProcessOptions options = PackagedLayout();
  const std::string valid = ReadFile(Certificates().ca_cert);
  const std::string expired = ReadFile(Certificates().expired_ca_cert);
  const std::string unrelated = ReadFile(Certificates().self_signed_cert);
  struct Case {
    const char* name;
    const std::string& bundle;
    const std::string& directory;
    bool trusted;
  };
  const Case cases[] = {
      // Shows that the program reads the directory in this layout at all.
      {"valid copy in the directory only", unrelated, valid, true},
      {"expired copy in the directory, valid one in the bundle", valid, expired, true},
      {"valid copy in the directory, expired one in the bundle", expired, valid, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    const std::string bundle = Root() + "/bundle" + tag + ".pem";
    const std::string dir_cert = Root() + "/dir-cert" + tag + ".pem";
    WriteFile(bundle, c.bundle);
    WriteFile(dir_cert, c.directory);
    const std::string dir = testing_support::HashedCertDirectory(Root() + "/certs" + tag, dir_cert);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    }
    ASSERT_EQ(::chmod(bundle.c_str(), 0644), 0);
    options.env["SSL_CERT_FILE"] = bundle;
    options.env["SSL_CERT_DIR"] = dir;

    const auto result = Run({}, options);

    if (c.trusted) {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, std::string(app::kBanner) + "\nUpdate checked!\n");
    } else {
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out.find("Update checked!"), std::string::npos) << result.out;
    }
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "abc\n");
  }
}

TEST_F(UpdateCheckTest, StartedThroughASymlinkWorksBesideTheRealExecutable) {
  PublishIndex("[AVV-ZIP]\nMD5=abc\n");
  WriteFile(ExeDir() + "tavrik.conf", "abc\n");
  const std::string link_dir = Root() + "/bin";
  std::filesystem::create_directories(link_dir);
  ASSERT_EQ(::symlink(ExePath().c_str(), (link_dir + "/tavrik-update").c_str()), 0);

  const auto result = RunVia(link_dir + "/tavrik-update");

  EXPECT_EQ(result.exit_status, 1) << result.out;
  EXPECT_FALSE(Exists(ExeDir() + "avvdat.ini"));
  EXPECT_EQ(std::filesystem::directory_iterator(link_dir)->path().filename(), "tavrik-update");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(link_dir),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace e2e
