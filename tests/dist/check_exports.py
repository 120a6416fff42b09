#!/usr/bin/env python3
"""What the shipped DLLs show the outside world, read from the PE files.

    check_exports.py --arch x86|x64 DLL... [--objects ARCHIVE...]

For each DLL given on the command line (runwarden.dll, dirlaunch.dll,
varbridge.dll, recognised by file name):
  - it is a DLL of the given architecture: x86 (i386, PE32) or x64 (AMD64,
    PE32+);
  - its export table names exactly the expected exports of that architecture,
    each once, and nothing else: no export without a name, no forwarder. On x86
    the JNI natives and the Win32Ext functions are _Name@N; on x64, which has
    one calling convention and no decoration, they are plain names. The C
    helpers are plain names and numberOfChilds and JNU_GetFieldByName their
    Visual C++ names on both (JNU_GetFieldByName's encodes 64-bit pointers on
    x64);
  - it imports from KERNEL32.dll and msvcrt.dll only, with no delay-loaded
    imports (a Windows user has no MinGW runtime DLL);
  - it has no TLS directory (static thread-local storage: DisableThreadLibraryCalls
    fails for such a DLL, and every thread of the host gets its block);
  - it is smaller than 64 KiB.
The DLLs are linked without the C runtime's start-up code (their entry point is
DllMain), so nothing would run a static constructor or a TLS callback: every
COFF object in the archives given after --objects (the libraries' static cores)
is held to having no section that needs start-up code (.ctors, .dtors,
.init_array, .fini_array, .CRT$X*, .tls), no emulated thread-local storage
(thread_local) and no exit-time registration (atexit); C symbols carry a
leading underscore on x86 only.
Exit status 0 when every check holds; every failed check is printed.
"""
import os
import struct
import sys

PREFIX = "Java_com_velmora_util_exec_"
# (name, bytes of arguments on x86) of every __stdcall export, per DLL.
STDCALL = {
    "runwarden.dll": [
        (PREFIX + "ScriptProcessManager_init", 8),
        (PREFIX + "ScriptProcessManager_executeProcess", 24),
        (PREFIX + "ScriptProcessManager_killProcess", 12),
        (PREFIX + "ScriptProcessManager_killAllChildren", 12),
        (PREFIX + "ScriptProcessManager_childProcessesCount", 12),
        (PREFIX + "ScriptProcessManager_getPID", 12),
        (PREFIX + "ScriptProcessManager_getCPUUsage", 8),
        ("Win32Ext_VersionOK", 0),
        ("GetProcessInformation", 8),
        ("GetProcessModuleName", 12),
        ("GetParentProcessId", 8),
        ("GetChildProcesses", 16),
        ("GetNumberOfProcesses", 4),
        ("GetProcessThreadHandles", 16),
        ("GetProcessHandle", 8),
        ("GetProcessThreadIds", 16),
        ("GetProcessCommitCharge", 8),
        ("GetProcessCreationTime", 8),
        ("GetProcessUserTime", 8),
        ("GetProcessKernelTime", 8),
        ("GetProcessBasePriority", 8),
        ("GetProcessID", 8),
        ("GetCPUUsage", 4),
    ],
    "dirlaunch.dll": [(PREFIX + "Executor_createProcessIn", 20)],
    "varbridge.dll": [
        (PREFIX + "Env_getEnvironments", 8),
        (PREFIX + "Env_getEnvironment", 12),
        (PREFIX + "Env_setEnvironment", 16),
        (PREFIX + "Env_setEnvironment2", 12),
    ],
}
# The caller-cleans helpers (plain names on both) and the Visual C++ names.
OTHER = {
    "x86": {
        "runwarden.dll": {
            "executeProcess", "killProcess", "isMyChild", "killAllChild",
            "?numberOfChilds@@YAKK@Z",
            "?JNU_GetFieldByName@@YG?ATjvalue@@PAUJNIEnv_@@PAEPAV_jobject@@PBD3@Z",
        },
    },
    "x64": {
        "runwarden.dll": {
            "executeProcess", "killProcess", "isMyChild", "killAllChild",
            "?numberOfChilds@@YAKK@Z",
            "?JNU_GetFieldByName@@YA?ATjvalue@@PEAUJNIEnv_@@PEAEPEAV_jobject@@PEBD3@Z",
        },
    },
}


def expected_exports(arch):
    """DLL name -> the set of its export names on arch."""
    result = {}
    for dll, functions in STDCALL.items():
        if arch == "x86":
            names = {"_%s@%d" % (name, size) for name, size in functions}
        else:
            names = {name for name, _ in functions}
        result[dll] = names | OTHER[arch].get(dll, set())
    return result


ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
SIZE_LIMIT = 64 * 1024

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_MACHINE_AMD64 = 0x8664
MACHINE = {"x86": IMAGE_FILE_MACHINE_I386, "x64": IMAGE_FILE_MACHINE_AMD64}
IMAGE_FILE_DLL = 0x2000
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
DIR_EXPORT, DIR_IMPORT, DIR_TLS, DIR_DELAY_IMPORT = 0, 1, 9, 13
# Sections whose contents only the runtime's start-up code acts on.
STARTUP_SECTIONS = (".ctors", ".dtors", ".init_array", ".fini_array", ".CRT$X", ".tls")
# Symbols of emulated thread-local storage and of exit-time registration, as C
# names (x86 objects give them one more leading underscore).
EMUTLS_PREFIX = "__emutls_"
EXIT_REGISTRATION = {"atexit", "__cxa_atexit", "_onexit"}


class PeError(Exception):
    pass


class Pe:
    """The parts of a PE32 or PE32+ image that the checks read, every read bounds-checked."""

    def __init__(self, data):
        self.data = data
        if self.u16(0) != 0x5A4D:
            raise PeError("no MZ header")
        pe = self.u32(0x3C)
        if self.bytes(pe, 4) != b"PE\0\0":
            raise PeError("no PE signature")
        self.machine, nsections = struct.unpack_from("<HH", data, pe + 4)
        opt_size, self.characteristics = struct.unpack_from("<HH", data, pe + 20)
        opt = pe + 24
        self.magic = self.u16(opt)
        if self.magic == PE32_MAGIC:
            dirs = opt + 96   # the optional header's fixed part with 32-bit ImageBase and stack sizes
        elif self.magic == PE32_PLUS_MAGIC:
            dirs = opt + 112  # the same with 64-bit ones
        else:
            raise PeError("optional header magic 0x%x: neither PE32 nor PE32+" % self.magic)
        ndirs = self.u32(dirs - 4)
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(min(ndirs, 16))]
        self.sections = []
        for i in range(nsections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr, rawsize))

    def bytes(self, off, n):
        if off < 0 or off + n > len(self.data):
            raise PeError("read of %d bytes at 0x%x is outside the file" % (n, off))
        return self.data[off:off + n]

    def u16(self, off):
        return struct.unpack("<H", self.bytes(off, 2))[0]

    def u32(self, off):
        return struct.unpack("<I", self.bytes(off, 4))[0]

    def offset(self, rva):
        for va, size, rawptr, rawsize in self.sections:
            if va <= rva < va + size:
                if rva - va >= rawsize:
                    raise PeError("RVA 0x%x has no file data" % rva)
                return rawptr + rva - va
        raise PeError("RVA 0x%x is in no section" % rva)

    def cstring(self, rva):
        off = self.offset(rva)
        end = self.data.find(b"\0", off)
        if end < 0:
            raise PeError("unterminated string at RVA 0x%x" % rva)
        return self.data[off:end].decode("latin-1")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def exports(self):
        """(names, problems): the exported names, and what is wrong with the table."""
        rva, size = self.directory(DIR_EXPORT)
        if rva == 0:
            return [], []
        d = self.offset(rva)
        nfuncs, nnames, funcs, names, ordinals = struct.unpack_from("<IIIII", self.bytes(d + 20, 20))
        problems = []
        if nfuncs != nnames:
            problems.append("%d exported functions but %d names: exports without a name" % (nfuncs, nnames))
        result = []
        for i in range(nnames):
            name = self.cstring(self.u32(self.offset(names) + 4 * i))
            ordinal = self.u16(self.offset(ordinals) + 2 * i)
            if ordinal >= nfuncs:
                problems.append("%s: ordinal index %d outside the address table" % (name, ordinal))
                continue
            target = self.u32(self.offset(funcs) + 4 * ordinal)
            if rva <= target < rva + size:
                problems.append("%s is a forwarder to %s" % (name, self.cstring(target)))
            result.append(name)
        return result, problems

    def imports(self):
        rva, _ = self.directory(DIR_IMPORT)
        dlls = []
        if rva == 0:
            return dlls
        d = self.offset(rva)
        while True:
            desc = struct.unpack("<IIIII", self.bytes(d, 20))
            if desc == (0, 0, 0, 0, 0):
                return dlls
            dlls.append(self.cstring(desc[3]))
            d += 20

    def has_delay_imports(self):
        rva, size = self.directory(DIR_DELAY_IMPORT)
        return rva != 0 and size != 0

    def has_tls_directory(self):
        rva, size = self.directory(DIR_TLS)
        return rva != 0 or size != 0


def check(path, arch):
    """The failures found in one DLL, as text lines."""
    expected_all = expected_exports(arch)
    name = os.path.basename(path).lower()
    if name not in expected_all:
        return ["%s: not one of the shipped DLLs (%s)" % (path, ", ".join(sorted(expected_all)))]
    with open(path, "rb") as f:
        data = f.read()
    failures = []
    try:
        pe = Pe(data)
        if pe.machine != MACHINE[arch]:
            failures.append("machine 0x%x, not that of %s (0x%x)" % (pe.machine, arch, MACHINE[arch]))
        if pe.magic != (PE32_PLUS_MAGIC if arch == "x64" else PE32_MAGIC):
            failures.append("optional header magic 0x%x does not match %s" % (pe.magic, arch))
        if not pe.characteristics & IMAGE_FILE_DLL:
            failures.append("not a DLL")
        exports, problems = pe.exports()
        failures += problems
        expected = expected_all[name]
        for dup in sorted({e for e in exports if exports.count(e) > 1}):
            failures.append("exported more than once: %s" % dup)
        for missing in sorted(expected - set(exports)):
            failures.append("missing export: %s" % missing)
        for extra in sorted(set(exports) - expected):
            failures.append("unexpected export: %s" % extra)
        imports = pe.imports()
        for dll in imports:
            if dll.lower() not in ALLOWED_IMPORTS:
                failures.append("imports from %s (only KERNEL32.dll and msvcrt.dll allowed)" % dll)
        if pe.has_delay_imports():
            failures.append("has delay-loaded imports")
        if pe.has_tls_directory():
            failures.append("has a TLS directory (static thread-local storage)")
        print("%s (%s): %d bytes, %d exports, imports %s" % (name, arch, len(data), len(exports), ", ".join(imports)))
    except (PeError, struct.error) as e:
        failures.append("unreadable PE file: %s" % e)
    if len(data) >= SIZE_LIMIT:
        failures.append("%d bytes: not under %d" % (len(data), SIZE_LIMIT))
    return ["%s: %s" % (name, f) for f in failures]


def archive_members(data):
    """(name, bytes) of every member of a GNU or BSD ar archive, index members excluded."""
    if data[:8] != b"!<arch>\n":
        raise PeError("not an ar archive")
    members, long_names, at = [], b"", 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("latin-1").rstrip()
        size = int(header[48:58].decode("latin-1").strip())
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name == "//":
            long_names = body
        elif name in ("/", "/SYM64/", "__.SYMDEF", "__.SYMDEF SORTED"):
            continue
        else:
            if name.startswith("/") and name[1:].isdigit():
                start = int(name[1:])
                name = long_names[start:long_names.index(b"\n", start)].decode("latin-1")
            members.append((name.rstrip("/"), body))
    return members


def coff_names(obj, arch):
    """(section names, symbol names) of a COFF object of arch."""
    machine, nsections, _, symbols, nsymbols, opt_size, _ = struct.unpack_from("<HHIIIHH", obj, 0)
    if machine != MACHINE[arch]:
        raise PeError("machine 0x%x, not that of %s" % (machine, arch))
    strings = symbols + 18 * nsymbols

    def string_at(offset):
        start = strings + offset
        return obj[start:obj.index(b"\0", start)].decode("latin-1")

    sections = []
    for i in range(nsections):
        name = obj[20 + opt_size + 40 * i:20 + opt_size + 40 * i + 8].rstrip(b"\0").decode("latin-1")
        sections.append(string_at(int(name[1:])) if name.startswith("/") and name[1:].isdigit() else name)
    names = []
    i = 0
    while i < nsymbols:
        entry = obj[symbols + 18 * i:symbols + 18 * i + 18]
        if len(entry) < 18:
            raise PeError("symbol table outside the object")
        zeros, offset = struct.unpack_from("<II", entry, 0)
        names.append(string_at(offset) if zeros == 0 else entry[:8].rstrip(b"\0").decode("latin-1"))
        i += 1 + entry[17]  # and its auxiliary records
    return sections, names


def check_objects(path, arch):
    """The failures found in the objects of one archive, as text lines."""
    underscore = "_" if arch == "x86" else ""
    emutls = underscore + EMUTLS_PREFIX
    exit_registration = {underscore + s for s in EXIT_REGISTRATION}
    with open(path, "rb") as f:
        data = f.read()
    failures = []
    try:
        members = archive_members(data)
        for member, body in members:
            sections, symbols = coff_names(body, arch)
            for section in sections:
                if section.startswith(STARTUP_SECTIONS):
                    failures.append("%s: section %s needs start-up code the DLLs do not run" % (member, section))
            # thread_local through libgcc's emulated TLS, whose per-thread blocks
            # only the runtime's thread callbacks release; and exit-time work,
            # which without the DLL's own start-up code would land in the
            # process's table and run after the DLL is gone.
            for symbol in sorted({s for s in symbols if s.startswith(emutls) or s in exit_registration}):
                failures.append("%s: %s needs start-up code the DLLs do not run" % (member, symbol))
        print("%s: %d objects, none needing start-up code" % (os.path.basename(path), len(members))
              if not failures else "%s: %d objects" % (os.path.basename(path), len(members)))
    except (PeError, struct.error, ValueError) as e:
        failures.append("unreadable archive: %s" % e)
    return ["%s: %s" % (os.path.basename(path), f) for f in failures]


def main(args):
    if len(args) < 2 or args[0] != "--arch" or args[1] not in MACHINE:
        print("usage: check_exports.py --arch x86|x64 DLL... [--objects ARCHIVE...]", file=sys.stderr)
        return 2
    arch, args = args[1], args[2:]
    paths, archives = args, []
    if "--objects" in args:
        split = args.index("--objects")
        paths, archives = args[:split], args[split + 1:]
    if not paths:
        print("usage: check_exports.py --arch x86|x64 DLL... [--objects ARCHIVE...]", file=sys.stderr)
        return 2
    seen = {os.path.basename(p).lower() for p in paths}
    failures = ["%s: not checked (not given)" % n for n in sorted(set(STDCALL) - seen)]
    for path in paths:
        failures += check(path, arch)
    for path in archives:
        failures += check_objects(path, arch)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
