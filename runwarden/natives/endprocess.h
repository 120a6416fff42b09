// Opening a process in order to end it: killProcess and the tree kill.
#pragma once

#include <windows.h>

#include "../../platform/handle.h"

namespace rw {

// PROCESS_ALL_ACCESS as the platform headers defined it before Windows Vista.
// The newer headers' 0x1FFFFF carries bits that earlier systems do not know, and
// there OpenProcess refuses it with ERROR_ACCESS_DENIED whatever rights the
// caller holds; 0x1F0FFF is understood by every version and includes
// PROCESS_TERMINATE.
constexpr DWORD kOpenToEndAccess = 0x1F0FFF;

// Opens pid with kOpenToEndAccess and an inheritable handle (the inherit flag
// the exports have always passed). The handle is invalid when the process
// cannot be opened; GetLastError() then says why.
inline UniqueHandle openToEnd(DWORD pid) { return UniqueHandle(OpenProcess(kOpenToEndAccess, TRUE, pid)); }

}  // namespace rw
