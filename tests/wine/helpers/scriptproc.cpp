// scriptproc.exe: a process that runs commands one after another, as a batch
// script does, for the tests of the order in which a tree is ended.
//
//   scriptproc.exe <count>
//       Runs <count> commands (1 to 100) in turn: starts "childproc.exe sleep"
//       from its own directory (raw CreateProcessW, no inherited handles, the
//       script's console), waits until that command has ended, closes its
//       handles, and only then starts the next. A command sleeps until someone
//       ends it, so the script moves on exactly when its current command is
//       ended, and starts the next one at once, as a script does. A command
//       that cannot be started (or is ended while it starts: the platform then
//       reports the start as failed) is passed over, as a script goes on after
//       a failed command. Exit code 0 when every command ran, 3 when one could
//       not be started.
//
// Exit code 2: bad arguments.
#include <windows.h>

#include <wchar.h>

#include <string>
#include <vector>

#include "winestart.h"

namespace {

std::wstring ownDirectory() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::wstring();
        if (n < path.size()) {
            const std::wstring full(path.data(), n);
            return full.substr(0, full.find_last_of(L'\\'));
        }
        path.resize(path.size() * 2);
    }
}

// Starts one command and waits until it has ended; false when it cannot start.
bool runCommand(const std::wstring& childproc) {
    const std::wstring cmd = L"\"" + childproc + L"\" sleep";
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!winestart::create(
            [&] { return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi); }))
        return false;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    wchar_t* end = nullptr;
    const unsigned long count = wcstoul(argv[1], &end, 10);
    if (!*argv[1] || *end || count < 1 || count > 100) return 2;
    const std::wstring childproc = ownDirectory() + L"\\childproc.exe";
    int result = 0;
    for (unsigned long i = 0; i < count; ++i)
        if (!runCommand(childproc)) result = 3;
    return result;
}
