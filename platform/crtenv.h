// The process environment of the shared C runtime (msvcrt.dll on Windows):
// its narrow and wide tables, getenv, _wgetenv, _putenv, _wputenv.
//
// crtNarrowTable and crtWideTable give the address of the variable through
// which msvcrt holds each table (the table is null until msvcrt builds it; the
// wide one is built on the first wide call). msvcrt reaches them through
// accessor functions (__p__environ, __p__wenviron) on x86 only; on x64 it
// exports the variables themselves, which mingw's <stdlib.h> names _environ and
// _wenviron there (through their import slots: nothing else reaches another
// DLL's data without the runtime's pseudo-relocations, which these DLLs do not
// have). The host stand-in offers the accessors on every word size.
#pragma once

#ifdef _WIN32
#include <stdlib.h>
#else
#include <crtenv.h>
#endif

namespace rw {

#if defined(_WIN32) && defined(__x86_64__)
inline char*** crtNarrowTable() { return &_environ; }
inline wchar_t*** crtWideTable() { return &_wenviron; }
#else
inline auto crtNarrowTable() { return __p__environ(); }
inline auto crtWideTable() { return __p__wenviron(); }
#endif

}  // namespace rw
