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
#ifndef TRANSFER_MEMBER_WRITER_H_
#define TRANSFER_MEMBER_WRITER_H_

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

// One regular file being written. Bytes go to a private temporary file when
// one could be made beside the target (or straight into the target when the
// target is not a regular file or no temporary file could be made). Until
// Commit succeeds the target is untouched in the first case; destroying an
// uncommitted output removes the temporary file.
class OutputFile : public InflateSink {
 public:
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
  friend class MemberWriter;
  OutputFile() = default;
  // Gives the unnamed temporary file its name temp_name_ (EFCreateError).
  void LinkTemp();

  std::string path_;    // for messages
  int parent_fd_ = -1;  // directory holding base_ (borrowed or parent_owned_)
  common::UniqueFd parent_owned_;
  std::string base_;         // the target's name in parent_fd_
  common::UniqueFd target_;  // the existing target, locked; or the in-place output
  common::UniqueFd temp_;
  std::string temp_name_;  // empty: writing in place
  // The temporary file has no name yet (O_TMPFILE): temp_name_ is the name it
  // will be linked under just before the rename.
  bool anonymous_ = false;
  std::mt19937_64* random_ = nullptr;  // for a new temp_name_ should it be taken
  bool seekable_ = true;
  std::optional<mode_t> previous_mode_;
  // The mode the temporary file is known to have been created with.
  std::optional<mode_t> created_mode_;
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
  // The caller's file name at which the open file `fd` is, or "".
  std::string OwnFileAt(int fd) const;
  // `mode`: the mode wanted in the end (none: 0666 less the umask);
  // `dir`: the directory's name below the root when known, for remembering
  // which modes a creation there gives unchanged.
  void OpenTemp(OutputFile& out, std::optional<mode_t> mode, const std::string* dir);
  void LocateLinkTarget(OutputFile& out);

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

#endif  // TRANSFER_MEMBER_WRITER_H_
