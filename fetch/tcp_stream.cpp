/*
 * Opens a TCP connection and moves bytes over it without ever blocking longer than the time limit
 * in one wait for the peer. The socket is non-blocking: connect, recv and send are tried first,
 * and only when they cannot proceed does WaitForSocket poll until the socket is ready or the time
 * is up. Connect resolves one address, starts the connection and collects its outcome. Read and
 * WriteAll then loop over try and wait, each new wait getting the full limit again. The name
 * lookup itself is not covered by that limit.
 */
#include "fetch/tcp_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/ascii.h"
#include "common/sys_error.h"

namespace fetch {
namespace {

// Frees the whole list from its head; unique_ptr calls it only for a non-null pointer.
struct FreeAddrInfo {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

// Holds its own copy of the socket address, since the resolver's list is freed when Lookup
// returns. sockaddr_storage has room for IPv4 and IPv6 alike.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// `reason` says why when there is no address.
std::optional<Address> Lookup(const std::string& host, const std::string& port, int family,
                              int flags, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    // errno goes along because getaddrinfo reports a system failure as EAI_SYSTEM and leaves the
    // cause there; it has to be read before another call changes it.
    reason = common::ResolverErrorText(rc, errno);
    return std::nullopt;
  }
  const AddrInfoList list(found);
  // Bounds the memcpy below, which copies as many bytes as the resolver states.
  if (list->ai_addrlen > sizeof(Address::storage)) {
    reason = "an address too long for a socket";
    return std::nullopt;
  }
  Address address;
  std::memcpy(&address.storage, list->ai_addr, list->ai_addrlen);
  address.length = list->ai_addrlen;
  address.family = list->ai_family;
  return address;
}

// One address: a literal as it is, "localhost" as 127.0.0.1, a name by its
// first IPv4 address (hosts file, then DNS) and only without one by IPv6.
// `reason` says why when there is none: the IPv4 lookup's reason, which
// names a name that does not resolve at all.
std::optional<Address> Resolve(const std::string& host, const std::string& port,
                               std::string& reason) {
  // The C interfaces would silently cut a name at an embedded NUL.
  if (port.empty() || host.find('\0') != std::string::npos ||
      port.find('\0') != std::string::npos) {
    reason = port.empty() ? "an empty port" : "a NUL byte in the host or port";
    return std::nullopt;
  }
  const std::string target =
      common::EqualsIgnoringAsciiCase(host, "localhost") ? "127.0.0.1" : host;
  std::string ignored;
  // AI_NUMERICHOST accepts only a written address and asks no name server. Failing is normal for a
  // name, so its reason is dropped.
  if (auto literal = Lookup(target, port, AF_UNSPEC, AI_NUMERICHOST, ignored)) return literal;
  if (auto v4 = Lookup(target, port, AF_INET, 0, reason)) return v4;
  // The failure text goes to `ignored` so that `reason` keeps what the IPv4 lookup said. When this
  // lookup succeeds `reason` is still filled, so callers must go by the returned address.
  return Lookup(target, port, AF_INET6, 0, ignored);
}

std::unique_ptr<TcpStream> Failed(common::FetchFailure* failure, common::FetchPhase phase,
                                  std::string reason) {
  if (failure != nullptr) *failure = {phase, std::move(reason)};
  return nullptr;
}

}  // namespace

SocketWait WaitForSocket(int fd, bool for_write, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, on a clock that setting the system time does not move; each turn computes what is
  // left, so interruptions do not add up.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast cuts towards zero, so less than a millisecond overdue still counts as 0 and polls
    // once more. A timeout of 0 therefore normally gets one short poll.
    if (left.count() < 0) return SocketWait::kTimeout;
    pollfd entry{};
    entry.fd = fd;
    entry.events = for_write ? POLLOUT : POLLIN;
    // Round up so that a wait never ends a little before its time.
    const int rc =
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (rc > 0) return SocketWait::kReady;  // errors and hang-ups show in the next call
    if (rc == 0) {
      if (Clock::now() >= deadline) return SocketWait::kTimeout;
      continue;
    }
    if (errno != EINTR) return SocketWait::kError;
  }
}

// nullopt tells the caller to repeat its read. `for_write` exists because a read in the TLS layer
// can need the socket writable first.
std::optional<ReadResult> WaitInRead(int fd, bool for_write, std::chrono::milliseconds timeout) {
  switch (WaitForSocket(fd, for_write, timeout)) {
    case SocketWait::kReady:
      return std::nullopt;
    case SocketWait::kTimeout:
      return ReadResult{ReadResult::Status::kTimeout, 0};
    case SocketWait::kError:
      break;
  }
  return ReadResult{ReadResult::Status::kError, 0};
}

std::unique_ptr<TcpStream> TcpStream::Connect(const std::string& host, const std::string& port,
                                              std::chrono::milliseconds timeout,
                                              common::FetchFailure* failure) {
  using common::FetchPhase;
  std::string reason;
  const std::optional<Address> address = Resolve(host, port, reason);
  if (!address) return Failed(failure, FetchPhase::kNameLookup, std::move(reason));
  // Non-blocking from the start, so that connect returns at once and the wait below can bound it.
  // SOCK_CLOEXEC keeps the socket out of programs started later.
  common::UniqueFd fd(::socket(address->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Failed(failure, FetchPhase::kConnect, common::ErrnoText(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) !=
      0) {
    // An interrupted non-blocking connect goes on in the background, like
    // one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
      return Failed(failure, FetchPhase::kConnect, common::ErrnoText(errno));
    }
    switch (WaitForSocket(fd.get(), true, timeout)) {
      case SocketWait::kReady:
        break;
      case SocketWait::kTimeout:
        return Failed(failure, FetchPhase::kConnect,
                      "no answer within " + common::WaitText(timeout));
      case SocketWait::kError:
        return Failed(failure, FetchPhase::kConnect, common::ErrnoText(errno));
    }
    // Writable means only that the attempt has ended, not that it succeeded: a refused connection
    // also wakes the poll. SO_ERROR holds the outcome, 0 when connected.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return Failed(failure, FetchPhase::kConnect, common::ErrnoText(error));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(fd), timeout));
}

// `size` must not be 0: recv could then return 0, which is taken for the end of the connection.
ReadResult TcpStream::Read(char* buffer, std::size_t size) {
  // An error rather than an end, so that a body read up to the end of the connection is not taken
  // for complete.
  if (!fd_.valid()) return {ReadResult::Status::kError, 0};
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n > 0) return {ReadResult::Status::kData, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadResult::Status::kEnd, 0};
    if (errno == EINTR) continue;
    // A reset ends the connection just as a close does.
    if (errno == ECONNRESET) return {ReadResult::Status::kEnd, 0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadResult::Status::kError, 0};
    if (const auto ended = WaitInRead(fd_.get(), false, timeout_)) return *ended;
  }
}

// send may take only part of the data, so the front is cut off by what it took and the rest is
// tried again. The limit applies to each wait, so a slow but steady peer can make the whole call
// last longer.
bool TcpStream::WriteAll(std::string_view data) {
  if (!fd_.valid()) return WriteFailed("the connection is closed");
  while (!data.empty()) {
    // With MSG_NOSIGNAL, writing to a connection the peer has closed fails with EPIPE, reported as
    // false, instead of a signal that ends the process by default.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return WriteFailed("the connection accepted no more data");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailed(common::ErrnoText(errno));
    switch (WaitForSocket(fd_.get(), true, timeout_)) {
      case SocketWait::kReady:
        // Continues the while loop, not the switch: the same bytes are sent again.
        continue;
      case SocketWait::kTimeout:
        return WriteFailed("the server took nothing for " + common::WaitText(timeout_));
      case SocketWait::kError:
        return WriteFailed(common::ErrnoText(errno));
    }
  }
  return true;
}

// Always returns false, so that WriteAll can record the reason and fail in one statement. A later
// successful write does not clear the text.
bool TcpStream::WriteFailed(std::string reason) {
  write_failure_ = std::move(reason);
  return false;
}

void TcpStream::Close() {
  // The exchange is over by now: a failing close of a socket loses nothing.
  (void)fd_.Close();
}

}  // namespace fetch
