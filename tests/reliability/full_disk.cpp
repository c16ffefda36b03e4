/*
 * Gives tests a directory or path where writes run out of space. The default constructor first
 * tries a 64 KiB tmpfs, which needs root, then checks that a link to /dev/full can be made; the
 * mode it settles on decides what the other methods do. On a tmpfs the caller writes its starting
 * files, calls Fill(), then writes to a FailingPath(). With /dev/full, Fill() returns at once and
 * FailingPath() creates the link.
 */
#include "reliability/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/posix_file.h"

namespace reliability {

FullDisk::FullDisk() : dir_(scratch_ / "disk") {
  if (::mkdir(dir_.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
  if (::geteuid() == 0 && ::mount("tavrik-full", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                  "size=64k,mode=0755") == 0) {
    mode_ = Mode::kTmpfs;
    return;
  }
  const std::string mount_error = std::strerror(errno);
  struct stat st {};
  const std::string probe = scratch_ / "probe";
  if (::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode) &&
      ::symlink("/dev/full", probe.c_str()) == 0) {
    mode_ = Mode::kDevFull;
    ::unlink(probe.c_str());
    return;
  }
  reason_ = "no full file system here: mounting a tmpfs failed (" + mount_error +
            ") and /dev/full cannot be linked to";
}

FullDisk::FullDisk(const std::string& dir, const std::string& size, uid_t owner) : dir_(dir) {
  const std::string options = "size=" + size + ",mode=0755,uid=" + std::to_string(owner);
  if (::geteuid() == 0 &&
      ::mount("tavrik-full", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mode_ = Mode::kTmpfs;
    return;
  }
  reason_ = "mounting a tmpfs failed: " + std::string(std::strerror(errno));
}

FullDisk::~FullDisk() {
  // MNT_DETACH unmounts even while a file there is still open. This body runs before the members
  // are destroyed, so scratch_ goes after the mount does.
  if (mode_ == Mode::kTmpfs) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::string FullDisk::FailingPath(const std::string& name) {
  std::string path = dir_ + "/" + name;
  // A name can be asked for once in this mode, since symlink fails on an existing path.
  if (mode_ == Mode::kDevFull && ::symlink("/dev/full", path.c_str()) != 0) {
    throw std::runtime_error("symlink to /dev/full failed");
  }
  return path;
}

void FullDisk::Fill() {
  if (mode_ != Mode::kTmpfs) return;
  // O_APPEND lets a second call go on at the filler's end and take blocks freed since the first.
  common::UniqueFd fd(
      ::open((dir_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::runtime_error("cannot create the filler file");
  const std::string block(4096, 'f');
  // 64 KiB of space: a bounded number of blocks fills it.
  for (int i = 0; i < 64; ++i) {
    if (::write(fd.get(), block.data(), block.size()) <= 0) break;
  }
  // Byte-sized writes take any part of a page left over.
  for (int i = 0; i < 4096; ++i) {
    if (::write(fd.get(), "f", 1) != 1) break;
  }
}

}  // namespace reliability
