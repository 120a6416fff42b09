/* Machine-dependent JNI types for Windows, x86 and x64, used with the JDK's own
 * jni.h. Natives use the standard calling convention of system interfaces
 * (__stdcall: on x86 the callee removes its arguments and C names are
 * decorated _Name@N; on x64, which has one calling convention, it changes
 * nothing).
 * jint is 32 bits and jlong 64 on both (long is 32 bits on Windows, x64 too).
 * JNIEXPORT is empty on purpose: each DLL's module-definition file is the one
 * list of what is exported. */
#ifndef RW_WIN32_JNI_MD_H
#define RW_WIN32_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
