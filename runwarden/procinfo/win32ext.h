/* runwarden.dll: process information for native callers (the Win32Ext
 * functions).
 *
 * Self-contained: needs no <windows.h>; compiles as C and as C++, with GCC
 * (MinGW) and with Visual C++ (or clang in its mode).
 *
 * Linking: MinGW links -lrunwarden, with or without -static (GNU ld takes
 * runwarden.dll.a, or under -static librunwarden.a, the same import library),
 * Visual C++ runwarden.lib; runwarden.dll must be on the program's DLL search
 * path at run time. Nothing needs to be loaded by hand.
 *
 * Calling: every function here is a C function with the standard calling
 * convention of system interfaces (__stdcall, the callee removes the
 * arguments) and is exported under that convention's decorated name,
 * _Name@N, N being 4 bytes per argument (_GetCPUUsage@4, _Win32Ext_VersionOK@0).
 * The declarations below produce exactly those names in C and C++, with both
 * compilers. The integers are 32 bits wide (DWORD, ULONG, LONG), the times 64
 * bits (ULONGLONG); the pointer types match the platform's (DWORD*, LONG*,
 * WCHAR*, ULONGLONG*, HANDLE, and SYSTEMTIME* when <windows.h> is included
 * first), so values of the <windows.h> types can be passed directly.
 *
 * Result codes: 0 on success; 1151 (ERROR_APP_WRONG_OS) when no back end is
 * selected or the selected one has no way to answer; otherwise an NT status:
 * 0xC000000D invalid parameter (null pointer, zero capacity, a name that does
 * not fit; on the Toolhelp back end also a process that is not found),
 * 0xC0000001 unsuccessful (no such process, a list that reaches its capacity,
 * an unmapped priority...), 0xC0000017 no memory, 0xC0000004 the snapshot
 * would outgrow 32-bit sizes, or the platform's own failure status. A call
 * that fails writes no out-parameter unless its comment says otherwise.
 *
 * Call Win32Ext_VersionOK once before the queries: it selects the back end
 * (the NT native services where present, else Toolhelp). Until then every
 * query answers 1151. Functions marked "native only" answer 1151 on the
 * Toolhelp back end.
 *
 * GetProcessInformation and <windows.h>: newer <windows.h> (Windows SDK 8 and
 * later, MinGW-w64) declare a GetProcessInformation of their own, a different
 * KERNEL32 function with four arguments. Runwarden's function is therefore
 * also declared as Win32Ext_GetProcessInformation, always; the import
 * libraries map that name onto the export _GetProcessInformation@8 (the DLL
 * has no export of its own under it). The plain name is declared only when
 * <windows.h> was not included before this header and
 * RUNWARDEN_WIN32EXT_ALIASES is not defined. Including this header first and
 * a newer <windows.h> after it does not compile: include <windows.h> first (or
 * define RUNWARDEN_WIN32EXT_ALIASES). Code that is to compile either way calls
 * Win32Ext_GetProcessInformation.
 */
#ifndef RUNWARDEN_WIN32EXT_H
#define RUNWARDEN_WIN32EXT_H

/* The release's version as macros (RUNWARDEN_VERSION_MAJOR, _MINOR, _PATCH,
 * _STRING, _NUMBER), shipped beside this header. */
#include "runwarden_version.h"

#if !defined(_WIN32)
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define WIN32EXT_CALL __stdcall
#else
#define WIN32EXT_CALL
#endif

/* A UTF-16 code unit, the platform's WCHAR: wchar_t in C++; in C the type
 * that the platform's wchar_t names there. */
#if defined(_WIN32) && defined(__cplusplus)
typedef wchar_t Win32ExtChar;
#else
typedef unsigned short Win32ExtChar;
#endif

/* The interface's 32-bit integers. Windows spells them unsigned long and long,
 * 32 bits in 32- and 64-bit processes alike, and so do the declarations below
 * there. Elsewhere (the host builds of the sources, against a stand-in for
 * Windows) long may be 64 bits wide: fixed-width types keep them 32. */
#if defined(_WIN32)
typedef unsigned long Win32ExtULong;
typedef long Win32ExtLong;
#else
typedef uint32_t Win32ExtULong;
typedef int32_t Win32ExtLong;
#endif

typedef Win32ExtULong Win32ExtStatus;

/* Broken-down time: the platform's SYSTEMTIME when <windows.h> came first,
 * otherwise a structure of the same layout. */
#if !defined(RUNWARDEN_WIN32EXT_BUILD) && (defined(_MINWINBASE_) || defined(_WINBASE_))
typedef struct _SYSTEMTIME Win32ExtSystemTime;
#else
typedef struct Win32ExtSystemTime {
    unsigned short wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} Win32ExtSystemTime;
#endif

#define WIN32EXT_NO_BACKEND 1151ul

/* The record that GetProcessInformation copies: its size in bytes (the part
 * of the platform's record before its I/O counters: 136 bytes in a 32-bit
 * process, 208 in a 64-bit one), and the offset in it of the process's
 * creation time, 8 bytes, little-endian: the platform's FILETIME
 * (100-nanosecond intervals since 1601-01-01, UTC). Two creation times compare
 * as unsigned 64-bit integers. */
#if defined(_WIN64) || defined(__x86_64__) || defined(__LP64__)
#define WIN32EXT_PROCESS_RECORD_SIZE 208
#else
#define WIN32EXT_PROCESS_RECORD_SIZE 136
#endif
#define WIN32EXT_PROCESS_RECORD_CREATE_TIME 32

/* Selects the back end, afresh on every call: 1 when one is selected, 0 when
 * none is (then every query answers 1151). */
Win32ExtULong WIN32EXT_CALL Win32Ext_VersionOK(void);

/* Native only. Copies the fixed part of the process's record in the system's
 * process snapshot into record (at least WIN32EXT_PROCESS_RECORD_SIZE bytes: 136
 * in a 32-bit process, 208 in a 64-bit one); the record's
 * layout is the NT SYSTEM_PROCESS_INFORMATION fixed part. The image-name
 * address inside the copy points into a snapshot that is already released: do
 * not follow it (use GetProcessModuleName). */
Win32ExtStatus WIN32EXT_CALL Win32Ext_GetProcessInformation(Win32ExtULong pid, void* record);
#if defined(RUNWARDEN_WIN32EXT_BUILD) || \
    !(defined(RUNWARDEN_WIN32EXT_ALIASES) || defined(_PROCESSTHREADSAPI_H_) || defined(_WINBASE_))
Win32ExtStatus WIN32EXT_CALL GetProcessInformation(Win32ExtULong pid, void* record);
#endif

/* The process's image name (the executable's file name); capacity counts
 * characters.
 * Native back end: for a name of L characters the capacity must be at least
 * 2 * L + 1 (the name's length in bytes, plus one), else 0xC000000D and nothing
 * is written; only L + 1 characters are written, the name and its terminating
 * zero. sleeper.exe (11 characters) needs a capacity of 23: 12 and 22 fail.
 * Toolhelp: the last component of the executable's path as the ANSI record
 * holds it, each of its n bytes written as one character, without a
 * terminator; the capacity must be at least n, else 0xC000000D.
 * Buffer to use: 2 * MAX_PATH + 1 (521) characters, which covers every image
 * name on either back end (a file name has at most 255 characters). A buffer of
 * MAX_PATH characters fails for names longer than 129 characters. */
Win32ExtStatus WIN32EXT_CALL GetProcessModuleName(Win32ExtULong pid, Win32ExtChar* name, Win32ExtULong capacity);

/* The recorded parent id: the id of the creator, which may have ended since
 * (and whose id may then have been reused). */
Win32ExtStatus WIN32EXT_CALL GetParentProcessId(Win32ExtULong pid, Win32ExtULong* parent);

/* Ids of the children of parent (parent 0: every process) and their count. A
 * list that reaches capacity fails with 0xC0000001 after storing capacity ids
 * and the count: a successful call delivers at most capacity - 1. */
Win32ExtStatus WIN32EXT_CALL GetChildProcesses(Win32ExtULong parent, Win32ExtULong* ids, Win32ExtULong capacity,
                                               Win32ExtULong* count);

/* Number of processes in the system. */
Win32ExtStatus WIN32EXT_CALL GetNumberOfProcesses(Win32ExtULong* count);

/* Native only. Despite the name: writes thread ids, exactly as
 * GetProcessThreadIds does on the native back end. */
Win32ExtStatus WIN32EXT_CALL GetProcessThreadHandles(Win32ExtULong pid, Win32ExtULong* ids, Win32ExtULong capacity,
                                                     Win32ExtULong* count);

/* Native only. Despite the name: writes the owning-process id of the process's
 * first thread record (normally pid itself); opens nothing. */
Win32ExtStatus WIN32EXT_CALL GetProcessHandle(Win32ExtULong pid, Win32ExtULong* owner);

/* Ids of the process's threads and their count. Native back end: 0xC0000001
 * with nothing written when capacity is less than the thread count. Toolhelp:
 * a list that reaches capacity fails with 0xC0000001, the array full. */
Win32ExtStatus WIN32EXT_CALL GetProcessThreadIds(Win32ExtULong pid, Win32ExtULong* ids, Win32ExtULong capacity,
                                                 Win32ExtULong* count);

/* Native only. The commit charge in bytes, as the record carries it. The
 * value is 32 bits wide: in a 64-bit process, whose records carry 64, a charge
 * of 4 GiB or more reads as 0xFFFFFFFF. */
Win32ExtStatus WIN32EXT_CALL GetProcessCommitCharge(Win32ExtULong pid, Win32ExtULong* commit);

/* Native only. The creation time in UTC, as recorded: no conversion to local
 * time. */
Win32ExtStatus WIN32EXT_CALL GetProcessCreationTime(Win32ExtULong pid, Win32ExtSystemTime* created);

/* Native only. Time spent in user or kernel mode, in 100-nanosecond units. */
Win32ExtStatus WIN32EXT_CALL GetProcessUserTime(Win32ExtULong pid, unsigned long long* time);
Win32ExtStatus WIN32EXT_CALL GetProcessKernelTime(Win32ExtULong pid, unsigned long long* time);

/* Priority class: 0x40 idle, 0x20 normal, 0x80 high, 0x100 realtime. A base
 * priority with no class writes 0 and fails with 0xC0000001. */
Win32ExtStatus WIN32EXT_CALL GetProcessBasePriority(Win32ExtULong pid, Win32ExtULong* priorityClass);

/* Native only. Id of the process behind a handle (with query rights; the
 * pseudo-handle of the current process works). Result 0 with id 0 when the
 * platform does not answer for the handle. */
Win32ExtStatus WIN32EXT_CALL GetProcessID(void* process, Win32ExtULong* pid);

/* Native only. System-wide CPU usage in percent (0..100) over about half a
 * second (blocks that long). An interval that cannot be measured (the clock was
 * set back or far forward) is sampled again, a bounded number of times, then
 * 0xC0000001. Before a back end is selected, or on Toolhelp, it writes 0 and
 * answers 1151. */
Win32ExtStatus WIN32EXT_CALL GetCPUUsage(Win32ExtLong* usage);

#ifdef __cplusplus
}
#endif

#endif
