// Control API of the host stand-in: tests build a model Windows system with
// it, script the platform's answers, and read back what the libraries asked for.
// The model is the Windows of the build's width: the NT answers and Toolhelp
// records are laid out as 32-bit Windows lays them out in a host32 build and as
// 64-bit Windows does in a host64 build.
//
// One model per process. Every function here, and every platform function of
// the stand-in, holds the model's one lock while it reads or writes the model,
// so tests and library threads may call them at once. Two exceptions:
// - launches(), opens() and ntCalls() return a reference to the model's own
//   list, not a copy. The list object lives as long as the process, but the
//   platform functions append to it from any thread, which moves its elements:
//   read it (and keep references into it) only while no other thread may call
//   into the stand-in, e.g. after joining the threads a test started.
// - the hook given to onOpen runs without the lock, so it may call back in.
// reset() puts the whole model back as it was at process start: the small
// default system below, no scripts, no failures, no records, counters at 0,
// code page 1252, and msvcrt's tables and the environment block empty, the wide
// table not yet built and to be derived as Windows derives it, puts reaching the block.
// (The current directory is the host process's real one: reset leaves it.)
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace standin {

// Where the thread records of a class-5 process record begin. On 32-bit:
// directly behind the 136-byte fixed part (0x88) or behind the 48 bytes of I/O
// counters that follow it (0xB8, Windows 2000 and later). 64-bit Windows has
// the second layout only: its thread records follow the counters at 0x100
// whichever is set.
enum class ThreadLayout {
    AfterFixedPart,
    AfterIoCounters,
};

struct ProcessSpec {
    DWORD pid = 0;                // 0: pick the next free id
    DWORD parent = 0;
    std::vector<DWORD> threads;   // thread ids; empty: one thread with a fresh id
    bool noThreads = false;       // a record with thread count 0
    LONGLONG createTime = 0;      // FILETIME value
    ULONGLONG userTime = 0, kernelTime = 0;
    LONG basePriority = 8;
    ULONG_PTR commitCharge = 0;   // pointer-sized, as the record's field
    std::string image = "proc.exe";        // image name (record) and last part of exeFile
    std::string exePath;                   // Toolhelp szExeFile; empty: the image name
    LONG toolhelpPriority = 8;             // pcPriClassBase
};

struct ProcessState {
    DWORD pid, parent;
    bool alive;
    DWORD exitCode;
};

// One CreateProcessA/W call as the library made it.
struct LaunchRecord {
    bool wide = false;
    bool appNull = true, cmdNull = true, dirNull = true, envNull = true;
    std::string app, cmd, dir;           // narrow: the bytes; wide: UTF-8 of the UTF-16 text
    std::vector<unsigned char> envBlock; // raw bytes up to and including the closing terminator
    BOOL inherit = FALSE;
    DWORD flags = 0;
    bool startupIsOwn = false;           // the startup record equals the process's own
    bool psaNull = true, tsaNull = true;
    DWORD pid = 0;                       // 0 when the launch failed
    HANDLE process = nullptr, thread = nullptr;
};

struct OpenRecord {
    DWORD access;
    BOOL inherit;
    DWORD pid;
    HANDLE result;
};

// A scripted answer of NtQuerySystemInformation for one class.
struct NtAnswer {
    NTSTATUS status = 0;
    std::vector<unsigned char> bytes;  // copied into the caller's buffer (cut at its length)
    // Offsets of pointer-sized fields (4 bytes on 32-bit, 8 on 64-bit) in bytes
    // that hold an offset into bytes; they are rebased to the caller's buffer
    // address when copied (image-name pointers), as full pointers.
    std::vector<size_t> relocations;
    long reportedLength = -1;          // -1: the number of bytes copied
    bool tooSmallIfShort = false;      // answer 0xC0000004 when the buffer is shorter than bytes
    bool exactLengthOnly = false;      // answer 0xC0000004 unless the buffer is exactly as long
};

struct NtCall {
    ULONG infoClass;
    ULONG length;
};

// --- system ---
// Processes 0 (idle), 4 (System) and 1000 (java.exe, the current process).
void reset();
DWORD currentProcessId();
void setCurrentProcessId(DWORD pid);  // the process must exist in the model
DWORD addProcess(const ProcessSpec& desc);
void removeProcess(DWORD pid);        // gone from every snapshot, as if reaped
void exitProcess(DWORD pid, DWORD code);  // ended: no longer in snapshots, handles stay usable
bool alive(DWORD pid);
DWORD exitCodeOf(DWORD pid);
std::vector<ProcessState> processes();
std::vector<DWORD> terminations();    // ids in the order TerminateProcess ended them

// --- launches, opens and handles ---
const std::vector<LaunchRecord>& launches();  // see the note on references above
void failLaunches(DWORD error);       // every launch fails with this error; 0 to stop
const std::vector<OpenRecord>& opens();
void failTerminate(bool fail);        // TerminateProcess returns FALSE and ends nothing
// Runs inside OpenProcess before it answers, e.g. to end a process at that moment.
void onOpen(std::function<void(DWORD pid)> hook);
// A process handle of pid with the value given (e.g. one with bit 31 set, as
// the tests of handle widening need); one already open with that value is
// replaced. Closed like any other.
HANDLE openProcessAt(DWORD pid, HANDLE value);
bool handleOpen(HANDLE h);
size_t openHandleCount();
// Creation times: each launch (CreateProcessA/W) gives its process the model
// clock's next tick, 1 ms (10 000 units) after the one before; the clock starts
// at 0, the default processes' time. nextCreateTime() takes the next tick for a
// process a test adds; otherwise ProcessSpec.createTime stays as given.
LONGLONG nextCreateTime();
// GetProcessTimes answers a process handle with its process's createTime (exit
// time 0, the kernel and user times of its description); with an error set
// here it fails with that error instead (0 stops).
void failProcessTimes(DWORD error);

// --- modules and version ---
void hideExport(const std::string& name);  // GetProcAddress misses it
void hideModule(const std::string& name);  // GetModuleHandleA and LoadLibraryA miss it
void failVersionQuery(bool fail);
void setPlatformId(DWORD id);
unsigned moduleLookups();   // GetModuleHandleA + LoadLibraryA calls
unsigned exportLookups();   // GetProcAddress calls

// --- NT service ---
void setThreadLayout(ThreadLayout layout);
NtAnswer buildProcessSnapshot();  // class 5 answer of the model, tooSmallIfShort set
void scriptNt(ULONG infoClass, const NtAnswer& answer);  // queued; consumed in order
const std::vector<NtCall>& ntCalls();  // see the note on references above
// Class 0 answers exactly its own length (44 bytes on 32-bit, 64 on 64-bit)
// with the processor count set here. Classes 2 and 3 answer an idle time and a time of
// day that are both the model's time: the milliseconds slept since reset (see
// sleeps()), in 100 ns units, so one processor is idle all along, and the time
// of day moves exactly as the performance counter does.
void setProcessors(unsigned count);
// The performance counter: QueryPerformanceCounter answers the model's time at
// the frequency QueryPerformanceFrequency answers (3 579 545 counts a second
// after reset, as on a PC's ACPI timer; 0 makes QueryPerformanceFrequency fail,
// as on a system without a counter). With a step, each reading adds that many
// counts to the readings after it, as if the caller lost that long between two
// calls (0 after reset).
void setCounterFrequency(LONGLONG countsPerSecond);
void setCounterStep(LONGLONG counts);

// --- heap ---
void failAllocations(unsigned afterCount);  // the allocation after that many more fails
void stopFailingAllocations();
long liveAllocations();                 // HeapAlloc minus HeapFree

// --- Toolhelp ---
void failToolhelpSnapshot(bool fail);
void corruptToolhelpSize(unsigned entryIndex, DWORD size);  // that entry reports this dwSize
unsigned toolhelpSnapshots();

// --- time, directory, code page ---
unsigned sleeps();                     // Sleep calls; the stand-in returns at once
DWORD sleptMilliseconds();
void failGetCurrentDirectory(bool fail);
void failSetCurrentDirectory(unsigned afterCount);  // the set after that many more fails
void stopFailingSetCurrentDirectory();
void setCodePage(UINT cp);             // 1252 (default) or 65001

// --- environment (the process's block and msvcrt's tables) ---
// The environment as a process starts with it, given as msvcrt's narrow table:
// entries in table order, as bytes of the current code page; the block holds
// them decoded through that code page; the wide table not yet built.
void setEnvironment(const std::vector<std::string>& entries);
// The environment as a process starts with it, given as its block: entries
// name=value in UTF-8, in order. msvcrt's narrow table holds each through the
// current code page, lossily ('?', or a best fit such as A for U+0100); the
// wide table is not yet built.
void setEnvironmentBlock(const std::vector<std::string>& utf8Entries);
// How msvcrt builds its wide table on the first wide call: from its narrow
// table through the code page (Windows' msvcrt, the default after reset), or
// from the process's environment block, rebuilding both tables from it (Wine's).
enum class WideDerivation { FromNarrow, FromBlock };
void setWideDerivation(WideDerivation derivation);
// Whether msvcrt's _putenv and _wputenv also change the block, as Windows' and
// Wine's do through SetEnvironmentVariable (the default after reset).
void setBlockFollowsPuts(bool follows);
// The block's entries in UTF-8, in order.
std::vector<std::string> environmentBlock();
bool wideEnvironmentInitialised();

// UTF-8 <-> UTF-16 as the stand-in converts file names and recorded launch
// texts, and as its UTF-8 code page does: strict, so a lone surrogate becomes
// U+FFFD, and so does each maximal run of bytes that are not UTF-8.
std::vector<WCHAR> utf16(const std::string& utf8);
std::string utf8(const WCHAR* s, size_t n);

}  // namespace standin
