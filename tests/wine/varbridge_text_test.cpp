// The Env natives with texts beyond ASCII (é ß Ж 日本), on the real msvcrt.dll
// under Wine. The test shares the runtime's environment with the natives and
// reads back through the runtime's wide services (_wgetenv, the wide table)
// and the process environment (GetEnvironmentVariableW). What a module that
// reads the narrow getenv sees is computed from the platform: the text through
// the ANSI code page (GetACP), with '?' where that code page has no character.
// Texts a process inherited are checked in a child: this program again, started
// with them in its environment block.
#include <gtest/gtest.h>
#include <jni.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jnihost.h"
#include "jninatives.h"
#include "platform/crtenv.h"
#include "wineutil.h"

extern "C" {
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);  // the library's
}

namespace {

using jnihost::JniHost;

// é ß Ж 日本, spelled out so that the code stays ASCII.
const std::wstring kMixed = L"\u00e9\u00df\u0416\u65e5\u672c";
const std::wstring kNul(1, L'\0');

// The runtime's tables and its wide lookup, as the test sees them.
std::vector<std::wstring> wideTable() {
    _wgetenv(L"PATH");  // the runtime builds its wide table on first use
    std::vector<std::wstring> out;
    for (wchar_t** t = *rw::crtWideTable(); t && *t; ++t) out.emplace_back(*t);
    return out;
}

std::vector<std::string> narrowTable() {
    std::vector<std::string> out;
    for (char** t = *rw::crtNarrowTable(); t && *t; ++t) out.emplace_back(*t);
    return out;
}

bool contains(const std::vector<std::wstring>& table, const std::wstring& entry) {
    return std::find(table.begin(), table.end(), entry) != table.end();
}

// What the runtime's wide lookup gives; false when the variable is not set.
bool runtimeValue(const std::wstring& name, std::wstring* value) {
    const wchar_t* v = _wgetenv(name.c_str());
    if (v) *value = v;
    return v != nullptr;
}

bool processValue(const std::wstring& name, std::wstring* value) {
    const DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::wstring v(needed, L'\0');
    const DWORD n = GetEnvironmentVariableW(name.c_str(), &v[0], needed);
    v.resize(n < needed ? n : 0);
    *value = v;
    return true;
}

class EnvText : public ::testing::Test {
protected:
    // Linked in statically, the library is never loaded: do once what loading
    // it does (it creates the natives' lock).
    static void SetUpTestSuite() { DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr); }

    void TearDown() override {
        for (const std::wstring& name : touched) {
            _wputenv((name + L"=").c_str());
            SetEnvironmentVariableW(name.c_str(), nullptr);
        }
        EXPECT_EQ(0u, host.unreleasedStringChars());
        EXPECT_TRUE(host.jniErrors().empty());
        EXPECT_FALSE(host.exceptionPending()) << host.pendingClass();
    }

    // A variable name of this test, removed again afterwards.
    std::wstring name(const std::wstring& base) {
        const std::wstring n = L"RW_TEXT_" + base;
        touched.push_back(n);
        return n;
    }

    jstring str(const std::wstring& s) { return host.newString(std::u16string(s.begin(), s.end())); }
    std::wstring text(jstring s) {
        const std::u16string t = host.text(s);
        return std::wstring(t.begin(), t.end());
    }

    std::vector<std::wstring> list() {
        jobjectArray array = Java_com_velmora_util_exec_Env_getEnvironments(host.env(), nullptr);
        host.resetLocalReferenceCount();
        EXPECT_NE(nullptr, array);
        std::vector<std::wstring> out;
        if (!array) return out;
        for (jobject e : host.elements(array)) out.push_back(e ? text(static_cast<jstring>(e)) : L"<null>");
        return out;
    }
    // The value the native reads; false when it gives null.
    bool get(const std::wstring& n, std::wstring* value) {
        jstring v = Java_com_velmora_util_exec_Env_getEnvironment(host.env(), nullptr, str(n));
        host.resetLocalReferenceCount();
        if (v) *value = text(v);
        return v != nullptr;
    }
    bool set(const std::wstring& n, const std::wstring& v) {
        return Java_com_velmora_util_exec_Env_setEnvironment(host.env(), nullptr, str(n), str(v)) == JNI_TRUE;
    }
    bool set2(const std::wstring& entry) {
        return Java_com_velmora_util_exec_Env_setEnvironment2(host.env(), nullptr, str(entry)) == JNI_TRUE;
    }

    JniHost host;
    std::vector<std::wstring> touched;
};

// Set through either native, read back through the natives, the runtime's wide
// services and the process environment: the same text each time. The long
// value is more than 32 767 bytes in UTF-8 but fewer characters, which is what
// the platform's limit counts.
TEST_F(EnvText, NonAsciiNamesAndValuesRoundTrip) {
    struct Case {
        const char* what;
        std::wstring name, value;
        bool whole;  // setEnvironment2 with name=value, else setEnvironment
    } const cases[] = {
        {"setEnvironment", name(L"SET_" + kMixed), L"Gr\u00fc\u00dfe " + kMixed + L" \U0001D11E", false},
        {"setEnvironment2", name(L"SET2_" + kMixed), L"D:\\Donn\u00e9es\\" + kMixed, true},
        {"long value", name(L"LONG_" + kMixed), std::wstring(30000, L'\u65e5'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring entry = c.name + L"=" + c.value;
        ASSERT_TRUE(c.whole ? set2(entry) : set(c.name, c.value));

        std::wstring value;
        ASSERT_TRUE(get(c.name, &value));
        EXPECT_EQ(c.value, value);
        EXPECT_TRUE(contains(list(), entry));
        EXPECT_TRUE(contains(wideTable(), entry));
        ASSERT_TRUE(runtimeValue(c.name, &value));
        EXPECT_EQ(c.value, value);
        ASSERT_TRUE(processValue(c.name, &value)) << "what a launched child inherits";
        EXPECT_EQ(c.value, value);
    }
}

// msvcrt keeps its narrow table in step, through the ANSI code page: é and ß
// survive where that code page holds them, and a character it cannot hold
// reads as '?' (or the code page's best fit), exactly as the platform's own
// conversion gives it.
TEST_F(EnvText, TheNarrowGetenvSeesTheTextThroughTheAnsiCodePage) {
    const std::wstring n = name(L"NARROW");
    const std::wstring value = L"Gr\u00fc\u00dfe " + kMixed;
    ASSERT_TRUE(set(n, value));

    const std::string expected = wineutil::narrow(value);
    RecordProperty("ansi_code_page", static_cast<int>(GetACP()));
    const char* seen = getenv(wineutil::narrow(n).c_str());
    ASSERT_NE(nullptr, seen);
    EXPECT_EQ(expected, seen);
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, 0, L"\u65e5", 1, nullptr, 0, nullptr, &lossy);
    if (lossy) EXPECT_NE(std::string::npos, std::string(seen).find('?')) << "this code page has no U+65E5";
    const std::vector<std::string> table = narrowTable();
    EXPECT_NE(table.end(), std::find(table.begin(), table.end(), wineutil::narrow(n + L"=" + value)));
}

// Variables that another module of the process set through the runtime: with
// _wputenv in UTF-16, and with _putenv in the bytes of the ANSI code page. The
// natives list and read each as the runtime's wide lookup gives it.
TEST_F(EnvText, VariablesSetThroughTheRuntimeAreListedAndRead) {
    const std::wstring wideName = name(L"WPUTENV_" + kMixed), wideValue = L"Gr\u00fc\u00dfe " + kMixed;
    ASSERT_EQ(0, _wputenv((wideName + L"=" + wideValue).c_str()));

    const std::wstring narrowName = name(L"PUTENV");
    const std::string bytes = wineutil::narrow(narrowName + L"=caf\u00e9 Gr\u00fc\u00dfe");
    ASSERT_EQ(0, _putenv(bytes.c_str()));

    struct Case {
        const char* what;
        std::wstring name, expected;
    } const cases[] = {
        {"_wputenv", wideName, wideValue},
        {"_putenv", narrowName, wineutil::widen(bytes.substr(bytes.find('=') + 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring runtime;
        ASSERT_TRUE(runtimeValue(c.name, &runtime));
        EXPECT_EQ(c.expected, runtime);
        std::wstring value;
        ASSERT_TRUE(get(c.name, &value));
        EXPECT_EQ(runtime, value);
        EXPECT_TRUE(contains(list(), c.name + L"=" + runtime));
    }
}

// SetEnvironmentVariableW changes the process environment, not msvcrt's
// tables: the natives, which work on those tables, agree with the runtime's
// lookup about it at every point.
//
// What Wine's msvcrt does here differs from Windows' and is recorded: it builds
// its wide table from the process environment on first use, and rebuilds both
// tables from it on every _putenv or _wputenv, so such a variable appears in
// msvcrt's view at those moments. While both tables exist and nothing is put,
// it reaches neither table on either platform.
TEST_F(EnvText, AVariableSetOnlyInTheProcessEnvironmentIsSeenAsTheRuntimeSeesIt) {
    auto agree = [&](const std::wstring& n) {
        std::wstring runtime, native;
        const bool inRuntime = runtimeValue(n, &runtime);
        EXPECT_EQ(inRuntime, get(n, &native));
        if (inRuntime) EXPECT_EQ(runtime, native);
        bool inTable = false;
        for (const std::wstring& e : wideTable()) inTable = inTable || e.compare(0, n.size() + 1, n + L"=") == 0;
        bool listed = false;
        for (const std::wstring& e : list()) listed = listed || e.compare(0, n.size() + 1, n + L"=") == 0;
        EXPECT_EQ(inTable, listed);
        return inRuntime;
    };
    std::wstring value;

    // Set before the first wide call of the process, where the test runs first.
    const bool wideTableBuilt = *rw::crtWideTable() != nullptr;
    const std::wstring early = name(L"OS_EARLY_" + kMixed);
    ASSERT_TRUE(SetEnvironmentVariableW(early.c_str(), kMixed.c_str()));
    ASSERT_TRUE(processValue(early, &value));
    EXPECT_EQ(nullptr, getenv(wineutil::narrow(early).c_str())) << "the narrow table is not touched";
    const bool earlySeen = agree(early);
    if (wideTableBuilt) EXPECT_FALSE(earlySeen);
    else RecordProperty("set_before_the_wide_table_was_built", earlySeen ? "in the wide table" : "absent");

    // Set while both tables exist.
    wideTable();
    const std::wstring late = name(L"OS_LATE_" + kMixed);
    ASSERT_TRUE(SetEnvironmentVariableW(late.c_str(), kMixed.c_str()));
    ASSERT_TRUE(processValue(late, &value));
    EXPECT_EQ(nullptr, getenv(wineutil::narrow(late).c_str()));
    EXPECT_FALSE(contains(wideTable(), late + L"=" + kMixed));
    EXPECT_FALSE(agree(late)) << "neither table holds it";

    // After an unrelated change through the runtime.
    ASSERT_EQ(0, _wputenv((name(L"OTHER") + L"=x").c_str()));
    RecordProperty("after_a_later_wputenv", agree(late) ? "in msvcrt's tables" : "absent");
}

// U+0000 cannot be said to the runtime. Cut there, each of these texts would
// read PATH or set a variable; whole, reads give null and writes false, and the
// environment stays as it was.
TEST_F(EnvText, TextsHoldingUPlus0000AreRefused) {
    const std::wstring n = name(L"NUL");
    std::wstring value;
    ASSERT_TRUE(runtimeValue(L"PATH", &value)) << "precondition: PATH is set";
    EXPECT_FALSE(get(L"PATH" + kNul + L"X", &value));

    const std::vector<std::wstring> before = wideTable();
    const std::vector<std::string> narrowBefore = narrowTable();
    EXPECT_FALSE(set(n + kNul + L"X", L"v"));
    EXPECT_FALSE(set(n, L"v" + kNul + L"w"));
    EXPECT_FALSE(set2(n + L"=v" + kNul + L"w"));
    EXPECT_EQ(before, wideTable());
    EXPECT_EQ(narrowBefore, narrowTable());
    EXPECT_FALSE(runtimeValue(n, &value));
    EXPECT_FALSE(processValue(n, &value));
}

// --- inherited texts ---

// Entries this program's child starts with. Under a code page such as 1252,
// msvcrt's narrow table holds most of them lossily, and the two RW_INH_Ж and
// RW_INH_Я entries as one text ("RW_INH_?=?"); SET_LATER is set through the
// natives to exactly the lossy image of its inherited text.
const wchar_t kChildMark[] = L"RW_TEXT_INHERITED_CHILD";
const std::vector<std::wstring> kInherited = {
    L"RW_INH_GREETING=Gr\u00fc\u00dfe, \u0416\u0430\u043d\u043d\u0430, \u65e5\u672c",
    L"RW_INH_\u0416\u65e5\u672c=\u0416\u0443\u043a",
    L"RW_INH_MACRON=\u0100\u0101",
    L"RW_INH_LITERAL=?",
    L"RW_INH_\u0416=\u65e5",
    L"RW_INH_\u042f=\u672c",
    L"RW_INH_SET_LATER=\u0416",
};

// In the parent: starts this program with the entries above added to its own
// environment and runs this test there, where the checks below run.
//
// In the child: every inherited text is given intact by both natives, as the
// block holds it, and what msvcrt's narrow table holds is computed through the
// ANSI code page. Wine's msvcrt builds its wide table from the block, so it
// holds these texts intact itself; the stand-in shows the other derivation,
// Windows'. A variable set later through the natives is given as set, and
// Wine's msvcrt puts it into the block as well.
TEST_F(EnvText, TextsTheProcessInheritedAreGivenIntact) {
    if (GetEnvironmentVariableW(kChildMark, nullptr, 0) == 0) {
        std::vector<wchar_t> block;
        wchar_t* own = GetEnvironmentStringsW();
        ASSERT_NE(nullptr, own);
        for (const wchar_t* e = own; *e; e += wcslen(e) + 1) block.insert(block.end(), e, e + wcslen(e) + 1);
        FreeEnvironmentStringsW(own);
        std::vector<std::wstring> added = kInherited;
        added.push_back(std::wstring(kChildMark) + L"=1");
        for (const std::wstring& e : added) block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
        block.push_back(L'\0');
        wineutil::StartOptions options;
        options.environment = block.data();
        const std::wstring self = wineutil::moduleDirectory() + L"\\wine_varbridge_text_test.exe";
        wineutil::Child child = wineutil::startChild(
            wineutil::commandLine({self, L"--gtest_filter=EnvText.TextsTheProcessInheritedAreGivenIntact"}), options);
        ASSERT_TRUE(child.started()) << child.error();
        ASSERT_TRUE(child.waitExit(120000)) << "the child did not end";
        EXPECT_EQ(0u, child.exitCode()) << "the child's checks failed (its output is above)";
        return;
    }

    RecordProperty("ansi_code_page", static_cast<int>(GetACP()));
    const std::vector<std::wstring> listing = list();
    EXPECT_EQ(wideTable().size(), listing.size()) << "the variables msvcrt holds, no more, no fewer";
    for (const std::wstring& entry : kInherited) {
        SCOPED_TRACE(wineutil::narrow(entry));
        const size_t eq = entry.find(L'=');
        const std::wstring n = entry.substr(0, eq), expected = entry.substr(eq + 1);
        std::wstring held;
        ASSERT_TRUE(processValue(n, &held));
        ASSERT_EQ(expected, held) << "the block holds the text intact";
        std::wstring value;
        ASSERT_TRUE(get(n, &value));
        EXPECT_EQ(expected, value);
        EXPECT_TRUE(contains(listing, entry));
    }
    const char* narrowGreeting = getenv("RW_INH_GREETING");
    ASSERT_NE(nullptr, narrowGreeting);
    EXPECT_EQ(wineutil::narrow(kInherited[0].substr(kInherited[0].find(L'=') + 1)), narrowGreeting)
        << "a narrow getenv sees the text through the ANSI code page";

    const std::wstring later = L"RW_INH_SET_LATER";
    ASSERT_TRUE(set(later, L"?"));
    std::wstring value;
    ASSERT_TRUE(get(later, &value));
    EXPECT_EQ(L"?", value);
    EXPECT_TRUE(contains(list(), later + L"=?"));
    ASSERT_TRUE(processValue(later, &value));
    EXPECT_EQ(L"?", value) << "Wine's msvcrt keeps the block in step with its puts";
}

}  // namespace
