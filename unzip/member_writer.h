// Writes members below an output directory as one change: directories with
// their missing parents and symbolic links at once, regular files staged
// (unzip/staging.h) until Commit puts them all in place; later members see
// what earlier ones made as if each were already in place. Nothing is ever
// made or written outside the output directory: a path that would leave it
// through a symbolic link counts as one that cannot be opened. A file is
// written through a link that ends at a regular file below it; a link that
// no file can be written through (a loop, a link to a directory, a dangling
// link into a missing directory) is replaced by the member's file. The output
// directory itself keeps its mode and dates, and the caller's own files in
// it (and the program's temporary files anywhere) are never written,
// whatever path reaches them. Destroying the writer without Commit puts
// everything back. Throws EFCreateError, EWriteError and EZipError (a
// member reaching one of the caller's files); other failures are silent by
// design.
#ifndef UNZIP_MEMBER_WRITER_H_
#define UNZIP_MEMBER_WRITER_H_

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/posix_file.h"
#include "unzip/inflate.h"

namespace unzip {

// "Cannot unzip item \"%s\" : " and `reason`: the refusal of a member.
common::EZipError RefusedMember(const std::string& name, std::string_view reason);
// The reason given for a member that would replace one of the caller's files.
inline constexpr std::string_view kOwnFileReason = "its name is one of the program's own files.";

// A staged file whose data is still to be written (OutputFile::
// StageBeforeData): its place below the output directory is taken and
// named, its mode set; what is left needs only the descriptor, and so may
// be done on another thread than the writer's.
struct PendingFile {
  common::UniqueFd fd;  // open for writing, empty; invalid when borrowed
  int borrowed = -1;    // or the staging's, kept open for the file's flush
  std::time_t mtime = 0;
  bool flush_now = false;  // its mode keeps its owner from opening it again to flush it

  int get() const { return fd.valid() ? fd.get() : borrowed; }
};

// Writes a pending file's data and ends it. Touches nothing but the file's
// descriptor; `between_writes`, when set, is called after each write (the
// writer's CheckStop, where the data is written on the writer's thread).
// With `write_behind`, the writes run on a thread of their own while the
// caller decodes what comes next (for a large member; not on a thread that
// must act on signals): a few hundred KiB in flight.
class PendingFileSink : public InflateSink {
 public:
  PendingFileSink(PendingFile file, std::function<void()> between_writes,
                  bool write_behind = false);
  ~PendingFileSink() override;
  PendingFileSink(const PendingFileSink&) = delete;
  PendingFileSink& operator=(const PendingFileSink&) = delete;
  // Takes `size` bytes; EWriteError when they cannot all be stored.
  void Write(const unsigned char* data, std::size_t size) override;
  bool Restart() override;
  // Dates the file, flushes its data when flush_now says so, starts its
  // write-back and closes it unless it is borrowed: EWriteError when its
  // data cannot be stored.
  void Finish();

 private:
  class WriteBehind;
  // Writes everything handed to the write-behind thread; EWriteError when a
  // write failed.
  void Drain();

  PendingFile file_;
  std::function<void()> between_writes_;
  std::unique_ptr<WriteBehind> behind_;
  std::size_t unflushed_ = 0;  // bytes written since the write-back last started
};

// One regular file being written: into a temporary file that is staged
// once the member is verified, or, for a pipe or a device at the member's
// path, straight into it. Destroying an uncommitted output removes its
// temporary file.
class OutputFile : public InflateSink {
 public:
  // Applies the time stamp and `mode` (none: a new file keeps 0666 less the
  // umask, a replaced one its previous mode), then stages the file. Throws
  // EWriteError when the data cannot be stored, EFCreateError when the file
  // cannot be staged.
  virtual void Commit(std::time_t mtime, std::optional<mode_t> mode) = 0;

  // For a temporary file not yet written: sets `mode` as Commit does and
  // stages the file now, so that later members see it, and hands over what
  // the data still needs (PendingFileSink). None, with nothing done, for a
  // pipe or a device written in place.
  virtual std::optional<PendingFile> StageBeforeData(std::time_t mtime,
                                                     std::optional<mode_t> mode) = 0;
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
  const std::vector<std::string>& own_files() const;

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

  // When a stop signal has come: puts everything back and ends the process
  // by that signal (Staging::CheckStop).
  void CheckStop();

  // Makes every staged file durable and puts it in place, then makes the
  // directories durable (Staging::Commit): EWriteError when a flush fails,
  // EFCreateError when a file cannot be put in place. Everything is put
  // back on a failure.
  void Commit();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace unzip

#endif  // UNZIP_MEMBER_WRITER_H_
