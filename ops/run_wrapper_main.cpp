// tavrik-update-run: starts the updater for a service manager or cron and
// tells them how the run went. The program's output passes through
// unchanged; on the journal every line carries its priority, the error
// report's at err. The exit status is 0 after an installation or when there
// was nothing new, 75 when the run failed, 73 when the outcome could not be
// recorded, 64 for a bad command line. The outcome goes to the status file,
// and for Prometheus to a metrics file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/installed_state.h"
#include "common/posix_file.h"
#include "common/sys_error.h"
#include "ops/ages.h"
#include "ops/defaults.h"
#include "ops/line_splitter.h"
#include "ops/metrics.h"
#include "ops/raw_terminal.h"
#include "ops/run_outcome.h"
#include "ops/run_status.h"
#include "ops/small_files.h"

extern char** environ;

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 64;       // EX_USAGE
constexpr int kExitCantCreate = 73;  // EX_CANTCREAT: the status file
constexpr int kExitTempFail = 75;    // EX_TEMPFAIL: the run failed; the next may work

// Journal priorities, as the "<N>" line prefix gives them.
constexpr int kErr = 3;
constexpr int kWarning = 4;
constexpr int kInfo = 6;

constexpr char kUsage[] =
    "Usage: tavrik-update-run [--status-file FILE] [--data-dir DIR]\n"
    "                         [--cache-dir DIR [--prune-after AGE]] [--metrics-dir DIR]\n"
    "                         [--] PROGRAM [ARGUMENT...]\n"
    "Runs PROGRAM (the updater) and records the outcome of the run in FILE.\n"
    "  --status-file FILE  the status file, replaced after every run\n"
    "  --data-dir DIR      the program's data directory (its tavrik.conf)\n"
    "  --cache-dir DIR     run the program in DIR, where it downloads the archive\n"
    "  --prune-after AGE   after a successful run, remove the files in the cache\n"
    "                      directory older than AGE (e.g. 3d), never the newest\n"
    "  --metrics-dir DIR   write the metrics file tavrik_update.prom there (default:\n"
    "                      node_exporter's textfile directory, when it exists)\n"
    "Exit status: 0 installed or nothing new, 75 the run failed, 73 the\n"
    "outcome could not be recorded, 64 a bad command line.\n";

struct Options {
  std::string status_file{ops::DefaultStatusFile()};
  std::string data_dir{ops::DefaultDataDir()};
  std::string cache_dir;
  std::optional<std::int64_t> prune_after;
  std::optional<std::string> metrics_dir;
  std::vector<std::string> command;
};

// A descriptor the journal reads lines from: $JOURNAL_STREAM names it as
// "device:inode", and lines there may start with a "<N>" priority.
bool IsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  auto number = [](std::string_view digits, unsigned long long& out) {
    out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9' || out > (~0ULL - 9) / 10) return false;
      out = out * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
  };
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat st {};
  return number(text.substr(0, colon), device) && number(text.substr(colon + 1), inode) &&
         ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// "<N>" for a journal priority 0 to 7.
std::string PriorityPrefix(int priority) {
  std::string prefix = "<";
  prefix += static_cast<char>('0' + priority);
  prefix += '>';
  return prefix;
}

// One of the wrapper's own outputs.
class Output {
 public:
  explicit Output(int fd) : fd_(fd), prefixed_(IsJournal(fd)) {}

  // A piece of a relayed line at `priority`.
  void Piece(const ops::LinePiece& piece, int priority) {
    std::string bytes;
    if (prefixed_ && piece.first) bytes = PriorityPrefix(priority);
    bytes.append(piece.bytes);
    // The journal ends an entry at LF only; a last line without one gets it.
    if (piece.terminated || (piece.last && prefixed_)) bytes += '\n';
    Write(bytes);
  }
  // One line of the wrapper's own.
  void Say(int priority, const std::string& text) {
    std::string line = prefixed_ ? PriorityPrefix(priority) : std::string();
    line += "tavrik-update-run: ";
    line += text;
    line += '\n';
    Write(line);
  }

 private:
  // A log that went away must not stop the run or its record.
  void Write(const std::string& bytes) { (void)common::WriteAll(fd_, bytes); }

  int fd_;
  bool prefixed_;
};

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    if (arg != "--status-file" && arg != "--data-dir" && arg != "--cache-dir" &&
        arg != "--prune-after" && arg != "--metrics-dir") {
      error = "unknown option " + arg;
      return std::nullopt;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (arg == "--status-file") {
      options.status_file = value;
    } else if (arg == "--data-dir") {
      options.data_dir = value;
    } else if (arg == "--metrics-dir") {
      options.metrics_dir = value;
      if (value.empty()) {
        error = "empty path";
        return std::nullopt;
      }
    } else if (arg == "--cache-dir") {
      options.cache_dir = value;
      if (value.empty()) {
        error = "empty path";
        return std::nullopt;
      }
    } else {
      options.prune_after = ops::ParseAge(value);
      if (!options.prune_after) {
        error = "--prune-after needs an age such as 3d, not \"" + value + "\"";
        return std::nullopt;
      }
    }
  }
  if (options.status_file.empty() || options.data_dir.empty()) {
    error = "empty path";
    return std::nullopt;
  }
  // Pruning removes files: only ever in a directory named for it.
  if (options.prune_after && options.cache_dir.empty()) {
    error = "--prune-after needs --cache-dir";
    return std::nullopt;
  }
  for (; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (options.command.empty()) {
    error = "no program to run";
    return std::nullopt;
  }
  return options;
}

// Owns the pipes, signal descriptor and spawn settings of one run.
struct Pipe {
  common::UniqueFd read;
  common::UniqueFd write;
};

std::optional<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Pipe pipe{common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
  if (::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
  return pipe;
}

// Relays the program's standard output (to ours) and standard error (to
// ours, at err), watching the output for the verdict.
class Streams {
 public:
  Streams(Output& out, Output& err) : out_(out), err_(err) {}

  void Out(std::string_view chunk) {
    out_split_.Feed(chunk, [this](const ops::LinePiece& p) { OutPiece(p); });
  }
  void Err(std::string_view chunk) {
    err_split_.Feed(chunk, [this](const ops::LinePiece& p) { ErrPiece(p); });
  }
  void Finish() {
    out_split_.Finish([this](const ops::LinePiece& p) { OutPiece(p); });
    err_split_.Finish([this](const ops::LinePiece& p) { ErrPiece(p); });
  }
  // A line of the wrapper's own, among the program's.
  void Say(int priority, const std::string& text) { err_.Say(priority, text); }
  const ops::OutputScanner& scanner() const { return scanner_; }
  // The start of what the program wrote on standard error.
  const std::string& error_text() const { return error_text_; }

 private:
  void OutPiece(const ops::LinePiece& piece) {
    if (piece.first) in_report_ = scanner_.Line(piece.bytes, piece.last);
    out_.Piece(piece, in_report_ ? kErr : kInfo);
  }
  void ErrPiece(const ops::LinePiece& piece) {
    if (error_text_.size() < ops::OutputScanner::kReportBytes) {
      if (piece.first && !error_text_.empty()) error_text_ += '\n';
      error_text_.append(piece.bytes.substr(
          0, ops::OutputScanner::kReportBytes -
                 std::min(error_text_.size(), ops::OutputScanner::kReportBytes)));
    }
    err_.Piece(piece, kErr);
  }

  Output& out_;
  Output& err_;
  ops::LineSplitter out_split_;
  ops::LineSplitter err_split_;
  ops::OutputScanner scanner_;
  bool in_report_ = false;
  std::string error_text_;
};

// Reads what is there; false once the pipe is closed or broken, or the
// terminal has ended (EIO once the program side is closed and all is read).
bool ReadSome(int fd, Streams& streams, bool is_out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      is_out ? streams.Out(chunk) : streams.Err(chunk);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Runs the command, relaying its output, until it has ended. Termination
// signals that reach the wrapper (a stop of the service, a timeout) are
// passed on to the program, whose end is then recorded like any other.
ops::ProcessEnd RunProgram(const std::vector<std::string>& command, Streams& streams) {
  ops::ProcessEnd end;
  sigset_t handled;
  sigset_t original;
  sigemptyset(&handled);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&handled, sig);
  if (::sigprocmask(SIG_BLOCK, &handled, &original) != 0) {
    end.start_error = "cannot block signals: " + common::ErrnoText(errno);
    return end;
  }
  common::UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  // On a terminal the program writes each line as it prints it.
  ops::RawTerminal terminal;
  const int no_terminal = ops::OpenRawTerminal(terminal);
  std::optional<Pipe> out =
      no_terminal == 0 ? Pipe{std::move(terminal.master), std::move(terminal.slave)} : MakePipe();
  std::optional<Pipe> err = MakePipe();
  if (!signals.valid() || !out || !err) {
    end.start_error = "cannot set up the program's output: " + common::ErrnoText(errno);
    return end;
  }
  if (no_terminal != 0) {
    streams.Say(kWarning, "no pseudo-terminal for the program's output (" +
                              common::ErrnoText(no_terminal) + "): its lines come in blocks");
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // The program starts with the signal mask and dispositions the wrapper
  // found, not the ones it set for itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attributes, &original);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawnp(&pid, command[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out->write.reset();
  err->write.reset();
  if (spawn_error != 0) {
    end.start_error = "cannot start " + command[0] + ": " + common::ErrnoText(spawn_error);
    return end;
  }

  int wait_status = 0;
  bool ended = false;
  pollfd fds[3] = {
      {out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
  while (!ended) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll only a blocking wait is left: the output stays unread.
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      ended = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !ReadSome(fds[i].fd, streams, i == 0)) {
        fds[i].fd = -1;  // closed: poll skips it from now on
      }
    }
    if (fds[2].revents == 0) continue;
    signalfd_siginfo info{};
    while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) ::kill(pid, static_cast<int>(info.ssi_signo));
    }
    const pid_t reaped = ::waitpid(pid, &wait_status, WNOHANG);
    if (reaped == pid) ended = true;
  }
  // What the program wrote before it ended is still in the pipes; anything a
  // process it left behind writes later is not waited for.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ReadSome(fds[i].fd, streams, i == 0);
  }
  streams.Finish();
  if (WIFEXITED(wait_status)) {
    end.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    end.signal = WTERMSIG(wait_status);
  }
  return end;
}

// The signature set installed now: its version (line 2 of the state file)
// and when (the file's modification time).
struct InstalledSet {
  std::string version;
  std::int64_t time = 0;
};

std::optional<InstalledSet> ReadInstalledSet(const std::string& data_dir) {
  const ops::SmallFile file = ops::ReadSmallFile(data_dir + "/tavrik.conf");
  if (file.error != 0 || !file.regular) return std::nullopt;
  return InstalledSet{app::ParseInstalledState(file.content).DATVersion, file.mtime};
}

}  // namespace

int main(int argc, char** argv) {
  // A closed log must show as a failed write, not end the wrapper.
  ::signal(SIGPIPE, SIG_IGN);
  Output out(STDOUT_FILENO);
  Output err(STDERR_FILENO);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    (void)common::WriteAll(STDOUT_FILENO, kUsage);
    return kExitSuccess;
  }
  std::string usage_error;
  const std::optional<Options> options = ParseOptions(argc, argv, usage_error);
  if (!options) {
    err.Say(kErr, usage_error);
    (void)common::WriteAll(STDERR_FILENO, kUsage);
    return kExitUsage;
  }

  Streams streams(out, err);
  const auto started = std::chrono::steady_clock::now();
  ops::ProcessEnd end;
  if (!options->cache_dir.empty() && ::chdir(options->cache_dir.c_str()) != 0) {
    end.start_error = "cannot enter " + options->cache_dir + ": " + common::ErrnoText(errno);
  } else {
    end = RunProgram(options->command, streams);
  }
  const ops::Verdict verdict = ops::Decide(end, streams.scanner());
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  ops::RunStatus status;
  status.time = now;
  status.outcome = verdict.outcome;
  const std::optional<InstalledSet> installed = ReadInstalledSet(options->data_dir);
  if (installed) status.version = installed->version;
  status.last_success = ops::LastSuccess(
      status, ops::ParseRunStatus(ops::ReadSmallFile(options->status_file).content).status);
  status.detail = verdict.detail;
  status.report = streams.scanner().report();
  if (status.report.empty() && verdict.outcome == ops::Outcome::kFailed) {
    status.report = streams.error_text();
  }
  const std::string record_error =
      ops::ReplaceFileAtomically(options->status_file, ops::FormatRunStatus(status));
  if (!record_error.empty()) err.Say(kErr, "cannot record the outcome: " + record_error);
  // A copy for monitoring: without it the run still counts.
  if (const std::string dir = ops::MetricsDirectory(options->metrics_dir, ops::DefaultMetricsDir());
      !dir.empty()) {
    const ops::RunMetrics metrics{status, duration, installed ? installed->time : 0};
    const std::string metrics_error = ops::ReplaceFileAtomically(
        dir + "/" + std::string(ops::kMetricsFile), ops::FormatMetrics(metrics));
    if (!metrics_error.empty()) err.Say(kWarning, "cannot write the metrics: " + metrics_error);
  }

  if (verdict.outcome == ops::Outcome::kFailed) {
    err.Say(kErr, "the run failed: " + verdict.detail);
    return kExitTempFail;
  }
  if (options->prune_after) {
    const ops::PruneResult pruned =
        ops::PruneOldArchives(options->cache_dir, *options->prune_after, now);
    for (const std::string& name : pruned.removed) {
      err.Say(kInfo, "removed the old archive " + name);
    }
    for (const std::string& problem : pruned.errors) err.Say(kWarning, "pruning: " + problem);
  }
  return record_error.empty() ? kExitSuccess : kExitCantCreate;
}
