// Back-end selection and binding on the stand-in.
#include <gtest/gtest.h>
#include "freshrunwarden.h"
#include <standin/control.h>

#include <string.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runwarden/procinfo/backend.h"

namespace {

class Backend : public ::testing::Test {
protected:
    // freshRunwarden runs before every test, so each test makes its own call to Win32Ext_VersionOK
    // and reads rw::backendMode and the bound tables directly afterwards.
    void SetUp() override {
        freshRunwarden();
    }

    // True only when all five Toolhelp pointers are null, which shows that a failed Toolhelp
    // binding records none of them rather than a partial set.
    static bool toolhelpUnbound() {
        const rw::ToolhelpServices& t = rw::toolhelpServices;
        return !t.createSnapshot && !t.process32First && !t.process32Next && !t.thread32First && !t.thread32Next;
    }
    // True only when all five pointers are non-null, the state a Toolhelp selection must leave
    // behind.
    static bool toolhelpBound() {
        const rw::ToolhelpServices& t = rw::toolhelpServices;
        return t.createSnapshot && t.process32First && t.process32Next && t.thread32First && t.thread32Next;
    }
};

TEST_F(Backend, PrefersTheNativeServicesWhereBothExist) {
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNative, rw::backendMode);
}

TEST_F(Backend, PrefersTheNativeServicesOnThe9xFamilyToo) {
    standin::setPlatformId(VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNative, rw::backendMode);
}

// Only one native export is hidden, yet querySystemInformation stays null although its export
// could be found, so native pointers are recorded only as a complete set.
TEST_F(Backend, FallsBackToToolhelpWithoutTheNativeServices) {
    standin::hideExport("NtQueryInformationProcess");
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendToolhelp, rw::backendMode);
    EXPECT_EQ(nullptr, rw::nativeServices.querySystemInformation) << "a half binding is never recorded";
}

// Whatever piece of the NT services is missing, and whatever the platform id.
struct MissingNativePiece {
    // Row label, used by PrintTo and as the test name suffix.
    const char* name;
    // Module to hide when non-null; exportName below is hidden when non-null, so a row can take
    // away a whole module or a single export.
    const char* module;
    const char* exportName;
    // Platform id set before the selection, so the 9x row shows that the fallback does not depend
    // on the platform.
    DWORD platform;
    friend void PrintTo(const MissingNativePiece& row, std::ostream* os) { *os << row.name; }
};

// Three rows: all of NTDLL hidden, NtQuerySystemInformation hidden, and NtQueryInformationProcess
// hidden on the 9x platform id.
const MissingNativePiece kMissingNativePieces[] = {
    {"Ntdll", "NTDLL", nullptr, VER_PLATFORM_WIN32_NT},
    {"NtQuerySystemInformation", nullptr, "NtQuerySystemInformation", VER_PLATFORM_WIN32_NT},
    {"NtQueryInformationProcessOn9x", nullptr, "NtQueryInformationProcess", VER_PLATFORM_WIN32_WINDOWS},
};

class BackendWithoutNative : public Backend, public ::testing::WithParamInterface<MissingNativePiece> {};

// The lambda names each instance after its row, for example Rows/BackendWithoutNative/Ntdll.
INSTANTIATE_TEST_SUITE_P(Rows, BackendWithoutNative, ::testing::ValuesIn(kMissingNativePieces),
                         [](const ::testing::TestParamInfo<MissingNativePiece>& info) { return info.param.name; });

TEST_P(BackendWithoutNative, AnyMissingNativePieceSelectsToolhelp) {
    const MissingNativePiece& c = GetParam();
    standin::setPlatformId(c.platform);
    if (c.module) standin::hideModule(c.module);
    if (c.exportName) standin::hideExport(c.exportName);
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendToolhelp, rw::backendMode);
    EXPECT_TRUE(toolhelpBound());
    // Both native pointers must stay null after the fallback, whichever piece was missing.
    EXPECT_EQ(nullptr, rw::nativeServices.querySystemInformation);
    EXPECT_EQ(nullptr, rw::nativeServices.queryInformationProcess);
}

// Without the NT services, each Toolhelp function in turn missing.
class BackendWithoutOneToolhelpFunction : public Backend, public ::testing::WithParamInterface<const char*> {};

// One row per Toolhelp export; the parameter is both the export to hide and the test name suffix.
INSTANTIATE_TEST_SUITE_P(Rows, BackendWithoutOneToolhelpFunction,
                         ::testing::Values("CreateToolhelp32Snapshot", "Process32First", "Process32Next",
                                           "Thread32First", "Thread32Next"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(BackendWithoutOneToolhelpFunction, OneMissingToolhelpFunctionSelectsNone) {
    // A native mode is preset so that the kBackendNone check shows a failed selection writes the
    // mode instead of leaving the old value.
    rw::backendMode = rw::kBackendNative;  // a stale selection is overwritten
    // NTDLL is hidden so the Toolhelp attempt is reached at all.
    standin::hideModule("NTDLL");
    standin::hideExport(GetParam());
    EXPECT_EQ(0u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNone, rw::backendMode);
    EXPECT_TRUE(toolhelpUnbound()) << "none of the five is recorded";
}

// With neither module present the call answers 0 and selects nothing.
TEST_F(Backend, MissingKernel32SelectsNone) {
    standin::hideModule("NTDLL");
    standin::hideModule("KERNEL32");
    EXPECT_EQ(0u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNone, rw::backendMode);
}

TEST_F(Backend, SecondNativeSelectionReusesTheBoundEntryPoints) {
    ASSERT_EQ(1u, Win32Ext_VersionOK());
    const auto bound = rw::nativeServices;
    // Lookup counters are read after the first selection, so any later difference comes from the
    // second call alone.
    const unsigned modules = standin::moduleLookups(), exports = standin::exportLookups();
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNative, rw::backendMode);
    EXPECT_EQ(modules, standin::moduleLookups());
    EXPECT_EQ(exports, standin::exportLookups());
    // The same pointer after the second call, with no new lookups, shows a complete native binding
    // is kept and reused.
    EXPECT_EQ(bound.querySystemInformation, rw::nativeServices.querySystemInformation);
}

// After a Toolhelp selection the NT services are looked for again (they may
// have become available), but the bound Toolhelp functions are re-used.
TEST_F(Backend, SecondToolhelpSelectionLooksOnlyForTheNativeServices) {
    standin::hideExport("NtQuerySystemInformation");
    ASSERT_EQ(1u, Win32Ext_VersionOK());
    ASSERT_EQ(rw::kBackendToolhelp, rw::backendMode);
    // Counters read after the first Toolhelp selection; exactly one more module and one more
    // export lookup means the native attempt stops at the hidden export and the five Toolhelp
    // exports are not looked up again.
    const unsigned modules = standin::moduleLookups(), exports = standin::exportLookups();
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendToolhelp, rw::backendMode);
    EXPECT_EQ(modules + 1, standin::moduleLookups()) << "NTDLL only";
    EXPECT_EQ(exports + 1, standin::exportLookups()) << "NtQuerySystemInformation only";
}

// Three calls with the environment changed between them: Toolhelp fails (0), then binds once
// Thread32Next is visible, then native wins after a full reset, so neither a failure nor a
// Toolhelp selection is cached against a later, better result.
TEST_F(Backend, FailedBindingsAreTriedAgainOnTheNextCall) {
    standin::hideModule("NTDLL");
    standin::hideExport("Thread32Next");
    ASSERT_EQ(0u, Win32Ext_VersionOK());

    standin::reset();  // the services appear
    standin::hideModule("NTDLL");
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendToolhelp, rw::backendMode);

    standin::reset();
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNative, rw::backendMode) << "the native back end wins once it can be bound";
}

// Our documented choice: a failed version query never leads to the Toolhelp
// attempt, even where Toolhelp was bound before; the NT services still win.
TEST_F(Backend, FailedVersionQueryStillSelectsTheNativeServices) {
    // The version query fails but every NT export is present, and the call still answers 1 with
    // the native mode.
    standin::failVersionQuery(true);
    EXPECT_EQ(1u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNative, rw::backendMode);
}

TEST_F(Backend, FailedVersionQueryNeverTriesToolhelp) {
    standin::hideModule("NTDLL");
    ASSERT_EQ(1u, Win32Ext_VersionOK());  // Toolhelp bound while the query works
    standin::failVersionQuery(true);
    // Lookups are counted from here so the check below covers only the call made while the version
    // query fails.
    const unsigned exports = standin::exportLookups();
    EXPECT_EQ(0u, Win32Ext_VersionOK());
    EXPECT_EQ(rw::kBackendNone, rw::backendMode);
    // No new export lookup: with the version query failing the Toolhelp attempt is skipped, and
    // the earlier Toolhelp binding does not let the call answer 1.
    EXPECT_EQ(exports, standin::exportLookups());
}

// Every member of the family answers 1151 while no back end is selected and
// leaves its out-parameters alone; GetCPUUsage alone writes 0.
TEST_F(Backend, EveryQueryAnswers1151BeforeSelection) {
    // Fill pattern for every output; any write by a query changes at least one marked value.
    constexpr DWORD kMark = 0xA5A5A5A5;
    // Outs holds one of each kind of output the queries take; the constructor fills the raw record
    // and the time structure with 0xA5 bytes.
    struct Outs {
        DWORD a[4] = {kMark, kMark, kMark, kMark};
        DWORD k = kMark;
        WCHAR name[4] = {0xA5A5, 0xA5A5, 0xA5A5, 0xA5A5};
        BYTE record[136];
        Win32ExtSystemTime time;
        unsigned long long t = 0xA5A5A5A5A5A5A5A5ull;
        long usage = static_cast<long>(kMark);
        Outs() {
            memset(record, 0xA5, sizeof record);
            memset(&time, 0xA5, sizeof time);
        }
        // Compares against a freshly built Outs, so the mark pattern is defined only in the member
        // initializers and the constructor.
        bool untouched() const {
            Outs fresh;
            return memcmp(a, fresh.a, sizeof a) == 0 && k == kMark && memcmp(name, fresh.name, sizeof name) == 0 &&
                   memcmp(record, fresh.record, sizeof record) == 0 && memcmp(&time, &fresh.time, sizeof time) == 0 &&
                   t == fresh.t && usage == fresh.usage;
        }
    };
    struct Query {
        const char* name;
        std::function<ULONG(Outs&)> call;
    };
    // Every query gets process id 1000 and buffers of four elements, so a query that went on to a
    // back end would have room to write.
    const std::vector<Query> queries = {
        {"GetProcessInformation", [](Outs& o) { return GetProcessInformation(1000, o.record); }},
        {"GetProcessModuleName", [](Outs& o) { return GetProcessModuleName(1000, o.name, 4); }},
        {"GetParentProcessId", [](Outs& o) { return GetParentProcessId(1000, &o.k); }},
        {"GetChildProcesses", [](Outs& o) { return GetChildProcesses(0, o.a, 4, &o.k); }},
        {"GetNumberOfProcesses", [](Outs& o) { return GetNumberOfProcesses(&o.k); }},
        {"GetProcessThreadHandles", [](Outs& o) { return GetProcessThreadHandles(1000, o.a, 4, &o.k); }},
        {"GetProcessHandle", [](Outs& o) { return GetProcessHandle(1000, &o.k); }},
        {"GetProcessThreadIds", [](Outs& o) { return GetProcessThreadIds(1000, o.a, 4, &o.k); }},
        {"GetProcessCommitCharge", [](Outs& o) { return GetProcessCommitCharge(1000, &o.k); }},
        {"GetProcessCreationTime", [](Outs& o) { return GetProcessCreationTime(1000, &o.time); }},
        {"GetProcessUserTime", [](Outs& o) { return GetProcessUserTime(1000, &o.t); }},
        {"GetProcessKernelTime", [](Outs& o) { return GetProcessKernelTime(1000, &o.t); }},
        {"GetProcessBasePriority", [](Outs& o) { return GetProcessBasePriority(1000, &o.k); }},
        {"GetProcessID", [](Outs& o) { return GetProcessID(GetCurrentProcess(), &o.k); }},
    };

    auto checkAll = [&] {
        for (const Query& q : queries) {
            SCOPED_TRACE(q.name);
            Outs o;
            // 1151 is the answer expected while no back end is selected, from each query in the
            // table.
            EXPECT_EQ(1151u, q.call(o));
            EXPECT_TRUE(o.untouched());
        }
        // GetCPUUsage is checked apart from the table because it writes 0 to its output instead of
        // leaving it marked.
        LONG usage = 77;
        EXPECT_EQ(1151u, GetCPUUsage(&usage));
        EXPECT_EQ(0, usage);
        // A null pointer still gets 1151, so the back-end check comes before the null check.
        EXPECT_EQ(1151u, GetCPUUsage(nullptr)) << "no back end comes before the null check";
        // No NT call and no snapshot shows every query returned before reaching either back end.
        EXPECT_TRUE(standin::ntCalls().empty());
        EXPECT_EQ(0u, standin::toolhelpSnapshots());
    };
    {
        SCOPED_TRACE("never selected");
        checkAll();
    }
    {
        // A selection that found nothing must leave the queries in the same state as no selection
        // at all.
        SCOPED_TRACE("after a selection that found nothing");
        standin::hideModule("NTDLL");
        standin::hideModule("KERNEL32");
        ASSERT_EQ(0u, Win32Ext_VersionOK());
        checkAll();
    }
}

}  // namespace
