// Cost of the tree kill, under Wine.
//
// Trees below a launched root (treeproc.exe): 30 processes (depth 2, fanout 5)
// and 155 (depth 3, fanout 5). Each is ended with killAllChild; its time divided
// by the number of processes it ended is set against the least that ending one
// process by id from a fresh listing can cost: one raw class-5 snapshot (into a
// buffer that is already large enough) plus one TerminateProcess, timed per
// process over a tree of the same shape. Each round uses fresh trees; the median
// over the rounds is reported.
//
// Work: the snapshots one tree kill takes (class-5 calls, counted by a shim
// around the bound service entry point) and the rounds it ran (the tree kill's
// probe is called once per round with the named id), in a round of their own,
// so that the timed rounds run without either.
//
// Goals, printed with whether this run met them: a ratio of at most 1.5 to the
// floor, and at most one snapshot more than the rounds taken.
//
// Also timed: a chain of 150 processes below the root, ended by one tree kill.
//
// Run: ninja -C <builddir> bench   (or wine treekill_bench.exe in the bin dir), in
// the win32 and in the win64 build: the same program for both architectures.
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runwarden/natives/runwarden.h"
#include "runwarden/natives/treekill.h"
#include "runwarden/procinfo/backend.h"
#include "runwarden/procinfo/snapshot.h"
#include "runwarden/procinfo/win32ext.h"
#include "treeutil.h"
#include "wineutil.h"

namespace {

constexpr double kRatioGoal = 1.5;

rw::NtQuerySystemInformationFn realQuery;
volatile LONG snapshotCalls;
DWORD countedRoot;
volatile LONG roundsRun;

LONG WINAPI countingQuery(ULONG infoClass, void* buffer, ULONG length, ULONG* returned) {
    if (infoClass == 5) InterlockedIncrement(&snapshotCalls);
    return realQuery(infoClass, buffer, length, returned);
}

void countRounds(DWORD pid) {
    if (pid == countedRoot) InterlockedIncrement(&roundsRun);
}

double now() {
    static const double ticksPerSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / ticksPerSecond;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Shape {
    const char* name;
    DWORD depth, fanout;  // fanout 1: a chain of `depth`
    int rounds;
};

bool launch(treeutil::Tree* tree, const Shape& shape) {
    const std::string why = shape.fanout == 1 ? tree->launchChain(shape.depth, 300000)
                                              : tree->launch(shape.depth, shape.fanout, 300000);
    if (!why.empty()) fprintf(stderr, "tree: %s\n", why.c_str());
    return why.empty();
}

struct KillRun {
    double seconds = 0;
    size_t ended = 0;
    size_t system = 0;  // processes listed while the tree ran
    long snapshots = 0, rounds = 0;
};

// The processes below root in snap that are really its descendants: created no
// earlier than their listed parent (an older process may record an id that has
// since been given to a node of the tree).
std::vector<DWORD> treeBelow(const wineutil::RawSnapshot& snap, DWORD root) {
    std::vector<DWORD> out;
    for (DWORD pid : treeutil::rawDescendants(snap, root)) {
        const wineutil::RawProcess* p = snap.find(pid);
        const wineutil::RawProcess* parent = p ? snap.find(p->parent) : nullptr;
        if (p && (!parent || parent->createTime <= p->createTime)) out.push_back(pid);
    }
    return out;
}

// One tree kill of a fresh tree; with counting, its snapshots and rounds too.
bool timeTreeKill(const Shape& shape, bool counting, KillRun* run) {
    treeutil::Tree tree;
    if (!launch(&tree, shape)) return false;
    const wineutil::RawSnapshot before = wineutil::rawProcessSnapshot();
    const std::vector<DWORD> below = treeBelow(before, tree.rootPid());
    run->system = before.processes.size();
    if (counting) {
        rw::nativeServices.querySystemInformation = countingQuery;
        snapshotCalls = 0;
        roundsRun = 0;
        countedRoot = tree.rootPid();
        rw::treeKillProbe = countRounds;
    }
    const double start = now();
    const long result = killAllChild(tree.rootPid());
    run->seconds = now() - start;
    rw::nativeServices.querySystemInformation = realQuery;
    rw::treeKillProbe = nullptr;
    run->snapshots = snapshotCalls;
    run->rounds = roundsRun;
    const std::vector<DWORD> left = treeBelow(wineutil::rawProcessSnapshot(), tree.rootPid());
    if (result != 0 || !left.empty() || !tree.rootRunning()) {
        fprintf(stderr, "tree kill: result %ld, %u processes left below the root\n", result,
                static_cast<unsigned>(left.size()));
        return false;
    }
    run->ended = below.size();
    return true;
}

// One raw snapshot plus one TerminateProcess per process of a fresh tree;
// microseconds per process. The handles are opened beforehand: the floor is
// the listing and the termination themselves.
bool timeFloor(const Shape& shape, std::vector<BYTE>* buffer, double* microsPerProcess) {
    treeutil::Tree tree;
    if (!launch(&tree, shape)) return false;
    std::vector<HANDLE> handles;
    for (DWORD pid : treeBelow(wineutil::rawProcessSnapshot(), tree.rootPid())) {
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        if (h) handles.push_back(h);
    }
    LONG status = 0;
    const double start = now();
    for (HANDLE h : handles) {
        ULONG returned = 0;
        status |= realQuery(5, buffer->data(), static_cast<ULONG>(buffer->size()), &returned);
        TerminateProcess(h, 0);
    }
    const double seconds = now() - start;
    for (HANDLE h : handles) CloseHandle(h);
    if (status != 0 || handles.empty()) {
        fprintf(stderr, "floor: status %lx, %u processes\n", static_cast<unsigned long>(status),
                static_cast<unsigned>(handles.size()));
        return false;
    }
    *microsPerProcess = seconds * 1e6 / static_cast<double>(handles.size());
    return true;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

bool benchTree(const Shape& shape, std::vector<BYTE>* buffer) {
    KillRun counted;
    if (!timeTreeKill(shape, true, &counted)) return false;
    std::vector<double> killMicros, floorMicros, ratios;
    for (int round = 0; round < shape.rounds; ++round) {
        KillRun run;
        double floor = 0;
        // Alternate the order, so that neither always runs on a freshly busy system.
        const bool floorFirst = round % 2 != 0;
        if (floorFirst && !timeFloor(shape, buffer, &floor)) return false;
        if (!timeTreeKill(shape, false, &run)) return false;
        if (!floorFirst && !timeFloor(shape, buffer, &floor)) return false;
        const double kill = run.seconds * 1e6 / static_cast<double>(run.ended);
        killMicros.push_back(kill);
        floorMicros.push_back(floor);
        ratios.push_back(kill / floor);
    }
    const double ratio = median(ratios);
    printf("%s: %u processes below the root (depth %lu, fanout %lu); %u processes in the system\n", shape.name,
           static_cast<unsigned>(counted.ended), static_cast<unsigned long>(shape.depth),
           static_cast<unsigned long>(shape.fanout), static_cast<unsigned>(counted.system));
    printf("  %d rounds, median per process ended:\n", shape.rounds);
    printf("    tree kill                          %10.1f us\n", median(killMicros));
    printf("    raw snapshot + TerminateProcess    %10.1f us\n", median(floorMicros));
    printf("    ratio                              %10.2f   goal <= %.1f: %s\n", ratio, kRatioGoal,
           verdict(ratio <= kRatioGoal));
    printf("  one tree kill: %ld snapshots in %ld rounds (%.3f per process ended)   goal <= rounds + 1: %s\n",
           counted.snapshots, counted.rounds, static_cast<double>(counted.snapshots) / counted.ended,
           verdict(counted.snapshots <= counted.rounds + 1));
    return true;
}

bool benchChain(const Shape& shape) {
    std::vector<double> millis;
    KillRun counted;
    if (!timeTreeKill(shape, true, &counted)) return false;
    for (int round = 0; round < shape.rounds; ++round) {
        KillRun run;
        if (!timeTreeKill(shape, false, &run)) return false;
        millis.push_back(run.seconds * 1e3);
    }
    printf("%s: %u processes below the root, one tree kill: median %.1f ms over %d rounds (%.1f us per process); "
           "%ld snapshots in %ld rounds   goal <= rounds + 1: %s\n",
           shape.name, static_cast<unsigned>(counted.ended), median(millis), shape.rounds,
           median(millis) * 1e3 / static_cast<double>(counted.ended), counted.snapshots, counted.rounds,
           verdict(counted.snapshots <= counted.rounds + 1));
    return true;
}

}  // namespace

int main() {
    if (Win32Ext_VersionOK() != 1 || rw::backendMode != rw::kBackendNative) {
        fprintf(stderr, "the native back end is not available\n");
        return 1;
    }
    realQuery = rw::nativeServices.querySystemInformation;
    // A buffer the raw snapshot never outgrows while the trees run.
    std::vector<BYTE> buffer(rw::snapshotSizeHint + 1024 * 1024);

    const Shape small = {"tree of 30", 2, 5, 5};
    const Shape large = {"tree of 155", 3, 5, 3};
    const Shape chain = {"chain of 150", 150, 1, 3};
    if (!benchTree(small, &buffer) || !benchTree(large, &buffer) || !benchChain(chain)) return 1;
    return 0;
}
