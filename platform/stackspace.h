// How much stack the calling thread has left: code that must not overflow its
// stack (an overflow inside a platform call cannot be recovered from: it may
// leave a lock of the platform's held for good) checks this before it starts.
#pragma once

#include <stddef.h>

namespace rw {

// True, with *bytes set, when the calling thread's stack limits can be read:
// *bytes is the distance from the current frame down to the lowest address of
// the thread's stack. False when the limits
// cannot be read; a caller then treats the space as too little. The count
// includes whatever guard area the platform keeps at the bottom of the stack,
// which the thread cannot use: callers keep a margin for it.
bool stackSpaceLeft(size_t* bytes);

}  // namespace rw
