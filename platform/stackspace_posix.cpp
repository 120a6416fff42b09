// The host build's threads are POSIX threads: pthread_getattr_np reports the
// stack's lowest address and size (for the process's first thread, from its
// resource limit). The frame address, not a local's: a sanitizer may keep
// locals on a stack of its own.
#include <pthread.h>

#include "stackspace.h"

namespace rw {

__attribute__((noinline)) bool stackSpaceLeft(size_t* bytes) {
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* low = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    const char* base = static_cast<const char*>(low);
    if (!known || frame < base || frame > base + size) return false;
    *bytes = static_cast<size_t>(frame - base);
    return true;
}

}  // namespace rw
