/* A program built against the release archive through its CMake package
 * (CMakeLists.txt here): the headers and the import library come from the
 * imported target runwarden::runwarden. It checks that the headers' version is
 * the package's, selects runwarden's back end, asks for its own parent and
 * reaches numberOfChilds through the import library's alias. Exit status 0
 * when all of it held. With RW_FREESTANDING (the Visual C++ ABI without an
 * SDK) it uses no C runtime: its own entry point and the KERNEL32 functions it
 * declares. */
#ifdef RW_FREESTANDING
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static void say(const char* text) {
    unsigned long length = 0, written;
    while (text[length]) ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
#else
#include <stdio.h>
#include <string.h>
#include <windows.h>

static void say(const char* text) {
    fputs(text, stdout);
}

static int same(const char* a, const char* b) {
    return strcmp(a, b) == 0;
}
#endif

/* After <windows.h>, as win32ext.h asks. */
#include "runwarden.h"
#include "win32ext.h"

static int run(void) {
    Win32ExtULong parent = 0;
    int failures = 0;
    if (!same(RUNWARDEN_VERSION_STRING, RW_PACKAGE_VERSION)) {
        say("FAIL runwarden_version.h gives " RUNWARDEN_VERSION_STRING ", the package " RW_PACKAGE_VERSION "\n");
        ++failures;
    }
    if (!Win32Ext_VersionOK()) {
        say("FAIL Win32Ext_VersionOK selected no back end\n");
        ++failures;
    } else if (GetParentProcessId(GetCurrentProcessId(), &parent) != 0) {
        say("FAIL GetParentProcessId of this process\n");
        ++failures;
    }
    (void)numberOfChilds(GetCurrentProcessId());
    if (failures == 0) say("consumer: runwarden " RUNWARDEN_VERSION_STRING " through its CMake package\n");
    return failures ? 1 : 0;
}

#ifdef RW_FREESTANDING
void __stdcall consumerEntry(void) {
    ExitProcess((unsigned int)run());
}
#else
int main(void) {
    return run();
}
#endif
