// The JNI test host itself: the natives' tests are only as good as the VM it
// stands in for, so its strings, references, constructors and JNI-error
// checks are pinned down here.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>

#include "jnihost.h"
#include "utf.h"

namespace {

using jnihost::JniHost;

// Calls NewObjectV the way a native's variadic helper does.
jobject newObjectVia(JNIEnv* env, jclass cls, jmethodID ctor, ...) {
    // The arguments after ctor reach NewObjectV only through this va_list, so callers must pass
    // each one already in its promoted type, in the order of the constructor's signature: jint,
    // jlong, double, a reference, and a jboolean that C promotes to int.
    va_list args;
    va_start(args, ctor);
    jobject o = env->NewObjectV(cls, ctor, args);
    va_end(args);
    return o;
}

TEST(JniHost, EveryTableSlotIsFilled) {
    JniHost host;
    // Treats the function table as a flat array of pointers so every entry can be checked without
    // naming each JNI function.
    const void* const* slots = reinterpret_cast<const void* const*>(host.env()->functions);
    // The number of pointer-sized entries in the table, which holds only because every member of
    // JNINativeInterface_ is a pointer.
    const size_t count = sizeof(JNINativeInterface_) / sizeof(void*);
    // Starts at 4 because the table's first four entries are reserved in jni.h and are allowed to
    // be null.
    for (size_t i = 4; i < count; ++i) EXPECT_NE(nullptr, slots[i]) << "slot " << i;
}

TEST(JniHost, StringsCrossAsModifiedUtf8BothWays) {
    // Pairs a Java string with the exact modified UTF-8 bytes the host must produce for it and
    // accept back.
    struct Case {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"", ""},
        {u"plain", "plain"},
        {std::u16string(u"a\0b", 3), "a\xC0\x80" "b"},          // U+0000 in its two-byte form
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},              // two- and three-byte forms
        {u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},            // a surrogate pair, three bytes each
    };
    // Uses a fresh host for each case, so the count of unreleased buffers and the error list start
    // empty every time.
    for (const Case& c : cases) {
        JniHost host;
        JNIEnv* env = host.env();
        EXPECT_EQ(c.bytes, JniHost::modifiedUtf8(c.text));
        jstring s = host.newString(c.text);
        EXPECT_EQ(static_cast<jsize>(c.bytes.size()), env->GetStringUTFLength(s));
        const char* chars = env->GetStringUTFChars(s, nullptr);
        ASSERT_NE(nullptr, chars);
        // Building the string from a C pointer stops at the first NUL byte. The "a\0b" case still
        // compares in full because modified UTF-8 writes U+0000 as C0 80 and so never puts a NUL
        // inside the text.
        EXPECT_EQ(c.bytes, std::string(chars));
        // Each buffer handed out by GetStringUTFChars stays counted until it is released against
        // the same string.
        EXPECT_EQ(1u, host.unreleasedStringChars());
        env->ReleaseStringUTFChars(s, chars);
        EXPECT_EQ(0u, host.unreleasedStringChars());

        jstring back = env->NewStringUTF(c.bytes.c_str());
        EXPECT_EQ(c.text, host.text(back));
        // 32 bytes is enough for the longest case, 6 bytes, plus its terminator. Building the
        // std::string from region depends on the host writing that terminator.
        char region[32];
        // Start and length are counted in UTF-16 units, so the emoji case asks for 2 units and
        // gets back all 6 bytes.
        env->GetStringUTFRegion(s, 0, static_cast<jsize>(c.text.size()), region);
        EXPECT_EQ(c.bytes, std::string(region));
        EXPECT_TRUE(host.jniErrors().empty());
    }
}

TEST(JniHost, StandardUtf8OfTestStrings) {
    JniHost host;
    // newStringUtf8 takes standard UTF-8, including the four-byte emoji form, which NewStringUTF
    // refuses (see the death test at the end).
    jstring s = host.newStringUtf8("x\xF0\x9F\x98\x80\xC3\xA9");
    EXPECT_EQ(u"x\U0001F600\u00E9", host.text(s));
    // utf8 gives standard UTF-8 back, with four bytes for the emoji, not the six-byte modified
    // form that GetStringUTFChars returns.
    EXPECT_EQ("x\xF0\x9F\x98\x80\xC3\xA9", host.utf8(s));
}

// The one UTF-8/UTF-16 converter of the test support: the JNI host keeps a
// lone surrogate (any Java string round-trips), the stand-in replaces it as
// Windows' UTF-8 code page does; bytes that are not UTF-8 become one U+FFFD per
// maximal invalid part under both.
TEST(SharedUtf, LoneSurrogatesAndBytesThatAreNotUtf8) {
    using utf::Surrogates;
    // The replacement character U+FFFD that each invalid part decodes to.
    const std::u16string bad = u"\uFFFD";
    // For one UTF-16 input, kept is the expected output under Surrogates::Keep and replaced the
    // expected output under Surrogates::Replace. A valid pair encodes the same way under both.
    struct Encode {
        const char* what;
        std::u16string text;
        std::string kept, replaced;
    } encodes[] = {
        {"pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone high", u"\xD800z", "\xED\xA0\x80z", "\xEF\xBF\xBDz"},
        {"lone low", u"a\xDC00", "a\xED\xB0\x80", "a\xEF\xBF\xBD"},
        {"high at the end", u"a\xD83D", "a\xED\xA0\xBD", "a\xEF\xBF\xBD"},
        {"pair reversed", u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Encode& c : encodes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.kept, utf::toUtf8(c.text, Surrogates::Keep));
        EXPECT_EQ(c.replaced, utf::toUtf8(c.text, Surrogates::Replace));
        // Only the kept form can be decoded back to the original text, because Replace has already
        // turned each lone surrogate into U+FFFD.
        EXPECT_EQ(c.text, utf::toUtf16(c.kept, Surrogates::Keep));
    }
    // For one byte input, strict is the expected decoding under Replace and kept the expected
    // decoding under Keep. The two differ only where the bytes encode surrogates.
    struct Decode {
        const char* what;
        std::string bytes;
        std::u16string strict, kept;
    } decodes[] = {
        {"stray continuation byte", "a\x80z", u"a" + bad + u"z", u"a" + bad + u"z"},
        {"overlong two-byte form", "\xC0\xAF", bad + bad, bad + bad},
        {"overlong three-byte form", "\xE0\x80\xAF", bad + bad + bad, bad + bad + bad},
        {"cut off at the end", "a\xE2\x82", u"a" + bad, u"a" + bad},
        {"cut off before a character", "\xF0\x9F\x98z", bad + u"z", bad + u"z"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad, bad + bad + bad + bad},
        {"encoded surrogate", "\xED\xA0\x80", bad + bad + bad, u"\xD800"},
        {"encoded pair", "\xED\xA0\xBD\xED\xB8\x80", std::u16string(6, u'\uFFFD'), u"\U0001F600"},
        {"highest character", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", u"\U0010FFFF"},
    };
    // The counts of U+FFFD follow UTF-8's rules for second bytes. C0 can never start a character,
    // so C0 AF gives two. E0 needs A0..BF next, so E0 80 AF gives three. F4 needs 80..8F next, so
    // F4 90 80 80 gives four. E2 82 is a valid but unfinished start, so it gives just one.
    for (const Decode& c : decodes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.strict, utf::toUtf16(c.bytes, Surrogates::Replace));
        // Under Keep, ED A0 80 decodes to the lone surrogate D800. Two such three-byte forms that
        // make a high-low pair join into a single character, as Java's own modified UTF-8 produces
        // them.
        EXPECT_EQ(c.kept, utf::toUtf16(c.bytes, Surrogates::Keep));
    }
}

TEST(JniHost, CharactersReleasedWronglyAreJniErrors) {
    JniHost host;
    JNIEnv* env = host.env();
    jstring a = host.newString(u"a");
    jstring b = host.newString(u"b");
    const char* chars = env->GetStringUTFChars(a, nullptr);
    // Each of the three wrong releases below is recorded as its own JNI error.
    env->ReleaseStringUTFChars(b, chars);  // released against another string
    const jchar* wide = env->GetStringChars(a, nullptr);
    env->ReleaseStringUTFChars(a, reinterpret_cast<const char*>(wide));  // wrong release function
    const char stray[] = "x";
    env->ReleaseStringUTFChars(a, stray);  // never obtained
    EXPECT_EQ(3u, host.jniErrors().size());
    // A buffer released wrongly is still no longer counted as outstanding, and a pointer the host
    // never handed out adds nothing to the count.
    EXPECT_EQ(0u, host.unreleasedStringChars());
}

TEST(JniHost, CallsWithAnExceptionPendingAreRecordedExceptTheSafeOnes) {
    JniHost host;
    JNIEnv* env = host.env();
    jstring s = host.newString(u"x");
    const char* chars = env->GetStringUTFChars(s, nullptr);
    jclass npe = env->FindClass("java/lang/NullPointerException");
    ASSERT_EQ(0, env->ThrowNew(npe, "boom"));

    // Safe with an exception pending.
    EXPECT_TRUE(env->ExceptionCheck());
    // ExceptionOccurred returns a new local reference to the pending throwable. Deleting it, like
    // the other calls in this block, is among the calls allowed while the exception is pending.
    jthrowable pending = env->ExceptionOccurred();
    env->DeleteLocalRef(pending);
    env->DeleteLocalRef(npe);
    // Deleting a null reference is also accepted without an error.
    env->DeleteLocalRef(nullptr);
    env->ReleaseStringUTFChars(s, chars);
    EXPECT_TRUE(host.jniErrors().empty());

    // Not safe.
    env->FindClass("java/lang/String");
    // The first call not on the allowed list records exactly one error and names the function.
    ASSERT_EQ(1u, host.jniErrors().size());
    EXPECT_NE(std::string::npos, host.jniErrors()[0].find("FindClass called with an exception pending"));
    // The failed call leaves the original exception pending rather than replacing it.
    EXPECT_EQ("java/lang/NullPointerException", host.pendingClass());
}

TEST(JniHost, ThrowNewKeepsClassAndMessageOrItsAbsence) {
    JniHost host;
    JNIEnv* env = host.env();
    jclass ioe = env->FindClass("java/io/IOException");
    env->ThrowNew(ioe, "Can't set new path.");
    EXPECT_EQ("java/io/IOException", host.pendingClass());
    EXPECT_EQ("Can't set new path.", host.pendingMessage());
    // A null message is kept apart from any text, so a test can tell ThrowNew(cls, nullptr) from a
    // message that was given.
    EXPECT_FALSE(host.pendingMessageIsNull());
    env->ExceptionClear();
    EXPECT_FALSE(host.exceptionPending());
    env->ThrowNew(ioe, nullptr);
    EXPECT_TRUE(host.pendingMessageIsNull());

    // host.clearException is the test's own way to clear, with no JNI call involved.
    host.clearException();
    jclass plain = host.defineClass("com/example/Plain");
    // defineClass makes a class that is not a Throwable, so ThrowNew returns nonzero, leaves
    // nothing pending and records one JNI error.
    EXPECT_NE(0, env->ThrowNew(plain, "x"));
    EXPECT_FALSE(host.exceptionPending());
    EXPECT_EQ(1u, host.jniErrors().size()) << "only Throwables can be thrown";
}

TEST(JniHost, LocalReferencesAreCountedUntilDeletedOrTheirFramePops) {
    JniHost host;
    JNIEnv* env = host.env();
    jclass a = env->FindClass("java/lang/String");
    jclass b = env->FindClass("java/lang/String");
    EXPECT_NE(a, b) << "every reference is distinct";
    // IsSameObject compares the objects behind the references, not the reference values.
    EXPECT_TRUE(env->IsSameObject(a, b));
    EXPECT_EQ(2u, host.liveLocalReferences());
    env->DeleteLocalRef(a);
    EXPECT_EQ(1u, host.liveLocalReferences());
    // The high-water mark keeps the peak of two even after a deletion.
    EXPECT_EQ(2u, host.maxLiveLocalReferences());

    ASSERT_EQ(0, env->PushLocalFrame(4));
    env->NewLocalRef(b);
    jobject kept = env->NewStringUTF("kept");
    // Popping the frame frees the NewLocalRef copy and "kept" together. It returns a new reference
    // to "kept" in the outer frame, which is why the count below is 2.
    jobject survivor = env->PopLocalFrame(kept);
    EXPECT_EQ(2u, host.liveLocalReferences()) << "b and the survivor";
    EXPECT_EQ(u"kept", host.text(static_cast<jstring>(survivor)));

    // a was already deleted above, so this second delete is an error.
    env->DeleteLocalRef(a);  // twice
    EXPECT_EQ(1u, host.jniErrors().size());
    env->GetSuperclass(a);  // use after delete
    EXPECT_EQ(2u, host.jniErrors().size());

    // Resetting zeroes both the live count and the peak but leaves existing references valid, as
    // the className check below shows.
    host.resetLocalReferenceCount();
    EXPECT_EQ(0u, host.liveLocalReferences());
    EXPECT_EQ(0u, host.maxLiveLocalReferences());
    EXPECT_EQ("java/lang/String", host.className(survivor)) << "still usable by the test";
}

TEST(JniHost, MoreLiveLocalsThanTheFrameHoldsIsAWarningUnlessReserved) {
    JniHost host;
    JNIEnv* env = host.env();
    // Sixteen live locals fit the default frame without a warning.
    for (int i = 0; i < 16; ++i) env->NewStringUTF("x");
    EXPECT_TRUE(host.jniWarnings().empty());
    // Reserving one more slot lets a seventeenth local pass. The eighteenth goes past the reserve
    // and gives a single warning, which is kept apart from the errors.
    ASSERT_EQ(0, env->EnsureLocalCapacity(1));
    env->NewStringUTF("x");
    EXPECT_TRUE(host.jniWarnings().empty());
    env->NewStringUTF("x");
    EXPECT_EQ(1u, host.jniWarnings().size());
}

TEST(JniHost, ConstructorsReceiveTheirArgumentsPerSignature) {
    JniHost host;
    JNIEnv* env = host.env();
    std::vector<jvalue> seen;
    // The six parameter types in this signature, int, long, double, String array, boolean and
    // String, decide how each variadic argument is read into the vector the lambda receives.
    host.defineConstructor("com/example/Thing", "(IJD[Ljava/lang/String;ZLjava/lang/String;)V",
                           [&](jobject, const std::vector<jvalue>& args) { seen = args; });
    jobjectArray array = host.newStringArray({u"a"});
    jclass cls = env->FindClass("com/example/Thing");
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(IJD[Ljava/lang/String;ZLjava/lang/String;)V");
    ASSERT_NE(nullptr, ctor);
    jobject o = newObjectVia(env, cls, ctor, static_cast<jint>(-7), static_cast<jlong>(1) << 40, 2.5, array,
                             JNI_TRUE, static_cast<jobject>(nullptr));
    ASSERT_NE(nullptr, o);
    EXPECT_EQ("com/example/Thing", host.className(o));
    ASSERT_EQ(6u, seen.size());
    EXPECT_EQ(-7, seen[0].i);
    EXPECT_EQ(static_cast<jlong>(1) << 40, seen[1].j);
    EXPECT_EQ(2.5, seen[2].d);
    EXPECT_EQ(array, seen[3].l) << "references pass unchanged";
    EXPECT_EQ(JNI_TRUE, seen[4].z);
    EXPECT_EQ(nullptr, seen[5].l);

    // No "()V" constructor was defined, so the lookup returns null and leaves NoSuchMethodError
    // pending.
    EXPECT_EQ(nullptr, env->GetMethodID(cls, "<init>", "()V"));
    EXPECT_EQ("java/lang/NoSuchMethodError", host.pendingClass());
}

TEST(JniHost, AConstructorThatThrowsYieldsNullWithItsException) {
    JniHost host;
    JNIEnv* env = host.env();
    // host.throwNew inside the constructor makes NewObject return null and keeps that exception
    // pending for the caller to see.
    host.defineConstructor("com/example/Failing", "()V", [&](jobject, const std::vector<jvalue>&) {
        host.throwNew("java/io/IOException", "cannot start");
    });
    jclass cls = env->FindClass("com/example/Failing");
    jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
    EXPECT_EQ(nullptr, newObjectVia(env, cls, ctor));
    EXPECT_EQ("java/io/IOException", host.pendingClass());
    EXPECT_EQ("cannot start", host.pendingMessage());
}

// Static and instance methods: found by the lookup of their own kind (an
// instance method also in a superclass), called through every form with their
// arguments per signature, their result a new local reference; a receiver's
// class that redefines a method runs its own definition.
TEST(JniHost, MethodsAreFoundByKindAndCalledThroughEveryForm) {
    JniHost host;
    JNIEnv* env = host.env();
    // Links Derived to Base, so instance lookups through Derived fall back to Base's definitions.
    host.setSuperclass("com/example/Derived", "com/example/Base");
    jobject made = host.newObject("com/example/Base");
    std::vector<std::string> ran;
    std::vector<jvalue> seen;
    host.defineStaticMethod("com/example/Base", "make", "(IJ)Lcom/example/Base;",
                            [&](jobject self, const std::vector<jvalue>& a) {
                                // Records whether a static call was given a receiver. The expected
                                // trace holds "make" for both calls, so static methods always run
                                // with a null self here.
                                ran.push_back(self ? "static with a receiver" : "make");
                                seen = a;
                                return made;
                            });
    host.defineMethod("com/example/Base", "name", "(Ljava/lang/String;)Ljava/lang/String;",
                      [&](jobject self, const std::vector<jvalue>& a) {
                          ran.push_back("Base.name of " + host.className(self));
                          seen = a;
                          return static_cast<jobject>(a.at(0).l);
                      });
    host.defineMethod("com/example/Derived", "name", "(Ljava/lang/String;)Ljava/lang/String;",
                      [&](jobject, const std::vector<jvalue>&) -> jobject {
                          ran.push_back("Derived.name");
                          return nullptr;
                      });

    jclass base = env->FindClass("com/example/Base");
    jclass derived = env->FindClass("com/example/Derived");
    jmethodID make = env->GetStaticMethodID(base, "make", "(IJ)Lcom/example/Base;");
    jmethodID name = env->GetMethodID(base, "name", "(Ljava/lang/String;)Ljava/lang/String;");
    ASSERT_NE(nullptr, make);
    ASSERT_NE(nullptr, name);
    // This is defined after the lookups above, and is still found through Derived because the
    // lookup goes up to the superclass.
    host.defineMethod("com/example/Base", "inherited", "()Ljava/lang/Object;",
                      [](jobject, const std::vector<jvalue>&) -> jobject { return nullptr; });
    EXPECT_NE(nullptr, env->GetMethodID(derived, "inherited", "()Ljava/lang/Object;"));
    EXPECT_EQ(nullptr, env->GetMethodID(base, "make", "(IJ)Lcom/example/Base;")) << "static, not an instance method";
    EXPECT_EQ("java/lang/NoSuchMethodError", host.pendingClass());
    env->ExceptionClear();
    EXPECT_EQ(nullptr, env->GetStaticMethodID(base, "name", "(Ljava/lang/String;)Ljava/lang/String;"));
    EXPECT_EQ("java/lang/NoSuchMethodError", host.pendingClass());
    env->ExceptionClear();

    const size_t localsBefore = host.liveLocalReferences();
    jobject r = env->CallStaticObjectMethod(base, make, static_cast<jint>(-3), static_cast<jlong>(1) << 40);
    EXPECT_TRUE(env->IsSameObject(made, r));
    EXPECT_NE(made, r) << "a new local reference";
    // The result adds exactly one live local, the reference returned to the caller.
    EXPECT_EQ(localsBefore + 1, host.liveLocalReferences());
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(-3, seen[0].i);
    EXPECT_EQ(static_cast<jlong>(1) << 40, seen[1].j);
    // The A form takes the arguments as a jvalue array, read one member per signature entry: i for
    // the int, j for the long.
    jvalue a[2];
    a[0].i = 5;
    a[1].j = 6;
    EXPECT_TRUE(env->IsSameObject(made, env->CallStaticObjectMethodA(base, make, a)));
    EXPECT_EQ(5, seen.at(0).i);

    jstring text = host.newString(u"t");
    jobject b = host.newObject("com/example/Base");
    jobject d = host.newObject("com/example/Derived");
    EXPECT_TRUE(env->IsSameObject(text, env->CallObjectMethod(b, name, text)));
    jvalue one[1];
    one[0].l = text;
    EXPECT_TRUE(env->IsSameObject(text, env->CallObjectMethodA(b, name, one)));
    // The method ID was looked up on Base, but the receiver is a Derived, which has its own
    // "name", so that definition runs and returns null.
    EXPECT_EQ(nullptr, env->CallObjectMethod(d, name, text));
    const std::vector<std::string> expected = {"make", "make", "Base.name of com/example/Base",
                                               "Base.name of com/example/Base", "Derived.name"};
    EXPECT_EQ(expected, ran);
    EXPECT_EQ(std::vector<std::string>{}, host.jniErrors());
    EXPECT_FALSE(host.exceptionPending());
}

TEST(JniHost, AMethodThatThrowsYieldsNullWithItsException) {
    JniHost host;
    JNIEnv* env = host.env();
    host.defineStaticMethod("com/example/R", "get", "()Ljava/lang/Object;", [&](jobject, const std::vector<jvalue>&) {
        host.throwNew("java/io/IOException", "cannot run");
        // The returned object is dropped because an exception is pending, so the call gives null
        // and the local count below is unchanged.
        return host.newObject("com/example/R");  // not handed out: an exception is pending
    });
    jclass cls = env->FindClass("com/example/R");
    const size_t locals = host.liveLocalReferences();
    EXPECT_EQ(nullptr, env->CallStaticObjectMethod(cls, env->GetStaticMethodID(cls, "get", "()Ljava/lang/Object;")));
    EXPECT_EQ("java/io/IOException", host.pendingClass());
    EXPECT_EQ("cannot run", host.pendingMessage());
    EXPECT_EQ(locals, host.liveLocalReferences());
    EXPECT_TRUE(host.jniErrors().empty());
}

// What -Xcheck:jni reports about method calls, one JNI error each.
TEST(JniHost, MethodCallsOfTheWrongKindAreJniErrors) {
    JniHost host;
    JNIEnv* env = host.env();
    // All methods here do nothing. Only the checks the host makes before running them are under
    // test.
    auto none = [](jobject, const std::vector<jvalue>&) -> jobject { return nullptr; };
    host.defineStaticMethod("com/example/M", "s", "()Ljava/lang/Object;", none);
    host.defineMethod("com/example/M", "i", "()Ljava/lang/Object;", none);
    host.defineMethod("com/example/M", "count", "()I", none);
    host.defineMethod("com/example/Other", "i", "()Ljava/lang/Object;", none);
    jclass cls = env->FindClass("com/example/M");
    jobject m = host.newObject("com/example/M");
    jobject other = host.newObject("com/example/Other");
    jmethodID s = env->GetStaticMethodID(cls, "s", "()Ljava/lang/Object;");
    jmethodID i = env->GetMethodID(cls, "i", "()Ljava/lang/Object;");
    jmethodID count = env->GetMethodID(cls, "count", "()I");
    ASSERT_TRUE(s && i && count);
    ASSERT_TRUE(host.jniErrors().empty());

    struct Case {
        const char* what;
        std::function<jobject()> call;
    } const cases[] = {
        {"a static method called on an object", [&] { return env->CallObjectMethod(m, s); }},
        {"an instance method called as static", [&] { return env->CallStaticObjectMethod(cls, i); }},
        {"a method of another class", [&] { return env->CallObjectMethod(other, i); }},
        {"a method that returns an int", [&] { return env->CallObjectMethod(m, count); }},
        {"a null receiver", [&] { return env->CallObjectMethod(nullptr, i); }},
        {"a constructor called as a method",
         [&] {
             // The constructor is defined only when this case runs. Its ID is then used with
             // CallObjectMethod, which is one of the wrong kinds under test.
             host.defineConstructor("com/example/M", "()V", [](jobject, const std::vector<jvalue>&) {});
             return env->CallObjectMethod(m, env->GetMethodID(cls, "<init>", "()V"));
         }},
    };
    size_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nullptr, c.call());
        // Each case has to add exactly one error. That also shows no case leaves an exception
        // pending, since a call made while one is pending is itself an error, as the last check
        // shows.
        EXPECT_EQ(++errors, host.jniErrors().size());
    }
    host.throwNew("java/io/IOException", "pending");
    env->CallObjectMethod(m, i);
    EXPECT_EQ(errors + 1, host.jniErrors().size()) << "a call with an exception pending";
}

TEST(JniHost, FieldsAreFoundByNameAndSignatureAndReadWithTheirOwnGetter) {
    JniHost host;
    JNIEnv* env = host.env();
    // Declares field "handle" with the long signature "J". Lookups must match both its name and
    // its signature.
    host.defineClass("com/example/P", {{"handle", "J"}});
    jobject p = host.newObject("com/example/P");
    jvalue v;
    // Zeroes the whole union before setting j, so no bytes outside the long are left undefined.
    memset(&v, 0, sizeof v);
    v.j = 0x123456789LL;
    host.setField(p, "handle", v);

    jclass cls = env->GetObjectClass(p);
    EXPECT_EQ(nullptr, env->GetFieldID(cls, "handle", "I"));
    EXPECT_EQ("java/lang/NoSuchFieldError", host.pendingClass());
    env->ExceptionClear();
    jfieldID id = env->GetFieldID(cls, "handle", "J");
    ASSERT_NE(nullptr, id);
    EXPECT_EQ(0x123456789LL, env->GetLongField(p, id));
    EXPECT_TRUE(host.jniErrors().empty());
    // The wrong getter returns 0 and records one error, without returning part of the long value.
    EXPECT_EQ(0, env->GetIntField(p, id));
    EXPECT_EQ(1u, host.jniErrors().size()) << "an int getter on a long field";

    // With acceptAnySignature set, a field is matched by name alone, so even "Q", which is not a
    // type signature, finds the same ID.
    host.failures().acceptAnySignature = true;
    EXPECT_EQ(id, env->GetFieldID(cls, "handle", "Q"));
}

TEST(JniHost, FatalErrorReachesTheTestAsAnException) {
    JniHost host;
    try {
        // FatalError throws FatalErrorCalled instead of ending the process. The test can catch it,
        // and the message is also kept in fatalErrors().
        host.env()->FatalError("the end");
        FAIL() << "FatalError returned";
    } catch (const JniHost::FatalErrorCalled& e) {
        EXPECT_EQ("the end", e.message);
    }
    EXPECT_EQ(std::vector<std::string>{"the end"}, host.fatalErrors());
}

TEST(JniHost, InjectedFailuresGiveNullWithOutOfMemoryPending) {
    JniHost host;
    JNIEnv* env = host.env();
    jstring s = host.newString(u"x");
    const jchar* before = env->GetStringChars(s, nullptr);
    ASSERT_NE(nullptr, before);
    env->ReleaseStringChars(s, before);
    // The getStringChars switch also makes GetStringCritical fail, as the next call shows. Neither
    // failure leaves a buffer counted.
    host.failures().getStringChars = true;
    EXPECT_EQ(nullptr, env->GetStringChars(s, nullptr));
    EXPECT_EQ("java/lang/OutOfMemoryError", host.pendingClass());
    host.clearException();
    EXPECT_EQ(nullptr, env->GetStringCritical(s, nullptr));
    EXPECT_EQ("java/lang/OutOfMemoryError", host.pendingClass());
    host.clearException();
    EXPECT_EQ(0u, host.unreleasedStringChars());

    // With this switch set, every class lookup fails with NoClassDefFoundError, until the switch
    // is turned off again below.
    host.failures().findClass = true;
    EXPECT_EQ(nullptr, env->FindClass("java/lang/String"));
    EXPECT_EQ("java/lang/NoClassDefFoundError", host.pendingClass());
    host.clearException();
    host.failures().findClass = false;

    // One class's lookup failing with an error of the test's choice.
    host.failures().findClassErrors = {{"java/lang/Runtime", "java/lang/OutOfMemoryError"}};
    EXPECT_EQ(nullptr, env->FindClass("java/lang/Runtime"));
    EXPECT_EQ("java/lang/OutOfMemoryError", host.pendingClass());
    EXPECT_EQ("java/lang/Runtime", host.pendingMessage());
    host.clearException();
    EXPECT_NE(nullptr, env->FindClass("java/lang/String"));
    EXPECT_TRUE(host.jniErrors().empty());
}

using JniHostDeathTest = ::testing::Test;

TEST_F(JniHostDeathTest, FaultsThatLeaveNothingToTestAbortLoudly) {
    // The threadsafe style re-runs the test binary up to each death statement, instead of forking
    // the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    JniHost host;
    JNIEnv* env = host.env();
    jobjectArray array = host.newStringArray({u"a", u"b"});
    EXPECT_DEATH(env->MonitorEnter(array), "MonitorEnter is not implemented");
    // A lone E9 byte is not valid modified UTF-8, and neither is the four-byte emoji form on the
    // next line, since modified UTF-8 writes characters above U+FFFF as two three-byte surrogate
    // forms.
    EXPECT_DEATH(env->NewStringUTF("\xE9t\xE9"), "not modified UTF-8");
    EXPECT_DEATH(env->NewStringUTF("\xF0\x9F\x98\x80"), "not modified UTF-8");
    // The array has two elements, so index 2 is one past the end, and -1 is below the start on the
    // next line.
    EXPECT_DEATH(env->GetObjectArrayElement(array, 2), "index 2 out of range");
    EXPECT_DEATH(env->SetObjectArrayElement(array, -1, nullptr), "index -1 out of range");
}

}  // namespace
