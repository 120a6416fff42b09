// Descent test, tree kill and child count, and their natives.
//
// Both the descent test and the tree kill decide from one listing of every
// process (ProcessTable) at a time, in memory, without recursion: the stack
// they use does not grow with the tree, and everything that does grows on the
// heap, owned by a context that outlives a caught fault.
#include <jni.h>
#include <string.h>

#include "../../platform/faultguard.h"
#include "../../platform/stackspace.h"
#include "../procinfo/heapsort.h"
#include "../procinfo/processtable.h"
#include "../procinfo/win32ext.h"
#include "endprocess.h"
#include "runwarden.h"
#include "treekill.h"

namespace rw {

volatile DWORD callerProcessId = 0;
void (*treeKillProbe)(DWORD pid) = nullptr;

namespace {

void* allocate(SIZE_T bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes ? bytes : 1); }
void releaseBlock(void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

ULONGLONG fileTimeValue(const FILETIME& t) { return (ULONGLONG{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// --- the descent rule ---------------------------------------------------------

// A walk decides within kMaxSteps parent lookups or counts as not descending.
constexpr DWORD kMaxSteps = kMaxAncestors + 1;

enum : BYTE { kUnknown = 0, kWalking = 1, kNo = 2, kYes = 3 };

// What is known of one table entry in one round: the descent verdict and the
// number of parent lookups it took, and whether the tree kill has met it.
struct Mark {
    BYTE verdict;
    BYTE visited;
    WORD steps;
};

// The descent test against one table. Two rules:
//
// With creation times (the native back end, once a tree kill has recorded the
// caller), one walk up from the process:
//   - a process created strictly before the caller cannot descend from it: no;
//   - a recorded parent of 0: no;
//   - a recorded parent that is the caller: yes;
//   - a broken link (the recorded parent is not listed, or its id now names a
//     process younger than the child): yes, since the process reached was
//     created at or after the caller (the first test passed);
//   - otherwise the verdict of the parent.
// Equal creation times count as "not younger": creation times have a clock
// tick of granularity. When the caller itself is not listed its age is
// unknown: the first test is skipped and a broken link gives no.
//
// Without them (the Toolhelp back end, or before the first tree kill, when the
// caller is id 0 and the walk keeps the results it has always given): a
// recorded parent that is the caller gives yes (tested first, so that before
// the first tree kill every walk ending at 0 gives yes), 0 gives no, a parent
// that is not listed gives yes, otherwise the parent's verdict.
//
// In both, a walk that meets a process again (recorded parent ids can form
// cycles when ids are reused) gives no, and so does one that needs more than
// kMaxSteps lookups. Verdicts are kept per entry, so that a whole round of the
// tree kill costs about one lookup per process.
class DescentRule {
public:
    // marks: one per table entry, zeroed; path: kMaxSteps entry indices.
    DescentRule(const ProcessTable& table, DWORD caller, Mark* marks, DWORD* path)
        : table_(table), caller_(caller), marks_(marks), path_(path) {
        const DWORD self = caller == 0 ? kNotListed : table.find(caller);
        timed_ = caller != 0 && table.hasTimes();
        callerAgeKnown_ = self != kNotListed;
        callerCreated_ = callerAgeKnown_ ? table.entry(self).created : 0;
    }

    bool confirms(DWORD start) {
        DWORD depth = 0;
        DWORD at = start;
        Mark base;
        for (;;) {
            Mark& m = marks_[at];
            if (m.verdict == kNo || m.verdict == kYes) {
                base = m;
                break;
            }
            if (m.verdict == kWalking) {  // met again: a cycle
                base = Mark{kNo, 0, 0};
                break;
            }
            if (depth == kMaxSteps) {  // undecided within the bound: decide nothing on the way
                for (DWORD k = 0; k < depth; ++k) marks_[path_[k]].verdict = kUnknown;
                return false;
            }
            DWORD up = kNotListed;
            Mark here;
            if (decide(table_.entry(at), &here, &up)) {
                m.verdict = here.verdict;
                m.steps = here.steps;
                base = here;
                break;
            }
            m.verdict = kWalking;
            path_[depth++] = at;
            at = up;
        }
        // path_[depth - 1] is the child of the process whose verdict is base,
        // path_[0] the process asked about.
        while (depth-- > 0) {
            Mark& m = marks_[path_[depth]];
            const DWORD steps = DWORD{base.steps} + 1;
            m.verdict = base.verdict == kYes && steps <= kMaxSteps ? kYes : kNo;
            m.steps = static_cast<WORD>(steps <= kMaxSteps ? steps : kMaxSteps + 1);
            base = m;
        }
        return marks_[start].verdict == kYes;
    }

    // Parent lookups the verdict of entry i took: smaller for an ancestor than
    // for its descendants. Valid once confirms(i) has answered.
    DWORD steps(DWORD i) const { return marks_[i].steps; }

private:
    // True with *verdict set when e's own parent decides; false with *up set
    // to the parent's entry when the walk goes on there.
    bool decide(const ProcessEntry& e, Mark* verdict, DWORD* up) const {
        const DWORD q = e.parent;
        if (timed_) {
            if (callerAgeKnown_ && e.created < callerCreated_) return decided(kNo, 1, verdict);
            if (q == 0) return decided(kNo, 1, verdict);
            if (q == caller_) return decided(kYes, 1, verdict);
            const DWORD p = table_.find(q);
            if (p == kNotListed || table_.entry(p).created > e.created)
                return decided(callerAgeKnown_ ? kYes : kNo, 1, verdict);
            *up = p;
            return false;
        }
        if (q == caller_) return decided(kYes, 1, verdict);
        if (q == 0) return decided(kNo, 1, verdict);
        const DWORD p = table_.find(q);
        if (p == kNotListed) return decided(kYes, 2, verdict);  // the parent's own lookup fails
        *up = p;
        return false;
    }

    static bool decided(BYTE v, WORD steps, Mark* out) {
        *out = Mark{v, 0, steps};
        return true;
    }

    const ProcessTable& table_;
    DWORD caller_;
    Mark* marks_;
    DWORD* path_;
    bool timed_ = false;
    bool callerAgeKnown_ = false;
    ULONGLONG callerCreated_ = 0;
};

// Working memory for one table: marks (zeroed), the walk's path, and a list of
// entry indices. One heap block; null when memory runs out.
struct Work {
    Mark* marks;
    DWORD* path;
    DWORD* list;
};

BYTE* allocateWork(DWORD entries, Work* w) {
    const SIZE_T marks = SIZE_T{entries} * sizeof(Mark);
    const SIZE_T path = SIZE_T{kMaxSteps} * sizeof(DWORD);
    const SIZE_T list = SIZE_T{entries} * sizeof(DWORD);
    BYTE* block = static_cast<BYTE*>(allocate(marks + path + list));
    if (!block) return nullptr;
    memset(block, 0, marks);
    w->marks = reinterpret_cast<Mark*>(block);
    w->path = reinterpret_cast<DWORD*>(block + marks);
    w->list = reinterpret_cast<DWORD*>(block + marks + path);
    return block;
}

// --- the tree kill --------------------------------------------------------------

// A process the tree kill has ended, or found gone, in this call: by id and
// creation time (0 where the table has no times).
struct Remembered {
    DWORD pid;
    ULONGLONG created;
};

// Everything one tree kill holds. Its owner lives outside the fault guard's
// call and releases it whatever happened: a caught fault skips the destructors
// of the frames it leaves, not this one. Owned pointers and the handle are
// written through at once (volatile), so that what the owner releases is what
// the interrupted call had taken.
struct KillContext {
    ProcessTable table;
    BYTE* volatile work = nullptr;
    Remembered* volatile remembered = nullptr;  // sorted by (pid, created) between rounds
    DWORD rememberedCount = 0;
    DWORD rememberedCapacity = 0;
    HANDLE volatile process = nullptr;  // the process being ended, while it is open

    KillContext() = default;
    KillContext(const KillContext&) = delete;
    KillContext& operator=(const KillContext&) = delete;
    ~KillContext() {
        releaseWork();
        releaseBlock(remembered);
        remembered = nullptr;
        const HANDLE open = process;
        process = nullptr;
        if (UniqueHandle::isValid(open)) CloseHandle(open);
        table.release();
    }

    void releaseWork() {
        releaseBlock(work);
        work = nullptr;
    }

    // Room for more entries; false when memory runs out.
    bool reserve(DWORD more) {
        if (rememberedCapacity - rememberedCount >= more) return true;
        const DWORD need = rememberedCount + more;
        if (need < rememberedCount || need > 0x7FFFFFFFul / sizeof(Remembered)) return false;
        Remembered* bigger = static_cast<Remembered*>(allocate(SIZE_T{need} * sizeof(Remembered)));
        if (!bigger) return false;
        Remembered* old = remembered;
        if (rememberedCount) memcpy(bigger, old, SIZE_T{rememberedCount} * sizeof(Remembered));
        remembered = bigger;
        rememberedCapacity = need;
        releaseBlock(old);
        return true;
    }

    void remember(DWORD pid, ULONGLONG created) {
        remembered[rememberedCount++] = Remembered{pid, created};  // room reserved before
    }

    // True when the process of e was ended or found gone earlier in this call.
    bool isRemembered(const ProcessEntry& e, bool timed, DWORD sortedCount) const {
        const Remembered* r = remembered;
        DWORD low = 0, high = sortedCount;
        while (low < high) {
            const DWORD mid = low + (high - low) / 2;
            if (r[mid].pid < e.pid) low = mid + 1;
            else high = mid;
        }
        for (; low < sortedCount && r[low].pid == e.pid; ++low)
            if (!timed || r[low].created == e.created) return true;
        return false;
    }

    void sortRemembered() {
        heapSort(remembered, rememberedCount, [](const Remembered& a, const Remembered& b) {
            return a.pid != b.pid ? a.pid < b.pid : a.created < b.created;
        });
    }
};

// Opens, checks and ends the process of entry e; remembers it either way. A
// failed open of a child of the named process (recorded parent named) sets
// *result to the open's error. With creation times, the process behind the
// opened handle must be the one listed: one created at another time holds the
// id by now and is left alone, which counts as a failed open with
// ERROR_INVALID_PARAMETER, what opening a vanished id gives.
void endProcess(KillContext* ctx, const ProcessEntry& e, DWORD named, bool timed, LONG* result) {
    const HANDLE h = openToEnd(e.pid).release();
    ctx->process = h;
    bool opened = UniqueHandle::isValid(h);
    DWORD error = opened ? 0 : GetLastError();
    if (opened && timed) {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) {
            opened = false;
            error = GetLastError();
        } else if (fileTimeValue(created) != e.created) {
            opened = false;
            error = ERROR_INVALID_PARAMETER;
        }
    }
    if (opened) {
        if (treeKillProbe) treeKillProbe(e.pid);
        TerminateProcess(h, 0);  // a failed termination is not reported
    } else if (e.parent == named) {
        *result = static_cast<LONG>(error);
    }
    ctx->process = nullptr;
    if (UniqueHandle::isValid(h)) CloseHandle(h);
    ctx->remember(e.pid, e.created);
}

// The tree kill. Each round takes one table and decides in memory which
// processes to end: those reachable by recorded parent links from the named
// id, or from a process ended or found gone earlier in this call (a listed
// process that records such an id as its parent's and is not older than the
// remembered process counts as its child), that pass the descent rule. The
// walk descends below neither the caller nor a process that fails the rule,
// and meets each process once (recorded parent ids can form cycles). It ends
// those not ended or found gone before, each after every one of its own
// descendants of the round (the verdict's lookups count the depth below the
// caller), then takes a fresh table; it stops after a round with nothing new,
// or after kMaxRounds. No process holding the named id or the caller's id is
// ever ended.
LONG treeKill(DWORD named, DWORD caller, KillContext* ctx) {
    LONG result = 0;
    for (unsigned round = 1; round <= kMaxRounds; ++round) {
        const LONG failed = round == 1 ? -1 : result;
        ProcessTable& table = ctx->table;
        if (table.take() != 0) return failed;
        if (round == 1) {
            DWORD first;
            const DWORD children = table.childrenOf(named, &first);
            if (children >= kChildLimit || children == 0 || named == 0) return -1;
        }
        const DWORD n = table.count();
        Work w;
        BYTE* block = allocateWork(n, &w);
        if (!block) return failed;
        ctx->work = block;
        if (treeKillProbe) treeKillProbe(named);

        const bool timed = table.hasTimes();
        DescentRule rule(table, caller, w.marks, w.path);
        DWORD found = 0;
        auto visitChildren = [&](DWORD parent, bool bounded, ULONGLONG notBefore) {
            DWORD first;
            const DWORD k = table.childrenOf(parent, &first);
            for (DWORD j = 0; j < k; ++j) {
                const DWORD i = table.childAt(first + j);
                const ProcessEntry& e = table.entry(i);
                if (e.pid == caller || e.pid == named || e.pid == 0) continue;
                if (bounded && timed && e.created < notBefore) continue;
                if (w.marks[i].visited) continue;
                w.marks[i].visited = 1;
                if (rule.confirms(i)) w.list[found++] = i;
            }
        };
        visitChildren(named, false, 0);
        for (DWORD r = 0; r < ctx->rememberedCount; ++r)
            visitChildren(ctx->remembered[r].pid, true, ctx->remembered[r].created);
        for (DWORD at = 0; at < found; ++at) visitChildren(table.entry(w.list[at]).pid, false, 0);

        const DWORD sorted = ctx->rememberedCount;
        DWORD fresh = 0;
        for (DWORD at = 0; at < found; ++at)
            if (!ctx->isRemembered(table.entry(w.list[at]), timed, sorted)) w.list[fresh++] = w.list[at];
        if (fresh == 0) return result;
        if (!ctx->reserve(fresh)) return failed;
        heapSort(w.list, fresh, [&](DWORD a, DWORD b) {  // deepest first; then in snapshot order
            const DWORD sa = rule.steps(a), sb = rule.steps(b);
            return sa != sb ? sa > sb : table.entry(a).order < table.entry(b).order;
        });
        for (DWORD at = 0; at < fresh; ++at) {
            const ProcessEntry e = table.entry(w.list[at]);
            endProcess(ctx, e, named, timed, &result);
        }
        ctx->sortRemembered();
        ctx->releaseWork();
    }
    return result;
}

bool enoughStack() {
    size_t left = 0;
    return stackSpaceLeft(&left) && left >= kTreeKillStack;
}

struct GuardedKill {
    DWORD named;
    DWORD caller;
    KillContext* ctx;
};

void guardedTreeKill(void* arg) {
    GuardedKill* k = static_cast<GuardedKill*>(arg);
    treeKill(k->named, k->caller, k->ctx);
}

// A heap block released on every path, for the unguarded descent test.
class HeapBlock {
public:
    explicit HeapBlock(BYTE* p) : p_(p) {}
    ~HeapBlock() { releaseBlock(p_); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    explicit operator bool() const { return p_ != nullptr; }

private:
    BYTE* p_;
};

}  // namespace

}  // namespace rw

using namespace rw;

extern "C" {

// One table, one walk. Before the first tree kill (caller id 0) the results
// are the ones the walk has always given: a process or parent that is not
// listed, or a listing that cannot be taken, counts as descent. From the first
// tree kill on, a process that is not listed, or a listing that cannot be
// taken, confirms nothing.
LONG isMyChild(DWORD pid) {
    const DWORD caller = callerProcessId;
    const LONG unknown = caller == 0 ? 1 : 0;
    ProcessTable table;
    if (table.take() != 0) return unknown;
    const DWORD i = table.find(pid);
    if (i == kNotListed) return unknown;
    Work w;
    HeapBlock block(allocateWork(table.count(), &w));
    if (!block) return unknown;
    return DescentRule(table, caller, w.marks, w.path).confirms(i) ? 1 : 0;
}

LONG killAllChild(DWORD pid) {
    const DWORD caller = GetCurrentProcessId();
    callerProcessId = caller;
    if (!enoughStack()) return -1;
    KillContext ctx;
    return treeKill(pid, caller, &ctx);
}

DWORD numberOfChilds(DWORD pid) {
    DWORD children[kChildLimit];
    DWORD count = 0;
    return GetChildProcesses(pid, children, kChildLimit, &count) == 0 ? count : 0xFFFFFFFFul;
}

// 0 whatever the tree kill returned; -1 when a fault was caught while it ran,
// or when the calling thread has too little stack left to run it safely. What
// the kill held when a fault was caught is released here, outside the guard.
JNIEXPORT jint JNICALL Java_com_velmora_util_exec_ScriptProcessManager_killAllChildren(JNIEnv*, jclass, jint pid) {
    const DWORD caller = GetCurrentProcessId();
    callerProcessId = caller;
    if (!enoughStack()) return -1;
    KillContext ctx;
    GuardedKill kill = {static_cast<DWORD>(pid), caller, &ctx};
    return runGuarded(guardedTreeKill, &kill) ? 0 : -1;
}

JNIEXPORT jint JNICALL Java_com_velmora_util_exec_ScriptProcessManager_childProcessesCount(JNIEnv*, jclass,
                                                                                          jint pid) {
    return static_cast<jint>(numberOfChilds(static_cast<DWORD>(pid)));
}

}  // extern "C"
