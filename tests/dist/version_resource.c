/* The DLLs' version resources as Windows reads them (GetFileVersionInfoW,
 * VerQueryValueW), against the project's version and the headers' macros.
 *
 *     dist_version_resource VERSION DLL...
 *
 * For each DLL: the fixed part gives VERSION (X.Y.Z) as file and product
 * version X,Y,Z,0 and marks a DLL; the translation is US English / UTF-16
 * (0x0409, 1200); the string table of that translation gives VERSION as
 * FileVersion and ProductVersion, the DLL's file name as OriginalFilename,
 * its stem as InternalName, runwarden as ProductName, and a FileDescription.
 * RUNWARDEN_VERSION_* (runwarden_version.h, through win32ext.h) must be
 * VERSION as well. Every failure is printed; the exit status is 1 after any.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "runwarden/procinfo/win32ext.h"

static int failures;

static void fail(const char* dll, const char* what) {
    printf("FAIL %s: %s\n", dll, what);
    ++failures;
}

/* The string value NAME of the 040904B0 table, or NULL. */
static const wchar_t* string_value(void* info, const wchar_t* name) {
    wchar_t path[128];
    void* value = NULL;
    UINT length = 0;
    if (wcslen(name) > 64) return NULL;
    wcscpy(path, L"\\StringFileInfo\\040904B0\\");
    wcscat(path, name);
    if (!VerQueryValueW(info, path, &value, &length) || value == NULL) return NULL;
    return (const wchar_t*)value;
}

static void check_string(void* info, const char* dll, const wchar_t* name, const char* expected) {
    const wchar_t* value = string_value(info, name);
    wchar_t wide[MAX_PATH];
    char message[512];
    if (expected == NULL) {  /* only present and not empty */
        if (value == NULL || value[0] == 0) {
            snprintf(message, sizeof message, "%ls is missing or empty", name);
            fail(dll, message);
        }
        return;
    }
    MultiByteToWideChar(CP_UTF8, 0, expected, -1, wide, MAX_PATH);
    if (value == NULL || wcscmp(value, wide) != 0) {
        snprintf(message, sizeof message, "%ls is \"%ls\", not \"%s\"", name, value ? value : L"(missing)", expected);
        fail(dll, message);
    }
}

static void check_dll(const char* path, const char* version, unsigned major, unsigned minor, unsigned patch) {
    wchar_t wide_path[MAX_PATH];
    DWORD handle = 0, size;
    void* info;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    WORD* translation = NULL;
    char message[256], file_name[MAX_PATH], stem[MAX_PATH];
    const char* base = strrchr(path, '/');
    const char* base2 = strrchr(path, '\\');
    if (base2 > base) base = base2;
    base = base ? base + 1 : path;
    snprintf(file_name, sizeof file_name, "%s", base);
    snprintf(stem, sizeof stem, "%s", base);
    if (strlen(stem) > 4 && _stricmp(stem + strlen(stem) - 4, ".dll") == 0) stem[strlen(stem) - 4] = 0;

    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide_path, MAX_PATH);
    size = GetFileVersionInfoSizeW(wide_path, &handle);
    if (size == 0) {
        snprintf(message, sizeof message, "GetFileVersionInfoSizeW failed (error %lu): no version resource",
                 GetLastError());
        fail(path, message);
        return;
    }
    info = malloc(size);
    if (info == NULL || !GetFileVersionInfoW(wide_path, 0, size, info)) {
        fail(path, "GetFileVersionInfoW failed");
        free(info);
        return;
    }
    if (!VerQueryValueW(info, L"\\", (void**)&fixed, &length) || length < sizeof *fixed ||
        fixed->dwSignature != VS_FFI_SIGNATURE) {
        fail(path, "no fixed file information");
    } else {
        DWORD ms = (major << 16) | minor, ls = patch << 16;
        if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls) {
            snprintf(message, sizeof message, "file version %lu.%lu.%lu.%lu, not %s.0",
                     fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                     fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF, version);
            fail(path, message);
        }
        if (fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls) fail(path, "product version differs");
        if (fixed->dwFileType != VFT_DLL || fixed->dwFileOS != VOS_NT_WINDOWS32) fail(path, "not a DLL for Windows NT");
        if (fixed->dwFileFlags & fixed->dwFileFlagsMask & (VS_FF_DEBUG | VS_FF_PRERELEASE)) {
            fail(path, "marked debug or prerelease");
        }
    }
    if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&translation, &length) || length != 4 ||
        translation[0] != 0x0409 || translation[1] != 1200) {
        fail(path, "translation is not exactly US English / UTF-16 (0x0409, 1200)");
    }
    check_string(info, path, L"FileVersion", version);
    check_string(info, path, L"ProductVersion", version);
    check_string(info, path, L"OriginalFilename", file_name);
    check_string(info, path, L"InternalName", stem);
    check_string(info, path, L"ProductName", "runwarden");
    check_string(info, path, L"FileDescription", NULL);
    if (failures == 0) printf("%s: version %s\n", file_name, version);
    free(info);
}

int main(int argc, char** argv) {
    unsigned major, minor, patch;
    char rest;
    int i;
    if (argc < 3 || sscanf(argv[1], "%u.%u.%u%c", &major, &minor, &patch, &rest) != 3) {
        fprintf(stderr, "usage: %s X.Y.Z DLL...\n", argv[0]);
        return 2;
    }
    if (strcmp(RUNWARDEN_VERSION_STRING, argv[1]) != 0 || RUNWARDEN_VERSION_MAJOR != major ||
        RUNWARDEN_VERSION_MINOR != minor || RUNWARDEN_VERSION_PATCH != patch ||
        RUNWARDEN_VERSION_NUMBER != major * 10000 + minor * 100 + patch) {
        fail("runwarden_version.h", "the macros differ from the project's version");
    }
    for (i = 2; i < argc; ++i) check_dll(argv[i], argv[1], major, minor, patch);
    return failures ? 1 : 0;
}
