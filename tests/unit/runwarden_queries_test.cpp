// The fourteen per-process queries on the native and the Toolhelp back end:
// values, result codes, and which out-parameters each result leaves alone.
#include <gtest/gtest.h>
#include "freshrunwarden.h"
#include "ntrecords.h"
#include <standin/control.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "runwarden/procinfo/snapshot.h"

namespace {

constexpr ULONG kUnsuccessful = 0xC0000001;
constexpr ULONG kInvalidParameter = 0xC000000D;
// kMark and kMarkChar pre-fill out-parameters before a query, so any word or character still
// holding the mark afterwards shows the query left it unwritten; the status constants are compared
// as raw numbers.
constexpr DWORD kMark = 0xA5A5A5A5;
constexpr WCHAR kMarkChar = 0xA5A5;

// Back names the back end a test drives; nameOf gives the text for traces, and rowNameOf gives the
// capitalized form that is joined into generated test names.
enum class Back { Native, Toolhelp };
const char* nameOf(Back b) { return b == Back::Native ? "native" : "Toolhelp"; }
const char* rowNameOf(Back b) { return b == Back::Native ? "Native" : "Toolhelp"; }

using ntrecords::kOwn;
using ntrecords::put32;
using ntrecords::putPointer;

// The size of what GetProcessInformation copies.
constexpr size_t kFixedPart = kOwn.fixedPart;

// Offsets of the process records of a class-5 answer, by process id.
std::map<DWORD, size_t> recordsOf(const std::vector<unsigned char>& b) {
    // Keys each record's offset by the process id, read pointer-wide at kOwn.processId; a later
    // record with the same id overwrites an earlier one.
    std::map<DWORD, size_t> out;
    for (size_t at : ntrecords::recordOffsets(b)) {
        // A record whose fixed part would run past the buffer ends the walk, so a truncated last
        // record, and anything after it, is left out of the map.
        if (at + kFixedPart > b.size()) break;
        out[static_cast<DWORD>(ntrecords::getPointer(b, at + kOwn.processId))] = at;
    }
    return out;
}

// Takes its argument by value, so the caller's list keeps the order the query wrote it in; tests
// sort only where the order of a list is not part of the contract.
std::vector<DWORD> sorted(std::vector<DWORD> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<DWORD> allPids() {
    std::vector<DWORD> out;
    for (const standin::ProcessState& p : standin::processes()) out.push_back(p.pid);
    return out;
}

// SetUp starts each test from a fresh library, binds both services, and selects the native back
// end. TearDown then requires that every path, failing ones included, freed its snapshot and
// closed its handles.
class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        freshRunwarden();
        // Each bind must report 1 here; a test that later switches with use() relies on both
        // services already being bound.
        ASSERT_EQ(1, rw::bindNativeServices());
        ASSERT_EQ(1, rw::bindToolhelpServices());
        use(Back::Native);
    }
    void TearDown() override {
        EXPECT_EQ(0, standin::liveAllocations()) << "a snapshot leaked";
        EXPECT_EQ(0u, standin::openHandleCount()) << "a handle was left open";
    }

    static void use(Back b) { rw::backendMode = b == Back::Native ? rw::kBackendNative : rw::kBackendToolhelp; }

    // The process that most tests ask about.
    static DWORD addWorker() {
        standin::ProcessSpec s;
        s.pid = 3000;
        s.parent = 1000;
        s.threads = {3004, 3008, 3012};
        s.createTime = 132593079670890003LL;  // 2021-03-04 05:06:07.089 UTC, a Thursday
        s.userTime = 0x0000012345678ABCull;
        s.kernelTime = 0xFEDCBA9876543210ull;
        s.basePriority = 13;
        s.toolhelpPriority = 13;
        s.commitCharge = 0x00ABCDEF;
        s.image = "worker.exe";
        s.exePath = "C:\\apps\\worker.exe";
        return standin::addProcess(s);
    }
};

// Rows of a table name themselves.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// Widens each byte to one WCHAR without decoding it, so a two-byte UTF-8 character becomes two
// units. This matches the Toolhelp path's one-character-per-byte copy, for example 0xE9 becoming
// 0x00E9.
std::vector<WCHAR> wide(const std::string& s) {
    std::vector<WCHAR> w;
    for (unsigned char c : s) w.push_back(c);
    return w;
}

// --- native back end ---

// The commit charge is 32 bits wide on both architectures; an x64 record's
// field is 64 bits, and a charge that does not fit reads as the largest value.
TEST_F(Queries, CommitChargeSaturatesAt32Bits) {
    struct Row {
        unsigned long long charge;
        DWORD expected;
    };
    // The 32-bit rows hold on every build. On 64-bit, charges of 2^32 and above are added, and
    // they must read as 0xFFFFFFFF: for example, 0x1234567890 gives 0xFFFFFFFF and not its low 32
    // bits, 0x34567890.
    std::vector<Row> rows = {{0, 0}, {0x00ABCDEF, 0x00ABCDEF}, {0xFFFFFFFFull, 0xFFFFFFFFu}};
    if (sizeof(ULONG_PTR) == 8)
        rows.insert(rows.end(), {{0x100000000ull, 0xFFFFFFFFu}, {0x1234567890ull, 0xFFFFFFFFu}});
    for (const Row& row : rows) {
        standin::ProcessSpec s;
        s.commitCharge = static_cast<ULONG_PTR>(row.charge);
        const DWORD pid = standin::addProcess(s);
        DWORD value = kMark;
        ASSERT_EQ(0u, GetProcessCommitCharge(pid, &value)) << std::hex << row.charge;
        EXPECT_EQ(row.expected, value) << std::hex << row.charge;
    }
}

// NativeAnswersFromTheRecord runs once per thread layout, so the queries must find the thread
// records whether they follow the IO counters or directly follow the fixed part.
std::string layoutName(const ::testing::TestParamInfo<standin::ThreadLayout>& info) {
    return info.param == standin::ThreadLayout::AfterIoCounters ? "ThreadsAfterIoCounters" : "ThreadsAfterFixedPart";
}

class QueriesByLayout : public Queries, public ::testing::WithParamInterface<standin::ThreadLayout> {};

INSTANTIATE_TEST_SUITE_P(Rows, QueriesByLayout,
                         ::testing::Values(standin::ThreadLayout::AfterIoCounters,
                                           standin::ThreadLayout::AfterFixedPart),
                         layoutName);

TEST_P(QueriesByLayout, NativeAnswersFromTheRecord) {
    // The layout must be set before addWorker, so that the snapshot built for the comparison below
    // uses the same layout as the one the query reads.
    standin::setThreadLayout(GetParam());
    const DWORD pid = addWorker();

    // Four bytes beyond the fixed part, all 0xA5, catch a copy that writes past kFixedPart.
    std::vector<BYTE> record(kFixedPart + 4, 0xA5);
    ASSERT_EQ(0u, GetProcessInformation(pid, record.data()));
    const standin::NtAnswer built = standin::buildProcessSnapshot();
    const BYTE* fixed = &built.bytes[recordsOf(built.bytes).at(pid)];
    const size_t afterName = kOwn.nameBuffer + kOwn.pointer;  // the name's address differs
    // The comparison covers everything before the name's pointer field and everything after it;
    // only the pointer-wide name address itself is skipped.
    EXPECT_EQ(0, memcmp(fixed, record.data(), kOwn.nameBuffer));
    EXPECT_EQ(0, memcmp(fixed + afterName, record.data() + afterName, kFixedPart - afterName));
    EXPECT_EQ(std::vector<BYTE>(4, 0xA5), std::vector<BYTE>(record.begin() + kFixedPart, record.end()))
        << "exactly " << kFixedPart << " bytes";
    EXPECT_EQ(size_t{WIN32EXT_PROCESS_RECORD_SIZE}, kFixedPart) << "the size the public header gives";

    // 32 marked characters, of which the first 11 must be the ten characters of "worker.exe"
    // followed by a terminating zero.
    std::vector<WCHAR> name(32, kMarkChar);
    ASSERT_EQ(0u, GetProcessModuleName(pid, name.data(), 32));
    std::vector<WCHAR> expected = wide("worker.exe");
    expected.push_back(0);
    EXPECT_EQ(expected, std::vector<WCHAR>(name.begin(), name.begin() + 11));

    DWORD value = kMark;
    ASSERT_EQ(0u, GetParentProcessId(pid, &value));
    EXPECT_EQ(1000u, value);
    ASSERT_EQ(0u, GetProcessHandle(pid, &value));
    // GetProcessHandle writes an id and not a handle: the owner field of the process's first
    // thread record, which here equals the process id.
    EXPECT_EQ(pid, value) << "the first thread record's owner";
    ASSERT_EQ(0u, GetProcessCommitCharge(pid, &value));
    EXPECT_EQ(0x00ABCDEFu, value);
    ASSERT_EQ(0u, GetProcessBasePriority(pid, &value));
    // A base priority of 13 maps to 0x80, the same mapping the priority table below checks.
    EXPECT_EQ(0x80u, value);
    ASSERT_EQ(0u, GetNumberOfProcesses(&value));
    EXPECT_EQ(4u, value);

    // Both thread queries share one signature and, on the native back end, one answer; a capacity
    // of exactly three holds all three ids and succeeds.
    for (auto* threads : {&GetProcessThreadIds, &GetProcessThreadHandles}) {
        std::vector<DWORD> ids(3, kMark);
        DWORD count = kMark;
        ASSERT_EQ(0u, threads(pid, ids.data(), 3, &count));
        EXPECT_EQ(3u, count);
        EXPECT_EQ((std::vector<DWORD>{3004, 3008, 3012}), ids);
    }

    std::vector<DWORD> children(4, kMark);
    DWORD count = kMark;
    // Of the four processes only the worker has 1000 as its parent, so the count is 1 and only the
    // first slot is checked.
    ASSERT_EQ(0u, GetChildProcesses(1000, children.data(), 4, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(pid, children[0]);

    Win32ExtSystemTime t;
    ASSERT_EQ(0u, GetProcessCreationTime(pid, &t));
    EXPECT_EQ(2021, t.wYear);
    EXPECT_EQ(3, t.wMonth);
    EXPECT_EQ(4, t.wDayOfWeek);
    EXPECT_EQ(4, t.wDay);
    EXPECT_EQ(5, t.wHour) << "UTC as recorded, no local time";
    EXPECT_EQ(6, t.wMinute);
    EXPECT_EQ(7, t.wSecond);
    EXPECT_EQ(89, t.wMilliseconds);

    // The user and kernel times come back as the record's raw 64-bit values; the kernel time has
    // its top bit set, so a signed or 32-bit path would show here.
    unsigned long long time = 0;
    ASSERT_EQ(0u, GetProcessUserTime(pid, &time));
    EXPECT_EQ(0x0000012345678ABCull, time);
    ASSERT_EQ(0u, GetProcessKernelTime(pid, &time));
    EXPECT_EQ(0xFEDCBA9876543210ull, time) << "unchanged 64 bits";
}

// fileTime is a Windows FILETIME, counted in 100 ns units since 1601; rows whose result is a
// failure leave the date fields zero-initialized.
struct CreationTimeCase {
    const char* name;
    LONGLONG fileTime;
    ULONG result;
    WORD year, month, day, hour, ms;
    friend void PrintTo(const CreationTimeCase& row, std::ostream* os) { *os << row.name; }
};

// The epoch row, 0, must come back as year 1601, month 1, day 1. The leap-day row ends one tick
// short of midnight, so truncation (not rounding) gives hour 23 and millisecond 999.
const CreationTimeCase kCreationTimes[] = {
    {"Epoch", 0, 0, 1601, 1, 1, 0, 0},
    {"LeapDay2000", 125963423999990000LL, 0, 2000, 2, 29, 23, 999},
    {"MinusOne", -1, kUnsuccessful},  // beyond what the conversion accepts
    {"HighestBitSet", static_cast<LONGLONG>(0x8000000000000000ull), kUnsuccessful},
};

class QueriesCreationTime : public Queries, public ::testing::WithParamInterface<CreationTimeCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, QueriesCreationTime, ::testing::ValuesIn(kCreationTimes), rowName<CreationTimeCase>);

TEST_P(QueriesCreationTime, CreationTimes) {
    const CreationTimeCase& c = GetParam();
    standin::ProcessSpec s;
    s.pid = 3000;
    s.createTime = c.fileTime;
    standin::addProcess(s);
    Win32ExtSystemTime t;
    // The whole structure is filled with 0xA5 first, so a failing row can prove that nothing was
    // written by finding wYear still 0xA5A5.
    memset(&t, 0xA5, sizeof t);
    EXPECT_EQ(c.result, GetProcessCreationTime(3000, &t));
    if (c.result == 0) {
        EXPECT_EQ(c.year, t.wYear);
        EXPECT_EQ(c.month, t.wMonth);
        EXPECT_EQ(c.day, t.wDay);
        EXPECT_EQ(c.hour, t.wHour);
        EXPECT_EQ(c.ms, t.wMilliseconds);
    } else {
        EXPECT_EQ(0xA5A5, t.wYear) << "nothing written";
    }
}

TEST_F(Queries, ProcessIdBehindAHandle) {
    // Opens process 4 and closes it at the end. The EXPECTs in between do not return early, so
    // TearDown's zero-handle check still holds when one of them fails.
    HANDLE opened = OpenProcess(0x1F0FFF, TRUE, 4);
    ASSERT_NE(nullptr, opened);
    struct Case {
        const char* name;
        HANDLE handle;
        DWORD pid;
    };
    const Case cases[] = {
        {"own process", GetCurrentProcess(), 1000},
        {"opened process", opened, 4},
        {"rejected handle", reinterpret_cast<HANDLE>(0x7777), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD pid = kMark;
        EXPECT_EQ(0u, GetProcessID(c.handle, &pid)) << "failure shows only as id 0";
        EXPECT_EQ(c.pid, pid);
    }
    CloseHandle(opened);
}

// --- priority classes, both back ends ---

struct PriorityCase {
    Back back;
    LONG base;
    ULONG result;
    DWORD priorityClass;
    friend void PrintTo(const PriorityCase& row, std::ostream* os) { *os << nameOf(row.back) << " " << row.base; }
};

std::vector<PriorityCase> priorityCases() {
    struct Mapping {
        LONG base;
        ULONG result;
        DWORD priorityClass;
    };
    // Only bases 4, 8, 13 and 24 map to a class. Every other base, including 9, 0, -1 and 0x20,
    // returns kUnsuccessful and writes 0. That is eight mappings times two back ends, sixteen
    // rows.
    const Mapping mappings[] = {
        {4, 0, 0x40}, {8, 0, 0x20}, {13, 0, 0x80}, {24, 0, 0x100},
        {9, kUnsuccessful, 0}, {0, kUnsuccessful, 0}, {-1, kUnsuccessful, 0}, {0x20, kUnsuccessful, 0},
    };
    std::vector<PriorityCase> out;
    for (Back back : {Back::Native, Back::Toolhelp}) {
        for (const Mapping& m : mappings) out.push_back({back, m.base, m.result, m.priorityClass});
    }
    return out;
}

// A minus sign is spelled out as "Minus" because gtest names may hold only letters, digits and
// underscores; for example, Toolhelp with base -1 becomes ToolhelpBaseMinus1, and 0x20 becomes
// NativeBase32.
std::string priorityName(const ::testing::TestParamInfo<PriorityCase>& info) {
    const LONG base = info.param.base;
    return std::string(rowNameOf(info.param.back)) + "Base" + (base < 0 ? "Minus" : "") +
           std::to_string(base < 0 ? -base : base);
}

class QueriesPriority : public Queries, public ::testing::WithParamInterface<PriorityCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, QueriesPriority, ::testing::ValuesIn(priorityCases()), priorityName);

TEST_P(QueriesPriority, PriorityClassMapping) {
    const PriorityCase& c = GetParam();
    const Back back = c.back;
    use(back);
    standin::ProcessSpec s;
    s.pid = 3000;
    // The back end not under test gets base 8, so a query that read the wrong field would answer
    // 0x20 instead of the row's class; the base-8 row cannot tell the two apart.
    s.basePriority = back == Back::Native ? c.base : 8;
    s.toolhelpPriority = back == Back::Toolhelp ? c.base : 8;
    standin::addProcess(s);
    DWORD value = kMark;
    EXPECT_EQ(c.result, GetProcessBasePriority(3000, &value));
    EXPECT_EQ(c.priorityClass, value) << "an unmapped priority writes 0";
}

// --- ids lists ---

struct ChildCapacityCase {
    Back back;
    unsigned matches;
    ULONG result;
    DWORD count;
    friend void PrintTo(const ChildCapacityCase& row, std::ostream* os) {
        *os << nameOf(row.back) << " " << row.matches;
    }
};

// The list counts as full when the matches reach the capacity, not only when they exceed it. With
// capacity 1024: 1023 children succeed, exactly 1024 fail with count 1024, and 1025 fail with
// count 1024 and the first 1024 stored.
std::vector<ChildCapacityCase> childCapacityCases() {
    std::vector<ChildCapacityCase> out;
    for (Back back : {Back::Native, Back::Toolhelp}) {
        out.push_back({back, 1023, 0, 1023});
        out.push_back({back, 1024, kUnsuccessful, 1024});
        out.push_back({back, 1025, kUnsuccessful, 1024});
    }
    return out;
}

class QueriesChildCapacity : public Queries, public ::testing::WithParamInterface<ChildCapacityCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, QueriesChildCapacity, ::testing::ValuesIn(childCapacityCases()),
                         [](const ::testing::TestParamInfo<ChildCapacityCase>& info) {
                             return std::string(rowNameOf(info.param.back)) + std::to_string(info.param.matches) +
                                    "Children";
                         });

TEST_P(QueriesChildCapacity, ChildListThatReachesItsCapacity) {
    const ChildCapacityCase& c = GetParam();
    use(c.back);
    std::vector<DWORD> expected;
    for (unsigned i = 0; i < c.matches; ++i) {
        standin::ProcessSpec s;
        s.parent = 1000;
        expected.push_back(standin::addProcess(s));
    }
    standin::addProcess({});  // not a child
    // The expected list keeps the first count children in creation order; because the query's
    // answer is sorted before the comparison, this holds while addProcess hands out rising ids.
    expected.resize(c.count);
    std::vector<DWORD> ids(1024, kMark);  // exactly the capacity: ASan sees a write past it
    DWORD count = kMark;
    EXPECT_EQ(c.result, GetChildProcesses(1000, ids.data(), 1024, &count));
    EXPECT_EQ(c.count, count);
    ids.resize(c.count);
    EXPECT_EQ(expected, sorted(ids));
}

TEST_F(Queries, ParentZeroListsEveryProcess) {
    addWorker();
    for (Back back : {Back::Native, Back::Toolhelp}) {
        SCOPED_TRACE(nameOf(back));
        use(back);
        std::vector<DWORD> ids(16, kMark);
        DWORD count = kMark;
        // Parent 0 selects every process, not only children of process 0. That includes the idle
        // process 0 itself, which the second check confirms.
        ASSERT_EQ(0u, GetChildProcesses(0, ids.data(), 16, &count));
        ids.resize(count);
        EXPECT_EQ(allPids(), sorted(ids));
        EXPECT_EQ(0u, sorted(ids).front()) << "the idle process is listed too";
    }
}

// The native list is full only when the threads do not fit; the Toolhelp list
// is reported full as soon as it fills the array.
struct ThreadCapacityCase {
    Back back;
    DWORD capacity;
    ULONG result;
    DWORD count;    // kMark: not written
    size_t stored;  // ids written
    friend void PrintTo(const ThreadCapacityCase& row, std::ostream* os) {
        *os << nameOf(row.back) << " " << row.capacity;
    }
};

// Native with capacity 2 and three threads fails without writing count or ids. Toolhelp stores as
// many ids as fit and reports kUnsuccessful as soon as the count reaches the capacity, so even
// capacity 3 fails with all three ids stored.
const ThreadCapacityCase kThreadCapacities[] = {
    {Back::Native, 4, 0, 3, 3},
    {Back::Native, 3, 0, 3, 3},
    {Back::Native, 2, kUnsuccessful, kMark, 0},
    {Back::Toolhelp, 4, 0, 3, 3},
    {Back::Toolhelp, 3, kUnsuccessful, 3, 3},
    {Back::Toolhelp, 2, kUnsuccessful, 2, 2},
    {Back::Toolhelp, 1, kUnsuccessful, 1, 1},
};

class QueriesThreadCapacity : public Queries, public ::testing::WithParamInterface<ThreadCapacityCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, QueriesThreadCapacity, ::testing::ValuesIn(kThreadCapacities),
                         [](const ::testing::TestParamInfo<ThreadCapacityCase>& info) {
                             return std::string(rowNameOf(info.param.back)) + "Capacity" +
                                    std::to_string(info.param.capacity);
                         });

TEST_P(QueriesThreadCapacity, ThreadListCapacity) {
    const ThreadCapacityCase& c = GetParam();
    const std::vector<DWORD> threads = {3004, 3008, 3012};
    use(c.back);
    const DWORD pid = addWorker();
    std::vector<DWORD> ids(c.capacity, kMark);
    DWORD count = kMark;
    EXPECT_EQ(c.result, GetProcessThreadIds(pid, ids.data(), c.capacity, &count));
    EXPECT_EQ(c.count, count);
    // The expected buffer is the first `stored` threads followed by marks up to the capacity, so
    // any write beyond the stored ids also fails the comparison.
    std::vector<DWORD> expected(threads.begin(), threads.begin() + c.stored);
    expected.resize(c.capacity, kMark);
    EXPECT_EQ(expected, ids);
}

// Both names answer alike on the native back end; the handles list has no
// Toolhelp path.
TEST_F(Queries, ThreadHandlesAreTheNativeThreadIds) {
    addWorker();
    standin::ProcessSpec bare;
    bare.pid = 3100;
    bare.noThreads = true;
    standin::addProcess(bare);
    // The pids cover the idle process, a default process, the worker, a threadless process and a
    // missing one; the capacities cover less than, equal to and more than the worker's three
    // threads. Status, count and every slot must match between the two queries.
    for (DWORD pid : {0ul, 4ul, 1000ul, 3000ul, 3100ul, 9999ul}) {
        for (DWORD capacity : {1ul, 2ul, 3ul, 8ul}) {
            SCOPED_TRACE(std::to_string(pid) + "/" + std::to_string(capacity));
            std::vector<DWORD> a(capacity, kMark), b(capacity, kMark);
            DWORD ka = kMark, kb = kMark;
            EXPECT_EQ(GetProcessThreadIds(pid, a.data(), capacity, &ka),
                      GetProcessThreadHandles(pid, b.data(), capacity, &kb));
            EXPECT_EQ(ka, kb);
            EXPECT_EQ(a, b);
        }
    }
    use(Back::Toolhelp);
    std::vector<DWORD> ids(8, kMark);
    DWORD count = kMark;
    // On Toolhelp the handles list answers 1151 and leaves the count unwritten.
    EXPECT_EQ(1151u, GetProcessThreadHandles(3000, ids.data(), 8, &count));
    EXPECT_EQ(kMark, count);
}

TEST_F(Queries, ProcessHandleIsTheFirstThreadsOwner) {
    const DWORD pid = addWorker();
    standin::ProcessSpec bare;
    bare.pid = 3100;
    bare.noThreads = true;
    standin::addProcess(bare);

    // The snapshot is rebuilt, the owner field of the worker's first thread record is patched to
    // 4242, and the result is scripted as the answer to class 5. A query reading the record's key
    // would answer 3000 instead.
    standin::NtAnswer a = standin::buildProcessSnapshot();
    putPointer(a.bytes, recordsOf(a.bytes).at(pid) + kOwn.threadsAfterCounters + kOwn.threadOwner, 4242);
    standin::scriptNt(5, a);
    DWORD owner = kMark;
    ASSERT_EQ(0u, GetProcessHandle(pid, &owner));
    EXPECT_EQ(4242u, owner) << "read from the thread record, not the key";

    owner = kMark;
    // A process without thread records has no first owner to report: kUnsuccessful, with the
    // out-parameter left at its mark.
    EXPECT_EQ(kUnsuccessful, GetProcessHandle(3100, &owner));
    EXPECT_EQ(kMark, owner);
}

// --- image names ---

TEST_F(Queries, NativeModuleNameCapacity) {
    standin::ProcessSpec s;
    s.pid = 3000;
    s.image = "abc.exe";  // 14 bytes
    standin::addProcess(s);
    s.pid = 3100;
    s.image = "\xC3\xA9t\xC3\xA9.exe";  // "\u00E9t\u00E9.exe": 7 UTF-16 units, 14 bytes
    standin::addProcess(s);
    struct Case {
        DWORD pid;
        DWORD capacity;
        ULONG result;
        std::vector<WCHAR> written;
    };
    const std::vector<WCHAR> abc = {'a', 'b', 'c', '.', 'e', 'x', 'e', 0};
    // The capacity must exceed the name's byte length, not its character count. For "abc.exe" (14
    // bytes), capacity 14 is rejected and capacity 15 writes eight characters with the rest left
    // marked; "été.exe" has the same byte length and behaves alike.
    const Case cases[] = {
        {3000, 14, kInvalidParameter, {}},
        {3000, 15, 0, abc},
        {3000, 64, 0, abc},
        {3100, 14, kInvalidParameter, {}},
        {3100, 15, 0, {0xE9, 't', 0xE9, '.', 'e', 'x', 'e', 0}},
        // The idle process has no name buffer: a lone zero character, which fits
        // any capacity.
        {0, 1, 0, {0}},
        {9999, 64, kUnsuccessful, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + "/" + std::to_string(c.capacity));
        std::vector<WCHAR> name(c.capacity, kMarkChar);
        EXPECT_EQ(c.result, GetProcessModuleName(c.pid, name.data(), c.capacity));
        std::vector<WCHAR> expected = c.written;
        expected.resize(c.capacity, kMarkChar);
        EXPECT_EQ(expected, name);
    }
}

// Every read of a name stays inside the snapshot: a record whose name pointer
// leads elsewhere is malformed.
TEST_F(Queries, NativeModuleNameOutsideTheSnapshot) {
    addWorker();
    const standin::NtAnswer built = standin::buildProcessSnapshot();
    const size_t at = recordsOf(built.bytes).at(3000);
    struct Case {
        const char* name;
        std::function<void(standin::NtAnswer&)> edit;
    };
    const size_t nameBuffer = at + kOwn.nameBuffer;
    // Takes the name's offset out of the answer's relocation list, so the planted address is kept
    // exactly as written instead of being treated as an offset into the snapshot.
    auto unrelocated = [nameBuffer](standin::NtAnswer& a, ULONG_PTR address) {
        a.relocations.erase(std::find(a.relocations.begin(), a.relocations.end(), nameBuffer));
        putPointer(a.bytes, nameBuffer, address);
    };
    // An address whose low 32 bits (on 32-bit: 31) are the name's, and whose
    // higher bits are not: read cut to 32 bits, it would lead to the name.
    const ULONG_PTR highBits = static_cast<ULONG_PTR>(1ull << (ntrecords::kWide ? 32 : 31));
    const Case cases[] = {
        {"null pointer", [&](standin::NtAnswer& a) { unrelocated(a, 0); }},
        {"below the snapshot", [&](standin::NtAnswer& a) { unrelocated(a, 0x10); }},
        {"above the snapshot", [&](standin::NtAnswer& a) { unrelocated(a, ~ULONG_PTR{0} - 0xF); }},
        {"runs past the end", [&](standin::NtAnswer& a) { putPointer(a.bytes, nameBuffer, a.bytes.size() - 4); }},
        {"high bits differ",
         [&](standin::NtAnswer& a) {
             putPointer(a.bytes, nameBuffer, ntrecords::getPointer(a.bytes, nameBuffer) + highBits);
         }},
        {"length beyond the snapshot",
         [&](standin::NtAnswer& a) {
             // The two length bytes are set to 0xFE and 0xFF, which reads little-endian as 0xFFFE
             // bytes, far more than the snapshot holds.
             a.bytes[at + kOwn.nameLength] = 0xFE;
             a.bytes[at + kOwn.nameLength + 1] = 0xFF;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::NtAnswer a = built;
        c.edit(a);
        standin::scriptNt(5, a);
        // 0x10000 characters, so capacity is never the reason for failure; the first character
        // must still hold the mark.
        std::vector<WCHAR> name(0x10000, kMarkChar);
        EXPECT_EQ(kUnsuccessful, GetProcessModuleName(3000, name.data(), 0x10000));
        EXPECT_EQ(kMarkChar, name[0]);
    }
}

// The last path component, one character per byte, without a terminator.
struct ToolhelpNameCase {
    const char* name;
    const char* exePath;
    DWORD capacity;
    bool nullBuffer;
    ULONG result;
    std::string written;
    friend void PrintTo(const ToolhelpNameCase& row, std::ostream* os) { *os << row.name; }
};

// 259 characters with no backslash: the longest row, which must be written whole into exactly 259
// slots.
const std::string kLongName(259, 'n');

// A lone backslash in position zero is not taken as a separator, but a second leading one is, so
// "\\\\a" gives "a". A trailing backslash gives an empty name, which fits capacity 1, and the name
// must fit the capacity without a terminator.
const ToolhelpNameCase kToolhelpNames[] = {
    {"LastComponentFits", "C:\\dir\\abc.exe", 7, false, 0, "abc.exe"},
    {"LastComponentOneTooLong", "C:\\dir\\abc.exe", 6, false, kInvalidParameter, ""},
    {"NoBackslash", "abc.exe", 7, false, 0, "abc.exe"},
    {"BackslashInPositionZeroAloneDoesNotCount", "\\abc.exe", 8, false, 0, "\\abc.exe"},
    {"BackslashInPositionZeroOneTooLong", "\\abc.exe", 7, false, kInvalidParameter, ""},
    {"TwoLeadingBackslashes", "\\\\a", 1, false, 0, "a"},
    {"EndsInABackslash", "C:\\dir\\", 1, false, 0, ""},
    {"BytesAboveAscii", "C:\\\xE9t\xE9.exe", 7, false, 0, "\xE9t\xE9.exe"},
    // A null buffer receives no name, whether or not it would fit; nor does a
    // zero capacity, even for an empty last component.
    {"NullBufferThatWouldFit", "C:\\x\\abc.exe", 7, true, kInvalidParameter, ""},
    {"NullBufferOneTooShort", "C:\\x\\abc.exe", 6, true, kInvalidParameter, ""},
    {"ZeroCapacity", "C:\\x\\abc.exe", 0, false, kInvalidParameter, ""},
    {"ZeroCapacityEmptyLastComponent", "C:\\dir\\", 0, false, kInvalidParameter, ""},
    {"LongestName", kLongName.c_str(), 259, false, 0, kLongName},
};

class QueriesToolhelpName : public Queries, public ::testing::WithParamInterface<ToolhelpNameCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, QueriesToolhelpName, ::testing::ValuesIn(kToolhelpNames), rowName<ToolhelpNameCase>);

TEST_P(QueriesToolhelpName, ToolhelpModuleName) {
    const ToolhelpNameCase& c = GetParam();
    use(Back::Toolhelp);
    standin::ProcessSpec s;
    s.pid = 3000;
    s.exePath = c.exePath;
    standin::addProcess(s);
    std::vector<WCHAR> name(c.capacity, kMarkChar);
    // For the null-buffer rows the marked vector is never passed in, so it must still be entirely
    // marks afterwards.
    EXPECT_EQ(c.result, GetProcessModuleName(3000, c.nullBuffer ? nullptr : name.data(), c.capacity));
    std::vector<WCHAR> expected = wide(c.written);
    expected.resize(c.capacity, kMarkChar);
    EXPECT_EQ(expected, name);
}

// --- argument checks and missing processes ---

struct Outs {
    // Every out-parameter any query can take, each filled with a mark; untouched() compares
    // against a freshly built Outs, so any byte a failing call wrote shows.
    DWORD a[4] = {kMark, kMark, kMark, kMark};
    DWORD k = kMark;
    WCHAR name[4] = {kMarkChar, kMarkChar, kMarkChar, kMarkChar};
    BYTE record[kFixedPart];
    Win32ExtSystemTime time;
    unsigned long long t = 0xA5A5A5A5A5A5A5A5ull;
    Outs() {
        memset(record, 0xA5, sizeof record);
        memset(&time, 0xA5, sizeof time);
    }
    bool untouched() const {
        const Outs fresh;
        return memcmp(a, fresh.a, sizeof a) == 0 && k == kMark && memcmp(name, fresh.name, sizeof name) == 0 &&
               memcmp(record, fresh.record, sizeof record) == 0 && memcmp(&time, &fresh.time, sizeof time) == 0 &&
               t == fresh.t;
    }
};

// A named call, so the tables below can run many queries against the same Outs checks.
struct Call {
    const char* name;
    std::function<ULONG(Outs&)> call;
};

TEST_F(Queries, ArgumentChecksComeFirst) {
    // Every call names process 1000, which exists, so the rejection must come from the null
    // pointer or zero capacity alone.
    const std::vector<Call> native = {
        {"GetProcessInformation", [](Outs&) { return GetProcessInformation(1000, nullptr); }},
        {"GetProcessThreadHandles ids", [](Outs& o) { return GetProcessThreadHandles(1000, nullptr, 4, &o.k); }},
        {"GetProcessThreadHandles 0", [](Outs& o) { return GetProcessThreadHandles(1000, o.a, 0, &o.k); }},
        {"GetProcessThreadHandles count", [](Outs& o) { return GetProcessThreadHandles(1000, o.a, 4, nullptr); }},
        {"GetProcessHandle", [](Outs&) { return GetProcessHandle(1000, nullptr); }},
        {"GetProcessCommitCharge", [](Outs&) { return GetProcessCommitCharge(1000, nullptr); }},
        {"GetProcessCreationTime", [](Outs&) { return GetProcessCreationTime(1000, nullptr); }},
        {"GetProcessUserTime", [](Outs&) { return GetProcessUserTime(1000, nullptr); }},
        {"GetProcessKernelTime", [](Outs&) { return GetProcessKernelTime(1000, nullptr); }},
        {"GetProcessID handle", [](Outs& o) { return GetProcessID(nullptr, &o.k); }},
        {"GetProcessID out", [](Outs&) { return GetProcessID(GetCurrentProcess(), nullptr); }},
    };
    // Checked alike on both back ends.
    const std::vector<Call> both = {
        {"GetProcessModuleName null", [](Outs&) { return GetProcessModuleName(1000, nullptr, 4); }},
        {"GetProcessModuleName 0", [](Outs& o) { return GetProcessModuleName(1000, o.name, 0); }},
        {"GetParentProcessId", [](Outs&) { return GetParentProcessId(1000, nullptr); }},
        {"GetChildProcesses ids", [](Outs& o) { return GetChildProcesses(0, nullptr, 4, &o.k); }},
        {"GetChildProcesses 0", [](Outs& o) { return GetChildProcesses(0, o.a, 0, &o.k); }},
        {"GetChildProcesses count", [](Outs& o) { return GetChildProcesses(0, o.a, 4, nullptr); }},
        {"GetNumberOfProcesses", [](Outs&) { return GetNumberOfProcesses(nullptr); }},
        {"GetProcessThreadIds ids", [](Outs& o) { return GetProcessThreadIds(1000, nullptr, 4, &o.k); }},
        {"GetProcessThreadIds 0", [](Outs& o) { return GetProcessThreadIds(1000, o.a, 0, &o.k); }},
        {"GetProcessThreadIds count", [](Outs& o) { return GetProcessThreadIds(1000, o.a, 4, nullptr); }},
        {"GetProcessBasePriority", [](Outs&) { return GetProcessBasePriority(1000, nullptr); }},
    };
    // ntCalls and toolhelpSnapshots accumulate across calls, so the final two checks show that no
    // call in the list, on either back end, took a snapshot before rejecting its arguments.
    auto check = [](Back back, const std::vector<Call>& calls) {
        use(back);
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(nameOf(back)) + " " + c.name);
            Outs o;
            EXPECT_EQ(kInvalidParameter, c.call(o));
            EXPECT_TRUE(o.untouched());
        }
        EXPECT_TRUE(standin::ntCalls().empty()) << "no snapshot taken";
        EXPECT_EQ(0u, standin::toolhelpSnapshots());
    };
    // The native-only calls are checked only on the native back end; on Toolhelp they answer 1151
    // even with a null argument, as the next test shows.
    check(Back::Native, native);
    check(Back::Native, both);
    check(Back::Toolhelp, both);
}

TEST_F(Queries, NativeOnlyQueriesAnswer1151OnToolhelp) {
    use(Back::Toolhelp);
    const std::vector<Call> calls = {
        {"GetProcessInformation", [](Outs& o) { return GetProcessInformation(1000, o.record); }},
        {"GetProcessThreadHandles", [](Outs& o) { return GetProcessThreadHandles(1000, o.a, 4, &o.k); }},
        {"GetProcessHandle", [](Outs& o) { return GetProcessHandle(1000, &o.k); }},
        {"GetProcessCommitCharge", [](Outs& o) { return GetProcessCommitCharge(1000, &o.k); }},
        {"GetProcessCreationTime", [](Outs& o) { return GetProcessCreationTime(1000, &o.time); }},
        {"GetProcessUserTime", [](Outs& o) { return GetProcessUserTime(1000, &o.t); }},
        {"GetProcessKernelTime", [](Outs& o) { return GetProcessKernelTime(1000, &o.t); }},
        {"GetProcessID", [](Outs& o) { return GetProcessID(GetCurrentProcess(), &o.k); }},
        {"GetProcessInformation null", [](Outs&) { return GetProcessInformation(1000, nullptr); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        Outs o;
        EXPECT_EQ(1151u, c.call(o));
        EXPECT_TRUE(o.untouched());
    }
    // None of these calls may take a Toolhelp snapshot before answering 1151.
    EXPECT_EQ(0u, standin::toolhelpSnapshots());
}

// A process that is not there: 0xC0000001 on the native back end; the
// Toolhelp single-process lookups report 0xC000000D; lists are just empty.
TEST_F(Queries, MissingProcess) {
    constexpr DWORD kMissing = 9999;
    struct Case {
        const char* name;
        ULONG native, toolhelp;  // 1151: no such path
        std::function<ULONG(Outs&)> call;
    };
    const Case cases[] = {
        {"GetProcessInformation", kUnsuccessful, 1151, [](Outs& o) { return GetProcessInformation(kMissing, o.record); }},
        {"GetProcessModuleName", kUnsuccessful, kInvalidParameter,
         [](Outs& o) { return GetProcessModuleName(kMissing, o.name, 4); }},
        {"GetParentProcessId", kUnsuccessful, kInvalidParameter,
         [](Outs& o) { return GetParentProcessId(kMissing, &o.k); }},
        {"GetProcessThreadHandles", kUnsuccessful, 1151,
         [](Outs& o) { return GetProcessThreadHandles(kMissing, o.a, 4, &o.k); }},
        {"GetProcessHandle", kUnsuccessful, 1151, [](Outs& o) { return GetProcessHandle(kMissing, &o.k); }},
        {"GetProcessCommitCharge", kUnsuccessful, 1151, [](Outs& o) { return GetProcessCommitCharge(kMissing, &o.k); }},
        {"GetProcessCreationTime", kUnsuccessful, 1151,
         [](Outs& o) { return GetProcessCreationTime(kMissing, &o.time); }},
        {"GetProcessUserTime", kUnsuccessful, 1151, [](Outs& o) { return GetProcessUserTime(kMissing, &o.t); }},
        {"GetProcessKernelTime", kUnsuccessful, 1151, [](Outs& o) { return GetProcessKernelTime(kMissing, &o.t); }},
        // Our documented choice on Toolhelp: not found, as the other lookups say.
        {"GetProcessBasePriority", kUnsuccessful, kInvalidParameter,
         [](Outs& o) { return GetProcessBasePriority(kMissing, &o.k); }},
    };
    for (Back back : {Back::Native, Back::Toolhelp}) {
        use(back);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(back)) + " " + c.name);
            Outs o;
            EXPECT_EQ(back == Back::Native ? c.native : c.toolhelp, c.call(o));
            EXPECT_TRUE(o.untouched());
        }
        SCOPED_TRACE(nameOf(back));
        Outs o;
        // A missing parent simply has no children: status 0 and a count written as 0 on both back
        // ends.
        EXPECT_EQ(0u, GetChildProcesses(kMissing, o.a, 4, &o.k)) << "no children is no failure";
        EXPECT_EQ(0u, o.k);
    }
    // The native thread list looks the process up; the Toolhelp one only filters.
    use(Back::Native);
    Outs native;
    EXPECT_EQ(kUnsuccessful, GetProcessThreadIds(kMissing, native.a, 4, &native.k));
    EXPECT_TRUE(native.untouched());
    use(Back::Toolhelp);
    Outs toolhelp;
    EXPECT_EQ(0u, GetProcessThreadIds(kMissing, toolhelp.a, 4, &toolhelp.k));
    EXPECT_EQ(0u, toolhelp.k);
}

// A system whose snapshot holds nothing: a zero-length native answer, an empty
// Toolhelp enumeration.
TEST_F(Queries, EmptySnapshot) {
    for (DWORD pid : allPids()) standin::removeProcess(pid);
    use(Back::Native);
    Outs o;
    // With no first record, the native lists and lookups fail with kUnsuccessful and leave their
    // count unwritten, while the process count succeeds with 0.
    EXPECT_EQ(kUnsuccessful, GetChildProcesses(0, o.a, 4, &o.k));
    EXPECT_EQ(kUnsuccessful, GetParentProcessId(0, &o.k));
    EXPECT_TRUE(o.untouched()) << "the count is not written without a first record";
    EXPECT_EQ(0u, GetNumberOfProcesses(&o.k));
    EXPECT_EQ(0u, o.k);

    use(Back::Toolhelp);
    Outs t;
    EXPECT_EQ(kInvalidParameter, GetParentProcessId(0, &t.k));
    EXPECT_EQ(kInvalidParameter, GetProcessModuleName(0, t.name, 4));
    EXPECT_EQ(kInvalidParameter, GetProcessBasePriority(0, &t.k));
    EXPECT_TRUE(t.untouched());
    EXPECT_EQ(0u, GetChildProcesses(0, t.a, 4, &t.k));
    EXPECT_EQ(0u, t.k);
    // The count is re-marked before each Toolhelp call, so each zero seen afterwards is that
    // call's own write.
    t.k = kMark;
    EXPECT_EQ(0u, GetNumberOfProcesses(&t.k));
    EXPECT_EQ(0u, t.k);
    t.k = kMark;
    EXPECT_EQ(0u, GetProcessThreadIds(0, t.a, 4, &t.k));
    EXPECT_EQ(0u, t.k);
}

// The snapshot's own failures reach every native query unchanged.
TEST_F(Queries, NativeSnapshotFailuresArePassedOn) {
    const std::vector<Call> calls = {
        {"GetProcessInformation", [](Outs& o) { return GetProcessInformation(1000, o.record); }},
        {"GetProcessModuleName", [](Outs& o) { return GetProcessModuleName(1000, o.name, 4); }},
        {"GetParentProcessId", [](Outs& o) { return GetParentProcessId(1000, &o.k); }},
        {"GetChildProcesses", [](Outs& o) { return GetChildProcesses(0, o.a, 4, &o.k); }},
        {"GetNumberOfProcesses", [](Outs& o) { return GetNumberOfProcesses(&o.k); }},
        {"GetProcessThreadIds", [](Outs& o) { return GetProcessThreadIds(1000, o.a, 4, &o.k); }},
        {"GetProcessHandle", [](Outs& o) { return GetProcessHandle(1000, &o.k); }},
        {"GetProcessCommitCharge", [](Outs& o) { return GetProcessCommitCharge(1000, &o.k); }},
        {"GetProcessCreationTime", [](Outs& o) { return GetProcessCreationTime(1000, &o.time); }},
        {"GetProcessUserTime", [](Outs& o) { return GetProcessUserTime(1000, &o.t); }},
        {"GetProcessBasePriority", [](Outs& o) { return GetProcessBasePriority(1000, &o.k); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        Outs o;
        standin::NtAnswer denied;
        // The status scripted for the class-5 query must come back unchanged from every native
        // query.
        denied.status = static_cast<NTSTATUS>(0xC0000022);
        standin::scriptNt(5, denied);
        EXPECT_EQ(0xC0000022u, c.call(o));
        // failAllocations(0) makes the first allocation fail. It is set only after the scripted
        // call has returned and is stopped before the next row, so each failure is met separately.
        standin::failAllocations(0);
        EXPECT_EQ(0xC0000017u, c.call(o));
        standin::stopFailingAllocations();
        EXPECT_TRUE(o.untouched());
    }
}

// --- malformed native records ---

// Thread records and names that lie past the snapshot's length are never read.
TEST_F(Queries, RecordsWhoseThreadsLiePastTheSnapshot) {
    const DWORD pid = addWorker();  // the last record
    const standin::NtAnswer built = standin::buildProcessSnapshot();
    const size_t at = recordsOf(built.bytes).at(pid);
    // Shortens the length the snapshot reports without shortening its bytes. It is repeated before
    // each query, so every call meets the cut answer.
    auto cutAt = [&](size_t length) {
        standin::NtAnswer a = built;
        a.reportedLength = static_cast<long>(length);
        standin::scriptNt(5, a);
    };
    Outs o;
    std::vector<DWORD> ids(8, kMark);
    // The fixed part is inside: the record is found, its threads and name are not.
    const size_t threads = at + kOwn.threadsAfterCounters;
    // Cut just after the worker's fixed part: the record is found, but neither thread query
    // reaches its thread records.
    cutAt(at + kFixedPart);
    EXPECT_EQ(kUnsuccessful, GetProcessThreadIds(pid, ids.data(), 8, &o.k));
    cutAt(at + kFixedPart);
    EXPECT_EQ(kUnsuccessful, GetProcessThreadHandles(pid, ids.data(), 8, &o.k));
    // Cut one byte short of the end of the first thread record, so GetProcessHandle cannot read
    // its owner.
    cutAt(threads + kOwn.threadSize - 1);
    EXPECT_EQ(kUnsuccessful, GetProcessHandle(pid, &o.k)) << "first thread record one byte short";
    std::vector<WCHAR> name(32, kMarkChar);
    // Three whole thread records fit, and the name starts exactly at the cut, so no character of
    // it may be read.
    cutAt(threads + 3 * kOwn.threadSize);
    EXPECT_EQ(kUnsuccessful, GetProcessModuleName(pid, name.data(), 32)) << "name begins at the cut";
    EXPECT_EQ(std::vector<WCHAR>(32, kMarkChar), name);
    EXPECT_TRUE(o.untouched());
    EXPECT_EQ(std::vector<DWORD>(8, kMark), ids);

    // The same cut still answers the fields inside the fixed part: the parent is 1000, and all
    // four records are counted.
    cutAt(at + kFixedPart);
    EXPECT_EQ(0u, GetParentProcessId(pid, &o.k));
    EXPECT_EQ(1000u, o.k);
    cutAt(at + kFixedPart);
    EXPECT_EQ(0u, GetNumberOfProcesses(&o.k));
    EXPECT_EQ(4u, o.k);
    // One byte less and the record is not counted at all.
    cutAt(at + kFixedPart - 1);
    EXPECT_EQ(0u, GetNumberOfProcesses(&o.k));
    EXPECT_EQ(3u, o.k);
    cutAt(at + kFixedPart - 1);
    EXPECT_EQ(kUnsuccessful, GetParentProcessId(pid, &o.k));
}

// A thread count whose records would span just past 2^32 bytes (exactly 2^32
// on 32-bit) must not pass the bounds test by wrapping, even for a caller whose
// capacity claims room.
TEST_F(Queries, ThreadCountThatWouldWrapTheBoundsTest) {
    // The smallest thread count whose records reach 2^32 bytes. For example, if threadSize were
    // 80, that is 53687092 threads covering 4294967360 bytes, 64 past 2^32; a 32-bit product would
    // wrap to 64 and pass a bounds test.
    const ULONG threads = static_cast<ULONG>((0x100000000ull + kOwn.threadSize - 1) / kOwn.threadSize);
    standin::NtAnswer a = standin::buildProcessSnapshot();
    put32(a.bytes, recordsOf(a.bytes).at(1000) + kOwn.threadCount, threads);
    standin::scriptNt(5, a);
    std::vector<DWORD> ids(4, kMark);
    DWORD count = kMark;
    // The capacity passed equals the forged count, so only the bounds test can refuse it. The
    // vector has just four slots, so any write would run past it; count and ids must remain
    // marked.
    EXPECT_EQ(kUnsuccessful, GetProcessThreadIds(1000, ids.data(), threads, &count));
    EXPECT_EQ(kMark, count);
    EXPECT_EQ(std::vector<DWORD>(4, kMark), ids);
}

// --- Toolhelp failures ---

TEST_F(Queries, ToolhelpSnapshotFailure) {
    use(Back::Toolhelp);
    standin::failToolhelpSnapshot(true);
    const std::vector<Call> calls = {
        {"GetProcessModuleName", [](Outs& o) { return GetProcessModuleName(1000, o.name, 4); }},
        {"GetParentProcessId", [](Outs& o) { return GetParentProcessId(1000, &o.k); }},
        {"GetChildProcesses", [](Outs& o) { return GetChildProcesses(0, o.a, 4, &o.k); }},
        {"GetNumberOfProcesses", [](Outs& o) { return GetNumberOfProcesses(&o.k); }},
        {"GetProcessThreadIds", [](Outs& o) { return GetProcessThreadIds(1000, o.a, 4, &o.k); }},
        {"GetProcessBasePriority", [](Outs& o) { return GetProcessBasePriority(1000, &o.k); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        Outs o;
        // When the Toolhelp snapshot cannot be taken, every Toolhelp query reports
        // kInvalidParameter, the same code as for a missing process, and writes nothing.
        EXPECT_EQ(kInvalidParameter, c.call(o));
        EXPECT_TRUE(o.untouched());
    }
}

// Entries 0, 1, 2 are the processes 0, 4 and 1000; thread entries 0..3 are
// the threads 0, 8, 1004 and 1008. Some paths test the record size at every
// entry (a wrong size ends the enumeration), others only at the match.
struct WrongSizeCase {
    const char* name;
    unsigned entry;
    DWORD size;
    std::function<void()> check;
    friend void PrintTo(const WrongSizeCase& row, std::ostream* os) { *os << row.name; }
};

// A process entry size other than the record's: one longer than the record.
constexpr DWORD kLonger = static_cast<DWORD>(kOwn.processEntrySize + 4);

// kLonger is four bytes more than the real entry size. A path that checks the size at every entry
// stops at the corrupt one; a path that checks only at the match ignores earlier corrupt entries.
const WrongSizeCase kWrongSizes[] = {
    {"CountEachEntry", 1, kLonger,
     [] {
         DWORD n = kMark;
         EXPECT_EQ(0u, GetNumberOfProcesses(&n));
         // Entry 1 is corrupt, so only entry 0 (the idle process) is counted.
         EXPECT_EQ(1u, n);
     }},
    {"ChildrenEachEntry", 2, kLonger,
     [] {
         std::vector<DWORD> ids(8, kMark);
         DWORD n = kMark;
         EXPECT_EQ(0u, GetChildProcesses(0, ids.data(), 8, &n));
         // The corrupt entry 2 ends the list after processes 0 and 4, the only ids listed for
         // parent 0.
         EXPECT_EQ(2u, n);
         EXPECT_EQ(4u, ids[1]);
     }},
    {"PriorityEntryBeforeTheMatch", 1, kLonger,
     [] {
         DWORD c = kMark;
         // Process 1000's priority fails when an earlier entry is corrupt, so the priority path
         // checks the size at every entry.
         EXPECT_EQ(kInvalidParameter, GetProcessBasePriority(1000, &c));
         EXPECT_EQ(kMark, c);
     }},
    {"PriorityAtTheMatch", 2, kLonger,
     [] {
         DWORD c = kMark;
         EXPECT_EQ(kInvalidParameter, GetProcessBasePriority(1000, &c));
     }},
    {"ThreadsEachEntry", 3, 20,
     [] {
         std::vector<DWORD> ids(8, kMark);
         DWORD n = kMark;
         // Thread entry 3 is corrupt and ends the walk. Of entries 0..2 only thread 1004 belongs
         // to process 1000, so the list holds one id.
         EXPECT_EQ(0u, GetProcessThreadIds(1000, ids.data(), 8, &n));
         EXPECT_EQ(1u, n);
         EXPECT_EQ(1004u, ids[0]);
     }},
    {"ParentEntryBeforeTheMatch", 1, kLonger,
     [] {
         DWORD p = kMark;
         // The parent path ignores a corrupt earlier entry and still reports 4, the parent of
         // process 1000.
         EXPECT_EQ(0u, GetParentProcessId(1000, &p));
         EXPECT_EQ(4u, p);
     }},
    {"ParentAtTheMatch", 2, kLonger,
     [] {
         DWORD p = kMark;
         EXPECT_EQ(kInvalidParameter, GetParentProcessId(1000, &p));
         EXPECT_EQ(kMark, p);
     }},
    {"ParentSmallerSizeAtTheMatch", 2, 100,
     [] {
         DWORD p = kMark;
         // A smaller size at the match is refused as well as a larger one, so the size must match
         // exactly.
         EXPECT_EQ(kInvalidParameter, GetParentProcessId(1000, &p));
     }},
    {"NameEntryBeforeTheMatch", 0, kLonger,
     [] {
         std::vector<WCHAR> name(8, kMarkChar);
         EXPECT_EQ(0u, GetProcessModuleName(1000, name.data(), 8));
         // "java.exe" fills all eight slots exactly; with no terminator written, this still
         // succeeds.
         EXPECT_EQ(wide("java.exe"), name);
     }},
    {"NameAtTheMatch", 2, kLonger,
     [] {
         std::vector<WCHAR> name(8, kMarkChar);
         EXPECT_EQ(kInvalidParameter, GetProcessModuleName(1000, name.data(), 8));
         EXPECT_EQ(std::vector<WCHAR>(8, kMarkChar), name);
     }},
};

class QueriesToolhelpWrongSize : public Queries, public ::testing::WithParamInterface<WrongSizeCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, QueriesToolhelpWrongSize, ::testing::ValuesIn(kWrongSizes), rowName<WrongSizeCase>);

TEST_P(QueriesToolhelpWrongSize, ToolhelpEntriesWithAWrongSize) {
    const WrongSizeCase& c = GetParam();
    use(Back::Toolhelp);
    // Corrupts the size field of one Toolhelp entry, then runs the row's own check against the
    // back end selected just before.
    standin::corruptToolhelpSize(c.entry, c.size);
    c.check();
}

// --- the two back ends agree where both answer ---

TEST_F(Queries, NativeAndToolhelpAgree) {
    struct P {
        DWORD pid, parent;
        std::vector<DWORD> threads;
        LONG priority;
        const char* image;
        const char* exePath;
    };
    // The model covers nested parents, a process with no threads and an unmapped priority (9), so
    // the two back ends must match on failures as well as answers.
    const P model[] = {
        {2000, 1000, {2001, 2002}, 13, "a.exe", "C:\\bin\\a.exe"},
        {2100, 2000, {2101}, 4, "b.exe", "b.exe"},
        {2200, 2000, {}, 24, "c.exe", "C:\\c.exe"},
        {2300, 1000, {2301, 2302, 2303}, 8, "d.exe", "D:\\x\\y\\d.exe"},
        {2400, 2300, {2401}, 9, "e.exe", "E:\\e.exe"},
    };
    for (const P& p : model) {
        standin::ProcessSpec s;
        s.pid = p.pid;
        s.parent = p.parent;
        s.threads = p.threads;
        s.noThreads = p.threads.empty();
        s.basePriority = s.toolhelpPriority = p.priority;
        s.image = p.image;
        s.exePath = p.exePath;
        standin::addProcess(s);
    }

    struct Answer {
        ULONG status;
        std::vector<DWORD> values;
        bool operator==(const Answer& o) const { return status == o.status && values == o.values; }
    };
    auto ask = [](Back back) {
        use(back);
        std::vector<Answer> answers;
        DWORD n = 0;
        // Answers are pushed in one fixed order for each back end, so the two lists line up index
        // by index.
        answers.push_back({GetNumberOfProcesses(&n), {n}});
        std::vector<DWORD> pids = allPids();
        pids.push_back(9999);
        for (DWORD pid : pids) {
            std::vector<DWORD> ids(16, 0);
            DWORD count = 0;
            ULONG s = GetChildProcesses(pid, ids.data(), 16, &count);
            ids.resize(count);
            answers.push_back({s, sorted(ids)});

            // For a missing process only the child list is compared, because the two back ends'
            // not-found codes for lookups differ.
            if (pid == 9999) continue;  // not found: the codes differ by design
            ids.assign(16, 0);
            count = 0;
            s = GetProcessThreadIds(pid, ids.data(), 16, &count);
            ids.resize(count);
            answers.push_back({s, ids});

            DWORD parent = 0;
            s = GetParentProcessId(pid, &parent);
            answers.push_back({s, {parent}});
            // The zero-filled buffer hides the one difference here: the native name ends with a
            // written terminator and the Toolhelp copy writes none.
            std::vector<WCHAR> name(32, 0);
            s = GetProcessModuleName(pid, name.data(), 32);
            answers.push_back({s, std::vector<DWORD>(name.begin(), name.end())});
            // The idle process is skipped for priority; every other process's status and class,
            // including the 0 written for the unmapped base, must match.
            if (pid != 0) {  // the model's idle process has no priority in its record
                DWORD priorityClass = 0;
                s = GetProcessBasePriority(pid, &priorityClass);
                answers.push_back({s, {priorityClass}});
            }
        }
        return answers;
    };
    const std::vector<Answer> native = ask(Back::Native);
    const std::vector<Answer> toolhelp = ask(Back::Toolhelp);
    // Equal sizes first; without them, the index loop below would read past the shorter list.
    ASSERT_EQ(native.size(), toolhelp.size());
    for (size_t i = 0; i < native.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(native[i].status, toolhelp[i].status);
        EXPECT_EQ(native[i].values, toolhelp[i].values);
    }
}

}  // namespace
