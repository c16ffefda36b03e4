#include "app/tavrik_update.h"

#include <algorithm>
#include <cstdlib>

#include "app/console.h"
#include "app/download_check.h"
#include "app/file_ops.h"
#include "app/installed_state.h"
#include "common/ascii.h"
#include "common/errors.h"
#include "common/program_texts.h"
#include "fetch/url_fetch.h"
#include "unzip/archive_unpack.h"
#include "unzip/member_rules.h"

namespace app {

namespace {

constexpr std::string_view kUnsafeFileNameMessage =
    "Refusing to install \"%s\": the archive name holds a \"/\"";
constexpr std::string_view kControlFileNameMessage =
    "Refusing to install \"%s\": the archive name holds a control byte";
constexpr std::string_view kOwnFileNameMessage =
    "Refusing to install \"%s\": the archive name is one of the program's own files";

// The refusal of a name from the index, before anything is touched.
common::Exception RefusedName(std::string_view message, const std::string& name) {
  return common::Exception(common::Format(message, {name}));
}

// The files of the program itself beside its executable, which no archive
// member may replace: the executable, the state file and the index.
std::vector<std::string> ProgramFilesIn(const std::string& exe_path, const std::string& exe_dir) {
  return {exe_path.substr(exe_dir.size()), std::string(kStateName), std::string(kIndexName)};
}

// The removal before the download, the download itself and the unpacking
// would otherwise reach these: the program would delete or replace its own
// files, or address a directory itself. The name, with no "/" or control
// byte, is an entry of ExeDir: by the unpacking's rule for a plain file
// name, but for an empty one, which the unpacking refuses with its own
// message.
bool IsOwnFileName(const std::string& name, const std::vector<std::string>& program_files) {
  return (!name.empty() && !unzip::IsPlainFileName(name)) ||
         unzip::IsOwnFile(name, true, program_files);
}

// Removes the local index once: at Now(), or when it goes out of scope
// before, so that a read that fails part-way (out of memory, say) does not
// leave the index for a later run.
class IndexRemoval {
 public:
  explicit IndexRemoval(std::string path) : path_(std::move(path)) {}
  IndexRemoval(const IndexRemoval&) = delete;
  IndexRemoval& operator=(const IndexRemoval&) = delete;
  ~IndexRemoval() { Now(); }

  void Now() {
    if (done_) return;
    done_ = true;
    RemoveFile(path_);
  }

 private:
  std::string path_;
  bool done_ = false;
};

}  // namespace

std::string TempDir() {
  std::string dir = "/tmp/";
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      dir = value;
      break;
    }
  }
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

TavrikUpdate::TavrikUpdate(std::vector<std::string> arguments, std::string exe_path,
                           Console& output)
    : TCustomApplication(std::move(arguments), std::move(exe_path), output) {
  SetStopOnError(true);
}

void TavrikUpdate::RunStep() {
  // A setting of the wrong form ends the run before anything is printed or
  // fetched.
  Settings();
  InstallUpdate(CheckForUpdate());
  CheckOptions();
}

const SiteSettings& TavrikUpdate::Settings() {
  if (!settings_) settings_ = ReadSiteSettings();
  return *settings_;
}

void TavrikUpdate::PrintUsage() { Output().WriteLine("Usage: " + ExePath() + " -h"); }

void TavrikUpdate::CheckOptions() {
  const std::string message = ValidateOptions("h", {"help"});
  if (!message.empty()) {
    ReportError(common::Exception::NotRaised(message));
  } else if (OptionGiven('h', "help")) {
    PrintUsage();
  }
  RequestStop();
}

UpdateIndex TavrikUpdate::CheckForUpdate() {
  // Before anything else in the directory, and whatever the index says: a
  // run killed while it put a set in place left the old set half replaced.
  unzip::ResolveInterruptedUnpacking(ExeDir());
  Output().WriteLine(kBanner);
  const std::string index_path = ExeDir() + std::string(kIndexName);
  // A failed fetch is not an error: the check goes on with whatever index
  // file is there, normally none, which means "no digest published".
  const std::string index_url = Settings().base_url + "/" + std::string(kIndexName);
  common::FetchFailure failure;
  if (fetch::FetchToFile(index_url, index_path, kMaxIndexSize, &failure)) {
    Output().WriteLine(common::kCheckedLine);
  } else {
    Diagnostics().FetchFailed(common::kIndexSubject, index_url, failure);
  }
  const InstalledState installed = ReadInstalledState(ExeDir() + std::string(kStateName));
  IndexRemoval removal(index_path);
  UpdateIndex index = ReadUpdateIndex(index_path);
  // Now, not at the end of the check: by then the name may be another run's.
  removal.Now();
  // EndProcess does not unwind; the removal above is the one that counts then.
  if (index.MD5 == installed.MD5) EndProcess(common::kNothingNewStatus);
  Output().WriteLine(common::kAnnouncementLine);
  return index;
}

void TavrikUpdate::InstallUpdate(const UpdateIndex& index) {
  const std::string& name = index.FileName;
  // The name comes from the server and is joined to three directories; a
  // "/" would let it reach outside them.
  if (name.find('/') != std::string::npos) {
    throw RefusedName(kUnsafeFileNameMessage, name);
  }
  // The system calls the name reaches end it at a NUL: "tavrik.conf<NUL>x"
  // would pass the test below and then remove the state file. The other
  // control bytes have no place in a file name either.
  if (std::ranges::any_of(name, common::IsAsciiControl)) {
    throw RefusedName(kControlFileNameMessage, name);
  }
  const std::vector<std::string> program_files = ProgramFilesIn(ExePath(), ExeDir());
  if (IsOwnFileName(name, program_files)) {
    throw RefusedName(kOwnFileNameMessage, name);
  }
  RemoveFile(ExeDir() + name);
  // The download goes to `name` in the working directory. An archive a
  // previous run left there must not stand in for a download that fails:
  // unpacking it would record the new digest over the old signatures.
  RemoveFile(name);
  const std::string url = Settings().base_url + index.FilePath + name;
  common::FetchFailure failure;
  if (fetch::FetchToFile(url, name, fetch::kMaxBodySize, &failure)) {
    Output().WriteLine(common::kDownloadedLine);
    if (Settings().verify_md5) CheckArchiveDigest(name, index.MD5);
  } else {
    Diagnostics().FetchFailed(common::kArchiveSubject, url, failure);
    // The old copy could not be removed; end as if it were not there.
    if (FileIsPresent(name)) throw common::UnableToOpenFile(name);
  }
  // The whole set, or none of it: it returns once every member is in place
  // and on the disk, so that the state written next never names members a
  // power cut could leave short or empty.
  unzip::UnpackArchive(name, ExeDir(), program_files);
  Output().WriteLine(common::kUnpackedLine);
  RemoveFile(TempDir() + name);
  WriteInstalledState(ExeDir() + std::string(kStateName), index);
}

}  // namespace app
