// Faulty servers on loopback against the fetch, with a short time limit: a
// fetch that does not complete returns false and leaves `path` as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fetch/http_response.h"
#include "fetch/url_fetch.h"
#include "fetch/url_fetch_internal.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::Reply;
using testing_support::ReplyEnd;

// Must stay well above Drip's 3 ms pauses and well below the 10000 ms stall of Pieces, or the drip
// cases would time out and the stall cases would not.
constexpr auto kLimit = 400ms;  // the fetch's wait for the next piece of data

struct ServerCase {
  const char* title;
  Reply reply;
  bool completed;
  std::string body = {};  // the file's content when completed
};

// Sends the parts without pauses and then ends the connection in the given way; `stall` matters
// only with ReplyEnd::kStall.
Reply Pieces(std::vector<std::string> parts, ReplyEnd end,
             std::chrono::milliseconds stall = 10000ms) {
  Reply reply;
  for (auto& part : parts) reply.pieces.push_back({std::move(part), 0ms});
  reply.end = end;
  reply.stall = stall;
  return reply;
}

// Makes one piece per byte, so the response is sent split between all its bytes. The 43 bytes of
// the "hello" case take at least 43 * 3 = 129 ms in all.
Reply Drip(const std::string& bytes) {
  Reply reply;
  for (char c : bytes) reply.pieces.push_back({std::string(1, c), 3ms});
  return reply;
}

// Two cases succeed without a complete framed body. With neither a length nor chunks, the end of
// the connection ends the body, even if it is a reset; and a 26-digit length, too big for 64 bits,
// is expected to count as no length. The 15-digit length does fit, so its short body is a failure.
// Chunk sizes are hexadecimal: "10" announces 16 bytes, of which 3 arrive.
std::vector<ServerCase> Cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Over the cap by itself, whatever text a case puts before it.
  const std::string long_line(fetch::kMaxHeaderLine + 16, 'x');
  return {
      {"reset during the status line", Pieces({"HTTP/1.1 20"}, ReplyEnd::kReset), false},
      {"reset during the header", Pieces({ok + "Content-Le"}, ReplyEnd::kReset), false},
      {"reset during a length-framed body",
       Pieces({ok + "Content-Length: 100\r\n\r\n", "0123456789"}, ReplyEnd::kReset), false},
      {"close before the announced length",
       Pieces({ok + "Content-Length: 100\r\n\r\n0123456789"}, ReplyEnd::kClose), false},
      {"close before anything was sent", Pieces({}, ReplyEnd::kClose), false},
      {"close inside the header block", Pieces({ok + "Server: x\r\n"}, ReplyEnd::kClose), false},
      {"chunked body cut off inside a chunk",
       Pieces({ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc"}, ReplyEnd::kClose),
       false},
      {"chunked body cut off after a chunk",
       Pieces({ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, ReplyEnd::kClose), false},
      {"chunked body reset",
       Pieces({ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel"}, ReplyEnd::kReset), false},
      {"stall inside the header", Pieces({ok + "Content-Length: 3\r\n"}, ReplyEnd::kStall), false},
      {"stall inside a length-framed body",
       Pieces({ok + "Content-Length: 10\r\n\r\nabc"}, ReplyEnd::kStall), false},
      {"stall of a body that runs to the close", Pieces({ok + "\r\nabc"}, ReplyEnd::kStall), false},
      {"a status line longer than the cap",
       Pieces({"HTTP/1.1 200 " + long_line + "\r\n\r\n"}, ReplyEnd::kClose), false},
      {"a header line longer than the cap",
       Pieces({ok + "X-Long: " + long_line + "\r\nContent-Length: 2\r\n\r\nok"}, ReplyEnd::kClose),
       false},
      {"a huge announced length with a short body",
       Pieces({ok + "Content-Length: 999999999999999\r\n\r\nshort"}, ReplyEnd::kClose), false},
      {"a length larger than any integer",
       Pieces({ok + "Content-Length: 99999999999999999999999999\r\n\r\nshort"}, ReplyEnd::kClose),
       true, "short"},
      {"one byte at a time with pauses shorter than the limit",
       Drip(ok + "Content-Length: 5\r\n\r\nhello"), true, "hello"},
      {"one byte at a time, chunked",
       Drip(ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), true, "abc"},
      {"a reset ends a body that runs to the close",
       Pieces({ok + "\r\nall of it"}, ReplyEnd::kReset), true, "all of it"},
  };
}

void RunCases(const std::optional<testing_support::ServerTls>& tls) {
  for (ServerCase& c : Cases()) {
    SCOPED_TRACE(c.title);
    // The handler ignores the request and gives out a copy of the same reply for each connection.
    // A new server and directory per case keep one case's file and connections from affecting the
    // next.
    LoopbackServer server([reply = c.reply](const std::string&) { return reply; }, tls);
    testing_support::ScratchDir dir;
    const std::string path = dir / "avvdat.ini";
    testing_support::WriteFile(path, "previous content\n");
    const bool completed =
        fetch::FetchToFileWithTimeout(server.BaseUrl() + "/avvdat.ini", path, kLimit);
    EXPECT_EQ(completed, c.completed);
    // The old content must survive a failure exactly; a file that was removed fails as well, since
    // ReadFile throws.
    EXPECT_EQ(testing_support::ReadFile(path), c.completed ? c.body : "previous content\n");
  }
}

TEST(ServerFaultTest, PlainFetchThatDoesNotCompleteLeavesThePreviousFile) {
  RunCases(std::nullopt);
}

TEST(ServerFaultTest, TlsFetchThatDoesNotCompleteLeavesThePreviousFile) {
  testing_support::ScratchDir certs_dir;
  const auto certs = testing_support::MakeTestCertificates(certs_dir.path());
  // OpenSSL takes its default CA file from this variable, so it is set before InitTls and the
  // first fetch; the fetch can then accept the test authority.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1), 0);
  fetch::InitTls();
  RunCases(testing_support::ServerTls{certs.cert, certs.key});
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
