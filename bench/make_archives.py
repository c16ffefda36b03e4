#!/usr/bin/env python3
"""Makes the benchmark's archives, deterministically from a seed.

  make_archives.py WORK_DIR

Writes below WORK_DIR/data:
  signature.zip   a signature-like set: 13 members, about 220 MB of content
                  (one of 150 MB, a few of 1-30 MB, several tiny, one empty,
                  two stored), compressing about 2.5x with zip -6;
  small.zip       20,000 small files in 40 directories (median about 1.2 KB);
  one-mb.zip      one deflated member of 1 MB, the memory baseline;
  many.zip        200,000 empty members in 200 directories, the memory that
                  the unpacking takes per member (made when missing, with
                  no manifest: its check counts the files);
  manifest.json   every member's size and MD5, to check an extraction;
and publishes signature.zip with its index below WORK_DIR/www, as the update
server lays them out (tests/support/signature_set.py). Reruns with the same
seed and layout reuse what is there.
"""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import zipfile

# The update server's publisher, shared with the tests; imported without
# leaving a byte-code cache in the source tree.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
sys.dont_write_bytecode = True
import signature_set  # noqa: E402

SEED = 20240601
LAYOUT = 4  # bump when the content or the member lists change
MTIME = 1704067200  # 2024-01-01 00:00:00 UTC, for reproducible archives
MB = 1 << 20

# (name, size, stored); zip -6 deflates the others.
SIGNATURE_MEMBERS = [
    ("avvscan.dat", 150 * MB, False),
    ("avvnames.dat", 30 * MB, False),
    ("avvclean.dat", 20 * MB, False),
    ("avvpack.dat", 9 * MB, False),
    ("avvgen.dat", 5 * MB, True),
    ("avvrules.dat", 4 * MB, False),
    ("avvextra.dat", 1 * MB, True),
    ("messages.dat", 30_000, False),
    ("legal.txt", 2_100, False),
    ("license.txt", 1_050, False),
    ("readme.txt", 480, False),
    ("avvdat.ver", 20, False),
    ("runtime.dat", 0, False),
]
SMALL_DIRS = 40
SMALL_FILES = 20_000
SMALL_MEDIAN = 1200
MANY_DIRS = 200
MANY_FILES = 200_000

DAT_VERSION = "11000"


def skew_table(rng):
    """A byte map under which uniform random bytes take a skewed, Zipf-like
    distribution, so that the entropy coder has something to gain."""
    weights = [1.0 / (i + 1) ** 1.1 for i in range(256)]
    scale = 256 / sum(weights)
    symbols = list(range(256))
    rng.shuffle(symbols)
    table = bytearray(256)
    acc, k = 0.0, 0
    for i in range(256):
        while k < 255 and acc + weights[k] * scale <= i + 0.5:
            acc += weights[k] * scale
            k += 1
        table[i] = symbols[k]
    return bytes(table)


class Content:
    """Endless deterministic content: literal runs of skewed bytes mixed with
    copies from the last 32 KB, as deflate would find in binary data. With
    the literal share below, zip -6 compresses a large file about 2.6x."""

    LITERAL_SHARE = 0.35

    def __init__(self, rng):
        self.rng = rng
        self.table = skew_table(rng)
        self.pool = b""
        self.pool_pos = 0

    def _literals(self, n):
        if self.pool_pos + n > len(self.pool):
            self.pool = self.rng.randbytes(MB).translate(self.table)
            self.pool_pos = 0
        piece = self.pool[self.pool_pos:self.pool_pos + n]
        self.pool_pos += n
        return piece

    def write(self, out, size):
        """Writes `size` bytes to the binary file `out`."""
        rng = self.rng
        buf = bytearray()
        written = 0
        while written < size:
            target = min(size - written, 4 * MB)
            buf.clear()
            while len(buf) < target:
                if len(buf) < 64 or rng.random() < self.LITERAL_SHARE:
                    buf += self._literals(rng.randint(8, 48))
                else:
                    length = rng.randint(6, 40)
                    start = len(buf) - rng.randint(length, min(len(buf), 32000))
                    buf += buf[start:start + length]
            del buf[target:]
            out.write(buf)
            written += target


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MB), b""):
            h.update(block)
    return h.hexdigest()


def zip_tree(tree, archive, deflated, stored):
    env = dict(os.environ, TZ="UTC")
    if os.path.exists(archive):
        os.remove(archive)
    # -X: no extra attributes, so the archive depends only on the content.
    if deflated:
        subprocess.run(["zip", "-q", "-X", "-6", archive, *deflated], cwd=tree, env=env,
                       check=True)
    if stored:
        subprocess.run(["zip", "-q", "-X", "-0", archive, *stored], cwd=tree, env=env,
                       check=True)


def manifest_of(tree):
    entries = {}
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, tree)
            entries[rel] = [os.path.getsize(path), md5_of(path)]
    return entries


def make_signature(data, rng):
    tree = os.path.join(data, "signature-tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    content = Content(rng)
    for name, size, stored in SIGNATURE_MEMBERS:
        path = os.path.join(tree, name)
        with open(path, "wb") as out:
            if stored:
                # Stored members hold data that does not compress, as a
                # publisher would store it.
                left = size
                while left:
                    n = min(left, 4 * MB)
                    out.write(rng.randbytes(n))
                    left -= n
            else:
                content.write(out, size)
        os.utime(path, (MTIME, MTIME))
    archive = os.path.join(data, "signature.zip")
    zip_tree(tree, archive, [m[0] for m in SIGNATURE_MEMBERS if not m[2]],
             [m[0] for m in SIGNATURE_MEMBERS if m[2]])
    manifest = manifest_of(tree)
    shutil.rmtree(tree)
    return manifest


def make_small(data, rng):
    tree = os.path.join(data, "small-tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    sizes = [max(16, min(64 * 1024, int(rng.lognormvariate(0, 0.7) * SMALL_MEDIAN)))
             for _ in range(SMALL_FILES)]
    content = Content(rng)
    names = []
    per_dir = SMALL_FILES // SMALL_DIRS
    for i, size in enumerate(sizes):
        rel = os.path.join("sig%02d" % (i // per_dir), "part%03d.dat" % (i % per_dir))
        path = os.path.join(tree, rel)
        if i % per_dir == 0:
            os.makedirs(os.path.dirname(path))
        with open(path, "wb") as out:
            content.write(out, size)
        os.utime(path, (MTIME, MTIME))
        names.append(rel)
    for i in range(SMALL_DIRS):
        os.utime(os.path.join(tree, "sig%02d" % i), (MTIME, MTIME))
    archive = os.path.join(data, "small.zip")
    # Directories first, as zip -r lays them out: a directory entry, then its files.
    dirs = sorted({os.path.dirname(n) + "/" for n in names})
    ordered = []
    for d in dirs:
        ordered.append(d)
        ordered.extend(n for n in names if n.startswith(d))
    list_path = os.path.join(data, "small-list.txt")
    with open(list_path, "w") as f:
        f.write("\n".join(ordered) + "\n")
    if os.path.exists(archive):
        os.remove(archive)
    with open(list_path, "rb") as names_in:
        subprocess.run(["zip", "-q", "-X", "-6", "-@", archive], cwd=tree, stdin=names_in,
                       env=dict(os.environ, TZ="UTC"), check=True)
    os.remove(list_path)
    manifest = manifest_of(tree)
    shutil.rmtree(tree)
    return manifest


def make_one_mb(data, rng):
    tree = os.path.join(data, "one-mb-tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    path = os.path.join(tree, "avvone.dat")
    with open(path, "wb") as out:
        Content(rng).write(out, MB)
    os.utime(path, (MTIME, MTIME))
    archive = os.path.join(data, "one-mb.zip")
    zip_tree(tree, archive, ["avvone.dat"], [])
    manifest = manifest_of(tree)
    shutil.rmtree(tree)
    return manifest


def make_many(data):
    archive = os.path.join(data, "many.zip")
    if os.path.exists(archive):
        return
    per_dir = MANY_FILES // MANY_DIRS
    stamp = (2024, 1, 1, 0, 0, 0)
    with zipfile.ZipFile(archive + ".new", "w", zipfile.ZIP_STORED) as z:
        for d in range(MANY_DIRS):
            entry = zipfile.ZipInfo("many%03d/" % d, stamp)
            entry.external_attr = (0o40755 << 16) | 0x10
            z.writestr(entry, b"")
            for i in range(per_dir):
                entry = zipfile.ZipInfo("many%03d/part%04d.dat" % (d, i), stamp)
                entry.external_attr = 0o100644 << 16
                z.writestr(entry, b"")
    os.replace(archive + ".new", archive)


def publish(work, data):
    return signature_set.publish(os.path.join(work, "www"), DAT_VERSION,
                                 archive=os.path.join(data, "signature.zip"))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    work = os.path.abspath(sys.argv[1])
    data = os.path.join(work, "data")
    stamp_path = os.path.join(data, "manifest.json")
    stamp = {"seed": SEED, "layout": LAYOUT}
    os.makedirs(data, exist_ok=True)
    if not cached_archives_fit(data, stamp_path, stamp):
        rng = random.Random(SEED)
        print("archives: making the signature set (about 220 MB of content) ...", flush=True)
        manifests = {"signature.zip": make_signature(data, rng)}
        print("archives: making 20,000 small files ...", flush=True)
        manifests["small.zip"] = make_small(data, rng)
        manifests["one-mb.zip"] = make_one_mb(data, rng)
        for name in manifests:
            size = sum(s for s, _ in manifests[name].values())
            packed = os.path.getsize(os.path.join(data, name))
            print("archives: %-14s %6d files %10d bytes, packed %10d (%.2fx)" %
                  (name, len(manifests[name]), size, packed, size / packed))
        with open(stamp_path + ".new", "w") as f:
            json.dump({"stamp": stamp, "members": manifests}, f)
        os.replace(stamp_path + ".new", stamp_path)
    else:
        print("archives: reusing", data)
    make_many(data)
    with open(os.path.join(data, "published.json"), "w") as f:
        json.dump(publish(work, data), f)


def cached_archives_fit(data, stamp_path, stamp):
    try:
        with open(stamp_path) as f:
            cached = json.load(f)
    except (OSError, ValueError):
        return False
    return cached.get("stamp") == stamp and all(
        os.path.exists(os.path.join(data, a)) for a in ("signature.zip", "small.zip", "one-mb.zip"))


if __name__ == "__main__":
    main()
