// What a fetch that does not complete says of itself: the phase it stopped
// in and the reason the system, the TLS library or the server's behaviour
// gave, against real servers on loopback. The fetch still only returns
// false; the errors it raises carry their cause beside the message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/diagnostics.h"
#include "common/errors.h"
#include "fetch/trusted_ca_test.h"
#include "fetch/url_fetch.h"
#include "fetch/url_fetch_internal.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"

namespace fetch {
namespace {

using namespace std::chrono_literals;
using common::FetchPhase;
using testing_support::LoopbackServer;
using testing_support::Reply;
using testing_support::ReplyEnd;
using testing_support::ServerTls;

// Rows that expect some other failure get ten times the limit of the stalling ones, so a slow
// machine does not turn their cause into a timeout.
constexpr std::chrono::milliseconds kTimeout = 3000ms;
// For the cases that run into the time limit.
constexpr std::chrono::milliseconds kShortTimeout = 300ms;

// A port on loopback that refuses every connection: bound, never listening.
class RefusingPort {
 public:
  // The port in the zeroed address is 0, so bind lets the kernel pick a free one, and getsockname
  // then writes the chosen number back into address. Holding the port bound keeps other sockets
  // from taking it, and since listen is never called, a connection attempt is answered with a
  // refusal.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no port to refuse connections on");
    }
    // The kernel returns the port in network byte order; the URL needs it in host order.
    port_ = ntohs(address.sin_port);
  }
  // Closing gives the port back, so the object has to live until the fetch has been made.
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after its number had been
  // reused.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A name the resolver refuses itself, without asking any name server: a
// label longer than 63 bytes, under a domain that never resolves anyway.
std::string UnresolvableHost() { return std::string(64, 'a') + ".invalid"; }

// Serve starts the server a case needs, and dir_ takes the output files. The certificates come
// from the base class through certs_, whose ca_cert is what SSL_CERT_FILE names outside the one
// case that replaces it.
class FetchFailureTest : public TrustedCaTest {
 protected:
  // Gives the same reply whatever the request. Without tls the server speaks plain HTTP.
  static std::unique_ptr<LoopbackServer> Serve(const Reply& reply,
                                               std::optional<ServerTls> tls = std::nullopt) {
    // The reply is captured by copy because callers pass temporaries such as Reply::Bytes(...),
    // which are gone once Serve returns while the server still has to answer.
    return std::make_unique<LoopbackServer>([reply](const std::string&) { return reply; },
                                            std::move(tls));
  }

  testing_support::ScratchDir dir_;
};

TEST_F(FetchFailureTest, NamesThePhaseAndTheReasonOfEachCause) {
  const Reply ok = Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const ServerTls trusted{certs_->cert, certs_->key};
  // The set_up callback stores what it starts through its two reference parameters, so the server
  // or port outlives the callback and is still there during the fetch. The last three members have
  // defaults; initialization is positional, so a row that sets max_body must also spell out
  // timeout and trust.
  struct Case {
    const char* name;
    // Starts what the case needs and returns the URL to fetch.
    std::function<std::string(std::unique_ptr<LoopbackServer>&, std::unique_ptr<RefusingPort>&)>
        set_up;
    FetchPhase phase;
    // Compared in full, so the texts from the system and from the TLS library must match to the
    // letter.
    std::string reason;
    std::chrono::milliseconds timeout = kTimeout;
    // Empty leaves the variable alone. The row that sets it names the self-signed certificate,
    // which did not issue the server's certificate, so verification finds no issuer.
    std::string trust = {};  // SSL_CERT_FILE instead of the test CA
    // The last row sets this to 1 while its server sends the two bytes "ok", so the body is one
    // byte too long.
    std::size_t max_body = kMaxBodySize;
  };
  const Case cases[] = {
      {"nothing listening",
       [](auto&, auto& refusing) {
         refusing = std::make_unique<RefusingPort>();
         return "https://localhost:" + std::to_string(refusing->port()) + "/x";
       },
       FetchPhase::kConnect, "Connection refused"},
      {"a name that does not resolve",
       [](auto&, auto&) { return "https://" + UnresolvableHost() + "/x"; }, FetchPhase::kNameLookup,
       "Name or service not known"},
      {"a CA that is not trusted",
       [&](auto& server, auto&) { return (server = Serve(ok, trusted))->BaseUrl() + "/x"; },
       FetchPhase::kTlsHandshake,
       "certificate verify failed: unable to get local issuer certificate", kTimeout,
       certs_->self_signed_cert},
      {"a certificate for another name",
       [&](auto& server, auto&) {
         return (server = Serve(ok, ServerTls{certs_->wrong_host_cert, certs_->wrong_host_key}))
                    ->BaseUrl() +
                "/x";
       },
       FetchPhase::kTlsHandshake, "certificate verify failed: hostname mismatch"},
      {"a self-signed certificate",
       [&](auto& server, auto&) {
         return (server = Serve(ok, ServerTls{certs_->self_signed_cert, certs_->self_signed_key}))
                    ->BaseUrl() +
                "/x";
       },
       FetchPhase::kTlsHandshake, "certificate verify failed: self-signed certificate"},
      {"an expired certificate",
       [&](auto& server, auto&) {
         return (server = Serve(ok, ServerTls{certs_->expired_cert, certs_->expired_key}))
                    ->BaseUrl() +
                "/x";
       },
       FetchPhase::kTlsHandshake, "certificate verify failed: certificate has expired"},
      {"http against a TLS port",
       [&](auto& server, auto&) {
         // The client sends its request in the clear, so there is no handshake on its side that
         // could fail. What it notices is a connection that ends without a response header, hence
         // the read phase.
         return "http://127.0.0.1:" + std::to_string((server = Serve(ok, trusted))->port()) + "/x";
       },
       FetchPhase::kReadResponse, "the connection ended before the end of the response header"},
      {"a server that stalls before it answers",
       [&](auto& server, auto&) {
         // The empty reply is sent after a completed handshake and then nothing follows, so the
         // failure belongs to reading. The 300 ms in the expected reason is kShortTimeout, and the
         // two must change together.
         return (server = Serve(Reply::Bytes("", ReplyEnd::kStall), trusted))->BaseUrl() + "/x";
       },
       FetchPhase::kReadResponse, "nothing received for 300 ms", kShortTimeout},
      {"a server that stalls in the body",
       [&](auto& server, auto&) {
         // The header promises 9 bytes and 3 arrive before the stall, so the time limit is also
         // shown to cover the body.
         return (server = Serve(Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc",
                                             ReplyEnd::kStall)))
                    ->BaseUrl() +
                "/x";
       },
       FetchPhase::kReadResponse, "nothing received for 300 ms", kShortTimeout},
      {"a body cut short",
       [&](auto& server, auto&) {
         // The same 3 of 9 bytes, but here the connection ends instead of stalling, which must be
         // reported as a cut body and not as a timeout.
         return (server = Serve(Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc")))
                    ->BaseUrl() +
                "/x";
       },
       FetchPhase::kReadResponse, "the connection ended before the end of the body"},
      {"a body over the limit",
       [&](auto& server, auto&) { return (server = Serve(ok))->BaseUrl() + "/x"; },
       FetchPhase::kReadResponse, "a body longer than 1 bytes", kTimeout, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case's server or port is torn down before the next case
    // starts.
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<RefusingPort> refusing;
    const std::string url = c.set_up(server, refusing);
    if (!c.trust.empty()) {
      ASSERT_EQ(::setenv("SSL_CERT_FILE", c.trust.c_str(), 1), 0);
    }
    common::FetchFailure failure;
    const bool fetched = FetchToFileWithTimeout(url, dir_ / "out", c.timeout, c.max_body, &failure);
    // Put back after each fetch, whether or not the case changed it, so that the next case trusts
    // the test CA again.
    ASSERT_EQ(::setenv("SSL_CERT_FILE", certs_->ca_cert.c_str(), 1), 0);
    EXPECT_FALSE(fetched);
    EXPECT_EQ(common::FetchPhaseName(failure.phase), common::FetchPhaseName(c.phase));
    EXPECT_EQ(failure.reason, c.reason);
    // All cases share this path, so a file left behind by one would make the later ones fail as
    // well.
    EXPECT_FALSE(testing_support::Exists(dir_ / "out"));
  }
}

// Here the server answers properly and the output file is what fails: it cannot be created, cannot
// be written, or is locked. Such failures are raised as exceptions instead of being returned as
// false.
TEST_F(FetchFailureTest, TheErrorsOfTheFileCarryTheirCause) {
  LoopbackServer server(
      [](const std::string&) { return Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nbody"); });
  const std::string locked = dir_ / "locked";
  testing_support::WriteFile(locked, "held");
  // The file must exist before it can be locked, and the holder stays in scope for the whole test
  // so that the lock is in force when the last case runs. Its pid is expected in the cause.
  const testing_support::LockHolder holder(locked, testing_support::LockHolder::Kind::kExclusive);
  const std::string missing = dir_ / "no-dir/out";
  struct Case {
    std::string path;
    std::string class_name;
    std::string cause_start;
  };
  // The missing directory fails on creation. /dev/full can be opened but refuses every write for
  // lack of space, which is why it alone expects EWriteError.
  for (const Case& c : {
           Case{missing, "EFCreateError",
                "cannot create " + missing + ": No such file or directory"},
           Case{"/dev/full", "EWriteError", "cannot write /dev/full: No space left on device"},
           Case{locked, "EFCreateError",
                locked + " is locked by process " + std::to_string(holder.pid())},
       }) {
    SCOPED_TRACE(c.path);
    try {
      FetchToFileWithTimeout(server.BaseUrl() + "/", c.path, kTimeout);
      // Reached only when the call returns, with either result; without it a fetch that raised
      // nothing would pass unnoticed.
      ADD_FAILURE() << "nothing raised";
    } catch (const common::Exception& error) {
      EXPECT_EQ(error.ClassName(), c.class_name);
      // Only the beginning is compared, and the whole cause is printed on a mismatch.
      EXPECT_EQ(error.cause().substr(0, c.cause_start.size()), c.cause_start) << error.cause();
      // The report itself stays as it was.
      EXPECT_EQ(error.message().find(" is locked "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace fetch
