// Win32 fault guard: a vectored exception handler that, while a guarded call
// runs on the faulting thread, jumps back to the guard's jump buffer on an
// error-severity exception. GCC has no __try; a vectored handler sees every
// exception first, so it must pass on (EXCEPTION_CONTINUE_SEARCH) everything
// outside a guarded call, and every exception that is not a fault inside one:
// a JVM raises and handles exceptions of its own on its threads.
//
// The jump back abandons the frames between the fault and the guard without
// running their handlers, on both architectures: on x86 the thread's chain of
// frame-based handlers (fs:0) still names records in those frames, so the
// guard puts back the head it had; x64 has no such chain (its handlers are
// found through the image's unwind tables from the stack as it is), so there
// is nothing to put back, and the jump buffer carries no frame, which makes
// msvcrt's longjmp restore the registers without unwinding.
#include <intrin.h>
#include <malloc.h>  // _resetstkoflw: msvcrt re-arms the stack's guard page
#include <setjmp.h>
#include <windows.h>

#include "faultguard.h"

namespace rw {

namespace {

struct GuardFrame {
    jmp_buf jump;
    volatile LONG code;
};

volatile LONG tlsSlot = -1;         // TLS index holding the thread's active GuardFrame
volatile LONG handlerInstalled = 0;

DWORD slot() {
    if (tlsSlot == -1) {
        const DWORD fresh = TlsAlloc();
        if (InterlockedCompareExchange(&tlsSlot, static_cast<LONG>(fresh), -1) != -1) TlsFree(fresh);
    }
    return static_cast<DWORD>(tlsSlot);
}

// Error-severity codes (0xC...: access violations, stack overflow, division by
// zero, an application's own error codes) are faults. Warnings (0x8...: guard
// pages, breakpoints, single steps), informational codes (debug output, thread
// naming) and success codes are events that their raisers expect someone else
// to handle: a Java VM manages its thread stacks with guard pages of its own,
// and a debugger relies on breakpoints reaching it.
bool isFault(DWORD code) { return (code & 0xC0000000u) == 0xC0000000u; }

LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
    if (tlsSlot == -1) return EXCEPTION_CONTINUE_SEARCH;
    auto* frame = static_cast<GuardFrame*>(TlsGetValue(static_cast<DWORD>(tlsSlot)));
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (!frame || !isFault(code)) return EXCEPTION_CONTINUE_SEARCH;
    TlsSetValue(static_cast<DWORD>(tlsSlot), nullptr);
    frame->code = static_cast<LONG>(code);
    longjmp(frame->jump, 1);
}

}  // namespace

bool runGuarded(void (*fn)(void*), void* arg) {
    const DWORD index = slot();
    if (index == TLS_OUT_OF_INDEXES) {
        fn(arg);  // no guard can be set up; run unguarded rather than not at all
        return true;
    }
    if (TlsGetValue(index) != nullptr) {  // already inside a guarded call on this thread
        fn(arg);
        return true;
    }
    if (InterlockedCompareExchange(&handlerInstalled, 1, 0) == 0) AddVectoredExceptionHandler(1, onException);

    GuardFrame frame;
    frame.code = 0;
#if defined(__x86_64__)
    if (_setjmp(frame.jump, nullptr) == 0) {
#else
    // The SEH chain head as it is here: the jump back abandons frames that the
    // faulting code registered below this point.
    const DWORD sehHead = __readfsdword(0);
    if (setjmp(frame.jump) == 0) {
#endif
        TlsSetValue(index, &frame);
        fn(arg);
        TlsSetValue(index, nullptr);
        return true;
    }
#if !defined(__x86_64__)
    __writefsdword(0, sehHead);
#endif
    // After an overflow the stack has lost its guard page: without it the next
    // overflow on this thread would arrive as an access violation at the
    // stack's end, or not at all.
    if (frame.code == static_cast<LONG>(EXCEPTION_STACK_OVERFLOW)) _resetstkoflw();
    return false;
}

}  // namespace rw
