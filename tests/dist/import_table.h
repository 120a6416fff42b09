/* The import-library symbols of runwarden.dll that a C caller (MinGW or Visual
 * C++) links against, each with the export that its import address table slot
 * must be bound to. X(variable, "__imp_ symbol", "export name"). One table for
 * both architectures, spelt per architecture by the macros below:
 *
 *   x86: the stdcall functions are _Name@N (symbol and export), the C helpers
 *        plain names; a symbol's import slot is __imp_ + its C symbol, which
 *        carries the leading underscore (__imp__killProcess).
 *   x64: one calling convention and no decoration: every C function is its
 *        plain name, symbol and export alike (__imp_killProcess).
 *
 * RUNWARDEN_C_IMPORTS: in both import libraries; the stdcall functions, the C
 * helpers, and the three aliases (numberOfChilds, JNU_GetFieldByName,
 * Win32Ext_GetProcessInformation; @20 and @8 on x86) that map C names onto
 * exports of other names.
 * RUNWARDEN_MSVC_IMPORTS: in runwarden.lib only; the Visual C++ names.
 *
 * Also the published offsets, in the record GetProcessInformation copies, of
 * the fields the consumers check (RUNWARDEN_RECORD_*), and the width of the
 * pointer-sized ones (ids are read through their low 32 bits). */
#ifndef RUNWARDEN_TESTS_IMPORT_TABLE_H
#define RUNWARDEN_TESTS_IMPORT_TABLE_H

#if defined(_WIN64)
#define RUNWARDEN_IMP(csymbol) "__imp_" csymbol
#define RUNWARDEN_STDCALL_SYMBOL(name, bytes) name
#define RUNWARDEN_STDCALL_EXPORT(name, bytes) name
#define RUNWARDEN_GET_FIELD_MSVC "?JNU_GetFieldByName@@YA?ATjvalue@@PEAUJNIEnv_@@PEAEPEAV_jobject@@PEBD3@Z"
#define RUNWARDEN_RECORD_BASE_PRIORITY 0x48
#define RUNWARDEN_RECORD_PID 0x50
#define RUNWARDEN_RECORD_PARENT 0x58
#define RUNWARDEN_RECORD_ID_WIDTH 8
#else
#define RUNWARDEN_IMP(csymbol) "__imp__" csymbol
#define RUNWARDEN_STDCALL_SYMBOL(name, bytes) name "@" bytes
#define RUNWARDEN_STDCALL_EXPORT(name, bytes) "_" name "@" bytes
#define RUNWARDEN_GET_FIELD_MSVC "?JNU_GetFieldByName@@YG?ATjvalue@@PAUJNIEnv_@@PAEPAV_jobject@@PBD3@Z"
#define RUNWARDEN_RECORD_BASE_PRIORITY 0x40
#define RUNWARDEN_RECORD_PID 0x44
#define RUNWARDEN_RECORD_PARENT 0x48
#define RUNWARDEN_RECORD_ID_WIDTH 4
#endif
#define RUNWARDEN_RECORD_THREADS 0x04
#define RUNWARDEN_RECORD_USER_TIME 0x28
#define RUNWARDEN_RECORD_KERNEL_TIME 0x30

#define RUNWARDEN_NATIVE_PREFIX "Java_com_velmora_util_exec_ScriptProcessManager_"
#define RUNWARDEN_NATIVE_IMPORT(X, var, name, bytes)                                          \
    X(var, RUNWARDEN_IMP(RUNWARDEN_STDCALL_SYMBOL(RUNWARDEN_NATIVE_PREFIX name, bytes)),      \
      RUNWARDEN_STDCALL_EXPORT(RUNWARDEN_NATIVE_PREFIX name, bytes))
#define RUNWARDEN_STDCALL_IMPORT(X, var, name, bytes) \
    X(var, RUNWARDEN_IMP(RUNWARDEN_STDCALL_SYMBOL(name, bytes)), RUNWARDEN_STDCALL_EXPORT(name, bytes))

#define RUNWARDEN_C_IMPORTS(X)                                                                \
    RUNWARDEN_NATIVE_IMPORT(X, natInit, "init", "8")                                          \
    RUNWARDEN_NATIVE_IMPORT(X, natExecute, "executeProcess", "24")                            \
    RUNWARDEN_NATIVE_IMPORT(X, natKill, "killProcess", "12")                                  \
    RUNWARDEN_NATIVE_IMPORT(X, natKillAll, "killAllChildren", "12")                           \
    RUNWARDEN_NATIVE_IMPORT(X, natCount, "childProcessesCount", "12")                         \
    RUNWARDEN_NATIVE_IMPORT(X, natPid, "getPID", "12")                                        \
    RUNWARDEN_NATIVE_IMPORT(X, natCpu, "getCPUUsage", "8")                                    \
    X(impExecute, RUNWARDEN_IMP("executeProcess"), "executeProcess")                          \
    X(impKill, RUNWARDEN_IMP("killProcess"), "killProcess")                                   \
    X(impIsMyChild, RUNWARDEN_IMP("isMyChild"), "isMyChild")                                  \
    X(impKillAll, RUNWARDEN_IMP("killAllChild"), "killAllChild")                              \
    X(impNumberOfChilds, RUNWARDEN_IMP("numberOfChilds"), "?numberOfChilds@@YAKK@Z")          \
    X(impGetField, RUNWARDEN_IMP(RUNWARDEN_STDCALL_SYMBOL("JNU_GetFieldByName", "20")),       \
      RUNWARDEN_GET_FIELD_MSVC)                                                               \
    X(impInfoAlias, RUNWARDEN_IMP(RUNWARDEN_STDCALL_SYMBOL("Win32Ext_GetProcessInformation", "8")), \
      RUNWARDEN_STDCALL_EXPORT("GetProcessInformation", "8"))                                 \
    RUNWARDEN_STDCALL_IMPORT(X, impVersion, "Win32Ext_VersionOK", "0")                        \
    RUNWARDEN_STDCALL_IMPORT(X, impInfo, "GetProcessInformation", "8")                        \
    RUNWARDEN_STDCALL_IMPORT(X, impName, "GetProcessModuleName", "12")                        \
    RUNWARDEN_STDCALL_IMPORT(X, impParent, "GetParentProcessId", "8")                         \
    RUNWARDEN_STDCALL_IMPORT(X, impChildren, "GetChildProcesses", "16")                       \
    RUNWARDEN_STDCALL_IMPORT(X, impCount, "GetNumberOfProcesses", "4")                        \
    RUNWARDEN_STDCALL_IMPORT(X, impThreadHandles, "GetProcessThreadHandles", "16")            \
    RUNWARDEN_STDCALL_IMPORT(X, impHandle, "GetProcessHandle", "8")                           \
    RUNWARDEN_STDCALL_IMPORT(X, impThreadIds, "GetProcessThreadIds", "16")                    \
    RUNWARDEN_STDCALL_IMPORT(X, impCommit, "GetProcessCommitCharge", "8")                     \
    RUNWARDEN_STDCALL_IMPORT(X, impCreated, "GetProcessCreationTime", "8")                    \
    RUNWARDEN_STDCALL_IMPORT(X, impUser, "GetProcessUserTime", "8")                           \
    RUNWARDEN_STDCALL_IMPORT(X, impKernel, "GetProcessKernelTime", "8")                       \
    RUNWARDEN_STDCALL_IMPORT(X, impPriority, "GetProcessBasePriority", "8")                   \
    RUNWARDEN_STDCALL_IMPORT(X, impId, "GetProcessID", "8")                                   \
    RUNWARDEN_STDCALL_IMPORT(X, impCpu, "GetCPUUsage", "4")

#define RUNWARDEN_MSVC_IMPORTS(X)                                                             \
    X(impNumberOfChildsMsvc, "__imp_?numberOfChilds@@YAKK@Z", "?numberOfChilds@@YAKK@Z")      \
    X(impGetFieldMsvc, "__imp_" RUNWARDEN_GET_FIELD_MSVC, RUNWARDEN_GET_FIELD_MSVC)

#endif
