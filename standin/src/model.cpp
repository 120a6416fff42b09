// The stand-in's model system: processes, handles, launches, modules, heap,
// time, locks and the current directory.
#include "model.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

namespace standin {

namespace {

// Kept per thread, as Windows keeps the last error, and read and written without the model's lock;
// SetLastError may therefore be called while a Locked is held.
thread_local DWORD tlsLastError = 0;

const char kOwnTitle[] = "stand-in console";

// The startup record reported as the process's own. CreateProcessA compares the caller's record
// with a fresh one byte by byte to set startupIsOwn, so any change here changes which records
// count as own.
STARTUPINFOA ownStartup() {
    STARTUPINFOA si;
    // Zeroing first clears padding as well as fields, so a record taken from GetStartupInfoA and
    // passed back unchanged compares equal under memcmp.
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.lpTitle = const_cast<char*>(kOwnTitle);
    si.dwFlags = 0x101;
    si.wShowWindow = 1;
    si.hStdInput = reinterpret_cast<HANDLE>(0x10);
    si.hStdOutput = reinterpret_cast<HANDLE>(0x14);
    si.hStdError = reinterpret_cast<HANDLE>(0x18);
    return si;
}

// Opaque module handles that are never dereferenced. lookupModule hands them out, and
// GetProcAddress compares against them to choose an export table, so they only need to be distinct
// and non-null.
HMODULE const kNtdll = reinterpret_cast<HMODULE>(0x7000);
HMODULE const kKernel32 = reinterpret_cast<HMODULE>(0x7100);

// Lower-cases the name and drops a trailing ".dll", so "NTDLL.DLL", "ntdll.dll" and "ntdll" all
// give "ntdll", and a null name gives "". A name that is only ".dll" is kept whole because the
// size must exceed 4.
std::string baseModuleName(const char* name) {
    std::string s(name ? name : "");
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".dll") == 0) s.resize(s.size() - 4);
    return s;
}

// The processes of a fresh model: the idle process, System, and this process.
void defaultSystem(State& m) {
    // Expects a freshly default-constructed State, as reset and model() give it. Assigning through
    // processes[...] adds the three entries, and fields not set here keep ProcessSpec's defaults.
    ProcessSpec idle;
    idle.pid = 0;
    idle.parent = 0;
    idle.threads = {0};
    idle.image = "";
    idle.basePriority = 0;
    m.processes[0].desc = idle;
    ProcessSpec system;
    system.pid = 4;
    system.parent = 0;
    system.threads = {8};
    system.image = "System";
    m.processes[4].desc = system;
    ProcessSpec self;
    self.pid = 1000;
    self.parent = 4;
    self.threads = {1004, 1008};
    self.image = "java.exe";
    self.exePath = "C:\\Program Files\\Java\\bin\\java.exe";
    m.processes[1000].desc = self;
    m.currentPid = 1000;
}

}  // namespace

// Never destroyed: library code may still call in while the process exits.
Model& model() {
    // The function-local static is initialised once, even with concurrent first callers, and
    // defaultSystem runs before any caller sees the model.
    static Model* m = [] {
        auto* fresh = new Model;
        defaultSystem(fresh->state);
        return fresh;
    }();
    return *m;
}

// Finds processes that have ended as well; only removeProcess makes this return nullptr.
Process* findProcess(State& s, DWORD pid) {
    auto it = s.processes.find(pid);
    return it == s.processes.end() ? nullptr : &it->second;
}

// Steps by 4 past values already taken, for example by openProcessAt. If nextHandle were 0x40 with
// 0x40 taken, this returns 0x44 and leaves nextHandle at 0x48.
HANDLE newHandle(State& s, const HandleObject& obj) {
    while (s.handles.count(s.nextHandle)) s.nextHandle += 4;
    const ULONG_PTR value = s.nextHandle;
    s.nextHandle += 4;
    return newHandleAt(s, value, obj);
}

// insert_or_assign is what lets openProcessAt replace a handle already open at that value.
// nextHandle is left alone; newHandle's loop skips the value later.
HANDLE newHandleAt(State& s, ULONG_PTR value, const HandleObject& obj) {
    s.handles.insert_or_assign(value, obj);
    return reinterpret_cast<HANDLE>(value);
}

HandleObject* findHandle(State& s, HANDLE h) {
    auto it = s.handles.find(reinterpret_cast<ULONG_PTR>(h));
    return it == s.handles.end() ? nullptr : &it->second;
}

// --- control API ---

void reset() {
    // The lock is held from clearing until defaultSystem has run, so no other caller sees a model
    // without processes.
    Locked s;
    *s = State{};
    defaultSystem(*s);
}

DWORD currentProcessId() { return Locked()->currentPid; }

// The header's precondition is not checked. With an absent id, GetProcessTimes on
// GetCurrentProcess() fails with ERROR_INVALID_HANDLE.
void setCurrentProcessId(DWORD pid) { Locked()->currentPid = pid; }

// finishLaunch calls this while it already holds the lock, so this relies on the model's lock
// being re-entrant.
DWORD addProcess(const ProcessSpec& desc) {
    Locked m;
    ProcessSpec s = desc;
    // An id of 0 means "pick one", so a spec cannot ask for id 0; only defaultSystem places the
    // idle process there.
    if (s.pid == 0) {
        while (m->processes.count(m->nextPid)) m->nextPid += 4;
        s.pid = m->nextPid;
        m->nextPid += 4;
    }
    if (s.threads.empty() && !s.noThreads) {
        s.threads.push_back(m->nextTid);
        m->nextTid += 4;
    }
    // noThreads wins over a given thread list and leaves the record with a thread count of 0.
    if (s.noThreads) s.threads.clear();
    Process p;
    p.desc = s;
    // Overwrites any process already at that id, state included.
    m->processes[s.pid] = p;
    return s.pid;
}

// Handles to the process stay in the handle table but no longer resolve: GetExitCodeProcess then
// fails with ERROR_INVALID_HANDLE and WaitForSingleObject answers WAIT_FAILED.
void removeProcess(DWORD pid) { Locked()->processes.erase(pid); }

// Unlike TerminateProcess, this adds nothing to terminations and also rewrites the exit code of a
// process that has already ended. An unknown id is ignored.
void exitProcess(DWORD pid, DWORD code) {
    Locked s;
    if (Process* p = findProcess(*s, pid)) {
        p->alive = false;
        p->listed = false;
        p->exitCode = code;
    }
}

bool alive(DWORD pid) {
    Locked s;
    Process* p = findProcess(*s, pid);
    return p && p->alive;
}

DWORD exitCodeOf(DWORD pid) {
    Locked s;
    Process* p = findProcess(*s, pid);
    // An unknown id answers 0, the same as an exit code of 0.
    return p ? p->exitCode : 0;
}

std::vector<ProcessState> processes() {
    Locked s;
    std::vector<ProcessState> out;
    for (auto& [pid, p] : s->processes) out.push_back({pid, p.desc.parent, p.alive, p.exitCode});
    return out;
}

std::vector<DWORD> terminations() { return Locked()->terminations; }

// The Locked temporary is released at the end of the statement, so the reference is read after the
// lock is gone.
const std::vector<LaunchRecord>& launches() { return Locked()->launches; }
void failLaunches(DWORD error) { Locked()->launchError = error; }
const std::vector<OpenRecord>& opens() { return Locked()->opens; }
void failTerminate(bool fail) { Locked()->terminateFails = fail; }
void onOpen(std::function<void(DWORD)> hook) { Locked()->openHook = std::move(hook); }

// Each call moves the clock by 10 000 units (1 ms). After reset the first call gives 10000 and the
// second 20000.
LONGLONG nextCreateTime() {
    Locked s;
    s->clock += 10000;
    return s->clock;
}

void failProcessTimes(DWORD error) { Locked()->processTimesError = error; }

// The pid is not checked; a handle to an absent pid fails later just as one to a removed process
// does.
HANDLE openProcessAt(DWORD pid, HANDLE value) {
    Locked s;
    return newHandleAt(*s, reinterpret_cast<ULONG_PTR>(value), HandleObject{HandleKind::Process, pid});
}

bool handleOpen(HANDLE h) {
    Locked s;
    return findHandle(*s, h) != nullptr;
}

size_t openHandleCount() { return Locked()->handles.size(); }

void hideExport(const std::string& name) { Locked()->hiddenExports.push_back(name); }
// Names are normalised as lookupModule normalises them, so hiding "NTDLL.DLL" also hides "ntdll".
// hideExport, by contrast, matches the exact, case-sensitive name.
void hideModule(const std::string& name) { Locked()->hiddenModules.push_back(baseModuleName(name.c_str())); }
void failVersionQuery(bool fail) { Locked()->versionFails = fail; }
void setPlatformId(DWORD id) { Locked()->platformId = id; }
unsigned moduleLookups() { return Locked()->moduleLookups; }
unsigned exportLookups() { return Locked()->exportLookups; }

// With afterCount 2, two HeapAlloc calls succeed, the third returns null, and the countdown then
// goes to -1 so later ones succeed: one failure per arming.
void failAllocations(unsigned afterCount) { Locked()->allocFailCountdown = afterCount; }
void stopFailingAllocations() { Locked()->allocFailCountdown = -1; }
long liveAllocations() { return Locked()->liveAllocations; }

unsigned sleeps() { return Locked()->sleeps; }
DWORD sleptMilliseconds() { return Locked()->slept; }
void failGetCurrentDirectory(bool fail) { Locked()->getDirFails = fail; }
// Works like failAllocations but for setCwdUtf8, which both SetCurrentDirectory forms use.
void failSetCurrentDirectory(unsigned afterCount) { Locked()->setDirFailCountdown = afterCount; }
void stopFailingSetCurrentDirectory() { Locked()->setDirFailCountdown = -1; }
void setCodePage(UINT cp) { Locked()->codePage = cp; }

// Symbols that GetProcAddress hands out; defined in ntservice.cpp.
FARPROC ntdllExport(const char* name);
FARPROC kernel32Export(const char* name);

}  // namespace standin

using namespace standin;

extern "C" {

// --- processes ---

void WINAPI GetStartupInfoA(LPSTARTUPINFOA info) { *info = ownStartup(); }

// Builds the wide title by zero-extending each byte, which is right only because kOwnTitle is
// ASCII. sizeof kOwnTitle counts the terminator. The static buffer is rewritten with the same
// values on each call, and CreateProcessW compares against this record, so it must keep matching a
// record this function returns.
void WINAPI GetStartupInfoW(LPSTARTUPINFOW info) {
    STARTUPINFOA a = ownStartup();
    static WCHAR title[sizeof kOwnTitle];
    for (size_t i = 0; i < sizeof kOwnTitle; ++i) title[i] = static_cast<unsigned char>(kOwnTitle[i]);
    memset(info, 0, sizeof *info);
    info->cb = sizeof *info;
    info->lpTitle = title;
    info->dwFlags = a.dwFlags;
    info->wShowWindow = a.wShowWindow;
    info->hStdInput = a.hStdInput;
    info->hStdOutput = a.hStdOutput;
    info->hStdError = a.hStdError;
}

namespace {

// Scans for the NUL that ends the block. An empty block is one pair of NULs at the start;
// otherwise the end is a NUL that directly follows another. For "A=1\0\0" n stops at 4 and 5 bytes
// are kept, both NULs included; for "\0\0" 2 bytes are kept. The block must be terminated.
std::vector<unsigned char> narrowBlock(const void* env) {
    const unsigned char* p = static_cast<const unsigned char*>(env);
    size_t n = 0;
    while (!(p[n] == 0 && (n == 0 ? p[1] == 0 : p[n - 1] == 0))) ++n;
    // n is at a NUL that closes the block: the first byte of an empty block's pair,
    // or the NUL that follows an entry's terminator.
    size_t end = (n == 0) ? 2 : n + 1;
    return std::vector<unsigned char>(p, p + end);
}

// Does the same scan in 16-bit units and returns the bytes. L"A=1\0\0" gives 5 units, that is 10
// bytes.
std::vector<unsigned char> wideBlock(const void* env) {
    const WCHAR* p = static_cast<const WCHAR*>(env);
    size_t n = 0;
    while (!(p[n] == 0 && (n == 0 ? p[1] == 0 : p[n - 1] == 0))) ++n;
    size_t end = (n == 0) ? 2 : n + 1;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + end * sizeof(WCHAR));
}

// Skips leading spaces only, not tabs. A quoted first token runs to the closing quote, or to the
// end if none; otherwise the token runs to the next space. `  "C:\Program Files\x.exe" -a` gives
// `C:\Program Files\x.exe`, and `x.exe -a` gives `x.exe`.
std::string firstToken(const std::string& cmd) {
    size_t i = 0;
    while (i < cmd.size() && cmd[i] == ' ') ++i;
    if (i < cmd.size() && cmd[i] == '"') {
        size_t e = cmd.find('"', i + 1);
        return cmd.substr(i + 1, e == std::string::npos ? std::string::npos : e - i - 1);
    }
    size_t e = cmd.find(' ', i);
    return cmd.substr(i, e == std::string::npos ? std::string::npos : e - i);
}

// Takes the text after the last backslash or slash, so "C:\a\b.exe" gives "b.exe"; a name without
// either is returned whole.
std::string lastComponent(const std::string& path) {
    size_t s = path.find_last_of("\\/");
    return s == std::string::npos ? path : path.substr(s + 1);
}

// A failed launch is still recorded, with pid 0 and null handles, and sets the last error.
BOOL finishLaunch(LaunchRecord& rec, LPPROCESS_INFORMATION pi) {
    Locked m;
    if (m->launchError != 0) {
        m->launches.push_back(rec);
        SetLastError(m->launchError);
        return FALSE;
    }
    // The new process's parent is the current process. Its path is the application name if one was
    // given, else the command line's first token, and its image name is that path's last
    // component.
    ProcessSpec desc;
    desc.parent = m->currentPid;
    desc.exePath = !rec.appNull ? rec.app : firstToken(rec.cmd);
    desc.image = lastComponent(desc.exePath);
    desc.createTime = nextCreateTime();
    DWORD pid = addProcess(desc);
    // desc.threads is empty and noThreads false, so addProcess always gives the process one fresh
    // thread and front() has an element.
    DWORD tid = findProcess(*m, pid)->desc.threads.front();
    HandleObject ph{HandleKind::Process, pid};
    HandleObject th{HandleKind::Thread, tid};
    // The process handle is allocated before the thread handle, so on an unfragmented table they
    // are consecutive values 4 apart.
    pi->hProcess = newHandle(*m, ph);
    pi->hThread = newHandle(*m, th);
    pi->dwProcessId = pid;
    pi->dwThreadId = tid;
    rec.pid = pid;
    rec.process = pi->hProcess;
    rec.thread = pi->hThread;
    // The record is pushed only after the pid and handles are filled in, so tests read them from
    // launches().
    m->launches.push_back(rec);
    return TRUE;
}

}  // namespace

BOOL WINAPI CreateProcessA(LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                           BOOL inherit, DWORD flags, LPVOID env, LPCSTR dir, LPSTARTUPINFOA si,
                           LPPROCESS_INFORMATION pi) {
    LaunchRecord rec;
    rec.wide = false;
    // Assigns the null test to the record and copies the text only when the pointer is non-null.
    if ((rec.appNull = app == nullptr) == false) rec.app = app;
    if ((rec.cmdNull = cmd == nullptr) == false) rec.cmd = cmd;
    if ((rec.dirNull = dir == nullptr) == false) rec.dir = dir;
    if ((rec.envNull = env == nullptr) == false) {
        // The flag decides whether the block is scanned as UTF-16 or as bytes, whichever form of
        // CreateProcess is called.
        rec.envBlock = (flags & CREATE_UNICODE_ENVIRONMENT) ? wideBlock(env) : narrowBlock(env);
    }
    rec.inherit = inherit;
    rec.flags = flags;
    STARTUPINFOA own = ownStartup();
    // A record with the same contents but its own title pointer does not count as own, and neither
    // does a null record. Only the null-ness of the security attributes is recorded, not their
    // contents.
    rec.startupIsOwn = si != nullptr && memcmp(si, &own, sizeof own) == 0;
    rec.psaNull = pa == nullptr;
    rec.tsaNull = ta == nullptr;
    return finishLaunch(rec, pi);
}

BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                           BOOL inherit, DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                           LPPROCESS_INFORMATION pi) {
    // Converts strictly, so a lone surrogate is recorded as U+FFFD.
    auto text = [](LPCWSTR s) {
        size_t n = 0;
        while (s[n]) ++n;
        return utf8(s, n);
    };
    LaunchRecord rec;
    rec.wide = true;
    if ((rec.appNull = app == nullptr) == false) rec.app = text(app);
    if ((rec.cmdNull = cmd == nullptr) == false) rec.cmd = text(cmd);
    if ((rec.dirNull = dir == nullptr) == false) rec.dir = text(dir);
    if ((rec.envNull = env == nullptr) == false) {
        rec.envBlock = (flags & CREATE_UNICODE_ENVIRONMENT) ? wideBlock(env) : narrowBlock(env);
    }
    rec.inherit = inherit;
    rec.flags = flags;
    STARTUPINFOW own;
    GetStartupInfoW(&own);
    rec.startupIsOwn = si != nullptr && memcmp(si, &own, sizeof own) == 0;
    rec.psaNull = pa == nullptr;
    rec.tsaNull = ta == nullptr;
    return finishLaunch(rec, pi);
}

// Every call is recorded, failures included, with a null result. Between the hook and the relock
// another thread may change the model.
HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
    // The hook runs without the lock, so that it may change the model.
    std::function<void(DWORD)> hook = Locked()->openHook;
    if (hook) hook(pid);
    Locked m;
    HANDLE result = nullptr;
    Process* p = findProcess(*m, pid);
    // A process ended through exitProcess is still found and opened; only a removed process, or
    // pid 0 although the idle process exists, fails.
    if (p == nullptr || pid == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        result = newHandle(*m, HandleObject{HandleKind::Process, pid});
    }
    m->opens.push_back(OpenRecord{access, inherit, pid, result});
    return result;
}

BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode) {
    Locked m;
    HandleObject* h = findHandle(*m, process);
    if (h == nullptr || h->kind != HandleKind::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The handle is checked first, so with failTerminate set an invalid handle still answers
    // ERROR_INVALID_HANDLE.
    if (m->terminateFails) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    Process* p = findProcess(*m, h->id);
    // Ending a process that is already ended, or removed, still returns TRUE. It keeps the first
    // exit code and adds nothing to terminations.
    if (p && p->alive) {
        p->alive = false;
        p->listed = false;
        p->exitCode = exitCode;
        m->terminations.push_back(h->id);
    }
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    Locked s;
    HandleObject* h = findHandle(*s, process);
    Process* p = h && h->kind == HandleKind::Process ? findProcess(*s, h->id) : nullptr;
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = p->exitCode;
    return TRUE;
}

BOOL WINAPI GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel,
                            LPFILETIME user) {
    Locked s;
    Process* p = nullptr;
    // -1 is the pseudo-handle GetCurrentProcess returns, resolved to the current pid without a
    // handle-table entry.
    if (process == reinterpret_cast<HANDLE>(-1)) {
        p = findProcess(*s, s->currentPid);
    } else if (HandleObject* h = findHandle(*s, process)) {
        if (h->kind == HandleKind::Process) p = findProcess(*s, h->id);
    }
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A scripted error applies only after the handle has resolved, so an invalid handle still
    // answers ERROR_INVALID_HANDLE.
    if (s->processTimesError) {
        SetLastError(s->processTimesError);
        return FALSE;
    }
    // Splits the 64-bit value into two halves: a createTime of 10000 gives low 10000 and high 0.
    // The exit time is 0 even for an ended process.
    auto put = [](LPFILETIME out, ULONGLONG v) {
        out->dwLowDateTime = static_cast<DWORD>(v);
        out->dwHighDateTime = static_cast<DWORD>(v >> 32);
    };
    put(creation, static_cast<ULONGLONG>(p->desc.createTime));
    put(exit, 0);
    put(kernel, p->desc.kernelTime);
    put(user, p->desc.userTime);
    return TRUE;
}

// Never blocks and ignores the timeout: a live process answers WAIT_TIMEOUT at once and an ended
// one WAIT_OBJECT_0. A thread handle answers WAIT_FAILED, since only process handles resolve here.
DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD) {
    Locked s;
    HandleObject* o = findHandle(*s, h);
    Process* p = o && o->kind == HandleKind::Process ? findProcess(*s, o->id) : nullptr;
    if (!p) return WAIT_FAILED;
    return p->alive ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

BOOL WINAPI CloseHandle(HANDLE h) {
    // Closing affects only the handle table, never the process. The pseudo-handle -1 is not in the
    // table, so closing it fails.
    if (Locked()->handles.erase(reinterpret_cast<ULONG_PTR>(h)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetCurrentProcessId(void) { return Locked()->currentPid; }
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(-1); }
DWORD WINAPI GetLastError(void) { return tlsLastError; }
void WINAPI SetLastError(DWORD code) { tlsLastError = code; }

// Returns at once: it counts the call and adds ms to the model's time, which the header derives
// the counter and NT times from.
void WINAPI Sleep(DWORD ms) {
    Locked s;
    s->sleeps++;
    s->slept += ms;
}

// --- version and modules ---

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    Locked m;
    // The size must be exactly 148 bytes (five DWORDs plus 128 characters), so a larger structure
    // is refused.
    if (m->versionFails || info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 2600;
    info->dwPlatformId = m->platformId;
    info->szCSDVersion[0] = 0;
    return TRUE;
}

// Counts every call, including misses and hidden names. The hidden list is checked before the two
// known names; any other module misses. LoadLibraryA shares this, so it loads nothing.
static HMODULE lookupModule(LPCSTR name) {
    Locked m;
    m->moduleLookups++;
    std::string base = baseModuleName(name);
    if (std::find(m->hiddenModules.begin(), m->hiddenModules.end(), base) != m->hiddenModules.end()) {
        return nullptr;
    }
    if (base == "ntdll") return kNtdll;
    if (base == "kernel32") return kKernel32;
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) { return lookupModule(name); }

HMODULE WINAPI LoadLibraryA(LPCSTR name) { return lookupModule(name); }

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    Locked m;
    m->exportLookups++;
    // Hidden exports are matched by name whatever the module. name is turned into a std::string,
    // so it must be a real, non-null string.
    if (std::find(m->hiddenExports.begin(), m->hiddenExports.end(), std::string(name)) != m->hiddenExports.end()) {
        return nullptr;
    }
    if (module == kNtdll) return ntdllExport(name);
    if (module == kKernel32) return kernel32Export(name);
    return nullptr;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }

// --- time ---

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    ULONGLONG v = (static_cast<ULONGLONG>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    // Values with the top bit set are refused, which also keeps days non-negative for the
    // divisions below.
    if (v > 0x7FFFFFFFFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG ms = v / 10000;
    long long days = static_cast<long long>(ms / 86400000ull);
    ULONGLONG rem = ms % 86400000ull;
    // Days since 1601-01-01 to a civil date (proleptic Gregorian).
    long long z = days - 134774 + 719468;  // shift to days since 0000-03-01
    long long era = z / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long mo = mp < 10 ? mp + 3 : mp - 9;
    if (mo <= 2) ++y;
    // The largest accepted value is about 10.7 million days, a year near 30 800, which fits a
    // WORD.
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(mo);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rem / 3600000);
    st->wMinute = static_cast<WORD>(rem / 60000 % 60);
    st->wSecond = static_cast<WORD>(rem / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(rem % 1000);
    return TRUE;
}

// --- heap ---

HANDLE WINAPI GetProcessHeap(void) { return reinterpret_cast<HANDLE>(0x50000); }

// The heap handle is ignored; every block comes from malloc.
LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) {
    {
        Locked m;
        // A scripted failure is used up and disarmed here. The countdown is decremented before the
        // size check, so a refused oversized request still counts toward it.
        if (m->allocFailCountdown == 0) {
            m->allocFailCountdown = -1;
            return nullptr;
        }
        if (m->allocFailCountdown > 0) m->allocFailCountdown--;
        // A 32-bit process never gets 2 GiB in one piece: refused as Windows
        // would. A 64-bit host refuses too: no caller here needs that much, and
        // a wrapped or runaway size fails instead of taking the machine's memory.
        if (bytes >= 0x80000000ul) return nullptr;
        m->liveAllocations++;
    }
    // A size of 0 allocates 1 byte, so the caller gets a distinct non-null pointer, which
    // liveAllocations counts like any other.
    void* p = malloc(bytes ? bytes : 1);
    if (p && (flags & HEAP_ZERO_MEMORY)) memset(p, 0, bytes);
    return p;
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID p) {
    // A null pointer leaves the count unchanged, and the call always returns TRUE.
    if (p) Locked()->liveAllocations--;
    free(p);
    return TRUE;
}

// --- locks ---

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex; }
// impl holds a heap-allocated recursive mutex, so one thread may enter repeatedly but must leave
// as often as it entered.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }

// --- current directory: the host process's real one ---
// Linux file names are UTF-8; the narrow calls go through the model's code page
// as Windows' do, the wide ones through UTF-16.

static bool realCwd(std::string& out) {
    std::vector<char> buf(256);
    // Doubles the buffer (256, 512, …) while getcwd reports ERANGE; any other error fails.
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return false;
        buf.resize(buf.size() * 2);
    }
    out = buf.data();
    return true;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD length, LPWSTR buffer) {
    std::string cwd;
    if (Locked()->getDirFails || !realCwd(cwd)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    std::vector<WCHAR> w = utf16(cwd);
    // Too small a buffer is left untouched and the needed length, terminator included, is
    // returned. For "/tmp" a length of 4 returns 5, while 5 copies the text and returns 4.
    if (w.size() + 1 > length) return static_cast<DWORD>(w.size() + 1);
    std::copy(w.begin(), w.end(), buffer);
    buffer[w.size()] = 0;
    return static_cast<DWORD>(w.size());
}

DWORD WINAPI GetCurrentDirectoryA(DWORD length, LPSTR buffer) {
    Locked m;  // one code page for the whole conversion
    std::string cwd;
    if (m->getDirFails || !realCwd(cwd)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    std::vector<WCHAR> w = utf16(cwd);
    // Characters the code page cannot hold are converted lossily, and the lengths are in bytes of
    // the code page.
    std::string a = encode(m->codePage, w.data(), w.size(), nullptr);
    if (a.size() + 1 > length) return static_cast<DWORD>(a.size() + 1);
    memcpy(buffer, a.c_str(), a.size() + 1);
    return static_cast<DWORD>(a.size());
}

static BOOL setCwdUtf8(const std::string& path) {
    Locked m;
    if (m->setDirFailCountdown == 0) {
        m->setDirFailCountdown = -1;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (m->setDirFailCountdown > 0) m->setDirFailCountdown--;
    // An empty path fails without calling chdir, and any chdir failure is reported as
    // ERROR_PATH_NOT_FOUND.
    if (path.empty() || chdir(path.c_str()) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) {
    size_t n = 0;
    while (path[n]) ++n;
    // The strict conversion turns a lone surrogate into U+FFFD, so such a path names a different
    // directory.
    return setCwdUtf8(utf8(path, n));
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR path) {
    // The code page is read under a temporary lock, apart from setCwdUtf8's. Under 1252, byte 0xE9
    // decodes to U+00E9 and reaches chdir as C3 A9.
    std::vector<WCHAR> w = decode(Locked()->codePage, path, strlen(path));
    return setCwdUtf8(utf8(w.data(), w.size()));
}

}  // extern "C"
