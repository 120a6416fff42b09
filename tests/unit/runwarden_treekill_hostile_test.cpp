// The descent rule and the tree kill where creation times decide (the native
// back end), and against a hostile system: ids that change hands between the
// listing and the opening, a named process that has ended and whose id names
// another process, trees that grow while they are ended, chains deeper than any
// recursion could follow, a thread with little stack left.
//
// The calling process here is the VM, 1500 (parent 4), created at kVm; the
// default processes (idle, System, 1000) are older.
#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <standin/control.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "freshrunwarden.h"
#include "jninatives.h"
#include "runwarden/natives/runwarden.h"
#include "runwarden/natives/treekill.h"
#include "runwarden/procinfo/backend.h"

namespace {

constexpr DWORD kVm = 1500;
constexpr LONGLONG kVmCreated = 1000000;

DWORD add(DWORD pid, DWORD parent, LONGLONG created) {
    standin::ProcessSpec desc;
    desc.pid = pid;
    desc.parent = parent;
    desc.createTime = created;
    desc.image.clear();  // no names: cheaper snapshots for the big trees
    return standin::addProcess(desc);
}

// A process started now: younger than everything before it.
DWORD spawn(DWORD parent, DWORD pid = 0) { return add(pid, parent, standin::nextCreateTime() + kVmCreated); }

jint nativeKillAllChildren(DWORD pid) {
    return Java_com_velmora_util_exec_ScriptProcessManager_killAllChildren(nullptr, nullptr, static_cast<jint>(pid));
}

size_t snapshots() {
    size_t n = 0;
    for (const standin::NtCall& call : standin::ntCalls()) n += call.infoClass == 5;
    return n;
}

// Runs fn on a thread of its own with a stack of the given size, and waits for it.
void onThread(size_t stackBytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, stackBytes));
    pthread_t thread;
    auto body = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The calling thread's stack: lowest address and the current frame.
void stackBounds(char** low, char** frame) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    *low = static_cast<char*>(base);
    *frame = static_cast<char*>(__builtin_frame_address(0));
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        freshRunwarden();
        ASSERT_EQ(1ul, Win32Ext_VersionOK());
        ASSERT_EQ(rw::kBackendNative, rw::backendMode);
        add(kVm, 4, kVmCreated);
        standin::setCurrentProcessId(kVm);
    }
    void TearDown() override { freshRunwarden(); }
};

// --- the descent rule -------------------------------------------------------------

// One model, asked about every process: on the native back end after the first
// tree kill (creation times decide), before it (the walk looks for id 0 and
// ignores times: every walk that ends counts), and on the Toolhelp back end
// after it (no times: the recorded ids alone decide).
TEST_F(Hostile, TheDescentRuleAsATable) {
    constexpr LONGLONG before = kVmCreated - 1000, after = kVmCreated + 1000;
    struct Case {
        const char* name;
        DWORD pid, parent;
        LONGLONG created;
        long timed, beforeFirstKill, toolhelp;
    } const cases[] = {
        {"child of the caller", 3000, kVm, after, 1, 1, 1},
        {"grandchild of the caller", 3004, 3000, after + 10, 1, 1, 1},
        {"created in the caller's clock tick", 3008, kVm, kVmCreated, 1, 1, 1},
        {"created in its parent's clock tick", 3012, 3000, after, 1, 1, 1},
        {"records the caller's id, created before it", 3016, kVm, before, 0, 1, 1},
        {"younger than the caller, creator gone", 3020, 9000, after, 1, 1, 1},
        {"older than the caller, creator gone (a service)", 3024, 9004, before, 0, 1, 1},
        {"child of that service", 3028, 3024, before + 10, 0, 1, 1},
        {"younger than the caller under that service", 3032, 3024, after, 0, 1, 1},
        {"a stranger started after the caller, from an older root", 3036, 4, after, 0, 1, 0},
        {"the stranger's child", 3040, 3036, after + 10, 0, 1, 0},
        {"older than the stranger whose id it records (creator gone)", 3044, 3036, after - 10, 1, 1, 0},
        {"parent 0", 3048, 0, after, 0, 1, 0},
        {"cycle in one clock tick, member a", 3052, 3056, after, 0, 0, 0},
        {"cycle in one clock tick, member b", 3056, 3052, after, 0, 0, 0},
        {"the caller itself", kVm, 4, kVmCreated, 0, 1, 0},
        {"the system process", 4, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases)
        if (c.pid != kVm && c.pid != 4) add(c.pid, c.parent, c.created);

    ASSERT_EQ(0ul, rw::callerProcessId);
    for (const Case& c : cases) EXPECT_EQ(c.beforeFirstKill, isMyChild(c.pid)) << c.name << ", before";
    EXPECT_EQ(1, isMyChild(7777)) << "not listed, before";
    EXPECT_EQ(-1, killAllChild(0));  // records the caller and ends nothing
    ASSERT_EQ(kVm, rw::callerProcessId);
    for (const Case& c : cases) EXPECT_EQ(c.timed, isMyChild(c.pid)) << c.name;
    EXPECT_EQ(0, isMyChild(7777)) << "not listed";

    standin::hideExport("NtQuerySystemInformation");
    rw::nativeServices = {};
    ASSERT_EQ(1ul, Win32Ext_VersionOK());
    ASSERT_EQ(rw::kBackendToolhelp, rw::backendMode);
    for (const Case& c : cases) EXPECT_EQ(c.toolhelp, isMyChild(c.pid)) << c.name << ", Toolhelp";
    EXPECT_TRUE(standin::terminations().empty());
}

// A chain below the caller is confirmed up to the walk's bound of 1 025 steps.
TEST_F(Hostile, TheWalkFollowsAtMostItsBound) {
    DWORD at = kVm;
    std::vector<DWORD> chain;
    for (unsigned i = 0; i < rw::kMaxAncestors + 2; ++i) chain.push_back(at = spawn(at));
    rw::callerProcessId = kVm;
    EXPECT_EQ(1, isMyChild(chain[0]));
    EXPECT_EQ(1, isMyChild(chain[rw::kMaxAncestors])) << "1 025 steps up to the caller";
    EXPECT_EQ(0, isMyChild(chain[rw::kMaxAncestors + 1])) << "1 026 steps";
}

// --- the tree kill against a hostile system ---------------------------------------

// Services, a shell's children, trees started before the VM: a tree kill of
// their ids ends none of them, whatever their recorded ancestry has lost.
TEST_F(Hostile, ProcessesOlderThanTheCallerSurviveATreeKillOfTheirParent) {
    const DWORD services = add(0, 9000, kVmCreated - 5000);  // its creator ended long ago
    const DWORD device = add(0, services, kVmCreated - 4000);
    add(0, device, kVmCreated - 3000);
    add(0, services, kVmCreated - 2000);
    const DWORD launcher = 9100;  // started a tree before the VM, then ended
    const DWORD launched = add(0, launcher, kVmCreated - 1000);
    add(0, launched, kVmCreated - 900);

    for (DWORD named : {services, device, launcher, launched}) {
        EXPECT_EQ(0, killAllChild(named)) << named;
        EXPECT_EQ(0, nativeKillAllChildren(named)) << named;
    }
    EXPECT_TRUE(standin::terminations().empty());
}

// The onOpen hook gives the id to another process between the listing and the
// opening: the process behind the handle is younger than the one listed, so
// it is left alone, and the open counts as failed with ERROR_INVALID_PARAMETER.
TEST_F(Hostile, AnIdThatChangedHandsBeforeItsOpenIsLeftAlone) {
    const DWORD launched = spawn(kVm);
    const DWORD child = spawn(launched);
    const DWORD grandchild = spawn(child);
    const DWORD other = spawn(launched);
    bool reused = false;
    standin::onOpen([child, &reused](DWORD pid) {
        if (pid != child || reused) return;
        reused = true;
        standin::removeProcess(child);
        spawn(4, child);  // a stranger now holds the id
    });

    EXPECT_EQ(static_cast<long>(ERROR_INVALID_PARAMETER), killAllChild(launched));

    EXPECT_EQ((std::vector<DWORD>{grandchild, other}), standin::terminations());
    EXPECT_TRUE(standin::alive(child)) << "the new holder of the id";
}

// A failed time query counts as a failed open: its error is the result, and
// nothing whose identity cannot be checked is ended.
TEST_F(Hostile, AProcessWhoseCreationTimeCannotBeReadIsNotEnded) {
    const DWORD launched = spawn(kVm);
    spawn(spawn(launched));
    const size_t handlesBefore = standin::openHandleCount();
    standin::failProcessTimes(ERROR_ACCESS_DENIED);

    EXPECT_EQ(static_cast<long>(ERROR_ACCESS_DENIED), killAllChild(launched));

    EXPECT_TRUE(standin::terminations().empty());
    EXPECT_EQ(handlesBefore, standin::openHandleCount());
    EXPECT_EQ(2u, snapshots()) << "the second round finds nothing it has not tried";
}

// The named process has ended and its id now names a younger stranger: the
// ended process's own children, older than the new holder, are still found by
// the id they record and ended; the stranger and its children are not.
TEST_F(Hostile, TheOrphansOfAnEndedNamedProcessEndEvenWhenItsIdWasReused) {
    const DWORD named = spawn(kVm);
    const DWORD c1 = spawn(named);
    const DWORD c2 = spawn(named);
    const DWORD g2 = spawn(c2);
    standin::removeProcess(named);
    const DWORD holder = spawn(4, named);
    const DWORD holdersChild = spawn(holder);

    EXPECT_EQ(0, killAllChild(named));

    EXPECT_EQ((std::vector<DWORD>{g2, c1, c2}), standin::terminations());
    EXPECT_TRUE(standin::alive(holder));
    EXPECT_TRUE(standin::alive(holdersChild));
}

// Processes started while the kill runs (the onOpen hook starts a child of each
// process as it is opened) are found by the next round through the id of their
// ended parent; a tree that keeps growing is followed for kMaxRounds rounds, one
// listing each, and then keeps what it grew last.
TEST_F(Hostile, ATreeThatGrowsDuringTheKillIsFollowedRoundByRound) {
    struct Case {
        unsigned births;  // children started in all, one per open
        unsigned listings;
        unsigned survivors;
    } const cases[] = {
        {1, 3, 0},
        {3, 5, 0},
        {100, rw::kMaxRounds, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.births) + " births");
        freshRunwarden();
        ASSERT_EQ(1ul, Win32Ext_VersionOK());
        add(kVm, 4, kVmCreated);
        standin::setCurrentProcessId(kVm);
        const DWORD launched = spawn(kVm);
        spawn(launched);
        static unsigned birthsLeft;
        birthsLeft = c.births;
        standin::onOpen([](DWORD pid) {
            if (birthsLeft == 0) return;
            --birthsLeft;
            spawn(pid);
        });

        EXPECT_EQ(0, killAllChild(launched));

        EXPECT_EQ(c.listings, snapshots());
        unsigned survivors = 0;
        for (const standin::ProcessState& p : standin::processes())
            survivors += p.alive && p.pid != launched && p.parent != 4 && p.parent != 0;
        EXPECT_EQ(c.survivors, survivors);
        EXPECT_TRUE(standin::alive(launched));
    }
}

// --- stack ------------------------------------------------------------------------

// The deepest address the call touched on this thread's stack, from a pattern
// painted below the caller's frame first. Not instrumented: the painting
// writes below the stack pointer on purpose.
struct StackProbe {
    char* low;
    char* top;
    __attribute__((no_sanitize_address, noinline)) void paint() {
        char* frame;
        stackBounds(&low, &frame);
        low += 16 * 1024;  // clear of the guard area
        top = frame - 1024;  // below this function's own frame
        for (volatile char* p = low; p < top; ++p) *p = static_cast<char>(0xA5);
    }
    __attribute__((no_sanitize_address, noinline)) size_t used() const {
        const volatile char* p = low;
        while (p < top && *p == static_cast<char>(0xA5)) ++p;
        return static_cast<size_t>(top - p);
    }
};

// A chain of 1 000 below the launched process, ended from a thread with a
// 256 KiB stack (a recursion of a few KiB per level would need megabytes), all
// of it, deepest first; and the stack the kill uses is the same for a chain of
// 10 and one of 1 000.
TEST_F(Hostile, AChainOfAThousandEndsWholeAndTheStackUseDoesNotGrowWithIt) {
    size_t used[2] = {0, 0};
    const unsigned lengths[2] = {10, 1000};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(lengths[k]);
        standin::reset();
        add(kVm, 4, kVmCreated);
        standin::setCurrentProcessId(kVm);
        const DWORD launched = spawn(kVm);
        std::vector<DWORD> chain;
        DWORD at = launched;
        for (unsigned i = 0; i < lengths[k]; ++i) chain.push_back(at = spawn(at));

        long result = -2;
        onThread(256 * 1024, [&] {
            StackProbe probe;
            probe.paint();
            result = killAllChild(launched);
            used[k] = probe.used();
        });

        EXPECT_EQ(0, result);
        std::reverse(chain.begin(), chain.end());
        EXPECT_EQ(chain, standin::terminations());
        EXPECT_TRUE(standin::alive(launched));
    }
    EXPECT_GT(used[0], 0u);
    EXPECT_LE(used[1], used[0] + 512) << "stack used for 10: " << used[0] << ", for 1000: " << used[1];
}

// With less than the kill's stack left, the plain function and the native end
// nothing and return -1; with enough, the same thread ends the tree.
TEST_F(Hostile, TooLittleStackLeftEndsNothing) {
    const DWORD launched = spawn(kVm);
    spawn(spawn(launched));
    long plain = 0, native = 0, enough = -2;
    onThread(256 * 1024, [&] {
        char *low, *frame;
        stackBounds(&low, &frame);
        const size_t left = 48 * 1024;
        // Uses the stack down to `left` bytes above its bottom, then calls in from there.
        auto from = [&](size_t leave, const std::function<void()>& call) {
            volatile char* room = static_cast<volatile char*>(alloca(static_cast<size_t>(frame - low) - leave));
            room[0] = 0;
            call();
        };
        from(left, [&] { plain = killAllChild(launched); });
        from(left, [&] { native = nativeKillAllChildren(launched); });
        from(rw::kTreeKillStack + 32 * 1024, [&] { enough = killAllChild(launched); });
    });
    EXPECT_EQ(-1, plain);
    EXPECT_EQ(-1, native);
    EXPECT_EQ(0, enough);
    EXPECT_EQ(2u, standin::terminations().size());
    EXPECT_EQ(kVm, rw::callerProcessId) << "the caller is recorded all the same";
}

}  // namespace
