// createProcessIn under Wine. The JNI host's java/lang/Win32Process starts a
// real child the way a Java runtime does, with a raw CreateProcessW and no
// directory argument, so the child starts wherever the process's current
// directory is at that moment; childproc.exe reports where that was.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "jnihost.h"
#include "jninatives.h"
#include "processclass.h"
#include "wineutil.h"

extern "C" {
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);  // the library's: it creates the directory lock
}

namespace {

using jnihost::JniHost;
using wineutil::asCurrentFrom;
using wineutil::currentDirectory;
using wineutil::kProcessClass;

// Each test gets fresh temporary directories, an empty "start here" directory as the target,
// java/lang/Win32Process defined in host, and the current directory saved in before so that
// TearDown can put it back.
class CreateProcessIn : public ::testing::Test {
protected:
    // Linked in statically, the library is never loaded: do once what loading
    // it does.
    static void SetUpTestSuite() { DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr); }

    void SetUp() override {
        ASSERT_TRUE(base.valid() && reports.valid());
        target = base.file(L"start here");
        // The target is made inside base, so "start here" taken relative to base names the same
        // directory as the absolute target.
        ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
        // With Win32Process defined, createProcessIn starts children through its constructor, and
        // each started child is kept in started.
        wineutil::definePlatformProcessClass(host, started);
        before = currentDirectory();
        ASSERT_FALSE(before.empty());
    }
    void TearDown() override {
        // The current directory belongs to the whole process, so a case that changed it and then
        // stopped on a failed ASSERT would otherwise leave later tests starting somewhere else.
        SetCurrentDirectoryW(before.c_str());
        started.clear();  // ends every child by id
    }

    // childproc.exe reporting to reportFile, started in dir through vm.
    jobject createIn(const std::wstring& dir, const std::wstring& reportFile) {
        return createIn(host, dir, reportFile, nullptr);
    }
    static jobject createIn(JniHost& vm, const std::wstring& dir, const std::wstring& reportFile,
                            const std::vector<std::u16string>* environment,
                            const std::wstring& program = wineutil::helperPath()) {
        // Each wchar_t is copied into a char16_t one code unit at a time; both are 16 bits on
        // Windows, so the text is unchanged.
        const std::u16string d(dir.begin(), dir.end());
        const std::u16string p(program.begin(), program.end()), file(reportFile.begin(), reportFile.end());
        // In childproc's report mode, the child writes its report to file and exits 0.
        jobjectArray command = vm.newStringArray({p, u"report", file});
        // A null environment array makes the child inherit the environment.
        return Java_com_velmora_util_exec_Executor_createProcessIn(
            vm.env(), nullptr, vm.newString(d), command, environment ? vm.newStringArray(*environment) : nullptr);
    }

    wineutil::TempDir base, reports;
    std::wstring target, before;
    JniHost host;
    std::vector<wineutil::Child> started;
};

// Absolute, and relative to the current directory of the moment.
TEST_F(CreateProcessIn, TheChildStartsInTheRequestedDirectoryAndTheDirectoryIsRestored) {
    struct Case {
        const char* what;
        std::wstring cwd, dir;
    } const cases[] = {{"absolute", before, target}, {"relative", base.path(), L"start here"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SetCurrentDirectoryW(c.cwd.c_str()));
        // The expected directory is the platform's own spelling after making dir current from cwd,
        // which is the same call the child makes when it reports its directory.
        const std::wstring expected = asCurrentFrom(c.cwd, c.dir);
        ASSERT_FALSE(expected.empty());
        const std::wstring cwd = currentDirectory();
        const std::wstring file = reports.file(std::wstring(c.dir == target ? L"absolute" : L"relative") + L".txt");

        jobject process = createIn(c.dir, file);

        ASSERT_NE(nullptr, process) << host.pendingClass() << ": " << host.pendingMessage();
        EXPECT_FALSE(host.exceptionPending());
        EXPECT_EQ(kProcessClass, host.className(process));
        EXPECT_EQ(cwd, currentDirectory()) << "the directory afterwards is the one before";
        // started grows across the cases: it holds 1 child after the absolute case and 2 after the
        // relative one, so the expected size is 1 + 0 and then 1 + 1.
        ASSERT_EQ(1u + (c.dir == target ? 0u : 1u), started.size());
        const wineutil::Child& child = started.back();
        // The handle stored in the object's long field must be the handle of the child that the
        // constructor started.
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(child.handle()),
                  static_cast<ULONG_PTR>(host.field(process, "handle").j)) << "the object the constructor built";
        wineutil::Report report;
        ASSERT_TRUE(wineutil::waitForReport(file, &report, 20000, child.handle()));
        // A matching pid shows that this report came from this child and not from some other
        // process.
        EXPECT_EQ(child.pid(), report.pid);
        EXPECT_EQ(expected, report.cwd);
    }
    EXPECT_TRUE(host.jniErrors().empty());
    // Every string's characters that were taken through JNI were released again.
    EXPECT_EQ(0u, host.unreleasedStringChars());
}

TEST_F(CreateProcessIn, AMissingDirectoryIsRefusedAndNothingStarts) {
    // The directory does not exist, so it cannot be made current; the call has to fail before any
    // process is constructed.
    jobject process = createIn(base.file(L"missing"), reports.file(L"never.txt"));
    EXPECT_EQ(nullptr, process);
    EXPECT_EQ("java/io/IOException", host.pendingClass());
    EXPECT_EQ("Can't set new path.", host.pendingMessage());
    EXPECT_EQ(before, currentDirectory());
    EXPECT_TRUE(started.empty()) << "the constructor never ran";
    EXPECT_TRUE(host.jniErrors().empty());
    EXPECT_EQ(0u, host.unreleasedStringChars());
}

// A runtime without java/lang/Win32Process: the child comes from the
// runtime's Runtime.exec, in the requested directory (absolute or relative),
// with the environment array when one is given; a program that cannot be
// started gives the runtime's IOException with the directory restored.
TEST_F(CreateProcessIn, WithoutWin32ProcessRuntimeExecStartsTheChildInTheDirectory) {
    // vm is a separate host without Win32Process, so createProcessIn falls back to Runtime.exec
    // here, and host's started list stays untouched.
    JniHost vm;
    std::vector<wineutil::Child> execs;
    wineutil::definePlatformRuntime(vm, execs);
    const std::vector<std::u16string> environment = {u"RW_FROM_EXEC=yes", u"RW_SECOND=2"};
    struct Case {
        const char* what;
        std::wstring cwd, dir;
        const std::vector<std::u16string>* environment;
    } const cases[] = {{"absolute, inherited environment", before, target, nullptr},
                       {"relative, environment given", base.path(), L"start here", &environment}};
    // n names the report files exec1.txt and exec2.txt, and it also gives the size execs should
    // have after each case.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SetCurrentDirectoryW(c.cwd.c_str()));
        const std::wstring expected = asCurrentFrom(c.cwd, c.dir);
        ASSERT_FALSE(expected.empty());
        const std::wstring file = reports.file(L"exec" + std::to_wstring(++n) + L".txt");

        jobject process = createIn(vm, c.dir, file, c.environment);

        ASSERT_NE(nullptr, process) << vm.pendingClass() << ": " << vm.pendingMessage();
        EXPECT_FALSE(vm.exceptionPending());
        EXPECT_EQ("java/lang/ProcessImpl", vm.className(process));
        // The directory set for this case at the start of the loop has been restored.
        EXPECT_EQ(c.cwd, currentDirectory());
        ASSERT_EQ(static_cast<size_t>(n), execs.size());
        const wineutil::Child& child = execs.back();
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(child.handle()), static_cast<ULONG_PTR>(vm.field(process, "handle").j));
        wineutil::Report report;
        ASSERT_TRUE(wineutil::waitForReport(file, &report, 20000, child.handle()));
        EXPECT_EQ(expected, report.cwd);
        std::wstring value;
        if (c.environment) {
            EXPECT_TRUE(report.variable(L"RW_FROM_EXEC", &value) && value == L"yes");
            EXPECT_TRUE(report.variable(L"RW_SECOND", &value) && value == L"2");
        } else {
            EXPECT_FALSE(report.variable(L"RW_FROM_EXEC"));
            // 32768 is the size limit of an environment variable. A length of 0 (PATH is not set)
            // or a length of 32768 or more (the buffer is too small) fails the ASSERT.
            wchar_t path[32768];
            const DWORD length = GetEnvironmentVariableW(L"PATH", path, 32768);
            ASSERT_TRUE(length > 0 && length < 32768);
            // With no array given, the child inherits the environment, so its PATH equals this
            // process's PATH.
            EXPECT_TRUE(report.variable(L"PATH", &value) && value == path) << "the VM's environment";
        }
    }

    ASSERT_TRUE(SetCurrentDirectoryW(before.c_str()));
    // missing.exe cannot be started, so exec raises an IOException and returns null; the directory
    // must still be restored.
    EXPECT_EQ(nullptr, createIn(vm, target, reports.file(L"never.txt"), nullptr, base.file(L"missing.exe")));
    EXPECT_EQ("java/io/IOException", vm.pendingClass());
    EXPECT_EQ(before, currentDirectory());
    // The failed start adds no child, so execs keeps only the two children from the cases above.
    EXPECT_EQ(2u, execs.size());
    EXPECT_TRUE(vm.jniErrors().empty());
    EXPECT_EQ(0u, vm.unreleasedStringChars());
    EXPECT_TRUE(started.empty()) << "no Win32Process here";
}

}  // namespace
