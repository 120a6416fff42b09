// The Env natives on the real msvcrt.dll under Wine. The test shares the
// runtime's environment with the natives and checks each change through its own
// getenv and _putenv; what the runtime itself does with a text (an empty value,
// no equals sign) is the expectation for the natives. Last, three threads use
// the natives at once.
#include <gtest/gtest.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>
#include <vector>

#include "jnihost.h"
#include "jninatives.h"
#include "roundvalues.h"
#include "platform/crtenv.h"

extern "C" {
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);  // the library's
}

namespace {

using jnihost::JniHost;
const std::vector<std::string> kNone;
const char* const kNull = "<null>";

// The runtime's tables as the test sees them.
std::vector<std::string> narrowTable() {
    std::vector<std::string> out;
    for (char** t = *rw::crtNarrowTable(); t && *t; ++t) out.push_back(*t);
    return out;
}

std::vector<std::u16string> wideTable() {
    _wgetenv(L"PATH");  // the runtime builds its wide table on first use
    std::vector<std::u16string> out;
    for (wchar_t** t = *rw::crtWideTable(); t && *t; ++t) out.emplace_back(reinterpret_cast<const char16_t*>(*t));
    return out;
}

std::string raw(const char* name) {
    const char* v = getenv(name);
    return v ? v : kNull;
}

class Env : public ::testing::Test {
protected:
    // Linked in statically, the library is never loaded: do once what loading
    // it does (it creates the natives' lock).
    static void SetUpTestSuite() { DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr); }

    void TearDown() override {
        for (const std::string& name : touched) _putenv((name + "=").c_str());
        EXPECT_EQ(0u, host.unreleasedStringChars());
        EXPECT_EQ(kNone, host.jniErrors());
        EXPECT_FALSE(host.exceptionPending()) << host.pendingClass();
    }

    // A variable name of this test, removed again afterwards.
    std::string name(const std::string& base) {
        const std::string n = "RW_ENV_TEST_" + base;
        touched.push_back(n);
        return n;
    }

    jstring str(const std::string& s) { return host.newStringUtf8(s); }

    std::vector<std::u16string> list() {
        jobjectArray array = Java_com_velmora_util_exec_Env_getEnvironments(host.env(), nullptr);
        EXPECT_NE(nullptr, array);
        std::vector<std::u16string> out;
        if (!array) return out;
        for (jobject e : host.elements(array)) out.push_back(e ? host.text(static_cast<jstring>(e)) : u"<null>");
        return out;
    }
    bool listed(const std::string& entry) {
        const std::u16string wanted(entry.begin(), entry.end());  // ASCII
        for (const std::u16string& e : list())
            if (e == wanted) return true;
        return false;
    }
    std::string get(jstring name) {
        jstring v = Java_com_velmora_util_exec_Env_getEnvironment(host.env(), nullptr, name);
        host.resetLocalReferenceCount();
        return v ? host.utf8(v) : kNull;
    }
    std::string get(const std::string& n) { return get(str(n)); }
    bool set(jstring n, jstring v) {
        return Java_com_velmora_util_exec_Env_setEnvironment(host.env(), nullptr, n, v) == JNI_TRUE;
    }
    bool set(const std::string& n, const std::string& v) { return set(str(n), str(v)); }
    bool set2(jstring entry) {
        return Java_com_velmora_util_exec_Env_setEnvironment2(host.env(), nullptr, entry) == JNI_TRUE;
    }
    bool set2(const std::string& entry) { return set2(str(entry)); }

    JniHost host;
    std::vector<std::string> touched;
};

TEST_F(Env, ListsTheRuntimesTableInOrderAsNameEqualsValue) {
    const std::string n = name("LISTED");
    ASSERT_EQ(0, _putenv((n + "=a=b c").c_str()));
    const std::vector<std::u16string> listing = list();
    EXPECT_EQ(wideTable(), listing);
    EXPECT_EQ(narrowTable().size(), listing.size());
    EXPECT_TRUE(listed(n + "=a=b c"));
}

TEST_F(Env, ReadsWhatTheRuntimeHolds) {
    const std::string set = name("READ"), unset = name("UNSET");
    ASSERT_EQ(0, _putenv((set + "=x y=z").c_str()));
    EXPECT_EQ("x y=z", get(set));
    EXPECT_EQ(kNull, get(unset));
    EXPECT_EQ(raw("PATH"), get("path")) << "names compare without case, as the runtime's";
}

TEST_F(Env, ChangesAreSeenByTheRuntimesOwnFunctions) {
    const std::string a = name("SET"), b = name("SET2");
    EXPECT_TRUE(set(a, "v=1"));
    EXPECT_TRUE(set2(b + "=w"));
    EXPECT_EQ("v=1", raw(a.c_str()));
    EXPECT_EQ("w", raw(b.c_str()));
    EXPECT_TRUE(listed(a + "=v=1"));
    EXPECT_TRUE(set(a, "replaced"));
    EXPECT_EQ("replaced", raw(a.c_str()));
    EXPECT_EQ("replaced", get(a));
}

// "NAME=" and "NAME": the natives report and do what _putenv does with the
// same text, done first on a variable of its own.
TEST_F(Env, AnEmptyValueAndATextWithoutEqualsDoWhatTheRuntimeDoes) {
    const std::string rawEmpty = name("RAW_EMPTY"), empty = name("EMPTY"), empty2 = name("EMPTY2");
    const std::string rawBare = name("RAW_BARE"), bare = name("BARE");
    for (const std::string& n : {rawEmpty, empty, empty2}) ASSERT_EQ(0, _putenv((n + "=before").c_str()));

    const bool rawEmptyAccepted = _putenv((rawEmpty + "=").c_str()) == 0;
    const std::string afterEmpty = raw(rawEmpty.c_str());
    EXPECT_EQ(rawEmptyAccepted, set(empty, ""));
    EXPECT_EQ(afterEmpty, raw(empty.c_str()));
    EXPECT_EQ(afterEmpty, get(empty));
    EXPECT_EQ(rawEmptyAccepted, set2(empty2 + "="));
    EXPECT_EQ(afterEmpty, get(empty2));

    const bool rawBareAccepted = _putenv(rawBare.c_str()) == 0;
    EXPECT_EQ(rawBareAccepted, set2(bare));
    EXPECT_EQ(raw(rawBare.c_str()), raw(bare.c_str()));
}

// Whole at any length the platform holds; an entry longer than 32 767
// characters is refused and changes nothing.
TEST_F(Env, LongEntriesRoundTripWholeAndTooLongOnesAreRefused) {
    const std::string n = name("BIG");
    struct Case {
        size_t entryLength;
        bool accepted;
    } const cases[] = {{1023, true}, {32000, true}, {32768, false}};
    for (const Case& c : cases) {
        for (bool whole : {false, true}) {
            SCOPED_TRACE(std::to_string(c.entryLength) + (whole ? " setEnvironment2" : " setEnvironment"));
            ASSERT_EQ(0, _putenv((n + "=old").c_str()));
            const std::string value(c.entryLength - n.size() - 1, whole ? 'w' : 'v');
            const std::string entry = n + "=" + value;
            EXPECT_EQ(c.accepted, whole ? set2(entry) : set(n, value));
            const std::string expected = c.accepted ? value : "old";
            EXPECT_EQ(expected, raw(n.c_str()));
            EXPECT_EQ(expected, get(n));
            EXPECT_TRUE(listed(n + "=" + expected));
        }
    }
}

// What the refusal spares a caller: msvcrt itself accepts a longer entry, says
// it succeeded, and keeps only part of the value (Wine's keeps what the
// platform's environment holds).
TEST_F(Env, MsvcrtItselfCutsALongerEntrySilently) {
    const std::string n = name("CUT");
    const std::wstring wideName(n.begin(), n.end());
    const std::wstring entry = wideName + L"=" + std::wstring(40000, L'c');
    ASSERT_EQ(0, _wputenv(entry.c_str())) << "accepted";
    const wchar_t* kept = _wgetenv(wideName.c_str());
    ASSERT_NE(nullptr, kept);
    const std::wstring value = kept;
    EXPECT_LT(value.size(), 40000u) << "cut";
    EXPECT_EQ(std::wstring(value.size(), L'c'), value) << "to a part of what was set";
    RecordProperty("characters_kept_of_40000", static_cast<int>(value.size()));
}

// A name is what comes before an entry's first '='. Names that are empty or
// hold '=' would set or read another variable than the one named: refused,
// null, and nothing changes. setEnvironment2 takes a whole entry as msvcrt does.
TEST_F(Env, NamesThatAreEmptyOrHoldEqualsAreRefused) {
    const std::string a = name("EQ"), other = name("EQ_OTHER");
    ASSERT_EQ(0, _putenv((a + "=B=C").c_str()));
    ASSERT_EQ(0, _putenv((other + "=kept").c_str()));
    const std::vector<std::string> before = narrowTable();
    for (const std::string& n : {a + "=B", a + "=", "=" + a, std::string("="), std::string(), other + "=x"}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(set(n, "v"));
        EXPECT_FALSE(set(n, ""));
        EXPECT_EQ(kNull, get(n));
    }
    EXPECT_EQ(before, narrowTable());
    EXPECT_EQ("B=C", raw(a.c_str()));

    EXPECT_TRUE(set2(a + "=B=D"));
    EXPECT_EQ("B=D", raw(a.c_str()));
    EXPECT_FALSE(set2("=" + a + "=v")) << "msvcrt refuses a leading '='";
}

TEST_F(Env, NullArgumentsGiveNullOrFalseAndChangeNothing) {
    const std::vector<std::string> before = narrowTable();
    EXPECT_EQ(kNull, get(static_cast<jstring>(nullptr)));
    EXPECT_FALSE(set(nullptr, str("v")));
    EXPECT_FALSE(set(str(name("NULL_VALUE")), nullptr));
    EXPECT_FALSE(set(nullptr, nullptr));
    EXPECT_FALSE(set2(nullptr));
    EXPECT_EQ(before, narrowTable());
}

// --- three threads at once ---

using roundvalues::roundOf;
using roundvalues::roundValue;

// What the three threads share. The threads never use the test framework
// (it is built without thread support here): each notes what went wrong in
// its own list, which the main thread reads after they ended.
struct ThreadRun {
    std::u16string a, b, c;  // the variables' names
    DWORD endTick = 0;
    volatile LONG done = 0;
    unsigned rounds = 0, listings = 0, reads = 0;
    std::vector<std::string> setterFailures, listerFailures, readerFailures;
};

bool setVariable(JniHost& vm, const std::u16string& name, const std::u16string& value) {
    return Java_com_velmora_util_exec_Env_setEnvironment(vm.env(), nullptr, vm.newString(name), vm.newString(value)) ==
           JNI_TRUE;
}

// Sets A and then B to the value of each round, and adds and removes C, so
// that msvcrt's table grows, shrinks and moves, and its entries are freed.
DWORD WINAPI setter(LPVOID p) {
    ThreadRun& run = *static_cast<ThreadRun*>(p);
    JniHost vm;
    for (unsigned round = 1; static_cast<LONG>(GetTickCount() - run.endTick) < 0; ++round) {
        if (!setVariable(vm, run.a, roundValue(round)) || !setVariable(vm, run.b, roundValue(round)))
            if (run.setterFailures.size() < 5) run.setterFailures.push_back("set failed in round " + std::to_string(round));
        setVariable(vm, run.c, round % 2 ? u"x" : u"");
        run.rounds = round;
        vm.resetLocalReferenceCount();
        vm.clearCalls();
    }
    InterlockedExchange(&run.done, 1);
    return 0;
}

// Every listing must be one moment: A and B each a value that was set, A of
// B's round or one ahead, and no element null.
DWORD WINAPI lister(LPVOID p) {
    ThreadRun& run = *static_cast<ThreadRun*>(p);
    JniHost vm;
    const std::u16string aPrefix = run.a + u"=", bPrefix = run.b + u"=";
    while (!run.done && run.listerFailures.size() < 5) {
        jobjectArray all = Java_com_velmora_util_exec_Env_getEnvironments(vm.env(), nullptr);
        long a = -2, b = -2;
        if (all) {
            for (jobject e : vm.elements(all)) {
                if (!e) {
                    run.listerFailures.push_back("a null element");
                    continue;
                }
                const std::u16string entry = vm.text(static_cast<jstring>(e));
                if (entry.compare(0, aPrefix.size(), aPrefix) == 0) a = roundOf(entry.substr(aPrefix.size()));
                if (entry.compare(0, bPrefix.size(), bPrefix) == 0) b = roundOf(entry.substr(bPrefix.size()));
            }
        }
        if (!all || a < 0 || b < 0 || (a != b && a != b + 1))
            run.listerFailures.push_back(all ? "a listing with A of round " + std::to_string(a) + " and B of round " +
                                                   std::to_string(b)
                                             : std::string("no listing"));
        ++run.listings;
        vm.resetLocalReferenceCount();
        vm.clearCalls();
    }
    return 0;
}

// Every value read must be a value that was set, whole.
DWORD WINAPI reader(LPVOID p) {
    ThreadRun& run = *static_cast<ThreadRun*>(p);
    JniHost vm;
    jstring names[] = {vm.newString(run.a), vm.newString(run.b)};
    while (!run.done && run.readerFailures.size() < 5) {
        for (jstring name : names) {
            jstring v = Java_com_velmora_util_exec_Env_getEnvironment(vm.env(), nullptr, name);
            if (!v || roundOf(vm.text(v)) < 0)
                run.readerFailures.push_back(v ? "a value never set: " + vm.utf8(v).substr(0, 40) : std::string("null"));
        }
        ++run.reads;
        vm.resetLocalReferenceCount();
        vm.clearCalls();
    }
    return 0;
}

// One thread sets, one lists and one reads, for three seconds, each with a
// JNIEnv of its own. msvcrt's puts move and free its table and the entries
// they replace; the natives' lock keeps every read and listing whole.
TEST_F(Env, ThreeThreadsSetListAndReadWholeValues) {
    ThreadRun run;
    for (const char* base : {"THREAD_A", "THREAD_B", "THREAD_C"}) {
        const std::string n = name(base);
        (run.a.empty() ? run.a : run.b.empty() ? run.b : run.c) = std::u16string(n.begin(), n.end());
    }
    ASSERT_TRUE(set(host.newString(run.a), host.newString(roundValue(0))));
    ASSERT_TRUE(set(host.newString(run.b), host.newString(roundValue(0))));
    run.endTick = GetTickCount() + 3000;

    HANDLE threads[3];
    LPTHREAD_START_ROUTINE bodies[3] = {setter, lister, reader};
    for (int i = 0; i < 3; ++i) {
        threads[i] = CreateThread(nullptr, 0, bodies[i], &run, 0, nullptr);
        ASSERT_NE(nullptr, threads[i]);
    }
    if (WaitForMultipleObjects(3, threads, TRUE, 120000) != WAIT_OBJECT_0) {
        fprintf(stderr, "the threads did not end within two minutes: a deadlock\n");
        TerminateProcess(GetCurrentProcess(), 3);  // they use this frame: the test cannot return under them
    }
    for (HANDLE t : threads) CloseHandle(t);

    EXPECT_EQ(kNone, run.setterFailures);
    EXPECT_EQ(kNone, run.listerFailures);
    EXPECT_EQ(kNone, run.readerFailures);
    EXPECT_GT(run.rounds, 0u);
    EXPECT_GT(run.listings, 0u);
    EXPECT_GT(run.reads, 0u);
    RecordProperty("rounds", static_cast<int>(run.rounds));
    RecordProperty("listings", static_cast<int>(run.listings));
    RecordProperty("reads", static_cast<int>(run.reads));
}

}  // namespace
