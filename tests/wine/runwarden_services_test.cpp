// Wine's own service processes against a tree kill of their ids. They were
// started before this program (the test checks that first) and record a
// creator that has ended long ago: a broken link at the top of their ancestry,
// which the descent walk once counted as the caller's. None of them may end.
//
// This program runs in a Wine prefix of its own (tests/wine/own_prefix.sh,
// from CTest), so that a failure cannot end the services the other tests'
// prefix relies on.
#include <gtest/gtest.h>
#include "jninatives.h"
#include <jni.h>

#include <string>
#include <vector>

#include "runwarden/natives/runwarden.h"
#include "runwarden/procinfo/backend.h"
#include "treeutil.h"
#include "wineutil.h"

namespace {

ULONGLONG ownCreationTime() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

TEST(Services, SurviveATreeKillOfTheirIds) {
    Java_com_velmora_util_exec_ScriptProcessManager_init(nullptr, nullptr);
    ASSERT_EQ(rw::kBackendNative, rw::backendMode);
    const wineutil::RawSnapshot before = wineutil::rawProcessSnapshot();
    ASSERT_TRUE(before.ok());
    const ULONGLONG self = ownCreationTime();
    ASSERT_NE(0u, self);
    DWORD services = 0;
    for (const wineutil::RawProcess& p : before.processes)
        if (_wcsicmp(p.imageName.c_str(), L"services.exe") == 0) services = p.pid;
    ASSERT_NE(0u, services) << "Wine's services.exe runs in this prefix";
    const std::vector<DWORD> below = treeutil::rawDescendants(before, services);
    ASSERT_FALSE(below.empty()) << "services.exe has started its services";

    // What must survive: services.exe and everything below it, each created
    // before this program, each held open to see whether it ends.
    std::vector<DWORD> watched = below;
    watched.push_back(services);
    std::vector<HANDLE> handles;
    for (DWORD pid : watched) {
        const wineutil::RawProcess* p = before.find(pid);
        ASSERT_NE(nullptr, p);
        ASSERT_LT(p->createTime, self) << wineutil::narrow(p->imageName) << " was started before this program";
        HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
        ASSERT_NE(nullptr, h) << wineutil::narrow(p->imageName);
        handles.push_back(h);
    }

    EXPECT_EQ(0, killAllChild(services)) << "every child listed, every one passed over";
    EXPECT_EQ(0, Java_com_velmora_util_exec_ScriptProcessManager_killAllChildren(nullptr, nullptr,
                                                                                static_cast<jint>(services)));
    for (DWORD pid : below) {
        killAllChild(pid);  // -1 for those without children
        EXPECT_EQ(0, isMyChild(pid)) << pid;
    }

    const wineutil::RawSnapshot after = wineutil::rawProcessSnapshot();
    for (size_t i = 0; i < watched.size(); ++i) {
        const wineutil::RawProcess* then = before.find(watched[i]);
        const wineutil::RawProcess* now = after.find(watched[i]);
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(handles[i], 0)) << wineutil::narrow(then->imageName) << " ended";
        EXPECT_TRUE(now && now->createTime == then->createTime) << wineutil::narrow(then->imageName) << " is listed";
        CloseHandle(handles[i]);
    }
}

}  // namespace
