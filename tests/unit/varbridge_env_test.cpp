// The Env natives on the stand-in's msvcrt environment: listing, reading and
// setting, texts beyond ASCII and what other modules see of them, inherited
// texts on an msvcrt that derives its wide table through the code page, texts
// at and past the lengths that matter, names that cannot be set, null
// arguments, U+0000, the VM's failures and several threads at once.
#include <gtest/gtest.h>
#include <standin/control.h>

#include <atomic>
#include <thread>

#include "jnihost.h"
#include "jninatives.h"
#include "roundvalues.h"

// msvcrt's own functions and tables, as another module of the process uses them.
#include <crtenv.h>

namespace {

using jnihost::JniHost;
const std::vector<std::string> kNone;

// A literal with its inner U+0000 kept.
template <size_t N>
std::u16string whole(const char16_t (&s)[N]) {
    return std::u16string(s, N - 1);
}

// msvcrt's narrow table, as another module of the process walks it.
std::vector<std::string> narrowTable() {
    std::vector<std::string> out;
    for (char** p = *__p__environ(); p && *p; ++p) out.push_back(*p);
    return out;
}

size_t wcslen16(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// A zero-terminated UTF-16 text for msvcrt's wide functions.
std::vector<WCHAR> wide(const std::string& utf8) {
    std::vector<WCHAR> w = standin::utf16(utf8);
    w.push_back(0);
    return w;
}

class Env : public ::testing::Test {
protected:
    void SetUp() override {
        standin::reset();
        standin::setEnvironment({"PATH=C:\\bin", "HOME=C:\\home"});
    }
    void TearDown() override { standin::setEnvironment({}); }

    jstring str(const std::string& s) { return host.newStringUtf8(s); }

    // The listing as UTF-8 texts; null elements as "<null>".
    std::vector<std::string> list() {
        jobjectArray array = Java_com_velmora_util_exec_Env_getEnvironments(host.env(), nullptr);
        EXPECT_NE(nullptr, array);
        std::vector<std::string> out;
        if (!array) return out;
        for (jobject e : host.elements(array)) out.push_back(e ? host.utf8(static_cast<jstring>(e)) : "<null>");
        return out;
    }

    // The value as UTF-8; "<null>" when the native gives null. The returned
    // reference is the caller's, as after the native's return.
    std::string get(jstring name) {
        jstring v = Java_com_velmora_util_exec_Env_getEnvironment(host.env(), nullptr, name);
        host.resetLocalReferenceCount();
        return v ? host.utf8(v) : "<null>";
    }
    std::string get(const std::string& name) { return get(str(name)); }

    bool set(jstring name, jstring value) {
        return Java_com_velmora_util_exec_Env_setEnvironment(host.env(), nullptr, name, value) == JNI_TRUE;
    }
    bool set(const std::string& name, const std::string& value) { return set(str(name), str(value)); }

    bool set2(jstring entry) { return Java_com_velmora_util_exec_Env_setEnvironment2(host.env(), nullptr, entry) == JNI_TRUE; }
    bool set2(const std::string& entry) { return set2(str(entry)); }

    void expectClean() {
        EXPECT_EQ(0u, host.unreleasedStringChars());
        EXPECT_EQ(kNone, host.jniErrors());
        EXPECT_EQ(kNone, host.jniWarnings());
        EXPECT_FALSE(host.exceptionPending()) << host.pendingClass();
    }

    JniHost host;
};

TEST_F(Env, ListsEveryEntryWholeInTableOrder) {
    standin::setEnvironment({"ZETA=last=first", "alpha=1", "Mid=a b c"});
    EXPECT_EQ((std::vector<std::string>{"ZETA=last=first", "alpha=1", "Mid=a b c"}), list());
    EXPECT_EQ(1u, host.liveLocalReferences()) << "only the array: the class and each element are deleted";
    expectClean();
}

TEST_F(Env, AnEmptyTableGivesAnEmptyArray) {
    standin::setEnvironment({});
    EXPECT_EQ(std::vector<std::string>{}, list());
    expectClean();
}

TEST_F(Env, ReadsAVariableOrNull) {
    EXPECT_EQ("C:\\bin", get("PATH"));
    EXPECT_EQ("C:\\bin", get("path")) << "names compare without case, as msvcrt's";
    EXPECT_EQ("<null>", get("NOT_SET"));
    expectClean();
}

TEST_F(Env, SetVariablesAreReadAndListed) {
    EXPECT_TRUE(set("NEW", "value=with=equals"));
    EXPECT_TRUE(set2("OTHER=2"));
    EXPECT_TRUE(set("PATH", "C:\\other"));
    EXPECT_EQ("value=with=equals", get("NEW"));
    EXPECT_EQ("2", get("OTHER"));
    EXPECT_EQ((std::vector<std::string>{"PATH=C:\\other", "HOME=C:\\home", "NEW=value=with=equals", "OTHER=2"}), list());
    expectClean();
}

// Names and values beyond ASCII round trip whole through the natives, and
// msvcrt's narrow table, which another module's getenv reads, holds the same
// variables in the active code page: the exact bytes of the characters it can
// hold (é, ß in 1252), '?' for those it cannot (Ж, 日本); all of them in UTF-8.
TEST_F(Env, NonAsciiTextsRoundTripAndNarrowReadersSeeThemInTheCodePage) {
    struct Case {
        UINT codePage;
        const char* cafe;   // the narrow entries of the two variables set below
        const char* cjk;
        const char* cafeName;
    } cases[] = {
        {1252, "Caf\xE9=\xE9t\xE9 \xDF", "\?\?\?=\? \?\?", "Caf\xE9"},
        {65001, "Caf\u00E9=\u00E9t\u00E9 \u00DF", "\u0416\u65E5\u672C=\u0416 \u65E5\u672C", "Caf\u00E9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        standin::setCodePage(c.codePage);
        standin::setEnvironment({"PATH=C:\\bin"});
        host.resetLocalReferenceCount();

        EXPECT_TRUE(set("Caf\u00E9", "\u00E9t\u00E9 \u00DF"));
        EXPECT_TRUE(set2("\u0416\u65E5\u672C=\u0416 \u65E5\u672C"));
        EXPECT_EQ("\u00E9t\u00E9 \u00DF", get("Caf\u00E9"));
        EXPECT_EQ("\u00E9t\u00E9 \u00DF", get("CAF\u00E9")) << "ASCII letters compare without case";
        EXPECT_EQ("\u0416 \u65E5\u672C", get("\u0416\u65E5\u672C"));
        EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", "Caf\u00E9=\u00E9t\u00E9 \u00DF",
                                            "\u0416\u65E5\u672C=\u0416 \u65E5\u672C"}),
                  list());

        EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", c.cafe, c.cjk}), narrowTable());
        const char* narrowValue = getenv(c.cafeName);
        ASSERT_NE(nullptr, narrowValue);
        EXPECT_EQ(std::string(c.cafe).substr(strlen(c.cafeName) + 1), narrowValue);
    }
    expectClean();
}

// Two names that differ only in characters the code page cannot hold are one
// name to a narrow reader ("?") but two variables to Java.
TEST_F(Env, NamesTheCodePageCannotTellApartStayTwoVariables) {
    EXPECT_TRUE(set("\u0416", "1"));
    EXPECT_TRUE(set("\u042F", "2"));
    EXPECT_EQ("1", get("\u0416"));
    EXPECT_EQ("2", get("\u042F"));
    EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", "HOME=C:\\home", "\u0416=1", "\u042F=2"}), list());
    expectClean();
}

// What other modules set, through either of msvcrt's calls, reads back as the
// text they meant: narrow bytes are taken in the code page, wide text as is.
TEST_F(Env, VariablesSetByOtherModulesReadBackAsText) {
    ASSERT_EQ(0, _putenv("CAF\xC9=\xE9t\xE9 \x80"));  // 1252: CAFÉ=été €
    const std::vector<WCHAR> entry = wide("\u0416\u65E5=\u65E5\u672C \U0001F600");
    ASSERT_EQ(0, _wputenv(entry.data()));
    EXPECT_EQ("\u00E9t\u00E9 \u20AC", get("CAF\u00C9"));
    EXPECT_EQ("\u65E5\u672C \U0001F600", get("\u0416\u65E5"));
    EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", "HOME=C:\\home", "CAF\u00C9=\u00E9t\u00E9 \u20AC",
                                        "\u0416\u65E5=\u65E5\u672C \U0001F600"}),
              list());
    expectClean();
}

// msvcrt builds its wide table only on a first wide call; a listing that is
// the process's first wide use of the environment still sees every entry,
// narrow bytes beyond ASCII taken in the code page.
TEST_F(Env, AFreshEnvironmentListsEveryEntryBeforeAnyWideCall) {
    standin::setEnvironment({"PATH=C:\\bin", "CAF\xC9=\xE9t\xE9", "EMPTY="});
    ASSERT_FALSE(standin::wideEnvironmentInitialised());
    EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", "CAF\u00C9=\u00E9t\u00E9", "EMPTY="}), list());
    expectClean();
}

// No Windows text can hold U+0000. A name, value or entry holding it is
// refused (null, false) rather than cut short there, which would read or set
// another variable than the one asked for.
TEST_F(Env, TextsHoldingUPlus0000AreRefused) {
    EXPECT_EQ("<null>", get(host.newString(whole(u"PATH\0X"))));
    EXPECT_EQ("<null>", get(host.newString(whole(u"\0"))));
    EXPECT_FALSE(set(host.newString(whole(u"HOME\0X")), str("v")));
    EXPECT_FALSE(set(str("HOME"), host.newString(whole(u"v\0w"))));
    EXPECT_FALSE(set(str("NEW"), host.newString(whole(u"\0"))));
    EXPECT_FALSE(set2(host.newString(whole(u"HOME=v\0B=2"))));
    EXPECT_FALSE(set2(host.newString(whole(u"NEW=\0"))));
    EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", "HOME=C:\\home"}), list());
    EXPECT_EQ(0, standin::liveAllocations());
    expectClean();
}

// What _putenv does with these texts is what the natives report.
TEST_F(Env, AnEmptyValueRemovesAndATextWithoutEqualsIsRefused) {
    EXPECT_TRUE(set("HOME", ""));
    EXPECT_EQ("<null>", get("HOME"));
    EXPECT_TRUE(set2("PATH="));
    EXPECT_EQ("<null>", get("PATH"));
    EXPECT_FALSE(set2("NOEQUALS"));
    EXPECT_EQ(std::vector<std::string>{}, list());
    expectClean();
}

// Texts are handled whole at any length the platform holds: 1023 (one less
// than a 1024-byte buffer would hold with its NUL) and far beyond; an entry
// longer than 32 767 UTF-16 characters is refused and changes nothing. The
// limit counts UTF-16 characters: not UTF-8 bytes (Ж takes two), not code
// points (U+1F600 takes two characters).
TEST_F(Env, LongEntriesRoundTripWholeUntilThePlatformLimit) {
    struct Case {
        size_t entryLength;  // UTF-16 characters, name and '=' included
        bool accepted;
    } cases[] = {{1023, true}, {1024, true}, {32000, true}, {32767, true}, {32768, false}, {40000, false}};
    for (const std::u16string filler : {u"v", u"\u0416", u"\U0001F600"}) {
        SCOPED_TRACE(host.utf8(host.newString(filler)));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.entryLength);
            const std::u16string name = u"BIG";
            std::u16string value;
            while (value.size() + filler.size() <= c.entryLength - name.size() - 1) value += filler;
            value.resize(c.entryLength - name.size() - 1, u'v');
            const std::u16string entry = name + u"=" + value;
            ASSERT_EQ(c.entryLength, entry.size());
            const std::vector<WCHAR> w(value.begin(), value.end());
            const std::string valueUtf8 = standin::utf8(w.data(), w.size());
            for (bool whole : {false, true}) {
                SCOPED_TRACE(whole ? "setEnvironment2" : "setEnvironment");
                standin::setEnvironment({"BIG=old"});
                host.resetLocalReferenceCount();
                EXPECT_EQ(c.accepted, whole ? set2(host.newString(entry))
                                            : set(host.newString(name), host.newString(value)));
                EXPECT_EQ(c.accepted ? valueUtf8 : "old", get("BIG"));
                EXPECT_EQ(std::vector<std::string>{c.accepted ? "BIG=" + valueUtf8 : "BIG=old"}, list());
            }
        }
    }
    expectClean();
}

// A name is what comes before an entry's first '='. A name that is empty or
// holds '=' would set or read another variable than the one named ("A=B" with
// "C" would set A to "B=C"; "A=B" would read C from there): refused, null,
// nothing changes. setEnvironment2 takes a whole entry and keeps doing what
// msvcrt does with it.
TEST_F(Env, NamesThatAreEmptyOrHoldEqualsAreRefused) {
    ASSERT_EQ(0, _putenv("A=B=C"));
    for (const char* name : {"A=B", "A=", "=A", "=", "", "PATH=C:\\bin", "HOME=x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(set(name, "v"));
        EXPECT_FALSE(set(name, ""));
        EXPECT_EQ("<null>", get(name));
    }
    EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", "HOME=C:\\home", "A=B=C"}), list());
    EXPECT_EQ(0, standin::liveAllocations());

    EXPECT_TRUE(set2("A=B=D"));
    EXPECT_EQ("B=D", get("A"));
    EXPECT_FALSE(set2("=A=v")) << "msvcrt refuses a leading '='";
    expectClean();
}

// --- inherited texts ---

// The process started with these texts in its block; msvcrt holds them
// through code page 1252 (é and ß as they are; Ж and 日本 as '?'; U+0100 and
// U+0101 as the best fits A and a) and, as Windows' msvcrt, derives its wide
// table from that. The natives give the block's text wherever msvcrt's entry
// is exactly its lossy image, and msvcrt's text everywhere else; Wine's way
// (the wide table from the block) gives the same through msvcrt alone.
TEST_F(Env, InheritedTextsAreGivenIntactWhateverTheDerivation) {
    const std::vector<std::string> block = {
        "PATH=C:\\bin",
        "GREETING=Gr\u00FC\u00DFe, \u0416\u0430\u043D\u043D\u0430, \u65E5\u672C",
        "\u0416\u65E5\u672C=\u0416\u0443\u043A",
        "MACRON=\u0100\u0101",
        "LITERAL=?",
        "PLAIN=Aa",
        "CAF\u00C9=\u00E9t\u00E9",
    };
    const std::vector<std::string> narrow1252 = {
        "PATH=C:\\bin",
        "GREETING=Gr\xFC\xDF" "e, ?????, ??",
        "\?\?\?=\?\?\?",
        "MACRON=Aa",
        "LITERAL=?",
        "PLAIN=Aa",
        "CAF\xC9=\xE9t\xE9",
    };
    for (standin::WideDerivation derivation : {standin::WideDerivation::FromNarrow, standin::WideDerivation::FromBlock}) {
        for (UINT codePage : {1252u, 65001u}) {
            SCOPED_TRACE(std::to_string(codePage) +
                         (derivation == standin::WideDerivation::FromNarrow ? " from narrow" : " from block"));
            standin::setCodePage(codePage);
            standin::setWideDerivation(derivation);
            standin::setEnvironmentBlock(block);
            host.resetLocalReferenceCount();
            EXPECT_EQ(block, list());
            for (const std::string& entry : block) {
                const size_t eq = entry.find('=');
                EXPECT_EQ(entry.substr(eq + 1), get(entry.substr(0, eq))) << entry;
            }
            EXPECT_EQ("Gr\u00FC\u00DFe, \u0416\u0430\u043D\u043D\u0430, \u65E5\u672C", get("greeting"))
                << "ASCII letters compare without case";
            EXPECT_EQ("<null>", get("\u0436\u65E5\u672C")) << "other characters compare exactly, as msvcrt's";
            if (codePage == 1252) {
                EXPECT_EQ(narrow1252, narrowTable()) << "what a narrow getenv sees stays as msvcrt holds it";
                EXPECT_EQ("<null>", get("???")) << "the lossy name is not a name the listing gives";
            }
            const std::vector<WCHAR> name = wide("GREETING");
            const WCHAR* held = _wgetenv(name.data());
            ASSERT_NE(nullptr, held);
            const bool lossy = codePage == 1252 && derivation == standin::WideDerivation::FromNarrow;
            EXPECT_EQ(lossy ? "Gr\u00FC\u00DFe, ?????, ??" : "Gr\u00FC\u00DFe, \u0416\u0430\u043D\u043D\u0430, \u65E5\u672C",
                      standin::utf8(held, wcslen16(held)))
                << "msvcrt's own wide text";
        }
    }
    expectClean();
}

// Two block entries whose lossy images are one text cannot be told apart:
// msvcrt's text stands for both, and neither intact name is found. Where the
// values tell them apart, each is given intact.
TEST_F(Env, BlockEntriesSharingOneLossyImageKeepMsvcrtsText) {
    standin::setEnvironmentBlock({"\u0416=\u65E5", "\u042F=\u672C", "\u0424=1", "\u0426=2", "?=3", "\u0428=3"});
    EXPECT_EQ((std::vector<std::string>{"?=?", "?=?", "\u0424=1", "\u0426=2", "?=3", "?=3"}), list());
    EXPECT_EQ("<null>", get("\u0416"));
    EXPECT_EQ("<null>", get("\u0428"));
    EXPECT_EQ("1", get("\u0424"));
    EXPECT_EQ("2", get("\u0426"));
    EXPECT_EQ("?", get("?")) << "the first entry given under that name";
    expectClean();
}

// A variable set after start holds in msvcrt the text that was set, and that
// text is given even where it is exactly the lossy image of the inherited one
// ("?" for Ж). msvcrt's puts also set the block (Windows' and Wine's do); where
// a runtime left the block behind, what the natives set is still given as set.
TEST_F(Env, VariablesSetAfterStartAreGivenAsSet) {
    for (bool follows : {true, false}) {
        SCOPED_TRACE(follows ? "puts reach the block" : "puts leave the block behind");
        standin::setBlockFollowsPuts(follows);
        standin::setEnvironmentBlock({"X=\u0416", "Y=\u0416", "Z=\u0416", "KEPT=\u0416"});
        host.resetLocalReferenceCount();
        const long allocations = standin::liveAllocations();
        EXPECT_TRUE(set("X", "?"));
        EXPECT_TRUE(set2("Y=?"));
        EXPECT_TRUE(set("Z", "\u042F"));
        if (follows) {
            EXPECT_EQ((std::vector<std::string>{"X=?", "Y=?", "Z=\u042F", "KEPT=\u0416"}), standin::environmentBlock());
        }
        EXPECT_EQ((std::vector<std::string>{"X=?", "Y=?", "Z=\u042F", "KEPT=\u0416"}), list());
        EXPECT_EQ("?", get("X"));
        EXPECT_EQ("?", get("Y"));
        EXPECT_EQ("\u0416", get("KEPT"));
        // Removed and set again, through the natives: still as set.
        EXPECT_TRUE(set("X", ""));
        EXPECT_TRUE(set2("Y="));
        EXPECT_EQ("<null>", get("X"));
        EXPECT_TRUE(set("X", "?"));
        EXPECT_EQ("?", get("X"));
        EXPECT_TRUE(set("X", ""));
        EXPECT_TRUE(set("Z", ""));
        EXPECT_EQ(allocations, standin::liveAllocations()) << "nothing kept once the natives removed what they set";
    }
    // Another module's narrow _putenv reaches the block as well.
    standin::setBlockFollowsPuts(true);
    standin::setEnvironmentBlock({"W=\u0416"});
    ASSERT_EQ(0, _putenv("W=?"));
    EXPECT_EQ("?", get("W"));
    expectClean();
}

// The stand-in's switches for the above go back to Windows' behaviour on reset.
TEST_F(Env, ResetGivesTheWindowsDerivationWithPutsReachingTheBlock) {
    standin::setWideDerivation(standin::WideDerivation::FromBlock);
    standin::setBlockFollowsPuts(false);
    standin::reset();
    standin::setEnvironmentBlock({"X=\u0416"});
    const std::vector<WCHAR> name = wide("X");
    const WCHAR* held = _wgetenv(name.data());
    ASSERT_NE(nullptr, held);
    EXPECT_EQ("?", standin::utf8(held, wcslen16(held))) << "derived from the narrow table";
    ASSERT_EQ(0, _putenv("Y=1"));
    EXPECT_EQ((std::vector<std::string>{"X=\u0416", "Y=1"}), standin::environmentBlock());
}

// When the heap runs out at any of a native's allocations, it gives null or
// false, changes nothing and keeps nothing; otherwise it does its work.
TEST_F(Env, HeapFailuresGiveNullOrFalseChangeNothingAndLeakNothing) {
    standin::setEnvironmentBlock({"PATH=C:\\bin", "GREETING=\u0416\u0430\u043D\u043D\u0430"});
    const std::vector<std::string> start = {"PATH=C:\\bin", "GREETING=\u0416\u0430\u043D\u043D\u0430"};
    for (bool follows : {true, false}) {
        standin::setBlockFollowsPuts(follows);
        for (unsigned after = 0; after < 8; ++after) {
            SCOPED_TRACE(std::to_string(after) + (follows ? "" : " block left behind"));
            const long allocations = standin::liveAllocations();
            auto armed = [&](auto call) {
                standin::failAllocations(after);
                auto result = call();
                standin::stopFailingAllocations();
                return result;
            };
            jobjectArray all = armed([&] { return Java_com_velmora_util_exec_Env_getEnvironments(host.env(), nullptr); });
            if (all) {
                std::vector<std::string> listed;
                for (jobject e : host.elements(all)) listed.push_back(host.utf8(static_cast<jstring>(e)));
                EXPECT_EQ(start, listed);
            }
            const std::string value = armed([&] { return get("GREETING"); });
            EXPECT_TRUE(value == "<null>" || value == "\u0416\u0430\u043D\u043D\u0430") << value;
            EXPECT_EQ(allocations, standin::liveAllocations());

            if (armed([&] { return set("NEW", "?"); })) {
                EXPECT_EQ("?", get("NEW"));
                EXPECT_TRUE(set("NEW", ""));
            }
            if (armed([&] { return set2("NEW2=\u0416"); })) {
                EXPECT_EQ("\u0416", get("NEW2"));
                EXPECT_TRUE(set2("NEW2="));
            }
            EXPECT_EQ(start, list());
            EXPECT_EQ(allocations, standin::liveAllocations());
            host.resetLocalReferenceCount();
        }
    }
    expectClean();
}

TEST_F(Env, NullArgumentsGiveNullOrFalse) {
    EXPECT_EQ("<null>", get(static_cast<jstring>(nullptr)));
    EXPECT_FALSE(set(nullptr, str("v")));
    EXPECT_FALSE(set(str("N"), nullptr));
    EXPECT_FALSE(set(nullptr, nullptr));
    EXPECT_FALSE(set2(nullptr));
    EXPECT_EQ((std::vector<std::string>{"PATH=C:\\bin", "HOME=C:\\home"}), list());
    expectClean();
}

TEST_F(Env, ALargeListingKeepsFewLocalReferencesLive) {
    std::vector<std::string> entries;
    for (int i = 0; i < 5000; ++i) entries.push_back("V" + std::to_string(i) + "=" + std::to_string(i * 7));
    standin::setEnvironment(entries);
    host.resetLocalReferenceCount();
    EXPECT_EQ(entries, list());
    EXPECT_LE(host.maxLiveLocalReferences(), 3u);
    expectClean();
}

// A VM that cannot do what is asked: the native gives null or false with the
// VM's exception pending, calls nothing more under it, and holds nothing.
TEST_F(Env, VmFailuresLeaveTheirExceptionAndNoMisuse) {
    struct Case {
        const char* name;
        void (*arm)(jnihost::Failures&);
    } cases[] = {
        {"FindClass", [](jnihost::Failures& f) { f.findClass = true; }},
        {"NewObjectArray", [](jnihost::Failures& f) { f.newObjectArray = true; }},
        {"NewString", [](jnihost::Failures& f) { f.newString = true; }},
        {"GetStringChars", [](jnihost::Failures& f) { f.getStringChars = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::setEnvironment({"A=1"});
        auto fresh = [&](JniHost& vm) { c.arm(vm.failures()); };
        {
            JniHost vm;
            fresh(vm);
            jobjectArray a = Java_com_velmora_util_exec_Env_getEnvironments(vm.env(), nullptr);
            if (vm.exceptionPending()) EXPECT_EQ(nullptr, a);
            EXPECT_EQ(kNone, vm.jniErrors());
        }
        {
            JniHost vm;
            fresh(vm);
            jstring v = Java_com_velmora_util_exec_Env_getEnvironment(vm.env(), nullptr, vm.newString(u"A"));
            if (vm.exceptionPending()) EXPECT_EQ(nullptr, v);
            EXPECT_EQ(kNone, vm.jniErrors());
            EXPECT_EQ(0u, vm.unreleasedStringChars());
        }
        {
            JniHost vm;
            fresh(vm);
            const jboolean ok = Java_com_velmora_util_exec_Env_setEnvironment(vm.env(), nullptr, vm.newString(u"B"),
                                                                             vm.newString(u"2"));
            if (vm.exceptionPending()) EXPECT_EQ(JNI_FALSE, ok);
            EXPECT_EQ(kNone, vm.jniErrors());
            EXPECT_EQ(0u, vm.unreleasedStringChars());
        }
        {
            JniHost vm;
            fresh(vm);
            const jboolean ok = Java_com_velmora_util_exec_Env_setEnvironment2(vm.env(), nullptr, vm.newString(u"C=3"));
            if (vm.exceptionPending()) EXPECT_EQ(JNI_FALSE, ok);
            EXPECT_EQ(kNone, vm.jniErrors());
            EXPECT_EQ(0u, vm.unreleasedStringChars());
        }
    }
}

// --- several threads at once ---

using roundvalues::roundOf;
using roundvalues::roundValue;

// One setter, one lister and one reader, each with its own JNIEnv. The setter
// sets A and then B to the value of each round, grows and shrinks the table
// with a third variable, and every put moves the stand-in's tables and frees
// the entries it replaces. Every value read must be a value that was set,
// whole; every listing one moment: A is B's round or one ahead, and no entry
// missing or null.
TEST(EnvThreads, ReadsAndListingsSeeWholeValuesOfOneMoment) {
    standin::reset();
    standin::setEnvironment({"PATH=C:\\bin"});
    constexpr unsigned kRounds = 1500;
    std::atomic<bool> done{false};
    std::atomic<unsigned> listings{0}, reads{0};
    // Each thread notes what went wrong in a list of its own (failures: the
    // setter's), merged after the join.
    std::vector<std::string> failures, listerFailures, readerFailures;

    auto set = [](JniHost& vm, const char16_t* name, const std::u16string& value) {
        return Java_com_velmora_util_exec_Env_setEnvironment(vm.env(), nullptr, vm.newString(name),
                                                             vm.newString(value)) == JNI_TRUE;
    };
    {
        JniHost vm;
        ASSERT_TRUE(set(vm, u"A", roundValue(0)));
        ASSERT_TRUE(set(vm, u"B", roundValue(0)));
    }

    std::thread setter([&] {
        JniHost vm;
        for (unsigned round = 1; round <= kRounds; ++round) {
            if (!set(vm, u"A", roundValue(round)) || !set(vm, u"B", roundValue(round)))
                failures.push_back("set failed in round " + std::to_string(round));
            set(vm, u"C", round % 2 ? u"x" : u"");  // adds and removes an entry
            vm.resetLocalReferenceCount();
            vm.clearCalls();
        }
        done = true;
    });
    std::thread lister([&] {
        JniHost vm;
        while (!done && listerFailures.size() < 5) {
            jobjectArray all = Java_com_velmora_util_exec_Env_getEnvironments(vm.env(), nullptr);
            if (!all) {
                listerFailures.push_back("no listing");
                continue;
            }
            long a = -2, b = -2;
            bool path = false;
            for (jobject e : vm.elements(all)) {
                if (!e) {
                    listerFailures.push_back("a null element");
                    continue;
                }
                const std::u16string entry = vm.text(static_cast<jstring>(e));
                if (entry.compare(0, 2, u"A=") == 0) a = roundOf(entry.substr(2));
                if (entry.compare(0, 2, u"B=") == 0) b = roundOf(entry.substr(2));
                path = path || entry == u"PATH=C:\\bin";
            }
            if (!path || a < 0 || b < 0 || (a != b && a != b + 1))
                listerFailures.push_back("listing with A round " + std::to_string(a) + ", B round " +
                                         std::to_string(b) + (path ? "" : ", PATH missing"));
            ++listings;
            vm.resetLocalReferenceCount();
            vm.clearCalls();
        }
    });
    std::thread reader([&] {
        JniHost vm;
        jstring names[] = {vm.newString(u"A"), vm.newString(u"B")};
        while (!done && readerFailures.size() < 5) {
            for (jstring name : names) {
                jstring v = Java_com_velmora_util_exec_Env_getEnvironment(vm.env(), nullptr, name);
                if (!v || roundOf(vm.text(v)) < 0)
                    readerFailures.push_back(v ? "a value never set: " + vm.utf8(v).substr(0, 40) : std::string("null"));
            }
            ++reads;
            vm.resetLocalReferenceCount();
            vm.clearCalls();
        }
    });
    setter.join();
    lister.join();
    reader.join();
    failures.insert(failures.end(), listerFailures.begin(), listerFailures.end());
    failures.insert(failures.end(), readerFailures.begin(), readerFailures.end());
    EXPECT_EQ(kNone, failures);
    EXPECT_GT(listings.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    standin::setEnvironment({});
}

}  // namespace
