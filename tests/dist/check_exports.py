#!/usr/bin/env python3
"""What the shipped DLLs show the outside world, read from the PE files.

    check_exports.py --arch x86|x64 [--version X.Y.Z] DLL... [--objects ARCHIVE...]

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
  - it is smaller than 64 KiB;
  - with --version, it has one version resource (VS_VERSION_INFO) whose file
    and product versions, binary and text, are that version, marked a DLL for
    Windows NT and neither debug nor prerelease, with one string table in US
    English / UTF-16 (040904B0, the one translation VarFileInfo lists) naming
    the file (OriginalFilename), the module (InternalName), the product
    (runwarden) and a description.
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
DIR_EXPORT, DIR_IMPORT, DIR_RESOURCE, DIR_TLS, DIR_DELAY_IMPORT = 0, 1, 2, 9, 13
RT_VERSION = 16
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VOS_NT_WINDOWS32 = 0x40004
VFT_DLL = 2
VS_FF_DEBUG, VS_FF_PRERELEASE = 0x1, 0x2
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

    def resources(self, type_id):
        """The data (bytes) of every resource of the numeric type type_id, all names and languages."""
        root_rva, _ = self.directory(DIR_RESOURCE)
        if root_rva == 0:
            return []
        root = self.offset(root_rva)

        def entries(table):
            named, numbered = struct.unpack("<HH", self.bytes(table + 12, 4))
            for i in range(named + numbered):
                ident, target = struct.unpack("<II", self.bytes(table + 16 + 8 * i, 8))
                yield ident, target

        def leaves(target, depth):
            if target & 0x80000000:  # a subdirectory
                if depth > 3:
                    raise PeError("resource tree deeper than type, name, language")
                for _, below in entries(root + (target & 0x7FFFFFFF)):
                    yield from leaves(below, depth + 1)
            else:
                data_rva, size = struct.unpack("<II", self.bytes(root + target, 8))
                yield self.bytes(self.offset(data_rva), size)

        return [leaf for ident, target in entries(root) if ident == type_id for leaf in leaves(target, 1)]


def version_blocks(data, at=0, end=None):
    """The version-information blocks (key, value bytes, text or binary, children)
    that follow each other from at to end."""
    end = len(data) if end is None else end
    blocks = []
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        if length < 6 or at + length > end:
            raise PeError("version block of %d bytes at %d overruns its parent" % (length, at))
        key_end = at + 6
        while key_end + 2 <= at + length and data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length  # text: counted in characters
        value = data[value_at:value_at + value_size]
        children_at = (value_at + value_size + 3) & ~3
        blocks.append((key, value, kind, version_blocks(data, children_at, at + length)))
        at = (at + length + 3) & ~3
    return blocks


def check_version(pe, name, version):
    """The failures of the DLL's version resource against version (X.Y.Z)."""
    resources = pe.resources(RT_VERSION)
    if len(resources) != 1:
        return ["%d version resources, not 1" % len(resources)]
    blocks = version_blocks(resources[0])
    if len(blocks) != 1 or blocks[0][0] != "VS_VERSION_INFO":
        return ["version resource is no VS_VERSION_INFO"]
    _, fixed, _, children = blocks[0]
    failures = []
    major, minor, patch = (int(part) for part in version.split("."))
    if len(fixed) != 52 or struct.unpack_from("<I", fixed)[0] != VS_FIXEDFILEINFO_SIGNATURE:
        failures.append("no VS_FIXEDFILEINFO")
    else:
        (_, _, file_ms, file_ls, product_ms, product_ls, flags_mask, flags, os_kind, file_type,
         _, _, _) = struct.unpack("<13I", fixed)
        expected = ((major << 16) | minor, patch << 16)
        for what, got in (("file", (file_ms, file_ls)), ("product", (product_ms, product_ls))):
            if got != expected:
                failures.append("%s version %d.%d.%d.%d, not %s.0" % (
                    what, got[0] >> 16, got[0] & 0xFFFF, got[1] >> 16, got[1] & 0xFFFF, version))
        if flags & flags_mask & (VS_FF_DEBUG | VS_FF_PRERELEASE):
            failures.append("marked debug or prerelease (flags 0x%x)" % flags)
        if os_kind != VOS_NT_WINDOWS32 or file_type != VFT_DLL:
            failures.append("file OS 0x%x, type %d: not a DLL for Windows NT" % (os_kind, file_type))
    by_key = {key: (value, kids) for key, value, _, kids in children}
    translation = by_key.get("VarFileInfo", (None, []))[1]
    translations = [struct.unpack("<HH", value) for key, value, _, _ in translation
                    if key == "Translation" and len(value) == 4]
    if translations != [(0x0409, 1200)]:
        failures.append("translations %s, not US English / UTF-16 (0x0409, 1200)" % translations)
    tables = by_key.get("StringFileInfo", (None, []))[1]
    if [key.upper() for key, _, _, _ in tables] != ["040904B0"]:
        return failures + ["string tables %s, not 040904B0" % [key for key, _, _, _ in tables]]
    strings = {key: value.decode("utf-16-le").rstrip("\0") for key, value, _, _ in tables[0][3]}
    stem = name[:-4]
    for key, expected in (("FileVersion", version), ("ProductVersion", version), ("ProductName", "runwarden"),
                          ("OriginalFilename", name), ("InternalName", stem)):
        if strings.get(key) != expected:
            failures.append("%s %r, not %r" % (key, strings.get(key), expected))
    if not strings.get("FileDescription"):
        failures.append("no FileDescription")
    return failures


def check(path, arch, version):
    """The failures found in one DLL, as text lines (the version resource's
    only when version is given)."""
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
        if version:
            failures += check_version(pe, name, version)
        print("%s (%s): %d bytes, %d exports, imports %s%s" % (name, arch, len(data), len(exports), ", ".join(imports),
                                                              ", version %s" % version if version else ""))
    except (PeError, struct.error, UnicodeDecodeError) as e:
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


USAGE = "usage: check_exports.py --arch x86|x64 [--version X.Y.Z] DLL... [--objects ARCHIVE...]"


def main(args):
    if len(args) < 2 or args[0] != "--arch" or args[1] not in MACHINE:
        print(USAGE, file=sys.stderr)
        return 2
    arch, args = args[1], args[2:]
    version = None
    if args[:1] == ["--version"]:
        if len(args) < 2 or len(args[1].split(".")) != 3 or not all(p.isdigit() for p in args[1].split(".")):
            print(USAGE, file=sys.stderr)
            return 2
        version, args = args[1], args[2:]
    paths, archives = args, []
    if "--objects" in args:
        split = args.index("--objects")
        paths, archives = args[:split], args[split + 1:]
    if not paths:
        print(USAGE, file=sys.stderr)
        return 2
    seen = {os.path.basename(p).lower() for p in paths}
    failures = ["%s: not checked (not given)" % n for n in sorted(set(STDCALL) - seen)]
    for path in paths:
        failures += check(path, arch, version)
    for path in archives:
        failures += check_objects(path, arch)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
