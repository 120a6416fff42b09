// The stand-in's NT native services and Toolhelp functions, as reached through
// GetProcAddress. Answers are built from the model in the layouts of Windows of
// the build's width, or scripted by the tests.
#include "model.h"

#include <string.h>
#include <tlhelp32.h>

#include <algorithm>

namespace standin {

namespace {

// Returned whenever the caller's length does not fit the answer, with the needed length written to
// the caller's returned-length field where one is given.
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);

// The layouts of the answers the stand-in builds, as the platform publishes
// them for each width. They are spelled here on their own, apart from the
// library's table (runwarden/procinfo/ntlayout.h), so that the stand-in's
// answers witness that table instead of repeating it.
struct Layout {
    // Both layouts below must agree with this width; the static_assert on kOwn rejects a build
    // whose pointer size differs from its chosen layout.
    size_t pointer;  // width of ids, addresses and relocated fields
    // class 0 (SYSTEM_BASIC_INFORMATION): its exact length, the processor count's byte
    size_t basicSize, processors;
    // ProcessBasicInformation: its exact length and fields
    size_t processBasicSize, exitStatus, uniqueProcessId, inheritedFromId;
    // class 5 (SYSTEM_PROCESS_INFORMATION)
    size_t fixedPart;               // the I/O counters (48 bytes) follow it
    // These two differ only on x86 (0x88 and 0xB8): the 48 bytes of I/O counters, 0x88 + 0x30 =
    // 0xB8, sit between them when present.
    size_t threadsAfterFixedPart;   // where the thread records begin in each layout
    size_t threadsAfterIoCounters;
    size_t threadCount, createTime, userTime, kernelTime;
    size_t nameLength, nameMaximum, nameBuffer;
    size_t basePriority, processId, parentId, handleCount, privatePageCount;
    // SYSTEM_THREAD_INFORMATION
    size_t threadSize, threadOwner, threadId, threadPriority;
};

constexpr Layout x86() {
    Layout l{};
    l.pointer = 4;
    l.basicSize = 44;
    l.processors = 40;
    l.processBasicSize = 24;
    l.exitStatus = 0;
    l.uniqueProcessId = 16;
    l.inheritedFromId = 20;
    // The I/O counters begin at fixedPart; threadsAfterIoCounters is fixedPart plus their 48
    // bytes.
    l.fixedPart = 0x88;
    l.threadsAfterFixedPart = 0x88;
    l.threadsAfterIoCounters = 0xB8;
    l.threadCount = 0x04;
    l.createTime = 0x20;
    l.userTime = 0x28;
    l.kernelTime = 0x30;
    l.nameLength = 0x38;
    l.nameMaximum = 0x3A;
    l.nameBuffer = 0x3C;
    l.basePriority = 0x40;
    l.processId = 0x44;
    l.parentId = 0x48;
    l.handleCount = 0x4C;
    l.privatePageCount = 0x84;
    l.threadSize = 0x40;
    l.threadOwner = 0x20;
    l.threadId = 0x24;
    l.threadPriority = 0x28;
    return l;
}

// 64-bit Windows has no layout without the I/O counters: its thread records
// always begin behind them.
constexpr Layout x64() {
    Layout l{};
    l.pointer = 8;
    l.basicSize = 64;
    l.processors = 56;
    l.processBasicSize = 48;
    l.exitStatus = 0;
    l.uniqueProcessId = 32;
    l.inheritedFromId = 40;
    l.fixedPart = 0xD0;
    // Both thread offsets are 0x100 = 0xD0 + 48, which is what makes buildProcessSnapshot treat
    // 64-bit as always having counters.
    l.threadsAfterFixedPart = 0x100;
    l.threadsAfterIoCounters = 0x100;
    l.threadCount = 0x04;
    l.createTime = 0x20;
    l.userTime = 0x28;
    l.kernelTime = 0x30;
    l.nameLength = 0x38;
    l.nameMaximum = 0x3A;
    l.nameBuffer = 0x40;
    l.basePriority = 0x48;
    l.processId = 0x50;
    l.parentId = 0x58;
    l.handleCount = 0x60;
    l.privatePageCount = 0xC8;
    l.threadSize = 0x50;
    l.threadOwner = 0x28;
    l.threadId = 0x30;
    l.threadPriority = 0x38;
    return l;
}

// Chosen at compile time, so every answer is built in the layout of the build's own width.
constexpr Layout kOwn = sizeof(void*) == 8 ? x64() : x86();
static_assert(sizeof(void*) == kOwn.pointer, "the layout of the build's width");

// Each writer copies its value in host byte order at a byte offset that must already lie inside
// the vector; none of them grows it.
void put32(std::vector<unsigned char>& b, size_t at, ULONG v) { memcpy(&b[at], &v, 4); }
void put64(std::vector<unsigned char>& b, size_t at, ULONGLONG v) { memcpy(&b[at], &v, 8); }
void put16(std::vector<unsigned char>& b, size_t at, WORD v) { memcpy(&b[at], &v, 2); }
// A pointer-sized field: an id or an address.
void putPointer(std::vector<unsigned char>& b, size_t at, ULONG_PTR v) { memcpy(&b[at], &v, sizeof v); }

// The Toolhelp records of the build's width, as the platform lays them out.
static_assert(sizeof(PROCESSENTRY32) == (sizeof(void*) == 8 ? 304 : 296), "PROCESSENTRY32");
static_assert(sizeof(THREADENTRY32) == 28, "THREADENTRY32");

// Answers built here are refused with a length mismatch when the caller's buffer is shorter than
// the bytes; a scripted answer may set other flags instead.
NtAnswer answerFromBytes(std::vector<unsigned char> bytes) {
    NtAnswer a;
    a.bytes = std::move(bytes);
    a.tooSmallIfShort = true;
    return a;
}

// The model's time in 100 ns units: it passes only while the library sleeps.
LONGLONG modelTime(const State& m) { return static_cast<LONGLONG>(m.slept) * 10000; }

// The model's own answer; the caller holds the lock.
NtAnswer defaultAnswer(State& m, ULONG infoClass) {
    // The time answers below use modelTime: e.g. 250 ms slept gives 250 * 10000 = 2,500,000.
    std::vector<unsigned char> b;
    switch (infoClass) {
        // Class 0 sets exactLengthOnly, so a caller must pass exactly basicSize (44 or 64 bytes);
        // a longer buffer is refused like a shorter one.
        case 0: {
            b.assign(kOwn.basicSize, 0);
            b[kOwn.processors] = static_cast<unsigned char>(m.processors);
            NtAnswer a = answerFromBytes(std::move(b));
            a.exactLengthOnly = true;
            return a;
        }
        // 312 zero bytes except the first 8, which hold the model time.
        case 2:
            b.assign(312, 0);
            put64(b, 0, static_cast<ULONGLONG>(modelTime(m)));  // one processor idle all along
            break;
        // 32 zero bytes except offset 8, which holds the model time.
        case 3:
            b.assign(32, 0);
            put64(b, 8, static_cast<ULONGLONG>(modelTime(m)));
            break;
        case 5:
            return buildProcessSnapshot();
        // Any other class answers with no bytes and kInvalidInfoClass.
        default: {
            NtAnswer a;
            a.status = kInvalidInfoClass;
            return a;
        }
    }
    return answerFromBytes(std::move(b));
}

// Every call is logged with its class and length before anything else, so tests see calls that
// later fail too.
NTSTATUS WINAPI ntQuerySystemInformation(ULONG infoClass, void* buffer, ULONG length, ULONG* returned) {
    Locked m;
    m->ntCalls.push_back(NtCall{infoClass, length});
    NtAnswer a;
    // Scripted answers are consumed first, one per call, in the order scriptNt queued them; only
    // when a class's queue is empty does the model answer.
    auto& queue = m->ntScript[infoClass];
    if (!queue.empty()) {
        a = queue.front();
        queue.pop_front();
    } else {
        a = defaultAnswer(*m, infoClass);
    }
    // Both refusals report the full answer length so the caller can retry with a large enough
    // buffer.
    if ((a.tooSmallIfShort && length < a.bytes.size()) || (a.exactLengthOnly && length != a.bytes.size())) {
        if (returned) *returned = static_cast<ULONG>(a.bytes.size());
        return kInfoLengthMismatch;
    }
    // An answer without a too-small refusal is cut to the caller's length rather than refused.
    size_t n = std::min<size_t>(length, a.bytes.size());
    if (buffer && n) {
        memcpy(buffer, a.bytes.data(), n);
        // Pointer-sized fields, rebased whole: on 64-bit the buffer may lie
        // above 4 GB, and so does the address then.
        for (size_t at : a.relocations) {
            // A pointer field cut off by a short buffer is left as copied instead of being
            // rebased.
            if (at + sizeof(ULONG_PTR) > n) continue;
            ULONG_PTR address;
            memcpy(&address, static_cast<char*>(buffer) + at, sizeof address);
            address += reinterpret_cast<ULONG_PTR>(buffer);
            memcpy(static_cast<char*>(buffer) + at, &address, sizeof address);
        }
    }
    // A scripted reportedLength of zero or more overrides the length actually copied.
    if (returned) *returned = a.reportedLength >= 0 ? static_cast<ULONG>(a.reportedLength) : static_cast<ULONG>(n);
    return a.status;
}

// Only information class 0 is served, and only into a buffer of exactly processBasicSize bytes.
NTSTATUS WINAPI ntQueryInformationProcess(HANDLE process, ULONG infoClass, void* buffer, ULONG length,
                                          ULONG* returned) {
    Locked m;
    if (infoClass != 0) return kInvalidInfoClass;
    if (length != kOwn.processBasicSize) return kInfoLengthMismatch;
    DWORD pid;
    // The handle value -1 stands for the current process, answered with currentPid without a
    // handle lookup.
    if (process == reinterpret_cast<HANDLE>(-1)) {
        pid = m->currentPid;
    } else {
        HandleObject* h = findHandle(*m, process);
        if (h == nullptr || h->kind != HandleKind::Process) return kInvalidHandle;
        pid = h->id;
    }
    // A pid with no process in the model still answers: exit status STILL_ACTIVE and parent 0.
    Process* p = findProcess(*m, pid);
    std::vector<unsigned char> b(kOwn.processBasicSize, 0);
    put32(b, kOwn.exitStatus, p && !p->alive ? p->exitCode : STILL_ACTIVE);
    putPointer(b, kOwn.uniqueProcessId, pid);
    putPointer(b, kOwn.inheritedFromId, p ? p->desc.parent : 0);
    memcpy(buffer, b.data(), b.size());
    if (returned) *returned = static_cast<ULONG>(b.size());
    return 0;
}

// --- Toolhelp ---

HANDLE WINAPI createToolhelp32Snapshot(DWORD flags, DWORD) {
    Locked m;
    // Counted before the failure switch, so failed snapshots are counted too.
    m->toolhelpSnapshots++;
    if (m->toolhelpFails) return INVALID_HANDLE_VALUE;
    HandleObject o{HandleKind::Toolhelp, 0};
    o.flags = flags;
    // Iteration follows the map's id order, so entries come in ascending pid order; unlisted
    // processes are left out.
    for (auto& [pid, p] : m->processes) {
        if (!p.listed) continue;
        // With both flags set, only the process branch runs, so such a snapshot lists processes
        // and no threads.
        if (flags & TH32CS_SNAPPROCESS) {
            o.items.push_back(pid);
            o.owners.push_back(pid);
            o.listed.push_back(p.desc);
        } else if (flags & TH32CS_SNAPTHREAD) {
            for (DWORD t : p.desc.threads) {
                o.items.push_back(t);
                o.owners.push_back(pid);
            }
        }
    }
    return newHandle(*m, o);
}

// Fills the snapshot's next entry (fill(index, item, owner)), or the first.
template <typename Fill>
BOOL nextEntry(HANDLE snap, DWORD recordSize, DWORD* sizeField, bool first, Fill fill) {
    // Checks run in this order: handle kind, then the caller's dwSize, then the cursor; each
    // failure sets the last error and returns FALSE without moving the cursor.
    Locked m;
    HandleObject* h = findHandle(*m, snap);
    if (h == nullptr || h->kind != HandleKind::Toolhelp) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (*sizeField < recordSize) {
        SetLastError(24 /* ERROR_BAD_LENGTH */);
        return FALSE;
    }
    // A First call restarts the walk; Next continues from wherever the previous call left the
    // cursor.
    if (first) h->cursor = 0;
    if (h->cursor >= h->items.size()) {
        SetLastError(18 /* ERROR_NO_MORE_FILES */);
        return FALSE;
    }
    size_t i = h->cursor++;
    fill(*h, i);
    // A size set by corruptToolhelpSize for this index replaces the reported dwSize: e.g. entry 1
    // set to 10 reports 10, and the next call then fails with ERROR_BAD_LENGTH because 10 is below
    // the record size.
    auto it = m->toolhelpSizes.find(static_cast<unsigned>(i));
    *sizeField = it == m->toolhelpSizes.end() ? recordSize : it->second;
    return TRUE;
}

// Fields come from the copy made when the snapshot was taken, so a process removed since is still
// reported as it was.
BOOL processEntry(HANDLE snap, PROCESSENTRY32* e, bool first) {
    return nextEntry(snap, sizeof(PROCESSENTRY32), &e->dwSize, first, [e](const HandleObject& h, size_t i) {
        const ProcessSpec& p = h.listed[i];
        DWORD size = e->dwSize;
        // The record is cleared except for the caller's dwSize, so fields not set below read zero.
        memset(e, 0, sizeof *e);
        e->dwSize = size;
        e->th32ProcessID = h.items[i];
        e->cntThreads = static_cast<DWORD>(p.threads.size());
        e->th32ParentProcessID = p.parent;
        e->pcPriClassBase = p.toolhelpPriority;
        // exePath is preferred; an empty one falls back to the image name.
        const std::string& exe = p.exePath.empty() ? p.image : p.exePath;
        // At most MAX_PATH - 1 characters are copied, so the last byte stays zero from the memset.
        strncpy(e->szExeFile, exe.c_str(), MAX_PATH - 1);
    });
}

BOOL threadEntry(HANDLE snap, THREADENTRY32* e, bool first) {
    return nextEntry(snap, sizeof(THREADENTRY32), &e->dwSize, first, [e](const HandleObject& h, size_t i) {
        DWORD size = e->dwSize;
        memset(e, 0, sizeof *e);
        e->dwSize = size;
        e->th32ThreadID = h.items[i];
        e->th32OwnerProcessID = h.owners[i];
        // Every thread reports base priority 8, the same value the native snapshot writes.
        e->tpBasePri = 8;
    });
}

// The four exports differ only in record type and whether the walk restarts.
BOOL WINAPI process32First(HANDLE s, PROCESSENTRY32* e) { return processEntry(s, e, true); }
BOOL WINAPI process32Next(HANDLE s, PROCESSENTRY32* e) { return processEntry(s, e, false); }
BOOL WINAPI thread32First(HANDLE s, THREADENTRY32* e) { return threadEntry(s, e, true); }
BOOL WINAPI thread32Next(HANDLE s, THREADENTRY32* e) { return threadEntry(s, e, false); }

}  // namespace

// Builds the class 5 answer: one record per listed process, linked by the distance to the next,
// with each name offset recorded for rebasing by ntQuerySystemInformation.
NtAnswer buildProcessSnapshot() {
    Locked m;
    // A width with one layout only (64-bit) always has the I/O counters.
    const bool counters =
        m->layout == ThreadLayout::AfterIoCounters || kOwn.threadsAfterFixedPart == kOwn.threadsAfterIoCounters;
    // On x86 the layout setting picks 0xB8 or 0x88; on 64-bit both are 0x100.
    const size_t threadsAt = counters ? kOwn.threadsAfterIoCounters : kOwn.threadsAfterFixedPart;
    std::vector<unsigned char> b;
    std::vector<size_t> relocations;
    size_t previous = 0;
    bool any = false;
    for (auto& [pid, p] : m->processes) {
        if (!p.listed) continue;
        const ProcessSpec& s = p.desc;
        size_t at = b.size();
        // The previous record's first field, at offset 0, gets the distance to this one; the last
        // record keeps 0, which ends the chain.
        if (any) put32(b, previous, static_cast<ULONG>(at - previous));
        // UTF-16 of the image name: a non-ASCII name has fewer units than bytes.
        const std::vector<WCHAR> name = utf16(s.image);
        // Two bytes per UTF-16 unit; the record adds 2 more for a terminating zero after the name.
        size_t nameBytes = name.size() * 2;
        size_t size = threadsAt + s.threads.size() * kOwn.threadSize + (nameBytes ? nameBytes + 2 : 0);
        // Rounded up to 8 bytes: e.g. x64, two threads, a five-unit name gives 0x100 + 2 * 0x50 +
        // 12 = 428, stored as 432.
        size = (size + 7) & ~static_cast<size_t>(7);
        b.resize(at + size, 0);
        put32(b, at + kOwn.threadCount, static_cast<ULONG>(s.threads.size()));
        put64(b, at + kOwn.createTime, static_cast<ULONGLONG>(s.createTime));
        put64(b, at + kOwn.userTime, s.userTime);
        put64(b, at + kOwn.kernelTime, s.kernelTime);
        put32(b, at + kOwn.basePriority, static_cast<ULONG>(s.basePriority));
        putPointer(b, at + kOwn.processId, pid);
        putPointer(b, at + kOwn.parentId, s.parent);
        put32(b, at + kOwn.handleCount, 12);
        putPointer(b, at + kOwn.privatePageCount, s.commitCharge);
        // Written as pid * 7 + k + 1 for k = 0..5, e.g. pid 4 gives 29 to 34; without the counters
        // (x86 only) these bytes belong to the thread records instead.
        if (counters && pid != 0) {
            // I/O counters: non-zero for every process but the idle one, as on Windows.
            for (size_t k = 0; k < 6; ++k) put64(b, at + kOwn.fixedPart + 8 * k, pid * 7ull + k + 1);
        }
        for (size_t j = 0; j < s.threads.size(); ++j) {
            size_t t = at + threadsAt + j * kOwn.threadSize;
            putPointer(b, t + kOwn.threadOwner, pid);
            putPointer(b, t + kOwn.threadId, s.threads[j]);
            put32(b, t + kOwn.threadPriority, 8);
        }
        // An empty name leaves length, maximum and buffer all zero and adds no relocation.
        if (nameBytes) {
            size_t nameAt = at + threadsAt + s.threads.size() * kOwn.threadSize;
            memcpy(&b[nameAt], name.data(), nameBytes);
            put16(b, at + kOwn.nameLength, static_cast<WORD>(nameBytes));
            put16(b, at + kOwn.nameMaximum, static_cast<WORD>(nameBytes + 2));
            // Stored as the name's offset from the answer's start; the relocation turns it into an
            // address in the caller's buffer once copied.
            putPointer(b, at + kOwn.nameBuffer, nameAt);
            relocations.push_back(at + kOwn.nameBuffer);
        }
        previous = at;
        any = true;
    }
    NtAnswer a = answerFromBytes(std::move(b));
    a.relocations = std::move(relocations);
    return a;
}

void setThreadLayout(ThreadLayout layout) { Locked()->layout = layout; }

// Answers queue per class and are used once each, oldest first.
void scriptNt(ULONG infoClass, const NtAnswer& answer) { Locked()->ntScript[infoClass].push_back(answer); }

const std::vector<NtCall>& ntCalls() { return Locked()->ntCalls; }
void setProcessors(unsigned count) { Locked()->processors = count; }

void setCounterFrequency(LONGLONG countsPerSecond) { Locked()->counterFrequency = countsPerSecond; }
void setCounterStep(LONGLONG counts) { Locked()->counterStep = counts; }

void failToolhelpSnapshot(bool fail) { Locked()->toolhelpFails = fail; }
// Applies to that index in every later snapshot, for both process and thread walks.
void corruptToolhelpSize(unsigned entryIndex, DWORD size) { Locked()->toolhelpSizes[entryIndex] = size; }
unsigned toolhelpSnapshots() { return Locked()->toolhelpSnapshots; }

// Only these two names resolve; any other gives nullptr, as a missing export would.
FARPROC ntdllExport(const char* name) {
    if (strcmp(name, "NtQuerySystemInformation") == 0)
        return reinterpret_cast<FARPROC>(&ntQuerySystemInformation);
    if (strcmp(name, "NtQueryInformationProcess") == 0)
        return reinterpret_cast<FARPROC>(&ntQueryInformationProcess);
    return nullptr;
}

// Any name other than these five gives nullptr.
FARPROC kernel32Export(const char* name) {
    if (strcmp(name, "CreateToolhelp32Snapshot") == 0)
        return reinterpret_cast<FARPROC>(&createToolhelp32Snapshot);
    if (strcmp(name, "Process32First") == 0) return reinterpret_cast<FARPROC>(&process32First);
    if (strcmp(name, "Process32Next") == 0) return reinterpret_cast<FARPROC>(&process32Next);
    if (strcmp(name, "Thread32First") == 0) return reinterpret_cast<FARPROC>(&thread32First);
    if (strcmp(name, "Thread32Next") == 0) return reinterpret_cast<FARPROC>(&thread32Next);
    return nullptr;
}

}  // namespace standin

using namespace standin;

extern "C" {

// A frequency of zero or below reports 0 and FALSE.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    Locked m;
    frequency->QuadPart = m->counterFrequency > 0 ? m->counterFrequency : 0;
    return m->counterFrequency > 0;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    Locked m;
    // Driven by sleep time plus the accumulated steps: e.g. frequency 3579545 after 1000 ms slept
    // reads 3579545 + counterExtra; each read then adds counterStep, so back-to-back reads without
    // sleeping differ by exactly the step.
    count->QuadPart = static_cast<LONGLONG>(m->slept) * m->counterFrequency / 1000 + m->counterExtra;
    m->counterExtra += m->counterStep;
    return TRUE;
}

}  // extern "C"
