// The fault guard of the native killAllChildren under Wine: faults raised
// inside a tree kill (provoked through the tree kill's probe) become -1 and
// leave the thread usable; exceptions outside a guarded call, and exceptions
// inside one that are not faults (warnings, informational and success codes),
// go on to the handlers that were there before. And the tree kill's stack
// check: a thread with nearly no stack left gets -1 promptly, and the process
// heap stays usable.
//
// The same tests run on x86 and x64. A handler of the test's own is registered
// as each architecture registers frame-based handlers: on the thread's fs:0
// chain on x86, in the unwind information of the function on x64 (GCC has no
// __try on either: a few lines of assembly do it).
#include <gtest/gtest.h>
#include "jninatives.h"
#include <intrin.h>
#include <jni.h>
#include <malloc.h>

#include <string>

#include "runwarden/natives/runwarden.h"
#include "runwarden/natives/treekill.h"
#include "runwarden/procinfo/backend.h"
#include "treeutil.h"
#include "wineutil.h"

namespace {

using treeutil::Tree;

jint killAllChildren(DWORD pid) {
    return Java_com_velmora_util_exec_ScriptProcessManager_killAllChildren(nullptr, nullptr, static_cast<jint>(pid));
}

bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

volatile LONG probeCalls = 0;

// ---------------------------------------------------------------- faults

volatile int recursionStop = -1;  // never reached: keeps the recursion from looking infinite to the compiler

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == recursionStop) return frame[0];
    return recurse(depth + 1) + frame[0];
}

volatile int* volatile unmapped = reinterpret_cast<volatile int*>(0x10);
volatile int zero = 0;

void overflowStack(DWORD) {
    InterlockedIncrement(&probeCalls);
    recurse(0);
}
void readUnmapped(DWORD) {
    InterlockedIncrement(&probeCalls);
    (void)*unmapped;
}
void divideByZero(DWORD) {
    InterlockedIncrement(&probeCalls);
    int dividend = 1;
    __asm__ volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(zero) : "edx");  // a real division, not folded
}
void illegalInstruction(DWORD) {
    InterlockedIncrement(&probeCalls);
    __asm__ volatile("ud2");
}
void softwareException(DWORD) {
    InterlockedIncrement(&probeCalls);
    RaiseException(0xE0520001, 0, 0, nullptr);  // an application's own error code
}

// The code of the last error-severity exception raised on the watched thread,
// seen by a vectored handler registered after the guard's and therefore
// called before it: the exception the guard took. It only records (a stack
// overflow runs it on what is left of the stack) and passes everything on.
volatile LONG seenCode = 0;
volatile DWORD watchedThread = 0;

LONG CALLBACK recordFault(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (GetCurrentThreadId() == watchedThread && (code & 0xC0000000u) == 0xC0000000u)
        InterlockedExchange(&seenCode, static_cast<LONG>(code));
    return EXCEPTION_CONTINUE_SEARCH;
}

class FaultGuard : public ::testing::Test {
protected:
    void SetUp() override {
        probeCalls = 0;
        Java_com_velmora_util_exec_ScriptProcessManager_init(nullptr, nullptr);
        ASSERT_EQ(rw::kBackendNative, rw::backendMode);
    }
    void TearDown() override { rw::treeKillProbe = nullptr; }
};

// Each fault comes before anything is ended, so the tree stays whole until the
// last, unprovoked tree kill, which shows the thread is usable again. The
// exception the guard took is the fault itself: a second overflow on the same
// thread is a stack overflow again (without the guard page restored it would
// arrive as an access violation at the stack's end).
TEST_F(FaultGuard, FaultsInsideATreeKillGiveMinusOneAndTheThreadGoesOn) {
    Tree tree;
    ASSERT_EQ("", tree.launch(1, 1));
    const Tree::Node& child = tree.nodes().at(0);
    // A guarded call on a leaf (nothing to end) puts the guard's handler in
    // place, so that recordFault, registered after it, runs before it.
    ASSERT_EQ(0, killAllChildren(child.pid));
    void* const recorder = AddVectoredExceptionHandler(1, recordFault);
    ASSERT_NE(nullptr, recorder);
    watchedThread = GetCurrentThreadId();

    struct Case {
        const char* what;
        void (*probe)(DWORD);
        DWORD code;
    };
    const Case cases[] = {
        {"stack overflow", overflowStack, EXCEPTION_STACK_OVERFLOW},
        {"second stack overflow on the same thread", overflowStack, EXCEPTION_STACK_OVERFLOW},
        {"access violation", readUnmapped, EXCEPTION_ACCESS_VIOLATION},
        {"integer division by zero", divideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {"illegal instruction", illegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION},
        {"software exception", softwareException, 0xE0520001},
        {"stack overflow after other faults", overflowStack, EXCEPTION_STACK_OVERFLOW},
    };
    for (const Case& c : cases) {
        const LONG callsBefore = probeCalls;
        seenCode = 0;
        rw::treeKillProbe = c.probe;
        EXPECT_EQ(-1, killAllChildren(tree.rootPid())) << c.what;
        EXPECT_EQ(callsBefore + 1, probeCalls) << c.what << ": the fault came from the probe";
        EXPECT_EQ(c.code, static_cast<DWORD>(seenCode)) << c.what << ": the exception the guard took";
        EXPECT_TRUE(running(child.handle)) << c.what;
    }
    watchedThread = 0;
    RemoveVectoredExceptionHandler(recorder);

    rw::treeKillProbe = nullptr;
    EXPECT_EQ(0, killAllChildren(tree.rootPid()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.handle, 10000));
    EXPECT_TRUE(tree.rootRunning());
}

// ---------------------------------------------------------------- passing on

// A structured exception handler of the test's own, a frame-based handler of
// the function that loads (GCC has no __try): it resolves an access violation
// of a load through a null pointer held in EAX (RAX on x64) by pointing that
// register at readable memory and resuming, so the load runs again and
// succeeds.
volatile LONG ownHandlerCalls = 0;
int readable = 42;

#ifdef _WIN64
// Referenced only from the assembly below: kept by `used`.
extern "C" __attribute__((used)) EXCEPTION_DISPOSITION ownHandler(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || context->Rax != 0) return ExceptionContinueSearch;
    InterlockedIncrement(&ownHandlerCalls);
    context->Rax = reinterpret_cast<DWORD64>(&readable);
    return ExceptionContinueExecution;
}

// Loads through a null pointer; gives the value loaded. Its unwind information
// names ownHandler as its exception handler.
extern "C" int loadThroughNullUnderOwnHandler();
__asm__(
    ".text\n"
    ".def loadThroughNullUnderOwnHandler; .scl 3; .type 32; .endef\n"
    ".seh_proc loadThroughNullUnderOwnHandler\n"
    "loadThroughNullUnderOwnHandler:\n"
    "  .seh_handler ownHandler, @except\n"
    "  subq $40, %rsp\n"
    "  .seh_stackalloc 40\n"
    "  .seh_endprologue\n"
    "  xorl %eax, %eax\n"
    "  movl (%rax), %eax\n"
    "  addq $40, %rsp\n"
    "  ret\n"
    ".seh_endproc\n");
#else
// A record of the thread's handler chain (fs:0).
struct SehRecord {
    SehRecord* next;
    void* handler;
};

extern "C" EXCEPTION_DISPOSITION __cdecl ownHandler(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || context->Eax != 0) return ExceptionContinueSearch;
    InterlockedIncrement(&ownHandlerCalls);
    context->Eax = reinterpret_cast<DWORD>(&readable);
    return ExceptionContinueExecution;
}

// Loads through a null pointer under ownHandler; gives the value loaded.
__attribute__((noinline)) int loadThroughNullUnderOwnHandler() {
    SehRecord record = {reinterpret_cast<SehRecord*>(__readfsdword(0)), reinterpret_cast<void*>(ownHandler)};
    __writefsdword(0, reinterpret_cast<DWORD>(&record));
    int value;
    __asm__ volatile("movl (%%eax), %0" : "=r"(value) : "a"(0) : "memory");
    __writefsdword(0, reinterpret_cast<DWORD>(record.next));
    return value;
}
#endif

HANDLE probeEntered;
HANDLE probeRelease;

void waitInsideTheGuard(DWORD) {
    InterlockedIncrement(&probeCalls);
    SetEvent(probeEntered);
    WaitForSingleObject(probeRelease, 30000);
}

DWORD WINAPI guardedTreeKillThread(void* pid) {
    return static_cast<DWORD>(killAllChildren(*static_cast<DWORD*>(pid)));
}

TEST_F(FaultGuard, ExceptionsOutsideAGuardedCallReachTheirOwnHandlers) {
    Tree tree;
    ASSERT_EQ("", tree.launch(1, 1));
    DWORD root = tree.rootPid();
    const Tree::Node& child = tree.nodes().at(0);
    // A guarded call has run (and found only a leaf), so the guard's handler is in place.
    EXPECT_EQ(0, killAllChildren(child.pid));

    ownHandlerCalls = 0;
    EXPECT_EQ(42, loadThroughNullUnderOwnHandler()) << "no guarded call running";
    EXPECT_EQ(1, ownHandlerCalls);

    // A guarded call in progress on another thread guards that thread only.
    probeEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    probeRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(probeEntered && probeRelease);
    rw::treeKillProbe = waitInsideTheGuard;
    HANDLE thread = CreateThread(nullptr, 0, guardedTreeKillThread, &root, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    const bool entered = WaitForSingleObject(probeEntered, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(entered);
    if (entered) {
        EXPECT_EQ(42, loadThroughNullUnderOwnHandler()) << "a guarded call running on another thread";
        EXPECT_EQ(2, ownHandlerCalls);
    }
    SetEvent(probeRelease);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
    DWORD result = 1;
    GetExitCodeThread(thread, &result);
    EXPECT_EQ(0u, result) << "the other thread's tree kill went on undisturbed";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.handle, 10000));
    CloseHandle(thread);
    CloseHandle(probeEntered);
    CloseHandle(probeRelease);
}

// ---------------------------------------------------------------- not faults

volatile LONG raisedCode = 0;
volatile LONG raisedHandlerCalls = 0;

// Continues after RaiseException of raisedCode. (On x64 referenced only from
// assembly: kept by `used`.)
extern "C" __attribute__((used)) EXCEPTION_DISPOSITION __cdecl continueRaised(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (record->ExceptionCode != static_cast<DWORD>(raisedCode)) return ExceptionContinueSearch;
    InterlockedIncrement(&raisedHandlerCalls);
    return ExceptionContinueExecution;
}

#ifdef _WIN64
// RaiseException(code, 0, 0, nullptr) from a function whose unwind information
// names continueRaised as its exception handler.
extern "C" void raiseUnderContinueRaised(DWORD code);
__asm__(
    ".text\n"
    ".def raiseUnderContinueRaised; .scl 3; .type 32; .endef\n"
    ".seh_proc raiseUnderContinueRaised\n"
    "raiseUnderContinueRaised:\n"
    "  .seh_handler continueRaised, @except\n"
    "  subq $40, %rsp\n"
    "  .seh_stackalloc 40\n"
    "  .seh_endprologue\n"
    "  xorl %edx, %edx\n"
    "  xorl %r8d, %r8d\n"
    "  xorl %r9d, %r9d\n"
    "  call *__imp_RaiseException(%rip)\n"
    "  nop\n"
    "  addq $40, %rsp\n"
    "  ret\n"
    ".seh_endproc\n");

// A probe that raises raisedCode under a handler of its own, which lies behind
// the guard's vectored handler: the guard sees the exception first.
__attribute__((noinline)) void raiseUnderOwnHandler(DWORD) {
    InterlockedIncrement(&probeCalls);
    raiseUnderContinueRaised(static_cast<DWORD>(raisedCode));
}
#else
// A probe that raises raisedCode under a handler of its own, which lies behind
// the guard's vectored handler: the guard sees the exception first.
__attribute__((noinline)) void raiseUnderOwnHandler(DWORD) {
    InterlockedIncrement(&probeCalls);
    SehRecord record = {reinterpret_cast<SehRecord*>(__readfsdword(0)), reinterpret_cast<void*>(continueRaised)};
    __writefsdword(0, reinterpret_cast<DWORD>(&record));
    RaiseException(static_cast<DWORD>(raisedCode), 0, 0, nullptr);
    __writefsdword(0, reinterpret_cast<DWORD>(record.next));
}
#endif

// A Java VM manages its thread stacks with guard pages of its own, debuggers
// rely on breakpoints and single steps: the guard takes error-severity
// exceptions only, and the tree kill goes on undisturbed.
TEST_F(FaultGuard, ExceptionsThatAreNotFaultsGoOnToTheirOwnHandlersDuringATreeKill) {
    struct Case {
        const char* what;
        DWORD code;
    } const cases[] = {
        {"guard page (warning)", 0x80000001},
        {"buffer overflow (warning)", 0x80000005},
        {"an application's informational code", 0x60520001},
        {"an application's success code", 0x20520001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        ASSERT_EQ("", tree.launch(1, 1));
        const Tree::Node& child = tree.nodes().at(0);
        probeCalls = 0;
        raisedHandlerCalls = 0;
        raisedCode = static_cast<LONG>(c.code);
        rw::treeKillProbe = raiseUnderOwnHandler;

        EXPECT_EQ(0, killAllChildren(tree.rootPid()));

        rw::treeKillProbe = nullptr;
        EXPECT_GT(probeCalls, 0);
        EXPECT_EQ(probeCalls, raisedHandlerCalls) << "every one reached the handler behind the guard";
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.handle, 10000)) << "the tree kill went on";
    }
}

// ---------------------------------------------------------------- stack

struct LowStackCall {
    size_t leave;  // bytes of stack left above the stack's lowest address when the call is made
    DWORD pid;
    jint result;
};

// Uses up this thread's stack down to `leave` bytes above its bottom, then
// calls the native from there.
DWORD WINAPI callWithLittleStack(void* arg) {
    auto* call = static_cast<LowStackCall*>(arg);
    char* frame = static_cast<char*>(__builtin_frame_address(0));
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(frame, &info, sizeof info) != sizeof info) return 1;
    const size_t above = static_cast<size_t>(frame - static_cast<char*>(info.AllocationBase));
    if (above < call->leave + 1024) return 1;
    volatile char* room = static_cast<volatile char*>(alloca(above - call->leave - 512));
    room[0] = 0;
    call->result = killAllChildren(call->pid);
    return room[0];
}

DWORD WINAPI allocateAndRelease(void*) {
    for (int i = 0; i < 1000; ++i) {
        void* block = HeapAlloc(GetProcessHeap(), 0, 16 + i);
        if (!block) return 1;
        HeapFree(GetProcessHeap(), 0, block);
        void* crt = malloc(16 + i);
        if (!crt) return 1;
        free(crt);
    }
    return 0;
}

// Runs fn on a fresh thread (a stack of Wine's default size) and waits for it,
// up to timeoutMs; true when it finished with exit code 0 in time.
bool onFreshThread(LPTHREAD_START_ROUTINE fn, void* arg, DWORD timeoutMs) {
    HANDLE thread = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
    if (!thread) return false;
    const bool finished = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    DWORD code = 1;
    if (finished) GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return finished && code == 0;
}

// A thread whose stack is nearly used up calls killAllChildren, over a sweep
// of the stack left (an overflow inside the platform's heap code once left the
// heap's lock held for good, at one depth of the range): below what the tree
// kill needs it returns -1 at once and ends nothing; above, it ends the tree;
// after every call another thread can still allocate. The sweep starts at
// 8 KiB: with less, the thread runs into the guard pages at the bottom of its
// stack (Wine keeps a few) before it can call anything at all.
TEST_F(FaultGuard, AThreadWithNearlyNoStackLeftGetsMinusOnePromptlyAndTheHeapStaysUsable) {
    Tree tree;
    ASSERT_EQ("", tree.launch(1, 1));
    const Tree::Node& child = tree.nodes().at(0);
    constexpr size_t kNeeded = rw::kTreeKillStack;
    for (size_t leave = 8 * 1024; leave <= kNeeded + 32 * 1024; leave += 1024) {
        SCOPED_TRACE(std::to_string(leave / 1024) + " KiB left");
        LowStackCall call = {leave, tree.rootPid(), 7};
        ASSERT_TRUE(onFreshThread(callWithLittleStack, &call, 30000)) << "the call returns promptly";
        if (leave + 2048 <= kNeeded) {
            EXPECT_EQ(-1, call.result);
            EXPECT_TRUE(running(child.handle)) << "nothing ended";
        } else if (leave >= kNeeded + 2048) {
            EXPECT_EQ(0, call.result);
        }
        ASSERT_TRUE(onFreshThread(allocateAndRelease, nullptr, 30000)) << "another thread can allocate";
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.handle, 10000)) << "a call with enough stack ended the tree";
    EXPECT_TRUE(tree.rootRunning());
}

}  // namespace
