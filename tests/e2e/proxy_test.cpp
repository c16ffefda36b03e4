// The real program through a real squid as the site's proxy: the update
// installed through the tunnel with the server seeing what a direct run
// sends, a proxy that refuses, a setting the program refuses, and no proxy
// at all unless the program's own setting names one.
#include "fetch/proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/tavrik_update.h"
#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/squid_proxy.h"
#include "support/zip_builder.h"

namespace e2e {
namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::SquidOptions;
using testing_support::SquidProxy;
using testing_support::WriteFile;

constexpr const char* kName = "avvdat-1001.zip";
constexpr const char* kUser = "alice";
// A password with the characters a URL must encode; no output may show it.
constexpr const char* kPassword = "pr0xy:p@ss";
constexpr const char* kEncodedPassword = "pr0xy%3Ap%40ss";

std::string SampleArchive() {
  testing_support::ZipArchive archive;
  testing_support::ZipMember member;
  member.name = "avvscan.dat";
  member.content = "signatures 1001\n";
  member.external_attributes = testing_support::UnixAttributes(0100644);
  archive.members.push_back(member);
  return testing_support::BuildZip(archive);
}

SquidOptions WithUser() {
  SquidOptions options;
  options.users[kUser] = kPassword;
  return options;
}

class ProxyTest : public ProgramTest {
 protected:
  ProxyTest() {
    Publish("11111111111111111111111111111111", "1001", kName, "/current/", SampleArchive());
  }

  static ProcessOptions Through(const std::string& proxy_url, const std::string& credentials = "") {
    ProcessOptions options;
    options.env[fetch::kProxyVariable] = proxy_url;
    if (!credentials.empty()) options.env[fetch::kProxyCredentialsVariable] = credentials;
    return options;
  }
  static void ExpectNoPassword(const ProcessResult& result) {
    EXPECT_EQ(result.out.find(kPassword), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find(kEncodedPassword), std::string::npos) << result.out;
  }
  std::string TunnelEntry() const {
    return "CONNECT localhost:" + std::to_string(ServerPort()) + " " + kUser + " 200 TCP_TUNNEL";
  }
  // What a run prints when the index cannot be fetched.
  static std::string FailedFetchLines() {
    return std::string(app::kBanner) +
           "\nAn update is available, downloading, please be patient\n" +
           RaisedReport("EZipError", "No archive filename for examine operation.");
  }
};

TEST_F(ProxyTest, AnInstallationThroughSquidSendsTheServerWhatADirectOneSends) {
  SquidProxy squid(WithUser());
  const ProcessResult direct = Run();
  ASSERT_EQ(direct.out, InstalledLines());
  const std::vector<std::string> direct_requests = Requests();
  ASSERT_EQ(direct_requests.size(), 2U);
  EXPECT_TRUE(squid.AccessLog().empty());

  // The password from a file, as a systemd credential gives it; the URL
  // names the user only.
  std::filesystem::remove(ExeDir() + "tavrik.conf");
  WriteFile(Root() + "/proxy-credentials", std::string(kUser) + ":" + kPassword + "\n");
  const ProcessResult proxied =
      Run({}, Through(squid.Url(std::string(kUser) + "@"), Root() + "/proxy-credentials"));
  EXPECT_EQ(proxied.exit_status, 0);
  EXPECT_EQ(proxied.out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "signatures 1001\n");
  ExpectNoPassword(proxied);
  // Byte for byte what the direct run sent, and TLS with the same name.
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(requests.begin() + 2, requests.end()), direct_requests);
  for (const testing_support::TlsClientRecord& client : TlsClients()) {
    EXPECT_EQ(client.server_name, "localhost");
  }
  ASSERT_TRUE(squid.WaitForAccessLog(2));
  EXPECT_EQ(squid.AccessLog(), std::vector<std::string>(2, TunnelEntry()));

  // The credentials in the URL, percent-encoded: nothing new, one fetch.
  const ProcessResult again =
      Run({}, Through(squid.Url(std::string(kUser) + ":" + kEncodedPassword + "@")));
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.out, std::string(app::kBanner) + "\nUpdate checked!\n");
  ExpectNoPassword(again);
  ASSERT_TRUE(squid.WaitForAccessLog(3));
  EXPECT_EQ(squid.AccessLog().back(), TunnelEntry());
}

TEST_F(ProxyTest, AProxyThatRefusesTheTunnelEndsTheFetchAsNotCompleted) {
  SquidOptions refusing = WithUser();
  refusing.refuse_connect = true;
  struct Case {
    const char* name;
    SquidOptions squid;
    std::string user_info;
    std::string entry_end;  // of squid's log entry, after the target
  };
  const Case cases[] = {
      {"wrong password", WithUser(), std::string(kUser) + ":wrong@", " 407 TCP_DENIED"},
      {"no credentials", WithUser(), "", " - 407 TCP_DENIED"},
      {"CONNECT refused", refusing, std::string(kUser) + ":" + kEncodedPassword + "@",
       " alice 403 TCP_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SquidProxy squid(c.squid);
    const ProcessResult result = Run({}, Through(squid.Url(c.user_info)));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(MaskAddresses(result.out), FailedFetchLines());
    ExpectNoPassword(result);
    EXPECT_TRUE(Requests().empty());
    ASSERT_TRUE(squid.WaitForAccessLog(1));
    const std::string entry = squid.AccessLog().front();
    const std::string target = "CONNECT localhost:" + std::to_string(ServerPort());
    EXPECT_EQ(entry.substr(0, target.size()), target) << entry;
    EXPECT_NE(entry.find(c.entry_end, target.size()), std::string::npos) << entry;
  }
}

TEST_F(ProxyTest, WithoutItsOwnSettingTheProgramNeverAsksAProxy) {
  SquidProxy squid(WithUser());
  const std::string url = squid.Url(std::string(kUser) + ":" + kEncodedPassword + "@");
  for (const bool empty_setting : {false, true}) {
    SCOPED_TRACE(empty_setting ? "empty setting" : "no setting");
    std::filesystem::remove(ExeDir() + "tavrik.conf");
    ProcessOptions options;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      options.env[name] = url;
    }
    options.env["no_proxy"] = "";
    if (empty_setting) options.env[fetch::kProxyVariable] = "";
    const ProcessResult result = Run({}, options);
    EXPECT_EQ(result.out, InstalledLines());
  }
  EXPECT_EQ(Requests().size(), 4U);
  // Squid logs a tunnel once it has closed, maybe after the program ended:
  // once the entry of a run through it is there, any of the runs before
  // would be too.
  EXPECT_EQ(Run({}, Through(url)).exit_status, 1);
  ASSERT_TRUE(squid.WaitForAccessLog(1));
  EXPECT_EQ(squid.AccessLog(), std::vector<std::string>{TunnelEntry()});
}

TEST_F(ProxyTest, ARefusedSettingEndsTheRunWithAnErrorReportBeforeAnyFetch) {
  struct Case {
    std::string proxy;
    std::string credentials;
    std::string message;
  };
  const std::string credentials = Root() + "/missing-credentials";
  const Case cases[] = {
      {std::string("http://") + kUser + ":" + kPassword + "@proxy.example:99999", "",
       "The proxy setting TAVRIK_UPDATE_PROXY is refused: its port is not a number from 1 to "
       "65535."},
      {std::string("https://") + kUser + ":" + kEncodedPassword + "@proxy.example", "",
       "The proxy setting TAVRIK_UPDATE_PROXY is refused: it does not begin with http://."},
      {"http://proxy.example", credentials,
       "Unable to read the proxy credentials file \"" + credentials +
           "\": No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult result = Run({}, Through(c.proxy, c.credentials));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(MaskAddresses(result.out),
              std::string(app::kBanner) + "\n" + RaisedReport("Exception", c.message));
    ExpectNoPassword(result);
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace e2e
