#include "fetch/url_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fetch/tls_stream.h"
#include "fetch/url_fetch_internal.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/loopback_server.h"
#include "support/passthrough_mount.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"

namespace fetch {
namespace {

using testing_support::ExpectError;
using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::ReplyEnd;
using testing_support::WriteFile;

constexpr std::chrono::milliseconds kTimeout = 3000ms;
// For the cases that must run into the time limit.
constexpr std::chrono::milliseconds kShortTimeout = 200ms;

// A plain server whose next reply the test sets.
class UrlFetchTest : public ::testing::Test {
 protected:
  UrlFetchTest()
      : server_([this](const std::string&) {
          const std::lock_guard<std::mutex> lock(mutex_);
          return reply_;
        }) {}

  void SetReply(Reply reply) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }
  std::string Url(const std::string& path = "/file") const { return server_.BaseUrl() + path; }

  testing_support::ScratchDir dir_;
  std::mutex mutex_;
  Reply reply_ = Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  LoopbackServer server_;
};

TEST_F(UrlFetchTest, SendsTheRequestBytesTheServerExpects) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string tail =
      "Keep-Alive: 300\r\nConnection: keep-alive\r\n"
      "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n";
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/products/commonupdater2/avvdat.ini",
       "GET /products/commonupdater2/avvdat.ini HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n" +
           tail},
      {"http://localhost:" + port, "GET / HTTP/1.0\r\nHost: localhost:" + port + "\r\n" + tail},
      {"http://Aladdin:open%20sesame@localhost:" + port + "/a?b=c&d",
       "GET /a?b=c&d HTTP/1.0\r\nHost: localhost:" + port +
           "\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(FetchToFileWithTimeout(c.url, dir_ / "out", kTimeout));
    EXPECT_EQ(server_.Requests().back(), c.expected);
  }
  EXPECT_EQ(server_.Requests().size(), std::size(cases));
}

TEST_F(UrlFetchTest, StoresTheBodyOfEveryCompleteResponse) {
  struct Case {
    std::string name;
    Reply reply;
    std::string body;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length", Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), "hello"},
      {"chunked", Reply::Bytes(chunked + "1a;ext\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"),
       "abcdefghijklmnopqrstuvwxyz"},
      {"until close", Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nto the end"), "to the end"},
      {"until reset", Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nto the reset", ReplyEnd::kReset),
       "to the reset"},
      {"length, then the server stalls",
       Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", ReplyEnd::kStall), "hi"},
      {"interim 100", Reply::Bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nfinal"),
       "final"},
      {"no status line", Reply::Bytes("just text\nand more"), "just text\r\nand more"},
      {"LF-only lines", Reply::Bytes("HTTP/1.0 200 OK\nContent-Length: 3\n\nabc"), "abc"},
      {"404 page",
       Reply::Bytes("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>no</h1>"),
       "<h1>no</h1>"},
      {"302 redirect",
       Reply::Bytes("HTTP/1.0 302 Found\r\nLocation: http://elsewhere.invalid/\r\n"
                    "Content-Length: 5\r\n\r\nmoved"),
       "moved"},
      {"302 without body",
       Reply::Bytes("HTTP/1.0 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"), ""},
      {"204", Reply::Bytes("HTTP/1.1 204 No Content\r\n\r\n", ReplyEnd::kStall), ""},
      {"304",
       Reply::Bytes("HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", ReplyEnd::kStall),
       ""},
      {"length zero",
       Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ReplyEnd::kStall), ""},
      {"in pieces with pauses",
       Reply{{{"HTTP/1.1 200 OK\r", 0ms},
              {"\nContent-Le", 20ms},
              {"ngth: 4\r\n\r", 20ms},
              {"\nab", 20ms},
              {"cd", 20ms}},
             ReplyEnd::kStall},
       "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetReply(c.reply);
    const std::string path = dir_ / "out";
    WriteFile(path, "previous content that is longer than any body");
    ASSERT_TRUE(FetchToFileWithTimeout(Url(), path, kTimeout));
    EXPECT_EQ(ReadFile(path), c.body);
  }
}

TEST_F(UrlFetchTest, TheWaitForDataStartsAgainWithEveryPiece) {
  // Each pause is a quarter of the limit; together they are twice the limit.
  constexpr std::chrono::milliseconds kLimit = 400ms;
  constexpr std::chrono::milliseconds kPause = kLimit / 4;
  SetReply(Reply{{{"HTTP/1.1 200 OK\r\n", kPause},
                  {"Content-Length: 6\r\n", kPause},
                  {"X-Pad: 1\r\n", kPause},
                  {"\r\n", kPause},
                  {"ab", kPause},
                  {"cd", kPause},
                  {"e", kPause},
                  {"f", kPause}},
                 ReplyEnd::kStall});
  ASSERT_TRUE(FetchToFileWithTimeout(Url(), dir_ / "out", kLimit));
  EXPECT_EQ(ReadFile(dir_ / "out"), "abcdef");
}

TEST_F(UrlFetchTest, LeavesTheFileAloneWhenTheExchangeDoesNotComplete) {
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      {"closed before the length",
       Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")},
      {"reset before the length",
       Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", ReplyEnd::kReset)},
      {"chunked body cut",
       Reply::Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")},
      {"header block cut", Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n")},
      {"nothing at all", Reply::Bytes("")},
      {"reset at once", Reply::Bytes("", ReplyEnd::kReset)},
      {"stall before the status line", Reply::Bytes("", ReplyEnd::kStall)},
      {"stall in the header", Reply::Bytes("HTTP/1.0 200 OK\r\nX: y\r\n", ReplyEnd::kStall)},
      {"stall in the body",
       Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc", ReplyEnd::kStall)},
      {"stall until close", Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nabc", ReplyEnd::kStall)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetReply(c.reply);
    WriteFile(dir_ / "kept", "earlier");
    EXPECT_FALSE(FetchToFileWithTimeout(Url(), dir_ / "kept", kShortTimeout));
    EXPECT_EQ(ReadFile(dir_ / "kept"), "earlier");
    EXPECT_FALSE(FetchToFileWithTimeout(Url(), dir_ / "absent", kShortTimeout));
    EXPECT_FALSE(testing_support::Exists(dir_ / "absent"));
  }
}

TEST_F(UrlFetchTest, FailsQuietlyWhenNothingListens) {
  // A bound socket that never listens: its port refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  for (const std::string& url : std::initializer_list<std::string>{
           "http://127.0.0.1:" + port + "/x", "https://localhost:" + port + "/x",
           "http://127.0.0.1:/x", "http://127.0.0.1:99999/x",
           std::string("http://local\0host:", 18) + port + "/"}) {
    SCOPED_TRACE(url);
    // An unusable path shows that a failed exchange never even opens it.
    EXPECT_FALSE(FetchToFileWithTimeout(url, "", kTimeout));
  }
  ::close(fd);
}

// Exit statuses of a child that could not be given its own hosts file.
constexpr int kNoPrivateHosts = 90;
constexpr int kOtherResolverOrder = 91;

// Runs `body` in a child process that sees the file `hosts` as /etc/hosts:
// a private mount namespace (a user namespace too when not root) with the
// file bound over the system's. Returns the child's exit status.
int WithHostsFile(const std::string& hosts, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      ::_exit(kNoPrivateHosts);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoPrivateHosts);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first address the system's resolver gives for `name` in `family`.
std::string FirstAddress(const std::string& name, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void* address =
      found->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  ::inet_ntop(found->ai_family, address, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

// A socket bound to `address`:`port` that never listens: connections to it
// are refused, whatever else may run on this machine.
struct RefusingSocket {
  RefusingSocket(int family, const std::string& address, int port)
      : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
      length = sizeof *in6;
    }
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  }
  ~RefusingSocket() {
    if (fd >= 0) ::close(fd);
  }
  RefusingSocket(const RefusingSocket&) = delete;
  RefusingSocket& operator=(const RefusingSocket&) = delete;

  int fd;
  bool bound = false;
};

TEST_F(UrlFetchTest, ResolvesANameToItsFirstIPv4AddressAndTriesNoOther) {
  const std::string hosts = dir_ / "hosts";
  WriteFile(hosts,
            "127.0.0.1 localhost\n"
            // IPv6 listed first: an unordered lookup would take ::1.
            "::1 dual.tavrik.test\n"
            "127.0.0.1 dual.tavrik.test\n"
            // The first address refuses; the second would answer.
            "127.0.0.2 twice.tavrik.test\n"
            "127.0.0.3 twice.tavrik.test\n");
  LoopbackServer second([](const std::string&) { return Reply::Bytes("HTTP/1.0 200 OK\r\n\r\n"); },
                        std::nullopt, 0, "127.0.0.3");
  const RefusingSocket first(AF_INET, "127.0.0.2", second.port());
  ASSERT_TRUE(first.bound) << "cannot bind 127.0.0.2:" << second.port();
  const RefusingSocket v6(AF_INET6, "::1", server_.port());  // none when IPv6 is off

  const std::string dual = "http://dual.tavrik.test:" + std::to_string(server_.port()) + "/";
  const std::string twice = "http://twice.tavrik.test:" + std::to_string(second.port()) + "/";
  const int status = WithHostsFile(hosts, [&] {
    // The case of two IPv4 addresses shows something only when the resolver
    // keeps their order.
    const std::string first_found = FirstAddress("twice.tavrik.test", AF_INET);
    if (first_found.empty()) return kNoPrivateHosts;  // the bound file is not read
    if (first_found != "127.0.0.2") return kOtherResolverOrder;
    const bool dual_fetched = FetchToFileWithTimeout(dual, dir_ / "dual", kTimeout);
    const bool twice_fetched = FetchToFileWithTimeout(twice, dir_ / "twice", kTimeout);
    return (dual_fetched ? 1 : 0) | (twice_fetched ? 2 : 0);
  });
  if (status == kNoPrivateHosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts here";
  if (status == kOtherResolverOrder) {
    GTEST_SKIP() << "the resolver here reorders two IPv4 addresses of one name";
  }
  ASSERT_LT(status, 4) << "child ended with status " << status;
  EXPECT_TRUE((status & 1) != 0) << "dual.tavrik.test was not fetched over IPv4";
  if ((status & 1) != 0) {
    EXPECT_EQ(ReadFile(dir_ / "dual"), "ok");
  }
  EXPECT_FALSE((status & 2) != 0) << "twice.tavrik.test was fetched from its second address";
  EXPECT_EQ(second.Connections(), 0);
}

TEST_F(UrlFetchTest, StoresLargeBodiesWhole) {
  std::string body(24 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i ^ (i >> 11));
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "HTTP/1.0 200 OK\r\n\r\n" + body,
  };
  for (const std::string& reply : replies) {
    SetReply(Reply::Bytes(reply));
    ASSERT_TRUE(FetchToFileWithTimeout(Url(), dir_ / "big", kTimeout));
    EXPECT_TRUE(ReadFile(dir_ / "big") == body);
  }
}

TEST_F(UrlFetchTest, CreatesTheFileWithTheUsualPermissions) {
  const mode_t previous = ::umask(027);
  const bool fetched = FetchToFileWithTimeout(Url(), dir_ / "new", kTimeout);
  ::umask(previous);
  ASSERT_TRUE(fetched);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(UrlFetchTest, RaisesEFCreateErrorWhenThePathCannotBeOpened) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"", "Unable to create file \"\": No such file or directory"},
      {dir_.path(), "Unable to create file \"" + dir_.path() + "\": Is a directory"},
      {dir_ / "missing/file",
       "Unable to create file \"" + dir_.path() + "/missing/file\": No such file or directory"},
      {std::string("nul\0byte", 8),
       "Unable to create file \"" + std::string("nul\0byte", 8) + "\": Invalid argument"},
  };
  // A relative path that went wrong writes here.
  const testing_support::WorkingDirectory in_scratch(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectError([&] { FetchToFileWithTimeout(Url(), c.path, kTimeout); }, "EFCreateError",
                c.message);
  }
  EXPECT_FALSE(testing_support::Exists(dir_ / "nul"));
}

TEST_F(UrlFetchTest, LeavesAFileLockedByAnotherProcessUnchanged) {
  const std::string path = dir_ / "locked";
  WriteFile(path, "held elsewhere");
  const testing_support::LockHolder other(path, testing_support::LockHolder::Kind::kExclusive);
  ExpectError([&] { FetchToFileWithTimeout(Url(), path, kTimeout); }, "EFCreateError",
              "Unable to create file \"" + path + "\": Resource temporarily unavailable");
  EXPECT_EQ(ReadFile(path), "held elsewhere");
}

// The names in `dir`, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The body reaches the path only once it is complete, and then as if the
// file there had been rewritten in place: through a link, into the same
// file with its mode, owner and other names.
TEST_F(UrlFetchTest, WritesTheFileAtThePathAsARewriteInPlaceWould) {
  const std::string body(3 * 1024 * 1024 + 11, 'x');
  SetReply(Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body));
  std::filesystem::create_directory(dir_ / "other");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> set_up;
    std::string written;  // the file that must hold the body; empty: the path
    mode_t mode;          // its mode afterwards
  };
  const Case cases[] = {
      {"no file yet", [](const std::string&) {}, "", 0644},
      {"a link to a missing file in another directory",
       [&](const std::string& path) { std::filesystem::create_symlink(dir_ / "other/a", path); },
       "other/a", 0644},
      {"a link to an existing file",
       [&](const std::string& path) {
         WriteFile(dir_ / "other/b", "old");
         std::filesystem::create_symlink(dir_ / "other/b", path);
       },
       "other/b", 0644},
      {"an existing file of another mode and owner, with a second name",
       [&](const std::string& path) {
         WriteFile(path, "old content");
         ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }
         ASSERT_EQ(::link(path.c_str(), (dir_ / "other/second").c_str()), 0);
       },
       "other/second", 0600},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / ("target" + std::to_string(++round));
    c.set_up(path);
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    const mode_t previous = ::umask(022);
    const bool fetched = FetchToFileWithTimeout(Url(), path, kTimeout);
    ::umask(previous);
    ASSERT_TRUE(fetched);
    EXPECT_TRUE(ReadFile(path) == body);
    const std::string written = c.written.empty() ? path : dir_ / c.written;
    EXPECT_TRUE(ReadFile(written) == body);
    struct stat after {};
    ASSERT_EQ(::stat(written.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    if (existed) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    if (!c.written.empty()) {
      struct stat link {};
      ASSERT_EQ(::lstat(path.c_str(), &link), 0);
      EXPECT_EQ(S_ISLNK(link.st_mode), c.name.find("link") != std::string::npos);
    }
  }
}

// Megabytes of body arrive before the exchange fails: none of them is left
// anywhere, and the path stays as it was.
TEST_F(UrlFetchTest, AnExchangeThatFailsAfterMuchOfTheBodyLeavesNothingBehind) {
  const std::string part(6 * 1024 * 1024, 'p');
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(2 * part.size()) + "\r\n\r\n";
  const Reply replies[] = {
      Reply::Bytes(head + part),
      Reply::Bytes(head + part, ReplyEnd::kReset),
      Reply::Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n600000\r\n" + part),
  };
  const std::string dir = dir_ / "d";
  std::filesystem::create_directory(dir);
  WriteFile(dir + "/kept", "earlier");
  for (const Reply& reply : replies) {
    SetReply(reply);
    EXPECT_FALSE(FetchToFileWithTimeout(Url(), dir + "/kept", kShortTimeout));
    EXPECT_FALSE(FetchToFileWithTimeout(Url(), dir + "/absent", kShortTimeout));
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"kept"});
    EXPECT_EQ(ReadFile(dir + "/kept"), "earlier");
  }
  // A body over the limit the caller set, likewise.
  SetReply(Reply::Bytes("HTTP/1.0 200 OK\r\n\r\n" + part + part));
  EXPECT_FALSE(FetchToFileWithTimeout(Url(), dir + "/absent", kTimeout, part.size()));
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"kept"});
}

// Where the file system has no unnamed files, the body is written under a
// name of the program's own beside the target, which never stays.
TEST_F(UrlFetchTest, WhereNoUnnamedFilesExistTheTemporaryNameNeverStays) {
  const std::string unavailable = testing_support::PassthroughMount::Unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string backing = dir_ / "backing";
  const std::string mounted = dir_ / "mounted";
  std::filesystem::create_directory(backing);
  std::filesystem::create_directory(mounted);
  const testing_support::PassthroughMount mount(backing, mounted);
  ASSERT_TRUE(mount.mounted()) << mount.result().err;
  const std::string body(2 * 1024 * 1024 + 5, 'f');
  const std::string whole =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Cut short: the name made for it goes again.
  SetReply(Reply::Bytes(whole.substr(0, whole.size() - 1)));
  EXPECT_FALSE(FetchToFileWithTimeout(Url(), mounted + "/file", kTimeout));
  EXPECT_TRUE(Entries(backing).empty());
  // Complete, with no file yet and over an existing one, which keeps its mode.
  SetReply(Reply::Bytes(whole));
  ASSERT_TRUE(FetchToFileWithTimeout(Url(), mounted + "/file", kTimeout));
  EXPECT_TRUE(ReadFile(backing + "/file") == body);
  WriteFile(backing + "/kept", "old");
  ASSERT_EQ(::chmod((backing + "/kept").c_str(), 0604), 0);
  ASSERT_TRUE(FetchToFileWithTimeout(Url(), mounted + "/kept", kTimeout));
  EXPECT_TRUE(ReadFile(backing + "/kept") == body);
  struct stat info {};
  ASSERT_EQ(::stat((backing + "/kept").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(Entries(backing), (std::vector<std::string>{"file", "kept"}));
}

TEST(WriteBodyToFile, RaisesEWriteErrorWhenTheDeviceIsFull) {
  ExpectError([&] { WriteBodyToFile("/dev/full", "some bytes"); }, "EWriteError",
              "Stream write error");
}

TEST(FetchToFile, StartsTlsMoreThanOnceWithoutHarm) {
  EXPECT_TRUE(InitTls());
  InitTls();
  InitTls();
  EXPECT_TRUE(InitTls());
  // And a TLS fetch still works after the repeated start-up.
  const testing_support::ScratchDir dir;
  const testing_support::TestCertificates certs = testing_support::MakeTestCertificates(dir.path());
  const char* previous = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved =
      previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
  ASSERT_EQ(::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1), 0);
  LoopbackServer server(
      [](const std::string&) { return Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nsafe"); },
      testing_support::ServerTls{certs.cert, certs.key});
  const bool fetched = FetchToFileWithTimeout(server.BaseUrl() + "/", dir / "out", kTimeout);
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(fetched);
  EXPECT_EQ(ReadFile(dir / "out"), "safe");
}

}  // namespace
}  // namespace fetch
