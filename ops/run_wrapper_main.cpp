// tavrik-update-run: starts the updater for a service manager or cron and
// tells them how the run went. The program's output passes through line by
// line, bytes that a terminal would act on escaped; on the journal every line
// carries its priority, the error report's at err, and nothing can end or
// forge an entry.
// The exit status is 0 after an installation or when there was nothing new,
// 75 when the run failed, 73 when the outcome could not be recorded, 64 for a
// bad command line. The outcome goes to the status file, and for Prometheus
// to a metrics file.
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
#include "common/program_texts.h"
#include "common/sys_error.h"
#include "ops/ages.h"
#include "ops/command_line.h"
#include "ops/defaults.h"
#include "ops/hook_command.h"
#include "ops/line_splitter.h"
#include "ops/metrics.h"
#include "ops/raw_terminal.h"
#include "ops/run_diagnostics.h"
#include "ops/run_lock.h"
#include "ops/run_outcome.h"
#include "ops/run_status.h"
#include "ops/small_files.h"
#include "ops/text_escape.h"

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
    "                         [--wait] [--on-installed COMMAND [--on-installed-timeout AGE]]\n"
    "                         [--check-command CMD] [--] PROGRAM [ARGUMENT...]\n"
    "Runs PROGRAM (the updater) and records the outcome of the run in FILE.\n"
    "  --status-file FILE  the status file, replaced after every run\n"
    "  --data-dir DIR      the program's data directory (its tavrik.conf)\n"
    "  --cache-dir DIR     run the program in DIR, where it downloads the archive,\n"
    "                      one run at a time: a run that finds another refuses\n"
    "  --prune-after AGE   after a successful run, remove the files in the cache\n"
    "                      directory older than AGE (e.g. 3d), never the newest\n"
    "  --metrics-dir DIR   write the metrics file tavrik_update.prom there (default:\n"
    "                      node_exporter's textfile directory, when it exists)\n"
    "  --wait              with --cache-dir: wait for another run instead of refusing\n"
    "  --on-installed COMMAND  after an installation, run COMMAND with /bin/sh -c;\n"
    "                      TAVRIK_UPDATE_NEW_VERSION, TAVRIK_UPDATE_PREVIOUS_VERSION\n"
    "                      and TAVRIK_UPDATE_DATA_DIR tell it what changed; its\n"
    "                      failure fails the run\n"
    "  --on-installed-timeout AGE  its time limit (default 5m)\n"
    "  --check-command CMD run CMD (through /bin/sh -c) on a new set before it\n"
    "                      goes live, its directory as $1; a failure keeps the old\n"
    "                      set (TAVRIK_UPDATE_CHECK)\n"
    "  --version           print the package's version and end\n"
    "Exit status: 0 installed or nothing new, 75 the run failed, 73 the\n"
    "outcome could not be recorded, 64 a bad command line.\n";

// The descriptor the program gets the diagnostics channel on.
constexpr int kDiagnosticsFd = 3;

// The signals that end a run when they reach the wrapper; they are passed on
// to the program.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

struct Options {
  std::string status_file{ops::DefaultStatusFile()};
  std::string data_dir{ops::DefaultDataDir()};
  std::string cache_dir;
  std::optional<std::int64_t> prune_after;
  std::optional<std::string> metrics_dir;
  std::optional<std::string> check_command;  // the program's TAVRIK_UPDATE_CHECK
  std::vector<std::string> command;
  bool wait = false;
  std::optional<std::string> on_installed;
  std::optional<std::int64_t> on_installed_timeout;
  bool help = false;
  bool version = false;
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

  // A piece of a relayed line at `priority`, its bytes escaped wherever it
  // goes: a name from the server must not move a terminal's cursor or retitle
  // its window, in cron's mail or on a console, any more than on the journal.
  // Elsewhere the line stays one line, however long; on the journal each
  // piece is an entry of its own, with its prefix, its LF and nothing between
  // that could end it early (a NUL does) or be read as the start of an entry
  // of the program's choosing. A line longer than a piece goes on in the next
  // entry, before the journal would cut it itself.
  void Piece(const ops::LinePiece& piece, int priority) {
    if (!prefixed_) {
      std::string bytes = ops::EscapeText(piece.bytes, ops::EscapeFor::kJournal);
      if (piece.terminated) bytes += '\n';
      Write(bytes);
    } else if (piece.first || !piece.bytes.empty()) {
      Write(PriorityPrefix(priority) + ops::EscapeText(piece.bytes, ops::EscapeFor::kJournal) +
            "\n");
    }
  }
  // One line of the wrapper's own, which may name what the server named.
  void Say(int priority, const std::string& text) {
    std::string line = prefixed_ ? PriorityPrefix(priority) : std::string();
    line += "tavrik-update-run: ";
    line += ops::EscapeText(text, ops::EscapeFor::kJournal);
    line += '\n';
    Write(line);
  }

 private:
  // A log that went away must not stop the run or its record.
  void Write(const std::string& bytes) { (void)common::WriteAll(fd_, bytes); }

  int fd_;
  bool prefixed_;
};

// The options, or nullopt and why the command line is refused.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options o;
  const ops::CommandLine line =
      ops::ReadCommandLine(argc, argv,
                           {{"status-file", 0, true, ops::PathInto(o.status_file)},
                            {"data-dir", 0, true, ops::PathInto(o.data_dir)},
                            {"cache-dir", 0, true, ops::PathInto(o.cache_dir)},
                            {"prune-after", 0, true, ops::AgeInto(o.prune_after)},
                            {"metrics-dir", 0, true, ops::PathInto(o.metrics_dir)},
                            {"wait", 0, false, ops::FlagInto(o.wait)},
                            {"on-installed", 0, true,
                             [&o](const std::string& value) {
                               if (value.empty()) return std::string("empty command");
                               o.on_installed = value;
                               return std::string();
                             }},
                            {"on-installed-timeout", 0, true, ops::AgeInto(o.on_installed_timeout)},
                            {"check-command", 0, true, ops::PathInto(o.check_command)},
                            {"help", 'h', false, ops::FlagInto(o.help)},
                            {"version", 0, false, ops::FlagInto(o.version)}});
  if (!line.error.empty()) {
    error = line.error;
    return std::nullopt;
  }
  if (o.help || o.version) return o;
  // Pruning removes files: only ever in a directory named for it.
  if (o.prune_after && o.cache_dir.empty()) {
    error = "--prune-after needs --cache-dir";
    return std::nullopt;
  }
  if (o.on_installed_timeout && (!o.on_installed || *o.on_installed_timeout == 0)) {
    error = o.on_installed ? "--on-installed-timeout must be more than 0"
                           : "--on-installed-timeout needs --on-installed";
    return std::nullopt;
  }
  if (o.wait && o.cache_dir.empty()) {
    error = "--wait needs --cache-dir";
    return std::nullopt;
  }
  for (int i = line.operands; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty()) {
    error = "no program to run";
    return std::nullopt;
  }
  return o;
}

struct Pipe {
  common::UniqueFd read;  // non-blocking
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
// ours, at err), watching the output for the verdict, and reads its
// diagnostics.
class Streams {
 public:
  Streams(Output& out, Output& err) : out_(out), err_(err) {}

  void Out(std::string_view chunk) {
    out_split_.Feed(chunk, [this](const ops::LinePiece& p) { OutPiece(p); });
  }
  void Err(std::string_view chunk) {
    err_split_.Feed(chunk, [this](const ops::LinePiece& p) { ErrPiece(p); });
  }
  void Diagnostics(std::string_view chunk) { diagnostics_.Feed(chunk); }
  void Finish() {
    out_split_.Finish([this](const ops::LinePiece& p) { OutPiece(p); });
    err_split_.Finish([this](const ops::LinePiece& p) { ErrPiece(p); });
    diagnostics_.Finish();
  }
  // A line of the wrapper's own, among the program's.
  void Say(int priority, const std::string& text) { err_.Say(priority, text); }
  const ops::OutputScanner& scanner() const { return scanner_; }
  const ops::DiagnosticsReader& diagnostics() const { return diagnostics_; }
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
  ops::DiagnosticsReader diagnostics_;
  bool in_report_ = false;
  std::string error_text_;
};

// The termination signals and SIGCHLD, blocked and read from a descriptor
// instead, so that none is lost between two looks and none interrupts the
// relay. They stay blocked until the wrapper ends: a stop that comes after
// the program has ended must not keep its outcome from being recorded.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&handled_);
    for (const int sig : kForwarded) sigaddset(&handled_, sig);
    sigaddset(&handled_, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &handled_, &original_) != 0) {
      error_ = errno;
      return;
    }
    fd_.reset(::signalfd(-1, &handled_, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_.valid()) error_ = errno;
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  int error() const { return error_; }  // 0 once in place
  int fd() const { return fd_.get(); }
  // The mask the program starts with: the one the wrapper found.
  const sigset_t& original() const { return original_; }

  // Passes each termination signal that came on to `pid`.
  void Forward(pid_t pid) const {
    signalfd_siginfo info{};
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) ::kill(pid, static_cast<int>(info.ssi_signo));
    }
  }

 private:
  sigset_t handled_;
  sigset_t original_;
  int error_ = 0;
  common::UniqueFd fd_;
};

// A started program: its process and the read ends of its two outputs and
// of its diagnostics.
struct Child {
  pid_t pid = -1;
  common::UniqueFd out;
  common::UniqueFd err;
  common::UniqueFd diagnostics;
};

// The wrapper's environment with the diagnostics channel named as
// kDiagnosticsFd, in place of any value it had.
std::vector<std::string> ProgramEnvironment() {
  const std::string name = std::string(common::kDiagnosticsFdVariable) + "=";
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, name.size()) != name) env.emplace_back(*entry);
  }
  env.push_back(name + std::to_string(kDiagnosticsFd));
  return env;
}

// Starts `command` with its standard output on a raw pseudo-terminal (on a
// pipe, with a warning, when there is none), its standard error on a pipe
// and the diagnostics channel on a third, with the signal mask and
// dispositions the wrapper found, not the ones it set for itself. Returns
// the child, or nullopt and why.
std::optional<Child> StartProgram(const std::vector<std::string>& command,
                                  const SignalWatch& signals, Streams& streams,
                                  std::string& error) {
  // On a terminal the program writes each line as it prints it.
  ops::RawTerminal terminal;
  const int no_terminal = ops::OpenRawTerminal(terminal);
  std::optional<Pipe> out =
      no_terminal == 0 ? Pipe{std::move(terminal.master), std::move(terminal.slave)} : MakePipe();
  std::optional<Pipe> err = MakePipe();
  std::optional<Pipe> diagnostics = MakePipe();
  if (!out || !err || !diagnostics) {
    error = "cannot set up the program's output: " + common::ErrnoText(errno);
    return std::nullopt;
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
  posix_spawn_file_actions_adddup2(&actions, diagnostics->write.get(), kDiagnosticsFd);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : kForwarded) sigaddset(&defaults, sig);
  for (const int sig : {SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &signals.original());
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = ProgramEnvironment();
  std::vector<char*> env;
  env.reserve(env_strings.size() + 1);
  for (std::string& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  Child child;
  const int spawn_error = ::posix_spawnp(&child.pid, command[0].c_str(), &actions, &attributes,
                                         argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    error = "cannot start " + command[0] + ": " + common::ErrnoText(spawn_error);
    return std::nullopt;
  }
  // The program holds the writing ends now: once it and whatever it started
  // have closed theirs, the reads below see the end (on the terminal, EIO).
  child.out = std::move(out->read);
  child.err = std::move(err->read);
  child.diagnostics = std::move(diagnostics->read);
  return child;
}

// The child's descriptors in the order RelayUntilEnd polls them.
enum Source { kFromOut, kFromErr, kFromDiagnostics, kSources };

// Reads what is there; false once the pipe is closed or broken, or the
// terminal has ended (EIO once the program side is closed and all is read).
bool ReadSome(int fd, Streams& streams, int source) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      if (source == kFromOut) {
        streams.Out(chunk);
      } else if (source == kFromErr) {
        streams.Err(chunk);
      } else {
        streams.Diagnostics(chunk);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Relays the child's output and passes signals on until it has ended;
// returns its wait status.
int RelayUntilEnd(const Child& child, const SignalWatch& signals, Streams& streams) {
  pollfd fds[kSources + 1] = {{child.out.get(), POLLIN, 0},
                              {child.err.get(), POLLIN, 0},
                              {child.diagnostics.get(), POLLIN, 0},
                              {signals.fd(), POLLIN, 0}};
  int wait_status = 0;
  for (;;) {
    if (::poll(fds, kSources + 1, -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll only a blocking wait is left: the output stays unread.
      while (::waitpid(child.pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    for (int i = 0; i < kSources; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !ReadSome(fds[i].fd, streams, i)) {
        fds[i].fd = -1;  // closed: poll skips it from now on
      }
    }
    if (fds[kSources].revents == 0) continue;
    signals.Forward(child.pid);
    if (::waitpid(child.pid, &wait_status, WNOHANG) == child.pid) break;
  }
  // What the program wrote before it ended is still in the pipes; anything a
  // process it left behind writes later is not waited for.
  for (int i = 0; i < kSources; ++i) {
    if (fds[i].fd >= 0) ReadSome(fds[i].fd, streams, i);
  }
  streams.Finish();
  return wait_status;
}

// How a process with this wait status ended.
ops::ProcessEnd EndOf(int wait_status) {
  ops::ProcessEnd end;
  if (WIFEXITED(wait_status)) {
    end.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    end.signal = WTERMSIG(wait_status);
  }
  return end;
}

// Runs the command, relaying its output, until it has ended. Termination
// signals that reach the wrapper (a stop of the service, a timeout) are
// passed on to the program, whose end is then recorded like any other.
ops::ProcessEnd RunProgram(const std::vector<std::string>& command, Streams& streams) {
  ops::ProcessEnd end;
  const SignalWatch signals;
  if (signals.error() != 0) {
    end.start_error = "cannot watch for signals: " + common::ErrnoText(signals.error());
    return end;
  }
  std::optional<Child> child = StartProgram(command, signals, streams, end.start_error);
  if (!child) return end;
  return EndOf(RelayUntilEnd(*child, signals, streams));
}

// The signature set installed now: its version (line 2 of the state file)
// and when (the file's modification time).
struct InstalledSet {
  std::string version;
  std::int64_t time = 0;
};

std::optional<InstalledSet> ReadInstalledSet(const std::string& data_dir) {
  const ops::SmallFile file = ops::ReadSmallFile(
      data_dir + "/" + std::string(common::kStateFileName), ops::kMaxStateFileBytes);
  if (file.error != 0 || !file.regular) return std::nullopt;
  return InstalledSet{app::ParseInstalledState(file.content).DATVersion, file.mtime};
}

// The record of the run that ended at `now`, with `installed` the set the
// state file names after it.
ops::RunStatus StatusOf(const Options& options, const ops::Verdict& verdict, const Streams& streams,
                        const std::optional<InstalledSet>& installed, std::int64_t now) {
  ops::RunStatus status;
  status.time = now;
  status.outcome = verdict.outcome;
  if (installed) status.version = std::string(ops::ShownVersion(installed->version));
  const std::optional<ops::RunStatus> previous =
      ops::ParseRunStatus(ops::ReadSmallFile(options.status_file).content).status;
  status.last_success = ops::LastSuccess(status, previous);
  status.runs = ops::CountRun(status, previous);
  status.detail = verdict.detail;
  status.report = streams.scanner().report();
  if (status.report.empty() && verdict.outcome == ops::Outcome::kFailed) {
    status.report = streams.error_text();
  }
  return status;
}

// Replaces the status file with `status`; "" or why it could not.
std::string Record(const std::string& status_file, const ops::RunStatus& status) {
  return ops::ReplaceFileAtomically(status_file, ops::FormatRunStatus(status));
}

// A copy of the record for monitoring, when there is a directory for it.
// Returns "" or the warning for the status file: the run still counts, but
// a host whose metrics stand still must not look healthy.
std::string WriteMetrics(const Options& options, const ops::RunStatus& status,
                         std::chrono::milliseconds duration,
                         const std::optional<InstalledSet>& installed, Output& log) {
  const std::string dir = ops::MetricsDirectory(options.metrics_dir, ops::DefaultMetricsDir());
  if (dir.empty()) return "";
  ops::RunMetrics metrics{status, duration, 0, std::nullopt, std::string(ops::PackageVersion())};
  if (installed) {
    metrics.installed = installed->time;
    metrics.set_bytes = ops::SignatureSetBytes(
        options.data_dir, {std::string(ops::ProgramFileName()), std::string(common::kStateFileName),
                           std::string(common::kIndexFileName)});
  }
  const std::string error = ops::ReplaceFileAtomically(dir + "/" + std::string(ops::kMetricsFile),
                                                       ops::FormatMetrics(metrics));
  if (error.empty()) return "";
  std::string warning = "cannot write the metrics: " + error;
  log.Say(kWarning, warning);
  return warning;
}

// After an installation over the set `previous`: runs the --on-installed
// command, whose output is relayed as the program's; its failure fails the
// run. The versions are the server's text: escaped, and only ever values.
ops::Verdict OnInstalled(const Options& options, const std::string& previous, Output& out,
                         Output& err) {
  const std::optional<InstalledSet> installed = ReadInstalledSet(options.data_dir);
  auto shown = [](const std::string& text) {
    return ops::EscapeText(text, ops::EscapeFor::kJournal);
  };
  ops::HookRun run;
  run.command = *options.on_installed;
  run.environment = {{ops::kNewVersionVariable, shown(installed ? installed->version : "")},
                     {ops::kPreviousVersionVariable, shown(previous)},
                     {ops::kDataDirVariable, options.data_dir}};
  if (options.on_installed_timeout)
    run.time_limit = std::chrono::seconds(*options.on_installed_timeout);
  const std::string failure =
      ops::RunHookCommand(run, [&out, &err](const ops::LinePiece& piece, bool error_output) {
        error_output ? err.Piece(piece, kErr) : out.Piece(piece, kInfo);
      });
  if (failure.empty()) return {ops::Outcome::kInstalled, ""};
  return {ops::Outcome::kFailed, failure};
}

// Enters the cache directory, when there is one, and takes the lock there,
// passed on to the program: the launcher then goes on under it instead of
// refusing its own run. Returns "" or why the program cannot start.
std::string EnterCache(const Options& options, ops::RunLock& lock) {
  if (options.cache_dir.empty()) return "";
  if (::chdir(options.cache_dir.c_str()) != 0) {
    return "cannot enter " + options.cache_dir + ": " + common::ErrnoText(errno);
  }
  lock = ops::TakeRunLock(options.cache_dir + "/" + std::string(ops::kRunLockFile),
                          "tavrik-update-run", options.wait);
  if (!lock.error.empty()) return lock.error;
  if (const int error = ops::PassOnRunLock(lock); error != 0) {
    return "cannot pass on the lock: " + common::ErrnoText(error);
  }
  return "";
}

void Prune(const std::string& cache_dir, std::int64_t max_age, std::int64_t now, Output& log) {
  const ops::PruneResult pruned = ops::PruneOldArchives(cache_dir, max_age, now);
  for (const std::string& name : pruned.removed) log.Say(kInfo, "removed the old archive " + name);
  for (const std::string& problem : pruned.errors) log.Say(kWarning, "pruning: " + problem);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed log must show as a failed write, not end the wrapper.
  ::signal(SIGPIPE, SIG_IGN);
  Output out(STDOUT_FILENO);
  Output err(STDERR_FILENO);
  std::string usage_error;
  const std::optional<Options> options = ParseOptions(argc, argv, usage_error);
  if (!options) {
    err.Say(kErr, usage_error);
    (void)common::WriteAll(STDERR_FILENO, kUsage);
    return kExitUsage;
  }
  if (options->help) {
    (void)common::WriteAll(STDOUT_FILENO, kUsage);
    return kExitSuccess;
  }
  if (options->version) {
    (void)common::WriteAll(STDOUT_FILENO,
                           "tavrik-update-run " + std::string(ops::PackageVersion()) + "\n");
    return kExitSuccess;
  }

  Streams streams(out, err);
  const auto started = std::chrono::steady_clock::now();
  ops::ProcessEnd end;
  ops::RunLock lock;  // held until the wrapper ends
  end.start_error = EnterCache(*options, lock);
  std::string previous;  // the version before the run, for --on-installed
  if (options->on_installed) {
    if (const std::optional<InstalledSet> before = ReadInstalledSet(options->data_dir)) {
      previous = before->version;
    }
  }
  if (end.start_error.empty() && options->check_command &&
      ::setenv(common::kCheckCommandVariable, options->check_command->c_str(), 1) != 0) {
    end.start_error = "cannot pass the check command on: " + common::ErrnoText(errno);
  }
  if (end.start_error.empty()) end = RunProgram(options->command, streams);
  ops::Verdict verdict = ops::Decide(end, streams.scanner(), streams.diagnostics().first_reason());
  if (verdict.outcome == ops::Outcome::kInstalled && options->on_installed) {
    ops::WithholdRunLock(lock);
    verdict = OnInstalled(*options, previous, out, err);
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::optional<InstalledSet> installed = ReadInstalledSet(options->data_dir);
  ops::RunStatus status = StatusOf(*options, verdict, streams, installed, now);
  status.warning = WriteMetrics(*options, status, duration, installed, err);
  const std::string record_error = Record(options->status_file, status);
  if (!record_error.empty()) err.Say(kErr, "cannot record the outcome: " + record_error);
  if (verdict.outcome == ops::Outcome::kFailed) {
    err.Say(kErr, "the run failed: " + verdict.detail);
    return kExitTempFail;
  }
  if (options->prune_after) Prune(options->cache_dir, *options->prune_after, now, err);
  return record_error.empty() ? kExitSuccess : kExitCantCreate;
}
