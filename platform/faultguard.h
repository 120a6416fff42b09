// The fault guard: runs a function and turns any fault it raises (access
// violation, stack overflow, any other error) into a result instead of the end
// of the process. It acts only while a guarded call runs on the calling thread;
// every other fault goes on to whoever handled it before. On Windows a fault is
// an exception of error severity (0xC...); warnings such as guard-page
// notifications and breakpoints, informational and success codes always go on
// to the handlers that were there before.
//
// What the guard cannot give back: the jump out of the faulting code skips its
// destructors and leaves whatever it held as it was. A fault in the guarded
// function's own code is recoverable when the function keeps its resources
// where its caller can release them (outside the guarded call). A fault inside
// a platform call is not: the platform may hold a lock (the process heap's, the
// loader's) that then stays held for good. Code run under the guard therefore
// makes sure that it cannot overflow its stack (see stackspace.h) rather than
// rely on the guard for that.
#pragma once

namespace rw {

// True when fn(arg) returned; false when a fault was caught while it ran. After
// a caught fault the thread's stack is usable again, including its guard page
// after an overflow, so a later guarded call on the same thread is guarded too.
// Calls may nest only in the sense that an inner call is not guarded again.
bool runGuarded(void (*fn)(void*), void* arg);

}  // namespace rw
