#include "ops/small_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/input_file.h"
#include "common/posix_file.h"
#include "common/program_texts.h"
#include "common/sys_error.h"
#include "ops/run_lock.h"
#include "unzip/member_rules.h"

namespace ops {

namespace {

std::string Failed(const std::string& what, int err) {
  return what + ": " + common::ErrnoText(err);
}

// Owns a directory stream.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  // A copy would close the same stream a second time.
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

SmallFile ReadSmallFile(const std::string& path, std::size_t limit) {
  SmallFile file;
  // O_NOFOLLOW: a link that the file's owner put in its place must not make
  // a reader with more rights show another file.
  const common::InputFile input = common::OpenInput(path, O_NOFOLLOW);
  // With O_NOFOLLOW, opening a link fails with ELOOP. It is reported as "not a regular file", with
  // error 0, and not as a failure.
  if (input.failed == common::InputStep::kOpen && input.error == ELOOP) return file;
  if (!input.ok()) {
    file.error = input.error;
    return file;
  }
  file.mtime = static_cast<std::int64_t>(input.info.st_mtim.tv_sec);
  // The time is already set here, so the caller also gets it for a directory or a pipe.
  if (!input.regular()) return file;
  file.regular = true;
  // One byte past the limit tells a file that is too large from one that
  // just fits, whatever its size was when it was opened.
  file.error = common::ReadInput(input, limit + 1, file.content);
  // With a limit of 65536, a file of 65536 bytes passes, while one of 70000 yields 65537 bytes and
  // becomes EFBIG.
  if (file.error == 0 && file.content.size() > limit) file.error = EFBIG;
  // A partial or oversized text never reaches the caller.
  if (file.error != 0) file.content.clear();
  return file;
}

// The first failing step sets the message and skips the later ones. The flush must come before the
// rename, or a crash could leave `path` naming a file whose data never reached the disk.
std::string ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" give "/" and not an empty name; "etc/a" gives "etc/" and "a"
  // gives ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The same directory means the same file system, which rename needs. mkostemp overwrites the six
  // X's in place, so `temp` holds the real name afterwards.
  std::string temp = path + ".XXXXXX";
  common::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Failed("cannot create a file beside " + path, errno);
  std::string error;
  // mkostemp creates the file with mode 0600, and fchmod, unlike open, is not narrowed by the
  // umask.
  if (::fchmod(fd.get(), 0644) != 0) {
    error = Failed("cannot set the mode of " + temp, errno);
  } else if (const int err = common::WriteAll(fd.get(), content); err != 0) {
    error = Failed("cannot write " + temp, err);
  } else if (::fsync(fd.get()) != 0) {
    error = Failed("cannot flush " + temp, errno);
  } else if (const int close_err = fd.Close(); close_err != 0) {
    error = Failed("cannot write " + temp, close_err);
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = Failed("cannot rename " + temp + " to " + path, errno);
  }
  if (!error.empty()) {
    ::unlink(temp.c_str());
    return error;
  }
  // The rename itself reaches the disk with the directory.
  common::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EINVAL is how a file system says that it cannot flush a directory. After any other error the
  // new content is already in place under `path`, but may not survive a crash.
  if (dir_fd.valid() && ::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
    return Failed("cannot flush " + dir, errno);
  }
  return "";
}

PruneResult PruneOldArchives(const std::string& dir, std::int64_t max_age, std::int64_t now) {
  PruneResult result;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    result.errors.push_back(Failed("cannot open " + dir, errno));
    return result;
  }
  DirStream stream(::fdopendir(dir_fd));
  if (stream.get() == nullptr) {
    result.errors.push_back(Failed("cannot read " + dir, errno));
    ::close(dir_fd);
    return result;
  }
  struct Candidate {
    std::string name;
    std::int64_t mtime;
  };
  std::vector<Candidate> files;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        result.errors.push_back(Failed("cannot read " + dir, errno));
        return result;
      }
      break;
    }
    const std::string name = entry->d_name;
    // The lock is held while pruning, and rewritten by every run: it is
    // neither an archive nor ever the newest one.
    if (name == "." || name == ".." || name == kRunLockFile) continue;
    if (name == common::kStateFileName) {
      result.errors.push_back(dir + " holds " + name +
                              ": not a directory of downloaded archives, nothing removed");
      return result;
    }
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) result.errors.push_back(Failed("cannot examine " + name, errno));
      continue;
    }
    if (S_ISREG(st.st_mode)) files.push_back({name, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  if (files.empty()) return result;
  std::size_t newest = 0;
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].mtime > files[newest].mtime) newest = i;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i == newest || now - files[i].mtime <= max_age) continue;
    if (::unlinkat(dir_fd, files[i].name.c_str(), 0) == 0) {
      result.removed.push_back(files[i].name);
    } else if (errno != ENOENT) {
      result.errors.push_back(Failed("cannot remove " + files[i].name, errno));
    }
  }
  return result;
}

std::optional<std::uint64_t> SignatureSetBytes(const std::string& data_dir,
                                               const std::vector<std::string>& own_names) {
  // The open directories from data_dir down to the one being read: a stack
  // of its own, so that however deep a tree the server's archive made, the
  // walk ends at the descriptor limit and not in a stack overflow.
  std::vector<std::unique_ptr<DirStream>> open;
  const int top = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::nullopt;
  open.push_back(std::make_unique<DirStream>(::fdopendir(top)));
  if (open.back()->get() == nullptr) {
    ::close(top);
    return std::nullopt;
  }
  std::uint64_t total = 0;
  while (!open.empty()) {
    DIR* dir = open.back()->get();
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      open.pop_back();
      continue;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || unzip::IsOwnFile(name, open.size() == 1, own_names)) {
      continue;
    }
    const int dir_fd = ::dirfd(dir);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      const int sub =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return std::nullopt;
      auto stream = std::make_unique<DirStream>(::fdopendir(sub));
      if (stream->get() == nullptr) {
        ::close(sub);
        return std::nullopt;
      }
      open.push_back(std::move(stream));
    }
  }
  return total;
}

}  // namespace ops
