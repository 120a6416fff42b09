/* runwarden.dll: the plain process helpers and the field reader, for native
 * callers.
 *
 * Self-contained: needs neither <windows.h> nor <jni.h>; compiles as C and as
 * C++, with GCC (MinGW) and with Visual C++ (or clang in its mode).
 *
 * Linking: MinGW links -lrunwarden, with or without -static (GNU ld takes
 * runwarden.dll.a, or under -static librunwarden.a, the same import library),
 * Visual C++ runwarden.lib; runwarden.dll must be on the program's DLL search
 * path at run time. Nothing needs to be loaded by hand.
 *
 * How each export is called
 *
 *   executeProcess, killProcess, isMyChild, killAllChild
 *     C functions with the caller-cleans convention (__cdecl), exported under
 *     their plain names. Declared below; callable from C and C++ alike.
 *
 *   numberOfChilds                       export ?numberOfChilds@@YAKK@Z
 *   JNU_GetFieldByName                   export ?JNU_GetFieldByName@@YG?ATjvalue@@
 *                                               PAUJNIEnv_@@PAEPAV_jobject@@PBD3@Z
 *     Exported only under their Visual C++ names: numberOfChilds is
 *     "unsigned long __cdecl numberOfChilds(unsigned long)" and
 *     JNU_GetFieldByName is "jvalue __stdcall JNU_GetFieldByName(JNIEnv*,
 *     unsigned char*, jobject, const char*, const char*)", both with C++
 *     linkage. In Visual C++ C++ code numberOfChilds is declared below exactly
 *     so, and JNU_GetFieldByName too when <jni.h> came first (it supplies the
 *     types the name encodes): such calls link to the exports themselves.
 *     Everywhere else (C, MinGW C++, and JNU_GetFieldByName in Visual C++ C++
 *     without <jni.h>) the two are declared as C functions, and the import
 *     libraries map those C names (numberOfChilds, JNU_GetFieldByName@20) onto
 *     the two exports. A Visual C++ caller that declares the functions itself,
 *     with the signatures above and without extern "C", reaches the exports
 *     directly as well.
 *
 *   JNU_GetFieldByName's result, the JNI jvalue (8 bytes, returned in EDX:EAX):
 *     with <jni.h> included before this header it is declared with the JNI
 *     types (jvalue, JNIEnv*, jobject). Without <jni.h> it is declared with
 *     RunwardenJValue below, a union of the same layout, and untyped pointers
 *     for the environment and the object, so that callers with a JNI function
 *     table of their own need no JDK headers.
 *
 *   The JNI natives of com.velmora.util.exec.ScriptProcessManager
 *     (__stdcall, exported as _Name@N; the Java VM binds them by name):
 *       void Java_com_velmora_util_exec_ScriptProcessManager_init(JNIEnv*, jclass)            @8
 *       jint ..._executeProcess(JNIEnv*, jclass, jstring app, jstring cmd, jstring env,
 *                               jstring dir)                                           @24
 *       jint ..._killProcess(JNIEnv*, jclass, jint pid)                                    @12
 *       jint ..._killAllChildren(JNIEnv*, jclass, jint pid)                                @12
 *       jint ..._childProcessesCount(JNIEnv*, jclass, jint pid)                            @12
 *       jint ..._getPID(JNIEnv*, jclass, jobject process)                                  @12
 *       jint ..._getCPUUsage(JNIEnv*, jclass)                                               @8
 *     They are meant for the VM; native code uses the plain functions instead.
 *     A native caller that has a JNIEnv may declare them with these C
 *     signatures (JNICALL) and call them.
 *
 *   The process-information functions (Win32Ext_VersionOK, the Get... queries,
 *   GetCPUUsage) are declared in win32ext.h (runwarden/procinfo/ in the sources).
 */
#ifndef RUNWARDEN_H
#define RUNWARDEN_H

/* The release's version as macros (RUNWARDEN_VERSION_MAJOR, _MINOR, _PATCH,
 * _STRING, _NUMBER), shipped beside this header. */
#include "runwarden_version.h"

#if defined(_WIN32)
#define RUNWARDEN_STDCALL __stdcall
#define RUNWARDEN_CDECL __cdecl
#else
#define RUNWARDEN_STDCALL
#define RUNWARDEN_CDECL
#include <stdint.h>
#endif

/* The 32-bit integers of these functions. Windows spells them unsigned long
 * and long, 32 bits in 32- and 64-bit processes alike, and so do the
 * declarations below there (the Visual C++ names encode them). Elsewhere (the
 * host builds of the sources, against a stand-in for Windows) long may be 64
 * bits wide: fixed-width types keep them 32. */
#if defined(_WIN32)
typedef unsigned long RunwardenULong;
typedef long RunwardenLong;
#else
typedef uint32_t RunwardenULong;
typedef int32_t RunwardenLong;
#endif

/* <jni.h> (the JDK's) was included before this header. */
#if defined(_JAVASOFT_JNI_H_)
#define RUNWARDEN_HAVE_JNI 1
#else
#define RUNWARDEN_HAVE_JNI 0
#endif

/* Visual C++ C++ code: the two Visual C++-named exports are declared with C++
 * linkage and reached under their own names. */
#if defined(__cplusplus) && defined(_MSC_VER)
#define RUNWARDEN_MSVC_CXX 1
#else
#define RUNWARDEN_MSVC_CXX 0
#endif

/* The creation result, laid out as the platform's PROCESS_INFORMATION. */
typedef struct RunwardenProcessInformation {
    void* hProcess;
    void* hThread;
    RunwardenULong dwProcessId;
    RunwardenULong dwThreadId;
} RunwardenProcessInformation;

#if !RUNWARDEN_HAVE_JNI
/* A field value, laid out as the JNI jvalue (8 bytes): the member for the
 * field's type holds the value, every other byte is 0. */
typedef union RunwardenJValue {
    unsigned char z;  /* jboolean */
    signed char b;    /* jbyte */
    unsigned short c; /* jchar */
    short s;          /* jshort */
    RunwardenLong i;  /* jint */
    long long j;      /* jlong */
    float f;          /* jfloat */
    double d;         /* jdouble */
    void* l;          /* jobject: a new local reference, owned by the caller */
} RunwardenJValue;
#endif

#if RUNWARDEN_MSVC_CXX
RunwardenULong RUNWARDEN_CDECL numberOfChilds(RunwardenULong pid);
#if RUNWARDEN_HAVE_JNI
jvalue RUNWARDEN_STDCALL JNU_GetFieldByName(JNIEnv* env, unsigned char* exceptionFlag, jobject obj, const char* name,
                                            const char* signature);
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a process with a console of its own and no inherited handles.
 * application and commandLine are passed to the platform's CreateProcessA
 * (either may be null); environment is a block of NUL-terminated name=value
 * entries closed by one more NUL, or null to inherit the caller's; directory
 * null starts the process in the caller's directory. Returns 0 on success, and
 * the caller then owns both handles in *result (close them); otherwise the
 * platform's error code, with *result not to be used. With both application
 * and commandLine null nothing is started and the platform is not called: the
 * result is ERROR_INVALID_PARAMETER (87), which is also set as the thread's
 * last error, and *result is left as it was. */
RunwardenULong RUNWARDEN_CDECL executeProcess(const char* application, char* commandLine, const char* environment,
                                              const char* directory, RunwardenProcessInformation* result);

/* Terminates a process with exit code 0: 0 when it could be opened (a failed
 * termination is not reported), -1 when it could not (no such process, access
 * denied). */
RunwardenLong RUNWARDEN_CDECL killProcess(RunwardenULong pid);

/* 1 when pid counts as a descendant of the process that last ran
 * killAllChild, 0 otherwise; decided from one listing of every process.
 * Needs Win32Ext_VersionOK to have selected a back end.
 *
 * The walk goes up the recorded parent ids from pid. Where the back end has
 * creation times (the NT back end): a process created before the caller cannot
 * descend from it (0); a recorded parent that is the caller gives 1, one that
 * is 0 gives 0; a broken link (the recorded parent is no longer listed, or its
 * id now names a process younger than the child) gives 1, since the process
 * reached was created at or after the caller; otherwise the walk goes on at
 * the parent. Equal creation times count as "not younger". A process created
 * after the caller by a creator that has ended counts as a descendant even if
 * it never descended from the caller: nothing left tells it apart. A system
 * clock set back makes processes started since look older: they are then not
 * counted.
 * On the Toolhelp back end, which has no creation times, a recorded parent
 * that is the caller gives 1, 0 gives 0, and one that is not listed gives 1.
 * On both, a walk that comes back to a process it met, or that needs more than
 * 1 025 steps, gives 0; a process that is not listed, or a listing that cannot
 * be taken, gives 0.
 * Before the first killAllChild the walk looks for id 0 and ignores creation
 * times: every process whose recorded ancestry ends at 0 or at a process that
 * is not listed gives 1, as does a process that is not listed and a listing
 * that cannot be taken. */
RunwardenLong RUNWARDEN_CDECL isMyChild(RunwardenULong pid);

/* Terminates the descendants of pid that descend from the calling process (as
 * isMyChild decides), each after its own descendants; pid itself, and the
 * calling process, keep running. The descendants are found by their recorded
 * parent ids from one listing of every process per round: a round decides in
 * memory, ends what it confirmed, and the next round, with a fresh listing,
 * finds what was started meanwhile, including the children of processes the
 * call has just ended; the call stops after a round that finds nothing new, or
 * after 8 rounds (a tree that still grows then keeps what it grew). A process
 * whose id has changed hands between the listing and its opening (another
 * creation time behind the id) is left alone and counts as an open that failed
 * with ERROR_INVALID_PARAMETER. The stack it uses does not grow with the tree;
 * it needs 64 KiB of the calling thread's stack.
 * -1 when pid is 0, has no children, has 1 024 or more of them, or they cannot
 * be listed (also before Win32Ext_VersionOK), and when the calling thread has
 * less than 64 KiB of stack left: nothing is then terminated. Otherwise 0, or
 * the error code of the last child of pid (a process recording pid as its
 * parent) that could not be opened; failures further down do not decide it. */
RunwardenLong RUNWARDEN_CDECL killAllChild(RunwardenULong pid);

#if !RUNWARDEN_MSVC_CXX
/* Number of direct children of pid (0: every process), 0xFFFFFFFF on failure
 * (no back end selected, 1024 or more children). */
RunwardenULong RUNWARDEN_CDECL numberOfChilds(RunwardenULong pid);
#endif

/* Reads an instance field of obj (not null) by name and JNI type signature
 * ("I", "J", "Ljava/lang/String;"...) through env. The member for the
 * signature's type holds the value; a field that does not exist gives all zero
 * bytes and leaves the VM's NoSuchFieldError pending. *exceptionFlag (not null)
 * is set to 0 in every case. A signature that starts with none of BCDFIJLSZ[
 * ends the VM through FatalError. */
#if RUNWARDEN_HAVE_JNI
#if !RUNWARDEN_MSVC_CXX
jvalue RUNWARDEN_STDCALL JNU_GetFieldByName(JNIEnv* env, unsigned char* exceptionFlag, jobject obj, const char* name,
                                            const char* signature);
#endif
#else
RunwardenJValue RUNWARDEN_STDCALL JNU_GetFieldByName(void* env, unsigned char* exceptionFlag, void* obj,
                                                     const char* name, const char* signature);
#endif

#ifdef __cplusplus
}
#endif

#endif
