// The class-5 snapshot: buffer sizes offered to the service, growth of the
// shared size hint, failures, and where the thread records begin.
#include <gtest/gtest.h>
#include "freshrunwarden.h"
#include "ntrecords.h"
#include <standin/control.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "runwarden/procinfo/snapshot.h"

namespace {

using ntrecords::delivered;
using ntrecords::kOwn;
using ntrecords::putPointer;
using ntrecords::recordOffsets;
using ntrecords::threadsAt;

constexpr ULONG kTooSmall = 0xC0000004;
constexpr ULONG kNoMemory = 0xC0000017;

standin::NtAnswer statusAnswer(ULONG status) {
    standin::NtAnswer a;
    a.status = static_cast<NTSTATUS>(status);
    return a;
}

std::vector<ULONG> callLengths() {
    std::vector<ULONG> out;
    for (const standin::NtCall& c : standin::ntCalls()) {
        EXPECT_EQ(5u, c.infoClass);
        out.push_back(c.length);
    }
    return out;
}

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        freshRunwarden();
        ASSERT_EQ(1u, Win32Ext_VersionOK());
    }
    void TearDown() override {
        standin::stopFailingAllocations();
        EXPECT_EQ(0, standin::liveAllocations()) << "a snapshot buffer leaked";
    }

    ULONG take() {
        buffer = reinterpret_cast<BYTE*>(0x1);
        length = 0xDEADBEEF;
        return rw::takeProcessSnapshot(&buffer, &length);
    }
    void release() {
        rw::releaseProcessSnapshot(buffer);
        buffer = nullptr;
    }

    BYTE* buffer = nullptr;
    ULONG length = 0;
};

TEST_F(Snapshot, FirstBufferIsOneByteLongerThanTheHint) {
    ASSERT_EQ(0u, take());
    EXPECT_EQ(std::vector<ULONG>{65537}, callLengths());
    ASSERT_NE(nullptr, buffer);
    const std::vector<BYTE> expected = delivered(standin::buildProcessSnapshot(), buffer);
    ASSERT_EQ(expected.size(), length) << "the length is what the service reported";
    EXPECT_EQ(0, memcmp(expected.data(), buffer, length));
    release();
}

// A real growth: a process list that outgrows two hints.
TEST_F(Snapshot, TooSmallAnswersGrowTheSharedHint) {
    const size_t base = standin::buildProcessSnapshot().bytes.size();
    standin::addProcess({});
    const size_t perProcess = standin::buildProcessSnapshot().bytes.size() - base;
    for (size_t n = (0x20001 - base) / perProcess; n > 0; --n) standin::addProcess({});
    const size_t size = standin::buildProcessSnapshot().bytes.size();
    ASSERT_GT(size, 0x20001u);
    ASSERT_LE(size, 0x30001u);

    ASSERT_EQ(0u, take());
    EXPECT_EQ((std::vector<ULONG>{0x10001, 0x20001, 0x30001}), callLengths());
    EXPECT_EQ(0x30000u, rw::snapshotSizeHint);
    EXPECT_EQ(size, length);
    release();

    ASSERT_EQ(0u, take());
    EXPECT_EQ((std::vector<ULONG>{0x10001, 0x20001, 0x30001, 0x30001}), callLengths())
        << "the next snapshot starts at the grown size";
    release();
}

TEST_F(Snapshot, ScriptedTooSmallAnswers) {
    standin::scriptNt(5, statusAnswer(kTooSmall));
    standin::scriptNt(5, statusAnswer(kTooSmall));
    ASSERT_EQ(0u, take());
    EXPECT_EQ((std::vector<ULONG>{0x10001, 0x20001, 0x30001}), callLengths());
    EXPECT_EQ(0x30000u, rw::snapshotSizeHint);
    release();
}

// The hint cannot pass 32 bits. The largest hint offers a zero-length buffer
// (hint + 1 wraps), the growth wraps as well, and the wrapped hint stays, so
// the next snapshot starts small again.
TEST_F(Snapshot, HintThatWouldPass32BitsFails) {
    rw::snapshotSizeHint = 0xFFFFFFFF;
    EXPECT_EQ(kTooSmall, take());
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(std::vector<ULONG>{0}, callLengths());
    EXPECT_EQ(0xFFFFu, rw::snapshotSizeHint);

    ASSERT_EQ(0u, take());
    EXPECT_EQ((std::vector<ULONG>{0, 0x10000}), callLengths());
    release();
}

struct AllocationFailure {
    const char* name;
    unsigned tooSmallAnswers;
    unsigned failAfter;
    ULONG hintAfter;
    size_t calls;
    friend void PrintTo(const AllocationFailure& row, std::ostream* os) { *os << row.name; }
};

const AllocationFailure kAllocationFailures[] = {
    {"FirstAllocation", 0, 0, 0x10000, 0},
    {"AllocationDuringGrowth", 1, 1, 0x20000, 1},
    {"SecondGrowth", 2, 2, 0x30000, 2},
};

class SnapshotAllocationFailure : public Snapshot, public ::testing::WithParamInterface<AllocationFailure> {};

INSTANTIATE_TEST_SUITE_P(Rows, SnapshotAllocationFailure, ::testing::ValuesIn(kAllocationFailures),
                         [](const ::testing::TestParamInfo<AllocationFailure>& info) { return info.param.name; });

TEST_P(SnapshotAllocationFailure, AllocationFailures) {
    const AllocationFailure& c = GetParam();
    for (unsigned i = 0; i < c.tooSmallAnswers; ++i) standin::scriptNt(5, statusAnswer(kTooSmall));
    standin::failAllocations(c.failAfter);
    EXPECT_EQ(kNoMemory, take());
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(c.hintAfter, rw::snapshotSizeHint);
    EXPECT_EQ(c.calls, standin::ntCalls().size());
    EXPECT_EQ(0, standin::liveAllocations());
    standin::stopFailingAllocations();
}

TEST_F(Snapshot, ZeroLengthSuccessGivesNoBufferAndAnEmptyWalk) {
    for (size_t bytes : {size_t{0}, size_t{300}}) {
        SCOPED_TRACE(bytes);
        standin::NtAnswer empty;
        empty.bytes.assign(bytes, 0);
        empty.reportedLength = 0;
        standin::scriptNt(5, empty);
        EXPECT_EQ(0u, take());
        EXPECT_EQ(nullptr, buffer);
        EXPECT_EQ(0u, length);
        EXPECT_EQ(0, standin::liveAllocations());

        standin::scriptNt(5, empty);
        rw::ProcessSnapshot snapshot;
        ASSERT_EQ(0u, snapshot.take());
        rw::RecordWalker w = snapshot.walker();
        EXPECT_EQ(0u, w.count);
        EXPECT_EQ(nullptr, rw::firstRecord(&w));
        EXPECT_EQ(kOwn.threadsWithoutCounters, snapshot.threadsOffset()) << "the original layout";
    }
}

class SnapshotOtherStatus : public Snapshot, public ::testing::WithParamInterface<ULONG> {};

INSTANTIATE_TEST_SUITE_P(Rows, SnapshotOtherStatus,
                         ::testing::Values(0xC0000022u, 0xC0000003u, 0x80000005u, 0x40000000u, 1u),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             char name[16];
                             snprintf(name, sizeof name, "Status%08lX", static_cast<unsigned long>(info.param));
                             return std::string(name);
                         });

TEST_P(SnapshotOtherStatus, OtherStatusesArePassedOnUnchanged) {
    const ULONG status = GetParam();
    standin::scriptNt(5, statusAnswer(status));
    EXPECT_EQ(status, take());
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(0, standin::liveAllocations());
}

TEST_F(Snapshot, OtherStatusAfterGrowingIsPassedOnUnchanged) {
    standin::scriptNt(5, statusAnswer(kTooSmall));
    standin::scriptNt(5, statusAnswer(0xC0000022));
    EXPECT_EQ(0xC0000022u, take());
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(0x20000u, rw::snapshotSizeHint);
}

// A service that reports more bytes than the buffer holds is believed only up
// to the buffer's end: every later read is checked against this length.
TEST_F(Snapshot, ReportedLengthBeyondTheBufferIsCut) {
    standin::NtAnswer a;
    a.bytes.assign(200, 0);
    a.reportedLength = 0x7FFFFFFF;
    standin::scriptNt(5, a);
    ASSERT_EQ(0u, take());
    EXPECT_EQ(0x10001u, length);
    release();
}

// The image names of a snapshot in the library's own buffer. On 64-bit that
// buffer lies above 4 GB (a 64-bit Linux heap does, as Windows x64 heaps
// normally do), so a name address cut to 32 bits would lead elsewhere.
TEST_F(Snapshot, ImageNamesWhereverTheBufferLies) {
    standin::ProcessSpec proc;
    proc.image = "w\xC3\xB6rker.exe";  // "w\u00F6rker.exe"
    const DWORD pid = standin::addProcess(proc);
    rw::ProcessSnapshot snapshot;
    ASSERT_EQ(0u, snapshot.take());
    if (ntrecords::kWide) {
        ASSERT_GT(reinterpret_cast<ULONG_PTR>(snapshot.data()), ULONG_PTR{0xFFFFFFFF})
            << "the heap of this build no longer lies above 4 GB: the case is not covered";
    }
    std::map<DWORD, std::string> names;
    rw::RecordWalker w = snapshot.walker();
    for (const BYTE* rec = rw::firstRecord(&w); rec; rec = rw::nextRecord(&w, rec)) {
        const std::vector<unsigned char> fixed(rec, rec + kOwn.fixedPart);
        WORD bytes;
        memcpy(&bytes, &fixed[kOwn.nameLength], 2);
        const BYTE* text = snapshot.imageName(rec, bytes);
        ASSERT_TRUE(bytes == 0 || text != nullptr);
        names[static_cast<DWORD>(ntrecords::getPointer(fixed, kOwn.processId))] =
            text ? standin::utf8(reinterpret_cast<const WCHAR*>(text), bytes / 2) : "";
    }
    const std::map<DWORD, std::string> expected = {
        {0, ""}, {4, "System"}, {1000, "java.exe"}, {pid, "w\xC3\xB6rker.exe"}};
    EXPECT_EQ(expected, names);
}

// --- where the thread records begin ---

ULONG layoutOf(const standin::NtAnswer& a) {
    std::vector<BYTE> storage(a.bytes.size() + 1);
    std::vector<BYTE> bytes = delivered(a, storage.data());
    memcpy(storage.data(), bytes.data(), bytes.size());
    return rw::threadLayoutOf(storage.data(), static_cast<ULONG>(bytes.size()));
}

class ThreadLayout : public ::testing::Test {
protected:
    void SetUp() override { standin::reset(); }

    // Only the idle process and the processes that a case adds.
    static void onlyIdle() {
        for (const standin::ProcessState& p : standin::processes())
            if (p.pid != 0) standin::removeProcess(p.pid);
    }
};

TEST_F(ThreadLayout, BothLayoutsOfAWholeSystem) {
    for (standin::ThreadLayout layout : {standin::ThreadLayout::AfterFixedPart, standin::ThreadLayout::AfterIoCounters}) {
        SCOPED_TRACE(static_cast<int>(layout));
        standin::setThreadLayout(layout);
        standin::ProcessSpec many;
        many.threads = {7001, 7002, 7003};
        standin::addProcess(many);
        EXPECT_EQ(threadsAt(layout), layoutOf(standin::buildProcessSnapshot()));
    }
}

struct CannotTell {
    const char* name;
    standin::ThreadLayout layout;
    bool threadedProcess;  // a later process with a thread, which can tell
    standin::ThreadLayout expected;
    friend void PrintTo(const CannotTell& row, std::ostream* os) { *os << row.name; }
};

const CannotTell kCannotTell[] = {
    {"IdleAndThreadlessOnlyCountersLayout", standin::ThreadLayout::AfterIoCounters, false,
     standin::ThreadLayout::AfterFixedPart},
    {"IdleAndThreadlessOnlyFixedLayout", standin::ThreadLayout::AfterFixedPart, false,
     standin::ThreadLayout::AfterFixedPart},
    {"ThreadlessFirstCountersLayout", standin::ThreadLayout::AfterIoCounters, true,
     standin::ThreadLayout::AfterIoCounters},
    {"ThreadlessFirstFixedLayout", standin::ThreadLayout::AfterFixedPart, true, standin::ThreadLayout::AfterFixedPart},
};

class ThreadLayoutCannotTell : public ThreadLayout, public ::testing::WithParamInterface<CannotTell> {};

INSTANTIATE_TEST_SUITE_P(Rows, ThreadLayoutCannotTell, ::testing::ValuesIn(kCannotTell),
                         [](const ::testing::TestParamInfo<CannotTell>& info) { return info.param.name; });

TEST_P(ThreadLayoutCannotTell, RecordsThatCannotTell) {
    const CannotTell& c = GetParam();
    onlyIdle();
    standin::setThreadLayout(c.layout);
    standin::ProcessSpec bare;
    bare.pid = 8;
    bare.noThreads = true;
    standin::addProcess(bare);
    if (c.threadedProcess) {
        standin::ProcessSpec threaded;
        threaded.pid = 12;
        standin::addProcess(threaded);
    }
    EXPECT_EQ(threadsAt(c.expected), layoutOf(standin::buildProcessSnapshot()));
}

TEST_F(ThreadLayout, NoSnapshotAtAllAssumesTheOriginalLayout) {
    EXPECT_EQ(kOwn.threadsWithoutCounters, rw::threadLayoutOf(nullptr, 0));
}

// The idle process cannot tell: its I/O counters are zero, so in the counters
// layout of 32-bit its first "thread owner" at 0xA8 reads 0, its own id,
// whatever its thread records say. (64-bit has one layout only: nothing to
// decide, and the records' one place is the answer.)
TEST_F(ThreadLayout, IdleProcessFirstDoesNotDecide) {
    onlyIdle();
    standin::setThreadLayout(standin::ThreadLayout::AfterIoCounters);
    standin::ProcessSpec one;
    one.pid = 4;
    standin::addProcess(one);
    standin::NtAnswer a = standin::buildProcessSnapshot();
    const std::vector<size_t> at = recordOffsets(a.bytes);
    ASSERT_EQ(2u, at.size());
    putPointer(a.bytes, at[0] + kOwn.threadsAfterCounters + kOwn.threadOwner, 0x77);  // no longer 0
    EXPECT_EQ(kOwn.threadsAfterCounters, layoutOf(a));
}

// A record whose first thread names another owner (as no consistent snapshot
// would) can still tell by where its image name begins.
std::string layoutName(const ::testing::TestParamInfo<standin::ThreadLayout>& info) {
    return info.param == standin::ThreadLayout::AfterIoCounters ? "ThreadsAfterIoCounters" : "ThreadsAfterFixedPart";
}

class ThreadLayoutByName : public ThreadLayout, public ::testing::WithParamInterface<standin::ThreadLayout> {};

INSTANTIATE_TEST_SUITE_P(Rows, ThreadLayoutByName,
                         ::testing::Values(standin::ThreadLayout::AfterIoCounters,
                                           standin::ThreadLayout::AfterFixedPart),
                         layoutName);

TEST_P(ThreadLayoutByName, ImageNamePositionDecidesWhenTheOwnerCannot) {
    const standin::ThreadLayout layout = GetParam();
    onlyIdle();
    standin::setThreadLayout(layout);
    standin::ProcessSpec p;
    p.pid = 4;
    p.threads = {40, 44};
    standin::addProcess(p);
    standin::NtAnswer a = standin::buildProcessSnapshot();
    const std::vector<size_t> at = recordOffsets(a.bytes);
    ASSERT_EQ(2u, at.size());
    putPointer(a.bytes, at[1] + threadsAt(layout) + kOwn.threadOwner, 0x99);
    EXPECT_EQ(threadsAt(layout), layoutOf(a));
}

// The first record that can tell decides; one that cannot passes the decision on.
TEST_F(ThreadLayout, FirstRecordThatCanTellDecides) {
    onlyIdle();
    standin::setThreadLayout(standin::ThreadLayout::AfterIoCounters);
    standin::ProcessSpec nameless;
    nameless.pid = 4;
    nameless.image = "";
    standin::addProcess(nameless);
    standin::ProcessSpec named;
    named.pid = 8;
    standin::addProcess(named);
    standin::ProcessSpec last;
    last.pid = 12;
    standin::addProcess(last);
    standin::NtAnswer a = standin::buildProcessSnapshot();
    const std::vector<size_t> at = recordOffsets(a.bytes);
    ASSERT_EQ(4u, at.size());
    const size_t counters = kOwn.threadsAfterCounters, without = kOwn.threadsWithoutCounters;
    // pid 4: wrong owner and no name: cannot tell.
    putPointer(a.bytes, at[1] + counters + kOwn.threadOwner, 0x99);
    EXPECT_EQ(counters, layoutOf(a)) << "pid 8 tells by its owner";
    // pid 8: wrong owner, but its name tells.
    putPointer(a.bytes, at[2] + counters + kOwn.threadOwner, 0x99);
    // pid 12 would say the other layout: its counters read as its owner there.
    putPointer(a.bytes, at[3] + without + kOwn.threadOwner, 12);
    putPointer(a.bytes, at[3] + counters + kOwn.threadOwner, 0x99);
    EXPECT_EQ(counters, layoutOf(a)) << "pid 8 tells by its name, before pid 12";
}

}  // namespace
