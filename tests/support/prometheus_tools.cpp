/*
 * Runs Prometheus's own tools against what a test has written. The NodeExporter constructor picks
 * a port, starts the exporter on it and repeats Get until an answer comes or the process ends;
 * Scrape then fetches the metrics through the same Get, and SampleValue picks one number out of
 * that text. PromtoolFindings stands apart and runs the checker once on a file.
 */
#include "support/prometheus_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/posix_file.h"
#include "support/wait.h"

namespace testing_support {

namespace {

constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nothing listens on now: the kernel's choice for a socket bound and
// closed at once. Another process could take it before node_exporter does;
// then node_exporter ends and the constructor says so.
int FreePort() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the kernel choose, and getsockname writes the chosen port back into
  // `address`. The port is free again when `fd` closes on return.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  return ntohs(address.sin_port);
}

// The whole HTTP/1.0 exchange, within `seconds`; "" when the connection is
// refused.
std::string Get(int port, const std::string& path, int seconds) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(port);
  if (!fd.valid()) throw std::runtime_error("socket failed");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Expected while the exporter is still starting: the empty answer makes the constructor's wait
    // try again.
    if (errno == ECONNREFUSED) return "";
    throw std::runtime_error("connect failed");
  }
  if (common::WriteAll(fd.get(), "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") != 0) {
    throw std::runtime_error("send failed");
  }
  std::string response;
  // One deadline covers the whole answer, so a server that sends a little at a time does not
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      throw std::runtime_error("no complete answer from node_exporter in time");
    }
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // An HTTP/1.0 request without keep-alive has the server close the connection after its reply,
    // so the end of the stream marks the end of the body and no length needs parsing.
    if (n == 0) return response;
    if (n < 0 && errno != EINTR) throw std::runtime_error("recv failed");
    if (n > 0) response.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// port_ must stay declared before process_: members are initialised in that order, and the
// arguments of process_ use the port.
NodeExporter::NodeExporter(const std::string& textfile_dir)
    : port_(FreePort()),
      process_(StartProcess(
          kNodeExporter,
          {"--collector.disable-defaults", "--collector.textfile",
           "--collector.textfile.directory=" + textfile_dir, "--web.disable-exporter-metrics",
           "--web.listen-address=127.0.0.1:" + std::to_string(port_)})) {
  bool answered = false;
  // An exporter that has ended, for instance because its port was taken, also satisfies the
  // condition. If Get throws in here, process_ is already built, so its destructor kills and reaps
  // the child.
  testing_support::WaitUntil([&] {
    answered = !Get(port_, "/", 10).empty();
    return answered || process_.Ended();
  });
  if (!answered) {
    ::kill(process_.pid(), SIGTERM);  // its log, not its timeout, is what is wanted now
    throw std::runtime_error("node_exporter did not answer: " + process_.Finish().err);
  }
}

std::string NodeExporter::Scrape() const {
  const std::string response = Get(port_, "/metrics", 30);
  const std::size_t body = response.find("\r\n\r\n");
  // rfind with position 0 tests for a prefix. The status is checked before the header end, so that
  // an error answer is quoted in the exception.
  if (response.rfind("HTTP/1.0 200 ", 0) != 0 && response.rfind("HTTP/1.1 200 ", 0) != 0) {
    throw std::runtime_error("node_exporter answered: " + response.substr(0, 200));
  }
  if (body == std::string::npos) throw std::runtime_error("no end of the headers");
  return response.substr(body + 4);
}

std::optional<double> SampleValue(std::string_view text, std::string_view series) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // The space after the name makes the match exact: "up" matches "up 1" but neither "up_total 3"
    // nor "up{job=\"x\"} 1". The strict size comparison keeps the index in range, and the first
    // matching line wins. stod stops after the number, so a timestamp behind it is ignored.
    if (line.size() > series.size() && line.substr(0, series.size()) == series &&
        line[series.size()] == ' ') {
      return std::stod(std::string(line.substr(series.size() + 1)));
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::string PromtoolFindings(const std::string& path) {
  // The path is passed as $0 instead of being pasted into the script, so spaces or quotes in it
  // are harmless. exec puts promtool in the shell's place, where the timeout's kill reaches it.
  const ProcessResult result =
      RunProcess("/bin/sh", {"-c", "exec promtool check metrics <\"$0\" 2>&1", path});
  if (result.exit_status == 0 && result.out.empty()) return "";
  return "exit status " + std::to_string(result.exit_status) + ": " + result.out + result.err;
}

}  // namespace testing_support
