#!/usr/bin/env python3
"""A pass-through FUSE file system over a directory, for tests that need a
real file system without unnamed temporary files (FUSE servers built on
libfuse 2 know no O_TMPFILE, so the kernel refuses it with EOPNOTSUPP).

Usage: passthrough_fs.py BACKING MOUNTPOINT [FAILING_CLOSES]
Runs in the foreground, prints "ready" once mounted, and ends when the
mount point is unmounted. FAILING_CLOSES, a shell pattern: every close of a
file whose name matches fails with EIO, as on a file system that reports a
write error it delayed only then.
"""
import errno
import fnmatch
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


class Passthrough(Operations):
    def __init__(self, root, failing_closes=None):
        self.root = root
        self.failing_closes = failing_closes

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO) from e

    def init(self, path):
        print("ready", flush=True)

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        keys = ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size",
                "st_atime", "st_mtime", "st_ctime")
        return {key: getattr(st, key) for key in keys}

    def access(self, path, amode):
        if not os.access(self._path(path), amode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        return os.readlink(self._path(path))

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def symlink(self, name, target):
        os.symlink(target, self._path(name))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                "f_files", "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    def open(self, path, flags):
        return os.open(self._path(path), flags & ~(os.O_CREAT | os.O_EXCL))

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_RDWR | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        if self.failing_closes and fnmatch.fnmatchcase(os.path.basename(path),
                                                       self.failing_closes):
            raise FuseOSError(errno.EIO)
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


def main():
    backing, mountpoint = sys.argv[1], sys.argv[2]
    failing_closes = sys.argv[3] if len(sys.argv) > 3 else None
    # The mount point may hold files: the mount hides them. A file removed
    # while open is removed at once (hard_remove): libfuse would otherwise
    # keep it as a ".fuse_hidden" file until the kernel reports its last
    # close, which comes some time after its process has ended, and the
    # tests would see that file beside the ones the program left.
    FUSE(Passthrough(backing, failing_closes), mountpoint, foreground=True, nothreads=True, big_writes=True,
         nonempty=True, hard_remove=True)


if __name__ == "__main__":
    main()
