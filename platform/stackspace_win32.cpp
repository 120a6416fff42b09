// The stack's lowest address on Win32 is the base of the reservation that
// holds it (the thread's DeallocationStack in its TEB): VirtualQuery of an
// address in the current frame names that reservation's AllocationBase. The
// guard page moves down as the stack grows, so the committed part says nothing
// about what is left; the reservation does.
#include <windows.h>

#include "stackspace.h"

namespace rw {

__attribute__((noinline)) bool stackSpaceLeft(size_t* bytes) {
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(frame, &info, sizeof info) != sizeof info || !info.AllocationBase) return false;
    const char* base = static_cast<const char*>(info.AllocationBase);
    if (frame < base) return false;
    *bytes = static_cast<size_t>(frame - base);
    return true;
}

}  // namespace rw
