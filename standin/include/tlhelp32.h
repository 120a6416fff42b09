/* The host stand-in's Toolhelp records, laid out as on Windows of the build's
 * width (ANSI forms): PROCESSENTRY32 is 296 bytes on 32-bit and 304 on 64-bit,
 * where its pointer-sized th32DefaultHeapID is 8 bytes on an 8-byte boundary;
 * THREADENTRY32 is 28 bytes on both. The functions themselves are reached only
 * through GetProcAddress. */
#ifndef STANDIN_TLHELP32_H
#define STANDIN_TLHELP32_H

#include <windows.h>

#define TH32CS_SNAPPROCESS 0x00000002ul
#define TH32CS_SNAPTHREAD 0x00000004ul

typedef struct tagPROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
} PROCESSENTRY32, *LPPROCESSENTRY32;

typedef struct tagTHREADENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
} THREADENTRY32, *LPTHREADENTRY32;

#endif
