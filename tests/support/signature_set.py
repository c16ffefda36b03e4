#!/usr/bin/env python3
"""Publishes a signature set below MIRROR as the vendor's update server lays
it out: the archive in products/commonupdater2/files/ (avvdat-VERSION.zip
unless --name says otherwise) and the index products/commonupdater2/avvdat.ini
naming it, with CRLF line ends as the vendor writes them. The index is
replaced in one rename, so a client reading it meanwhile sees the old set
or the new one. Prints the archive's MD5.

The archive is zipped (Info-ZIP's zip, no extra attributes) from the files
in SET_DIR: the MEMBERs named, in that order, or else every entry of SET_DIR
in sorted order, directories with what they hold. With --archive an existing
ZIP is published instead (hard-linked where the file system allows).

Usage: signature_set.py MIRROR VERSION (SET_DIR [MEMBER...] | --archive ZIP) [--name NAME]
Python callers use publish(), which returns what the index says.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys

BASE = "products/commonupdater2"
FILE_PATH = "/files/"
INDEX = "avvdat.ini"


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _place(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


def publish(mirror, version, set_dir=None, members=None, archive=None, name=None):
    """Publishes one set and returns the index's fields, with the server
    paths of the index and the archive: a dict with md5, dat_version,
    file_name, file_path, index_path, archive_path."""
    if (set_dir is None) == (archive is None):
        raise ValueError("publish takes a set directory or an archive, not both")
    version = str(version)
    name = name or f"avvdat-{version}.zip"
    base = os.path.join(mirror, BASE)
    files = os.path.join(base, FILE_PATH.strip("/"))
    os.makedirs(files, exist_ok=True)
    published = os.path.join(files, name)
    if os.path.lexists(published):
        os.remove(published)
    if archive is not None:
        _place(archive, published)
    else:
        members = list(members) if members else sorted(os.listdir(set_dir))
        subprocess.run(["zip", "-q", "-X", "-r", os.path.abspath(published), "--", *members],
                       cwd=set_dir, check=True)
    md5 = md5_of(published)
    index = (
        "[AVV-ZIP]\r\n"
        f"DATVersion={version}\r\n"
        f"FileName={name}\r\n"
        f"FilePath={FILE_PATH}\r\n"
        f"FileSize={os.path.getsize(published)}\r\n"
        f"MD5={md5}\r\n"
    )
    index_file = os.path.join(base, INDEX)
    with open(index_file + ".new", "w", newline="", encoding="ascii") as f:
        f.write(index)
    os.replace(index_file + ".new", index_file)
    return {"md5": md5, "dat_version": version, "file_name": name, "file_path": FILE_PATH,
            "index_path": f"/{BASE}/{INDEX}", "archive_path": f"/{BASE}{FILE_PATH}{name}"}


def main():
    parser = argparse.ArgumentParser(description="Publishes a signature set below MIRROR.")
    parser.add_argument("mirror")
    parser.add_argument("version")
    parser.add_argument("set_dir", nargs="?")
    parser.add_argument("members", nargs="*")
    parser.add_argument("--archive")
    parser.add_argument("--name")
    options = parser.parse_args()
    if (options.set_dir is None) == (options.archive is None):
        parser.error("give a set directory or --archive")
    fields = publish(options.mirror, options.version, options.set_dir, options.members,
                     options.archive, options.name)
    print(fields["md5"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
