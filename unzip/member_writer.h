// Writes members below an output directory: directories with their missing
// parents, symbolic links, and regular files decoded into a temporary file
// beside their target and renamed over it once verified. Nothing is ever
// made or written outside the output directory: a path that would leave it
// through a symbolic link counts as one that cannot be opened. The output
// directory itself keeps its mode and dates, and the caller's own files in
// it are never written, whatever path reaches them. Throws EFCreateError,
// EWriteError and EZipError (a member reaching one of the caller's files);
// other failures are silent by design.
//
// The temporary file has no name while it is written where the file system
// allows (O_TMPFILE), so a run killed on the way leaves nothing. Elsewhere it
// is a ".tavrik-" file, removed by the destructor and, while it exists, by
// SIGTERM, SIGINT and SIGHUP (those the process has left at their default
// action), which then end the process as they would have.
#ifndef UNZIP_MEMBER_WRITER_H_
#define UNZIP_MEMBER_WRITER_H_

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/posix_file.h"
#include "unzip/inflate.h"

namespace unzip {

// "Cannot unzip item \"%s\" : " and `reason`: the refusal of a member.
common::EZipError RefusedMember(const std::string& name, std::string_view reason);
// The reason given for a member that would replace one of the caller's files.
inline constexpr std::string_view kOwnFileReason = "its name is one of the program's own files.";

// Where a member's file goes: the directory that holds it and its name
// there. `dir_fd` is borrowed from the writer, or owned by `owned_dir`; -1
// when the file is only known by an open descriptor (written in place).
struct TargetPlace {
  int dir_fd = -1;
  common::UniqueFd owned_dir;
  std::string base;
};

// A private temporary file made beside a target.
struct TempFile {
  common::UniqueFd fd;     // invalid: none could be made
  std::string name;        // its name, or for an unnamed one the name it is linked under
  bool anonymous = false;  // unnamed (O_TMPFILE) until linked
  std::optional<mode_t> created_mode;  // the mode it is known to have been created with
};

// One regular file being written. Bytes go to a private temporary file when
// one could be made beside the target (or straight into the target when the
// target is not a regular file or no temporary file could be made). Until
// Commit succeeds the target is untouched in the first case; destroying an
// uncommitted output removes the temporary file.
class OutputFile : public InflateSink {
 public:
  // `path`: for messages. `target`: the existing file, locked, or the one
  // written in place; invalid for a new file. `temp`: where the bytes go and
  // what is renamed to `place` (its fd invalid: they go to `target`).
  // `previous_mode`: the replaced file's. `seekable`: false for a pipe or a
  // device. `random` makes another temporary name should one be taken.
  OutputFile(std::string path, TargetPlace place, common::UniqueFd target, TempFile temp,
             std::optional<mode_t> previous_mode, bool seekable, std::mt19937_64& random);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const unsigned char* data, std::size_t size) override;  // EWriteError
  bool Restart() override;

  // Applies the time stamp and `mode` (none: a new file keeps 0666 less the
  // umask, a replaced one its previous mode), then puts the file in place.
  // Throws EWriteError when the data cannot be stored, EFCreateError when the
  // file cannot be put in place.
  void Commit(std::time_t mtime, std::optional<mode_t> mode);

 private:
  // Links the unnamed temporary file at the target's name when nothing is
  // there; false otherwise. EWriteError when its data cannot be stored.
  bool LinkNew();
  // Gives the unnamed temporary file its name (EFCreateError).
  void LinkTemp();

  std::string path_;
  TargetPlace place_;
  common::UniqueFd target_;
  TempFile temp_;
  std::optional<mode_t> previous_mode_;
  bool seekable_;
  std::mt19937_64* random_;
  bool committed_ = false;
};

class MemberWriter {
 public:
  // `output_dir` as given; empty means the working directory. `own_files`:
  // names directly below it that no member may write, make or replace.
  explicit MemberWriter(std::string output_dir, std::vector<std::string> own_files = {});
  ~MemberWriter();
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  // outputDir, a "/" unless it is empty or already ends with one, and the
  // name: the path that messages show.
  std::string OutputPath(const std::string& name) const;
  const std::vector<std::string>& own_files() const { return own_files_; }

  // Creates the directory `name` with every missing parent (0777 less the
  // umask), then applies the time stamp and `mode` unless the name reaches
  // the output directory itself. Failures are silent.
  void MakeDirectory(const std::string& name, std::time_t mtime, std::optional<mode_t> mode);

  // Creates a symbolic link `name` -> `target` when its directory exists and
  // nothing is at its path; otherwise does nothing.
  void MakeSymlink(const std::string& name, const std::string& target);

  // Creates the directories of `name` and opens its output; `mode` is the
  // one that Commit will be given, so that a new file can be made with it
  // rather than changed afterwards. Throws
  // EFCreateError "Unable to create file \"%s\"" when it cannot be written
  // (no permission, a directory, a missing directory, a file locked by
  // another process, a path leaving the output directory). The result must
  // be destroyed before the next call on this writer.
  std::unique_ptr<OutputFile> OpenFile(const std::string& name, std::optional<mode_t> mode);

 private:
  struct OpenedDirectory {
    std::string dir;
    common::UniqueFd fd;
    bool is_root;  // reached the output directory itself
  };

  bool OpenRoot(bool create);
  // A descriptor of directory `dir` below the root (borrowed; valid until the
  // next call), or -1. Sets last_is_root_; sets refused_ when creating it
  // would make a directory of one of the caller's files.
  int OpenDirectory(const std::string& dir, bool create);
  bool IsRoot(int fd) const;
  bool IsOwnFile(const std::string& base) const;
  // The path of the open file `fd` below the root as the kernel shows it,
  // or none when it cannot be read or lies elsewhere.
  std::optional<std::string> PathBelowRoot(int fd) const;
  // A temporary file in `dir_fd`, created with `mode` (none: 0666), less
  // the umask. `dir`: the directory's name below the root when known, for
  // remembering which modes a creation there gives unchanged.
  TempFile MakeTemp(int dir_fd, std::optional<mode_t> mode, const std::string* dir);
  // The cases of OpenFile: nothing at the name, a file at the name (`fd`
  // open on it), a symbolic link at the name.
  std::unique_ptr<OutputFile> OpenNew(const std::string& path, TargetPlace place,
                                      std::optional<mode_t> mode, const std::string& dir);
  std::unique_ptr<OutputFile> OpenExisting(const std::string& path, TargetPlace place,
                                           common::UniqueFd fd, std::optional<mode_t> mode,
                                           const std::string& dir);
  std::unique_ptr<OutputFile> OpenThroughLink(const std::string& name, const std::string& path,
                                              const std::string& rel, std::optional<mode_t> mode);
  // Their common end once the file is open: the lock test, then a pipe or
  // device written in place, a regular file replaced through a temporary
  // file where one can be made beside it, otherwise truncated and written in
  // place.
  std::unique_ptr<OutputFile> Prepare(const std::string& path, TargetPlace place,
                                      common::UniqueFd target, bool existing,
                                      std::optional<mode_t> mode, const std::string* dir);
  // Where the file that a link led to lies (`rel`, its PathBelowRoot), so
  // that its replacement can be made beside it; dir_fd -1 when that cannot
  // be established for sure.
  TargetPlace LocateLinkTarget(int fd, const std::string& rel) const;

  std::string output_dir_;
  std::string prefix_;
  std::vector<std::string> own_files_;
  common::UniqueFd root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  bool last_is_root_ = false;
  bool refused_ = false;
  // Whether an unnamed file can be linked through /proc/self/fd: unknown,
  // yes or no.
  int proc_links_ = -1;
  // Directories opened lately, most recent first: members mostly share a
  // directory with the one before.
  std::vector<OpenedDirectory> directories_;
  std::mt19937_64 random_;
  // Directories and modes for which a file created with that mode was seen
  // to have exactly it (no umask bits or default ACL took any away).
  std::set<std::pair<std::string, mode_t>> exact_creation_;
};

}  // namespace unzip

#endif  // UNZIP_MEMBER_WRITER_H_
