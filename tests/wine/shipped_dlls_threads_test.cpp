// Threads that come and go while the three shipped DLLs are loaded: each thread
// calls into all three (the tree kill through its fault guard, a query, the
// environment natives, createProcessIn) and ends, one after another. The DLLs
// carry no TLS directory and run no C runtime code of their own when a thread
// starts or ends, so nothing may be kept per thread: the process's open handles
// and its heap and private bytes are taken after a warm-up and again after the
// measured threads, and must not grow.
//
// Sizes: short by default (200 threads); RW_RELIABILITY=full gives 5 000.
#include <gtest/gtest.h>
#include <jni.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "jnihost.h"
#include "reliability.h"
#include "wineutil.h"

namespace {

using jnihost::JniHost;
using reliability::bySize;
using reliability::figure;
using reliability::Usage;

using reliability::kHeapSlack;
using reliability::kPrivateSlack;

struct Loaded {
    reliability::Runwarden rw;
    reliability::Dirlaunch dl;
    reliability::Varbridge vb;
};

// What one thread does, and what it found.
struct Work {
    Loaded* dlls;
    DWORD sleeper;             // a running process without children
    std::u16string directory;  // where createProcessIn switches to
    int round;
    bool ok;
    std::string failure;
};

void fail(Work* w, const std::string& what) {
    if (w->failure.empty()) w->failure = what;
    w->ok = false;
}

DWORD WINAPI threadBody(void* arg) {
    Work* w = static_cast<Work*>(arg);
    Loaded& d = *w->dlls;
    JniHost host;
    // A process class whose constructor starts nothing: createProcessIn's own
    // work (the lock, the switch of directory and back) is what runs here.
    host.defineClass("java/lang/Win32Process", {{"handle", "J"}});
    host.defineConstructor("java/lang/Win32Process", "([Ljava/lang/String;[Ljava/lang/String;)V",
                           [](jobject, const std::vector<jvalue>&) {});

    // The tree kill runs inside the fault guard, which keeps the guarded call's
    // frame in a TLS slot of this thread for the length of the call.
    if (d.rw.killAllChildren(host.env(), nullptr, static_cast<jint>(w->sleeper)) != 0) fail(w, "killAllChildren");
    if (d.rw.childProcessesCount(host.env(), nullptr, static_cast<jint>(GetCurrentProcessId())) < 1)
        fail(w, "childProcessesCount");
    wchar_t name[2 * MAX_PATH + 1];
    if (d.rw.getProcessModuleName(GetCurrentProcessId(), name, 2 * MAX_PATH + 1) != 0) fail(w, "GetProcessModuleName");

    char value[16];
    snprintf(value, sizeof value, "t%07d", w->round);  // one length: the runtime's copies keep their size
    if (d.vb.setEnvironment(host.env(), nullptr, host.newStringUtf8("RW_THREADS_VALUE"), host.newStringUtf8(value)) !=
        JNI_TRUE)
        fail(w, "setEnvironment");
    jstring back = d.vb.getEnvironment(host.env(), nullptr, host.newStringUtf8("RW_THREADS_VALUE"));
    if (!back || host.utf8(back) != value) fail(w, "getEnvironment");

    jobject process = d.dl.createProcessIn(host.env(), nullptr, host.newString(w->directory),
                                           host.newStringArray({u"program.exe"}), nullptr);
    if (!process || host.exceptionPending()) fail(w, "createProcessIn");
    if (!host.jniErrors().empty()) fail(w, "JNI misuse: " + host.jniErrors().front());
    return 0;
}

// Runs one thread to its end; false with the reason when it did not do its work.
bool runThread(Work* w) {
    w->ok = true;
    HANDLE thread = CreateThread(nullptr, 0, threadBody, w, 0, nullptr);
    if (!thread) {
        fail(w, "CreateThread: error " + std::to_string(GetLastError()));
        return false;
    }
    const bool ended = WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (!ended) fail(w, "the thread did not end");
    return w->ok;
}

TEST(Threads, ThreadsThatComeAndGoLeaveHandlesAndMemoryFlat) {
    static Loaded dlls;  // a VM keeps its native libraries for the rest of its life
    std::string missing = dlls.rw.load();
    if (missing.empty()) missing = dlls.dl.load();
    if (missing.empty()) missing = dlls.vb.load();
    ASSERT_EQ("", missing);
    dlls.rw.init(nullptr, nullptr);

    wineutil::Child sleeper = wineutil::childproc({L"sleep"});
    ASSERT_TRUE(sleeper.started()) << "error " << sleeper.error();
    wineutil::TempDir dir;
    ASSERT_TRUE(dir.valid());
    wchar_t cwd[MAX_PATH * 2];
    ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH * 2, cwd));

    Work w{&dlls, sleeper.pid(), std::u16string(dir.path().begin(), dir.path().end()), 0, true, std::string()};
    int failed = 0;
    for (int i = 0; i < 20; ++i, ++w.round)  // warm-up: first-use allocations, the runtime's tables
        if (!runThread(&w)) ++failed;
    const Usage before = reliability::measureUsage();
    const int n = bySize(200, 5000);
    for (int i = 0; i < n; ++i, ++w.round)
        if (!runThread(&w)) ++failed;
    const Usage after = reliability::measureUsage();

    const long handles = after.handles - before.handles;
    const long system =
        before.systemHandles >= 0 && after.systemHandles >= 0 ? after.systemHandles - before.systemHandles : 0;
    const long long heap = after.heapBytes - before.heapBytes;
    const long long priv = after.privateBytes - before.privateBytes;
    figure("threads: size %s; %d threads, one after another, each calling all three DLLs", reliability::sizeName(),
           n);
    figure("threads | handles %+ld | sys handles %+ld | heap bytes %+lld | private KiB %+lld | failed %d", handles,
           system, heap, priv / 1024, failed);

    EXPECT_EQ(0, failed) << w.failure;
    EXPECT_EQ(0, handles) << "open handles (census)";
    if (before.systemHandles >= 0 && after.systemHandles >= 0)
        EXPECT_EQ(0, system) << "this process's entries in the system handle table";
    EXPECT_GE(before.heapBytes, 0);
    EXPECT_LE(heap, kHeapSlack) << "heap bytes";
    EXPECT_GE(before.privateBytes, 0);
    EXPECT_LE(priv, kPrivateSlack) << "private bytes";
    EXPECT_TRUE(sleeper.running()) << "the tree kill of a process without children ends nothing";
    wchar_t now[MAX_PATH * 2];
    EXPECT_NE(0u, GetCurrentDirectoryW(MAX_PATH * 2, now));
    EXPECT_STREQ(cwd, now) << "every createProcessIn restored the directory";
    _putenv("RW_THREADS_VALUE=");
}

}  // namespace
