// The body of a fetch on its way to its file: written as it arrives to a
// temporary file beside the target, so that memory does not grow with the
// body, and made the file at the target's path only once the exchange has
// completed. Until then the path is untouched, and a body that is never
// installed leaves nothing behind.
//
// The temporary file is unnamed (O_TMPFILE); where the file system has no
// unnamed files it is named as the program's temporary files are
// (common::kTemporaryPrefix), after what killed runs left under such names
// in that directory is removed, and while it exists a stop signal (SIGTERM,
// SIGINT, SIGHUP at their default action) removes it before it ends the
// process. Where no file can be made beside the target, the body is kept in
// memory instead. One BodyFile at a time.
#ifndef FETCH_BODY_FILE_H_
#define FETCH_BODY_FILE_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/posix_file.h"
#include "fetch/body_sink.h"
#include "fetch/byte_buffer.h"

namespace fetch {

class BodyFile final : public BodySink {
 public:
  explicit BodyFile(std::string path);
  ~BodyFile() override;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Not empty; at least `min_room` bytes when that is at most kBufferSize.
  std::span<char> Room(std::size_t min_room) override;
  void Commit(std::size_t count) override;

  // Makes the body the content of the file at the path, with the outcomes
  // of rewriting it in place: a missing file is created (0666 less the
  // umask) holding the body; an existing one (or what a link there points
  // to) is opened for rewriting under its lock (common::OpenForRewrite),
  // keeping its mode and owner, and filled with the body. Throws
  // EFCreateError when the path cannot be opened (nothing changed) and
  // EWriteError when the body cannot be stored, the writes to the temporary
  // file included, or the file's close fails. Call once.
  void Install();

  // What the body is written out in: one write per this many bytes.
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

 private:
  // Makes the temporary file; false when none can be made.
  bool OpenTemporary();
  // Writes out what the buffer holds; a failure is kept in write_error_ and
  // the bytes that follow are dropped.
  void Flush();
  // Gives the finished temporary file the path, when nothing is there yet.
  bool LinkAtPath();
  // Copies the temporary file's content into `target`; 0 or an error number.
  int CopyTo(int target);
  // Removes a named temporary file, and with it the removal on a stop.
  void RemoveNamed();

  std::string path_;
  std::string dir_;  // where the temporary file goes
  common::UniqueFd temp_;
  std::string temp_path_;  // a named temporary file's path; empty while unnamed
  bool tried_ = false;     // whether OpenTemporary has run
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  std::size_t size_ = 0;  // body bytes written out or buffered
  int write_error_ = 0;
  // The body, when there is no temporary file.
  ByteBuffer memory_;
  MemoryBodySink memory_sink_{memory_};
};

}  // namespace fetch

#endif  // FETCH_BODY_FILE_H_
