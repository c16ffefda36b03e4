// The site's settings through the real executables: the update server named
// at run time, the shipped program included, a setting of the wrong form
// refused before anything is fetched, and the download checked against the
// index's digest when the site asks for it.
#include "app/site_settings.h"

#include <openssl/evp.h>

#include <filesystem>

#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/test_config.h"
#include "support/zip_builder.h"

namespace e2e {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The digest as md5sum prints it, from the library directly.
std::string Md5Of(const std::string& bytes) {
  // EVP_MAX_MD_SIZE fits the digest of whichever algorithm is passed; `size` receives the length
  // really written, 16 bytes for MD5, which makes 32 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    // High half first: the byte 0x3f gives "3", then "f". The bytes are unsigned, so both indexes
    // stay within 0 to 15.
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

// Changes ASCII letters only, so the digits of a hex digest stay as they are: "3fa" becomes "3FA".
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The version goes into the member's content, so sets of different versions differ in bytes and in
// digest. Tests call this again to work out an expected digest, so equal versions must give equal
// bytes.
std::string SetArchive(const std::string& version) {
  testing_support::ZipArchive archive;
  testing_support::ZipMember member;
  member.name = "avvscan.dat";
  member.content = "scan " + version + "\n";
  // Method 8 is deflate in the ZIP format.
  member.method = 8;
  // Octal Unix mode: a regular file, rw-r--r--.
  member.external_attributes = testing_support::UnixAttributes(0100644);
  archive.members.push_back(member);
  return testing_support::BuildZip(archive);
}

class SiteSettingsTest : public ProgramTest {
 protected:
  static constexpr const char* kName = "avvdat-1001.zip";

  // The shipped program in place of the test build: its built-in server
  // never resolves, so only a setting can take it to the test's server.
  // The runs below then name the test's server unless told otherwise.
  void UseShippedProgram() {
    // copy_file without options fails when the target exists, so the test build has to go first.
    std::filesystem::remove(ExePath());
    std::filesystem::copy_file(testing_support::kShippedProgram, ExePath());
    shipped_ = true;
  }
  testing_support::ProcessResult RunWith(std::map<std::string, std::string> env) {
    // emplace keeps an entry that is already there, so a case that sets the base URL itself still
    // gets its own value through.
    if (shipped_) env.emplace(app::kBaseUrlVariable, Mirror());
    testing_support::ProcessOptions options;
    options.env = std::move(env);
    return Run({}, options);
  }
  std::string Mirror() const { return testing_support::ProgramBaseUrl(ServerPort()); }

  // Set 1000 installed, set 1001 published under `index_md5` with `archive`.
  void InstallOldSetThenPublish(const std::string& index_md5, const std::string& archive) {
    // The first run records set 1000's digest in the state file. Publishing a different
    // `index_md5` afterwards is what makes the next run see an update.
    Publish(Md5Of(SetArchive("1000")), "1000", "avvdat-1000.zip", "/current/", SetArchive("1000"));
    const auto result = RunWith({});
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(result.out, InstalledLines());
    Publish(index_md5, "1001", kName, "/current/", archive);
  }
  void ExpectOldSet() {
    EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "scan 1000\n");
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), Md5Of(SetArchive("1000")) + "\n1000\n");
  }

  bool shipped_ = false;
};

TEST_F(SiteSettingsTest, TheShippedProgramInstallsFromTheServerTheSettingNames) {
  UseShippedProgram();
  // "digest" is not the archive's MD5. The install succeeds because this run does not ask for the
  // check.
  Publish("digest", "1001", kName, "/current/", SetArchive("1001"));
  const auto result = RunWith({});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "scan 1001\n");
  EXPECT_EQ(RequestLines(), (std::vector<std::string>{
                                "GET /products/commonupdater2/avvdat.ini HTTP/1.0",
                                "GET /products/commonupdater2/current/avvdat-1001.zip HTTP/1.0"}));
}

TEST_F(SiteSettingsTest, AnEmptySettingLeavesTheBuiltInServer) {
  // The test build's built-in server is the test's own.
  Publish("digest", "1001", kName, "/current/", SetArchive("1001"));
  // Stays on the test build: the shipped program could not reach a server without a setting. As
  // `shipped_` is false, RunWith adds nothing to these two empty values.
  const auto result = RunWith({{app::kBaseUrlVariable, ""}, {app::kVerifyMd5Variable, ""}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, InstalledLines());
}

TEST_F(SiteSettingsTest, ASettingOfTheWrongFormIsRefusedBeforeAnyFetch) {
  UseShippedProgram();
  Publish("digest", "1001", kName, "/current/", SetArchive("1001"));
  // "old" differs from the published "digest", so a run that accepted its setting would find an
  // update to install. That gives the checks after the loop something to catch.
  WriteFile(ExeDir() + "tavrik.conf", "old\n1000\n");
  const std::string port = std::to_string(ServerPort());
  struct Case {
    std::string variable;
    std::string value;
    std::string message;
  };
  const std::string bad_url = "Invalid base URL in TAVRIK_UPDATE_BASE_URL: \"";
  // In order: a trailing slash, an upper-case scheme, a user and password, no scheme, and a check
  // value in the wrong case. In the last one RunWith still adds the valid Mirror(), so only the
  // check setting is at fault.
  const Case cases[] = {
      {app::kBaseUrlVariable, Mirror() + "/", bad_url + Mirror() + "/\""},
      {app::kBaseUrlVariable, "HTTPS://localhost:" + port + "/products/commonupdater2",
       bad_url + "HTTPS://localhost:" + port + "/products/commonupdater2\""},
      {app::kBaseUrlVariable, "https://u:p@localhost:" + port + "/products/commonupdater2",
       bad_url + "https://u:p@localhost:" + port + "/products/commonupdater2\""},
      {app::kBaseUrlVariable, "localhost:" + port, bad_url + "localhost:" + port + "\""},
      {app::kVerifyMd5Variable, "YES",
       "Invalid value of TAVRIK_UPDATE_VERIFY_MD5 (yes or no): \"YES\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = RunWith({{c.variable, c.value}});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(MaskAddresses(result.out), RaisedReport("Exception", c.message + "."));
    EXPECT_EQ(result.err, "");
  }
  // Looked at once after the loop: a single request from one of the cases would fail it.
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "old\n1000\n");
  EXPECT_FALSE(Exists(ExeDir() + "avvscan.dat"));
  EXPECT_FALSE(Exists(WorkDir() + "/" + kName));
}

TEST_F(SiteSettingsTest, WithTheCheckOnASubstitutedArchiveIsRefusedAndTheOldSetStays) {
  UseShippedProgram();
  const std::string published = Md5Of(SetArchive("1001"));
  // Also a well-formed archive, so unpacking alone would not reject it; only the comparison of
  // digests can.
  const std::string served = SetArchive("1001-substituted");
  InstallOldSetThenPublish(published, served);
  const auto result = RunWith({{app::kVerifyMd5Variable, "yes"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(MaskAddresses(result.out),
            CheckedLines() + "Update downloaded\n" +
                RaisedReport("Exception", std::string("Refusing to install \"") + kName +
                                              "\": its MD5 is " + Md5Of(served) +
                                              ", the index gives " + published + "."));
  ExpectOldSet();
}

TEST_F(SiteSettingsTest, WithTheCheckOnACutArchiveIsRefusedBeforeTheUnpacking) {
  const std::string whole = SetArchive("1001");
  // A ZIP file's closing record is at least 22 bytes long, so losing 10 bytes breaks the archive
  // itself. Unpacking would fail too, hence the match on the refusal's own text below.
  InstallOldSetThenPublish(Md5Of(whole), whole.substr(0, whole.size() - 10));
  const auto result = RunWith({{app::kVerifyMd5Variable, "yes"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.out.find("Exception:\nRefusing to install \"avvdat-1001.zip\": its MD5 is "),
            std::string::npos)
      << result.out;
  ExpectOldSet();
}

TEST_F(SiteSettingsTest, WithTheCheckOnTheRightArchivePassesInEitherLetterCase) {
  UseShippedProgram();
  const std::string archive = SetArchive("1001");
  for (const std::string& digest : {Md5Of(archive), Upper(Md5Of(archive))}) {
    SCOPED_TRACE(digest);
    InstallOldSetThenPublish(digest, archive);
    const auto result = RunWith({{app::kVerifyMd5Variable, "yes"}});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, InstalledLines());
    EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "scan 1001\n");
    // The state file keeps the digest in the letter case the index used, although the check
    // ignores case.
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), digest + "\n1001\n");
    std::filesystem::remove(ExeDir() + "tavrik.conf");
  }
}

TEST_F(SiteSettingsTest, WithoutTheCheckOrWithNoTheIndexDigestIsOnlyAChangeMarker) {
  for (const char* setting : {"", "no"}) {
    SCOPED_TRACE(setting);
    // In the first round there is no such file; remove then just returns false.
    std::filesystem::remove(ExeDir() + "tavrik.conf");
    InstallOldSetThenPublish("not the archive's digest", SetArchive("1001"));
    std::map<std::string, std::string> env;
    // The empty string stands for leaving the variable unset, not for setting it to an empty
    // value.
    if (*setting != '\0') env.emplace(app::kVerifyMd5Variable, setting);
    const auto result = RunWith(env);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, InstalledLines());
    EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "scan 1001\n");
  }
}

}  // namespace
}  // namespace e2e
