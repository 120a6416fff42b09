// The host stand-in itself: every unit test starts from standin::reset(), so
// a reset that misses a switch, a counter, a script or msvcrt's tables lets one
// test leak into the next; and the stand-in's NT answers and Toolhelp records
// are the platform's layouts of the build's width, as the tests spell them.
#include <gtest/gtest.h>

#include <string.h>
#include <tlhelp32.h>
#include <windows.h>

#include <standin/control.h>

#include <sstream>
#include <string>
#include <vector>

#include "ntrecords.h"

// Last: it renames getenv, which the C++ headers above must not see.
#include <crtenv.h>

namespace {

using NtQuerySystemInformationFn = NTSTATUS(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using NtQueryInformationProcessFn = NTSTATUS(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
using CreateSnapshotFn = HANDLE(WINAPI*)(DWORD, DWORD);
using Process32FirstFn = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32*);

bool openHookRan = false;

// What the model shows through the control API and the platform functions, one
// line per fact. It drives the model a little (a launch, an open, queries), so
// two descriptions compare equal only when taken from equal models.
std::string describe() {
    std::ostringstream out;
    for (const standin::ProcessState& p : standin::processes())
        out << "process " << p.pid << " parent " << p.parent << " alive " << p.alive << " exit " << p.exitCode << "\n";
    out << "current " << standin::currentProcessId() << " / " << GetCurrentProcessId() << "\n";
    out << "records: launches " << standin::launches().size() << " opens " << standin::opens().size() << " nt "
        << standin::ntCalls().size() << " terminations " << standin::terminations().size() << "\n";
    out << "counters: handles " << standin::openHandleCount() << " modules " << standin::moduleLookups()
        << " exports " << standin::exportLookups() << " toolhelp " << standin::toolhelpSnapshots() << " sleeps "
        << standin::sleeps() << " slept " << standin::sleptMilliseconds() << " allocations "
        << standin::liveAllocations() << "\n";

    char** narrow = *__p__environ();
    size_t entries = 0;
    while (narrow && narrow[entries]) ++entries;
    out << "environment: table " << (narrow != nullptr) << " entries " << entries << " wide built "
        << standin::wideEnvironmentInitialised() << " wide table " << (*__p__wenviron() != nullptr) << " at "
        << static_cast<const void*>(__p__environ()) << " " << static_cast<const void*>(__p__wenviron()) << "\n";
    WCHAR euro = 0;
    out << "code page " << GetACP() << " 0x80 -> " << MultiByteToWideChar(CP_ACP, 0, "\x80", 1, &euro, 1) << " "
        << euro << "\n";

    void* block = HeapAlloc(GetProcessHeap(), 0, 16);
    out << "heap " << (block != nullptr) << "\n";
    HeapFree(GetProcessHeap(), 0, block);

    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    const BOOL versionOk = GetVersionExA(&version);
    out << "version " << versionOk << " platform " << version.dwPlatformId << "\n";

    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    auto query = ntdll ? reinterpret_cast<NtQuerySystemInformationFn>(GetProcAddress(ntdll, "NtQuerySystemInformation"))
                       : nullptr;
    out << "modules " << (ntdll != nullptr) << (kernel32 != nullptr) << " query " << (query != nullptr) << "\n";
    auto digest = [](const unsigned char* bytes, size_t n) {
        unsigned long long sum = 0;
        for (size_t i = 0; i < n; ++i) sum = sum * 31 + bytes[i];
        return sum;
    };
    if (query) {
        for (ULONG infoClass : {0ul, 2ul, 3ul, 2ul, 3ul}) {
            unsigned char answer[512] = {};
            ULONG returned = 0;
            // Class 0 answers its exact length only.
            const ULONG length = infoClass == 0 ? static_cast<ULONG>(ntrecords::kOwn.basicSize) : sizeof answer;
            const NTSTATUS status = query(infoClass, answer, length, &returned);
            out << "class " << infoClass << " status " << status << " length " << returned << " digest "
                << digest(answer, returned < sizeof answer ? returned : sizeof answer) << "\n";
        }
    }
    // The process records without the buffer addresses a query would put in.
    const standin::NtAnswer snapshot = standin::buildProcessSnapshot();
    out << "snapshot length " << snapshot.bytes.size() << " digest "
        << digest(snapshot.bytes.data(), snapshot.bytes.size()) << "\n";
    if (kernel32) {
        auto snapshot = reinterpret_cast<CreateSnapshotFn>(GetProcAddress(kernel32, "CreateToolhelp32Snapshot"));
        auto first = reinterpret_cast<Process32FirstFn>(GetProcAddress(kernel32, "Process32First"));
        HANDLE h = snapshot && first ? snapshot(TH32CS_SNAPPROCESS, 0) : INVALID_HANDLE_VALUE;
        PROCESSENTRY32 e;
        e.dwSize = sizeof e;
        out << "toolhelp " << (h != INVALID_HANDLE_VALUE) << " first size "
            << (h != INVALID_HANDLE_VALUE && first(h, &e) ? e.dwSize : 0) << "\n";
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }

    char commandLine[] = "child.exe";
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    const BOOL launched = CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    out << "launch " << launched << " pid " << pi.dwProcessId << " thread " << pi.dwThreadId << "\n";
    if (launched) {
        out << "terminate " << TerminateProcess(pi.hProcess, 7) << " exit " << standin::exitCodeOf(pi.dwProcessId)
            << "\n";
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    openHookRan = false;
    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1000);
    out << "open " << (self != nullptr) << " hook " << openHookRan << "\n";
    if (self) CloseHandle(self);

    WCHAR directory[4096];
    out << "directory " << (GetCurrentDirectoryW(4096, directory) != 0) << " set " << SetCurrentDirectoryA(".")
        << "\n";
    return out.str();
}

// Changes every part of the model that a test can change.
void disturb() {
    standin::ProcessSpec proc;
    proc.parent = 1000;
    const DWORD extra = standin::addProcess(proc);
    standin::addProcess(proc);
    standin::setCurrentProcessId(extra);
    standin::exitProcess(4, 3);
    standin::removeProcess(0);
    describe();  // records, counters, handles and the wide table's first use below
    standin::failLaunches(ERROR_ACCESS_DENIED);
    standin::failTerminate(true);
    standin::onOpen([](DWORD) { openHookRan = true; });
    standin::hideExport("Process32First");
    standin::hideModule("ntdll");
    standin::failVersionQuery(true);
    standin::setPlatformId(1);
    standin::setThreadLayout(standin::ThreadLayout::AfterFixedPart);
    standin::NtAnswer failure;  // still queued at the reset: ntdll is hidden from here on
    failure.status = static_cast<NTSTATUS>(0xC0000001);
    standin::scriptNt(3, failure);
    standin::setProcessors(16);
    standin::failAllocations(0);
    standin::failToolhelpSnapshot(true);
    standin::corruptToolhelpSize(0, 1);
    Sleep(40);
    standin::failGetCurrentDirectory(true);
    standin::failSetCurrentDirectory(0);
    standin::setCodePage(CP_UTF8);
    standin::setEnvironment({"A=1", "B=2"});
    static const WCHAR kName[] = {'A', 0};
    _wgetenv(kName);
    _putenv("C=3");
}

TEST(Standin, ResetPutsEveryPartOfTheModelBack) {
    standin::reset();
    const std::string fresh = describe();
    standin::reset();
    EXPECT_EQ(fresh, describe()) << "a description depends on the model alone";

    // Straight from the disturbance to the reset: describing the disturbed
    // model would use up the one-shot failures.
    void* live = HeapAlloc(GetProcessHeap(), 0, 8);  // freed after the reset
    disturb();
    standin::reset();
    EXPECT_EQ(fresh, describe());
    HeapFree(GetProcessHeap(), 0, live);

    // The process-start state, spelled out where a whole-description compare
    // would not say which part was missed.
    standin::reset();
    EXPECT_EQ(nullptr, (*__p__environ())[0]) << "an empty narrow table";
    EXPECT_EQ(nullptr, *__p__wenviron()) << "no wide table before the first wide call";
    EXPECT_FALSE(standin::wideEnvironmentInitialised());
    EXPECT_EQ(1252u, GetACP());
    EXPECT_EQ(nullptr, getenv("A"));
    EXPECT_EQ(0, _putenv("D=4"));
    ASSERT_NE(nullptr, getenv("D")) << "the tables work after a reset";
    EXPECT_STREQ("4", getenv("D"));
    standin::reset();
}

// --- the layouts of the build's width ---

constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

template <typename Fn>
Fn ntdllFunction(const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name));
}

// Class 0 and ProcessBasicInformation take exactly their own length: 44 and 24
// bytes on 32-bit, 64 and 48 on 64-bit, where the 32-bit lengths are too short.
TEST(StandinLayout, FixedLengthAnswers) {
    standin::reset();
    standin::setProcessors(6);
    auto system = ntdllFunction<NtQuerySystemInformationFn>("NtQuerySystemInformation");
    auto process = ntdllFunction<NtQueryInformationProcessFn>("NtQueryInformationProcess");
    ASSERT_NE(nullptr, system);
    ASSERT_NE(nullptr, process);
    const ntrecords::Layout& own = ntrecords::kOwn;
    const ntrecords::Layout narrow = ntrecords::x86();

    std::vector<unsigned char> basic(own.basicSize + 1, 0);
    ULONG returned = 0;
    for (size_t length : {own.basicSize - 1, own.basicSize + 1, narrow.basicSize}) {
        if (length == own.basicSize) continue;
        SCOPED_TRACE(length);
        EXPECT_EQ(kLengthMismatch, system(0, basic.data(), static_cast<ULONG>(length), &returned));
    }
    ASSERT_EQ(0, system(0, basic.data(), static_cast<ULONG>(own.basicSize), &returned));
    EXPECT_EQ(own.basicSize, returned);
    EXPECT_EQ(6, basic[own.processors]);

    standin::ProcessSpec proc;
    proc.parent = 1000;
    const DWORD pid = standin::addProcess(proc);
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    ASSERT_NE(nullptr, h);
    std::vector<unsigned char> info(own.processBasicSize, 0xA5);
    if (narrow.processBasicSize != own.processBasicSize) {
        EXPECT_EQ(kLengthMismatch, process(h, 0, info.data(), static_cast<ULONG>(narrow.processBasicSize), nullptr));
    }
    for (HANDLE handle : {h, GetCurrentProcess()}) {
        ASSERT_EQ(0, process(handle, 0, info.data(), static_cast<ULONG>(own.processBasicSize), &returned));
        EXPECT_EQ(own.processBasicSize, returned);
        EXPECT_EQ(handle == h ? pid : 1000u, ntrecords::getPointer(info, own.processBasicPid));
    }
    CloseHandle(h);
    standin::reset();
}

// A class-5 answer read through the tests' own table: ids, threads and the
// image name, whose address is the full pointer into the caller's buffer.
TEST(StandinLayout, ProcessRecords) {
    for (standin::ThreadLayout layout : {standin::ThreadLayout::AfterIoCounters, standin::ThreadLayout::AfterFixedPart}) {
        SCOPED_TRACE(layout == standin::ThreadLayout::AfterIoCounters ? "after the counters" : "after the fixed part");
        standin::reset();
        standin::setThreadLayout(layout);
        standin::ProcessSpec proc;
        proc.pid = 3000;
        proc.parent = 1000;
        proc.threads = {3004, 3008};
        proc.image = "worker.exe";
        standin::addProcess(proc);
        auto system = ntdllFunction<NtQuerySystemInformationFn>("NtQuerySystemInformation");
        ASSERT_NE(nullptr, system);
        std::vector<unsigned char> buffer(0x10000);
        ULONG returned = 0;
        ASSERT_EQ(0, system(5, buffer.data(), static_cast<ULONG>(buffer.size()), &returned));
        buffer.resize(returned);

        const ntrecords::Layout& own = ntrecords::kOwn;
        const std::vector<size_t> records = ntrecords::recordOffsets(buffer);
        ASSERT_EQ(4u, records.size());
        const size_t at = records[3];
        EXPECT_EQ(3000u, ntrecords::getPointer(buffer, at + own.processId));
        EXPECT_EQ(1000u, ntrecords::getPointer(buffer, at + own.parentId));
        EXPECT_EQ(2u, ntrecords::get32(buffer, at + own.threadCount));
        const size_t threads = at + ntrecords::threadsAt(layout);
        for (size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(3000u, ntrecords::getPointer(buffer, threads + j * own.threadSize + own.threadOwner));
            EXPECT_EQ(3004u + 4 * j, ntrecords::getPointer(buffer, threads + j * own.threadSize + own.threadId));
        }
        const ULONG_PTR address = ntrecords::getPointer(buffer, at + own.nameBuffer);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(buffer.data()) + threads + 2 * own.threadSize, address)
            << "the name follows the thread records, at its full address";
        WORD length;
        memcpy(&length, &buffer[at + own.nameLength], 2);
        ASSERT_EQ(20u, length);
        const WCHAR* name = reinterpret_cast<const WCHAR*>(address);
        EXPECT_EQ("worker.exe", standin::utf8(name, length / 2));
    }
    standin::reset();
}

TEST(StandinLayout, ToolhelpRecords) {
    EXPECT_EQ(ntrecords::kOwn.processEntrySize, sizeof(PROCESSENTRY32));
    EXPECT_EQ(ntrecords::kOwn.threadEntrySize, sizeof(THREADENTRY32));
}

// A Toolhelp snapshot lists the processes of the moment it was taken, whatever
// happens to them while it is walked.
TEST(StandinToolhelp, SnapshotOutlivesItsProcesses) {
    standin::reset();
    standin::ProcessSpec s;
    s.parent = 4;
    s.image = "gone.exe";
    const DWORD pid = standin::addProcess(s);
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    auto snapshot = reinterpret_cast<CreateSnapshotFn>(GetProcAddress(kernel32, "CreateToolhelp32Snapshot"));
    auto first = reinterpret_cast<Process32FirstFn>(GetProcAddress(kernel32, "Process32First"));
    auto next = reinterpret_cast<Process32FirstFn>(GetProcAddress(kernel32, "Process32Next"));
    const HANDLE snap = snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, snap);
    standin::removeProcess(pid);

    PROCESSENTRY32 e;
    e.dwSize = sizeof e;
    bool seen = false;
    for (BOOL more = first(snap, &e); more; more = next(snap, &e)) {
        if (e.th32ProcessID != pid) continue;
        seen = true;
        EXPECT_EQ(4u, e.th32ParentProcessID);
        EXPECT_STREQ("gone.exe", e.szExeFile);
    }
    EXPECT_TRUE(seen) << "the removed process is still in the snapshot";
    CloseHandle(snap);
    standin::reset();
}

}  // namespace
