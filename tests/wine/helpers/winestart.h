// Process creation for the tests and their helper programs, with Wine's one
// transient failure handled.
//
// Under Wine (not on Windows) a creation fails now and then with
// ERROR_INTERNAL_ERROR (1359) when the new process dies while Wine brings it
// up; nothing has been started then. Measured here: once in 1 500 starts on a
// loaded machine, never in 1 500 on an idle one. The tests' own starts try
// again on that code alone, at most twice; every other failure is the
// caller's to see. The libraries under test never do this: a failed launch is
// reported to their callers as it happened.
#pragma once

#include <windows.h>

namespace winestart {

// create() makes one creation call and returns its BOOL; the last error is
// that call's.
template <typename Create>
BOOL create(Create create) {
    for (int attempt = 1;; ++attempt) {
        if (create()) return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) return FALSE;
    }
}

}  // namespace winestart
