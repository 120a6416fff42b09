/* The host stand-in for msvcrt's environment: its own tables, apart from the
 * host's. getenv is renamed so that the host's own getenv stays untouched.
 * The addresses __p__environ and __p__wenviron return stay valid for the life
 * of the process; the tables behind them are read without any lock, as
 * msvcrt's are, and as msvcrt's a put moves them: _putenv and _wputenv
 * allocate fresh table arrays and free the old ones, and free the entry of a
 * variable they replace or remove, so a table, an entry or a value pointer
 * kept across another thread's put points at freed memory. */
#ifndef STANDIN_CRTENV_H
#define STANDIN_CRTENV_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

char*** __p__environ(void);
WCHAR*** __p__wenviron(void);
char* standin_getenv(const char* name);
WCHAR* _wgetenv(const WCHAR* name);
int _putenv(const char* entry);
int _wputenv(const WCHAR* entry);

#ifdef __cplusplus
}
#endif

#define getenv standin_getenv

#endif
