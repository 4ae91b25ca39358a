#!/usr/bin/env python3
"""Packs a directory into a zip or a gzip'd tar that is the same, byte for
byte, whenever the same files are packed: entries sorted by name, every
time stamp SOURCE_DATE_EPOCH, owner 0, and fixed modes (0755 for
directories and programs, 0644 for the rest).

    archive.py zip|tar OUTPUT DIRECTORY

The archive holds DIRECTORY's own name as its one top-level folder.
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def entries(directory):
    """(path in the archive, path on disk) of every folder and file, sorted."""
    top = os.path.basename(os.path.normpath(directory))
    found = [(top, directory)]
    for parent, folders, files in os.walk(directory):
        for name in folders + files:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                sys.exit(f"archive.py: a link is not packed: {path}")
            found.append((os.path.join(top, os.path.relpath(path, directory)), path))
    return sorted(found)


def mode_of(path):
    return 0o755 if os.path.isdir(path) or os.access(path, os.X_OK) else 0o644


def write_zip(output, directory, epoch):
    # A zip time is local wall-clock time from 1980 on, in steps of 2 s.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(output, "w") as archive:
        for name, path in entries(directory):
            is_dir = os.path.isdir(path)
            info = zipfile.ZipInfo(name + ("/" if is_dir else ""), date_time=stamp)
            info.create_system = 3  # Unix, so the modes below are read
            info.external_attr = ((0o040000 if is_dir else 0o100000) | mode_of(path)) << 16
            if is_dir:
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as source:
                    archive.writestr(info, source.read(), compresslevel=9)


def write_tar(output, directory, epoch):
    packed = io.BytesIO()
    with tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, path in entries(directory):
            info = archive.gettarinfo(path, arcname=name)
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mode = mode_of(path)
            if info.isfile():
                with open(path, "rb") as source:
                    archive.addfile(info, source)
            else:
                archive.addfile(info)
    with open(output, "wb") as raw:
        # No name and a fixed time in the gzip header either.
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as out:
            out.write(packed.getvalue())


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("zip", "tar"):
        sys.exit("usage: archive.py zip|tar OUTPUT DIRECTORY")
    kind, output, directory = sys.argv[1:]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    temporary = output + ".new"
    (write_zip if kind == "zip" else write_tar)(temporary, directory, epoch)
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
