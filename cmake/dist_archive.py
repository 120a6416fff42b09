#!/usr/bin/env python3
"""Writes a release archive (zip) whose bytes depend only on the files it holds.

    dist_archive.py OUTPUT.zip TOP PATH=SOURCE...

Each PATH (relative, '/'-separated) under the folder TOP gets the contents of
the file SOURCE; the archive also holds TOP/SHA256SUMS, the SHA-256 of every
other file in the form `sha256sum -c` reads (run in TOP), and an entry for
every folder. Reproducible: the entries in sorted order, each dated
1980-01-01 00:00 (the earliest time a zip entry can hold), Unix permissions
0644 (0755 for folders and DLLs, which Cygwin loads only when executable),
deflated at level 9, no extra fields, no comment. The file is written under a
temporary name and renamed, so that an interrupted run leaves no partial
archive under OUTPUT's name.
"""
import hashlib
import os
import sys
import zipfile

DATE = (1980, 1, 1, 0, 0, 0)
UNIX = 3  # the "made by" system whose permissions unzip applies
S_IFREG, S_IFDIR = 0o100000, 0o040000
MSDOS_DIRECTORY = 0x10


def entry(name, mode, directory=False):
    info = zipfile.ZipInfo(name, date_time=DATE)
    info.create_system = UNIX
    info.external_attr = ((S_IFDIR if directory else S_IFREG) | mode) << 16 | (MSDOS_DIRECTORY if directory else 0)
    info.compress_type = zipfile.ZIP_STORED if directory else zipfile.ZIP_DEFLATED
    return info


def main(args):
    if len(args) < 3 or any("=" not in a for a in args[2:]):
        print(__doc__, file=sys.stderr)
        return 2
    output, top = args[0], args[1].strip("/")
    files = {}
    for pair in args[2:]:
        path, source = pair.split("=", 1)
        parts = path.split("/")
        if path.startswith("/") or any(p in ("", ".", "..") for p in parts) or path == "SHA256SUMS":
            print("dist_archive.py: %s: not a plain relative path of its own" % path, file=sys.stderr)
            return 2
        if path in files:
            print("dist_archive.py: %s given twice" % path, file=sys.stderr)
            return 2
        with open(source, "rb") as f:
            files[path] = f.read()
    sums = "".join("%s  %s\n" % (hashlib.sha256(files[p]).hexdigest(), p) for p in sorted(files))
    files["SHA256SUMS"] = sums.encode("ascii")

    folders = {""}
    for path in files:
        parts = path.split("/")
        folders.update("/".join(parts[:i]) for i in range(1, len(parts)))
    names = [(top + "/" + f + "/" if f else top + "/", None) for f in folders] + \
            [(top + "/" + p, files[p]) for p in files]
    temporary = output + ".partial"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name, data in sorted(names):
            if data is None:
                archive.writestr(entry(name, 0o755, directory=True), b"")
            else:
                mode = 0o755 if name.lower().endswith(".dll") else 0o644
                archive.writestr(entry(name, mode), data, compresslevel=9)
    os.replace(temporary, output)
    print("%s: %d files, %d bytes" % (os.path.basename(output), len(files), os.path.getsize(output)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
