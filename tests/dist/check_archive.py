#!/usr/bin/env python3
"""The release archive of one architecture, as a user receives and uses it.

    check_archive.py --archive runwarden-X.Y.Z-winNN.zip --version X.Y.Z --bits 32|64
                     --build-file PATH=FILE... --cmake CMAKE --wine-run WINE_RUN
                     --toolchain MINGW.cmake --other-toolchain MINGW.cmake
                     --msvc-target TRIPLE --kernel32-lib KERNEL32.lib

The archive:
  - its entries, in sorted order, are exactly the release's layout under one
    top folder runwarden-X.Y.Z-winNN/ (an entry for every folder), each dated
    1980-01-01 00:00 with Unix permissions 0644 (0755 for folders and DLLs),
    without extra fields or comments;
  - SHA256SUMS lists every other file once, in sorted order, with its SHA-256;
  - README.txt names the version and the architecture, in Windows line ends;
  - every PATH given with --build-file holds exactly the bytes of FILE (the
    DLLs, headers and import libraries this build made).
Its CMake package, unpacked (tests/dist/package is the consumer):
  - with the MinGW toolchain of its architecture, find_package(runwarden 1.0)
    takes it with runwarden.dll.a; the program builds, gets runwarden.dll
    beside it from the imported target, and runs under Wine;
  - requests for versions and ranges are taken or refused as the version
    file promises (same major, not newer);
  - a project of the other word size (the other MinGW toolchain) and one that
    is not for Windows (the host's compiler) are refused, with the reason;
  - with clang for the Visual C++ target (no SDK: a freestanding program)
    it is taken with runwarden.lib, and that program runs under Wine too.
Exit status 0 when all of it holds; every failure is printed.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "package")

# The files of the release, under its top folder.
LAYOUT = [
    "README.txt", "SHA256SUMS",
    "bin/runwarden.dll", "bin/dirlaunch.dll", "bin/varbridge.dll",
    "include/win32ext.h", "include/runwarden.h", "include/runwarden_version.h",
    "lib/runwarden.dll.a", "lib/librunwarden.a", "lib/runwarden.lib",
    "lib/cmake/runwarden/runwarden-config.cmake", "lib/cmake/runwarden/runwarden-config-version.cmake",
]

# find_package(runwarden <request>) against version 1.0.0 (none: no version asked): taken or not.
REQUESTS = [
    ("none", True), ("1", True), ("1.0", True), ("1.0.0", True),
    ("1.0.1", False), ("1.1", False), ("2.0", False), ("0.9", False),
    ("1.0...<2.0", True), ("1...1.0.0", True), ("1.0.0...<1.0.1", True),
    ("0.9...<1.0.0", False), ("0.5...1.5", False), ("1.0.1...2", False), ("1.0...<1.0.0.1", True),
]

failures = []


def fail(text):
    failures.append(text)
    print("FAIL " + text)


def check_zip(args, work):
    """The archive's entries and files; returns the unpacked top folder."""
    top = "runwarden-%s-win%s" % (args.version, args.bits)
    if os.path.basename(args.archive) != top + ".zip":
        fail("archive named %s, not %s.zip" % (os.path.basename(args.archive), top))
    with zipfile.ZipFile(args.archive) as archive:
        infos = archive.infolist()
        names = [i.filename for i in infos]
        if names != sorted(names):
            fail("entries not in sorted order")
        folders = {top + "/"}
        for path in LAYOUT:
            parts = path.split("/")
            folders.update(top + "/" + "/".join(parts[:i]) + "/" for i in range(1, len(parts)))
        expected = folders | {top + "/" + p for p in LAYOUT}
        for name in sorted(expected - set(names)):
            fail("missing entry %s" % name)
        for name in sorted(set(names) - expected):
            fail("unexpected entry %s" % name)
        if len(names) != len(set(names)):
            fail("an entry is there twice")
        if archive.comment:
            fail("the archive has a comment")
        for info in infos:
            folder = info.filename.endswith("/")
            mode = 0o40755 if folder else 0o100755 if info.filename.endswith(".dll") else 0o100644
            if info.date_time != (1980, 1, 1, 0, 0, 0):
                fail("%s dated %s" % (info.filename, info.date_time))
            if info.create_system != 3 or info.external_attr >> 16 != mode:
                fail("%s: permissions %o (system %d), not %o" % (info.filename, info.external_attr >> 16,
                                                                 info.create_system, mode))
            if info.extra or info.comment:
                fail("%s has extra fields or a comment" % info.filename)
        archive.extractall(work)
    root = os.path.join(work, top)

    def read(path):
        with open(os.path.join(root, path), "rb") as f:
            return f.read()

    listed = []
    for line in read("SHA256SUMS").decode("ascii").splitlines():
        match = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if not match:
            fail("SHA256SUMS line %r" % line)
            continue
        digest, path = match.groups()
        listed.append(path)
        if path not in LAYOUT or path == "SHA256SUMS":
            fail("SHA256SUMS lists %s" % path)
        elif hashlib.sha256(read(path)).hexdigest() != digest:
            fail("SHA256SUMS: %s does not match" % path)
    if listed != sorted(p for p in LAYOUT if p != "SHA256SUMS"):
        fail("SHA256SUMS lists %s, not every other file once in sorted order" % listed)

    readme = read("README.txt")
    if b"\n" in readme.replace(b"\r\n", b"") or b"\r" in readme.replace(b"\r\n", b""):
        fail("README.txt has line ends other than CR LF")
    for word in (args.version, "win%s" % args.bits):
        if word.encode() not in readme:
            fail("README.txt does not name %s" % word)

    for pair in args.build_file:
        path, source = pair.split("=", 1)
        with open(source, "rb") as f:
            if read(path) != f.read():
                fail("%s differs from this build's %s" % (path, source))
    return root


def cmake(args, build, toolchain, root, *extra):
    """Configures the consumer project; (exit status, output)."""
    command = [args.cmake, "-S", PACKAGE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
               "-Drunwarden_DIR=" + os.path.join(root, "lib", "cmake", "runwarden")]
    if toolchain:
        command.append("-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    result = subprocess.run(command + list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    return result.returncode, result.stdout


def build_and_run(args, label, build, toolchain, root, implib, *extra):
    """Configures, builds and runs the consumer; checks the import library the package chose."""
    code, out = cmake(args, build, toolchain, root, *extra)
    if code != 0:
        fail("%s: configuring the consumer failed:\n%s" % (label, out))
        return
    result = subprocess.run([args.cmake, "--build", build], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if result.returncode != 0:
        fail("%s: building the consumer failed:\n%s" % (label, result.stdout))
        return
    with open(os.path.join(build, "implib.txt")) as f:
        chosen = f.read().strip()
    if chosen != os.path.join(root, "lib", implib):
        fail("%s: the package chose the import library %s, not lib/%s" % (label, chosen, implib))
    if not os.path.isfile(os.path.join(build, "runwarden.dll")):
        fail("%s: runwarden.dll was not copied beside the program" % label)
    run = subprocess.run([args.wine_run, os.path.join(build, "consumer.exe")], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True, cwd=build, timeout=120)
    if run.returncode != 0:
        fail("%s: the consumer failed (%d):\n%s" % (label, run.returncode, run.stdout))
    else:
        print("%s: %s" % (label, run.stdout.strip()))


def main():
    parser = argparse.ArgumentParser()
    for option in ("archive", "version", "cmake", "wine-run", "toolchain", "other-toolchain", "msvc-target",
                   "kernel32-lib"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--bits", choices=("32", "64"), required=True)
    parser.add_argument("--build-file", action="append", default=[])
    args = parser.parse_args()
    other_bits = "64" if args.bits == "32" else "32"

    with tempfile.TemporaryDirectory() as work:
        root = check_zip(args, work)

        build_and_run(args, "MinGW consumer", os.path.join(work, "mingw"), args.toolchain, root, "runwarden.dll.a")

        code, out = cmake(args, os.path.join(work, "probe"), args.toolchain, root,
                          "-DRW_PROBE=" + ";".join(request for request, _ in REQUESTS))
        if code != 0:
            fail("the version probe did not configure:\n" + out)
        answers = dict(re.findall(r"-- probe (\S*): (found|not found)", out))
        for request, taken in REQUESTS:
            answer = answers.get(request)
            if answer != ("found" if taken else "not found"):
                fail("find_package(runwarden %s): %s, expected %s" % (request, answer or "no answer\n" + out,
                                                                     "found" if taken else "not found"))

        refusals = [
            ("a %s-bit project" % other_bits, args.other_toolchain,
             "but this project builds %s-bit code: use runwarden-%s-win%s" % (other_bits, args.version, other_bits)),
            ("a Linux project", None, "Windows DLLs, but this project builds for Linux"),
        ]
        for label, toolchain, reason in refusals:
            code, out = cmake(args, os.path.join(work, "refused-" + label.split()[1]), toolchain, root)
            flat = " ".join(out.split())
            if code == 0 or reason not in flat:
                fail("%s: the package was not refused with \"%s\":\n%s" % (label, reason, out))
            else:
                print("%s: refused (%s)" % (label, reason))

        build_and_run(args, "Visual C++-ABI consumer (clang %s)" % args.msvc_target, os.path.join(work, "msvc"),
                      os.path.join(PACKAGE, "clang-msvc.cmake"), root, "runwarden.lib",
                      "-DRW_MSVC_TARGET=" + args.msvc_target, "-DRW_FREESTANDING=ON",
                      "-DRW_KERNEL32_LIB=" + args.kernel32_lib)

    print("%s: %d failure(s)" % (os.path.basename(args.archive), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
