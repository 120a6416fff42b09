// The JNI test host: a JNIEnv whose function table is implemented over a small
// in-memory object model. Every slot of the table is filled: what the host does
// not implement aborts the test program with the function's name, so that a
// native never runs on a silently wrong answer.
//
// References. A jobject handed out is the address of a Ref record that points
// at the object; references are never reused, so a deleted one is recognised
// when it is used again. Three kinds: references the test made (they stand
// for the arguments a native receives, so a native may delete them), local
// references made by JNI functions on the native's behalf (counted), and
// global references.
#include "jnihost.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "utf.h"

namespace jnihost {

namespace {

struct ClassInfo;
struct FieldEntry;
struct Object;

// Selects which members of Object carry meaning. resolveAs compares it against the kind a JNI
// function expects, so a Class object passed where a string is wanted is reported as a JNI error
// instead of being read as text.
enum class Kind { Instance, String, Class, Array };

// Storage for one field. Primitive fields use value and reference-typed fields use object. The
// part not in use is kept all zero by the setters and by storage.
struct FieldValue {
    jvalue value;
    Object* object;  // reference-typed fields
};

// Every Java-side object of the host. Kind decides which of the members below are in use, and
// objects live in a deque in State until the host is destroyed.
struct Object {
    Kind kind = Kind::Instance;
    ClassInfo* cls = nullptr;           // the object's class
    // Keyed by the address of the field's FieldEntry, which is also its jfieldID. A field that is
    // missing here has never been touched and reads as zero through storage.
    std::unordered_map<const FieldEntry*, FieldValue> fields;  // Instance: written or read so far
    std::u16string text;                // String
    ClassInfo* represents = nullptr;    // Class: the class this object stands for
    std::vector<Object*> elements;      // Array
    ClassInfo* elementClass = nullptr;  // Array
    Object* message = nullptr;          // throwables: a String, or null
};

// The record a jfieldID points at: the declaring class, and the position of the field's FieldSpec
// in that class's fields, which fieldIds mirrors entry by entry.
struct FieldEntry {
    ClassInfo* cls;
    size_t index;
};

// The record a jmethodID points at. Methods sit in a deque in ClassInfo, so this address stays
// valid as later methods are defined on the same class.
struct MethodEntry {
    ClassInfo* cls;
    std::string name, signature;
    // Filled by parseParameters. For "(I[JLjava/lang/String;)V" it holds 'I', 'L', 'L', because a
    // primitive array counts as a reference. readArgs uses it to know how many va_list values to
    // read and at which types.
    std::vector<char> parameters;  // one type character per parameter ('L' for references)
    // Used only when name is "<init>", and may be empty, in which case construct just allocates
    // the object.
    Constructor ctor;              // "<init>"
    bool isStatic = false;         // other methods
    char result = 'V';             // the return type's character ('L' for references and arrays)
    Method method;
};

// One class of the object model, made on first mention by classNamed. A class that is never
// defined is still a valid class with no fields or methods whose superclass is java/lang/Object.
struct ClassInfo {
    std::string name;
    ClassInfo* super = nullptr;
    Object* object = nullptr;  // its java/lang/Class object
    std::vector<FieldSpec> fields;
    std::deque<FieldEntry> fieldIds;  // parallel to fields; stable addresses
    // A deque, like fieldIds, so that jmethodIDs handed out earlier stay valid when defineMethod
    // appends.
    std::deque<MethodEntry> methods;
};

// Test references stand for a native's arguments and are never counted. Local ones are counted per
// frame. Global ones are counted in liveGlobals.
enum class RefKind { Test, Local, Global };

// The record a jobject points at. Records are appended and never removed, so the host can tell a
// deleted reference (live false) from one that was never issued (absent from refSet).
struct Ref {
    Object* obj;
    RefKind kind;
    bool live = true;
    // Cleared by uncount, which makes sure a local reference is subtracted from the counts at most
    // once, whether it is deleted, its frame is popped, or the count is reset.
    bool counted = false;  // a live local reference still counted against the native
    // Index into State::frames of the frame that was on top when the reference was made.
    // PopLocalFrame compares against it to find the references it must kill.
    size_t frame = 0;
};

// Which Get function produced a pinned buffer. unpin requires the matching Release function.
enum class PinKind { Utf, Chars, Critical };

struct Pin {
    Object* string;
    PinKind kind;
};

// One local reference frame. The bottom frame stands for the native method's own frame;
// PushLocalFrame adds more.
struct Frame {
    size_t capacity;
    // Counted local references made in this frame that are still live.
    size_t count = 0;
    // Set after the first over-capacity warning, so a frame reports an overflow once, not once per
    // extra reference.
    bool warned = false;
};

// Capacity of the bottom frame. The 17th live local reference in it produces a warning.
constexpr size_t kDefaultLocalCapacity = 16;

// The type character of a field or return signature: "I" gives 'I', "Ljava/lang/String;" and "[I"
// both give 'L', and an empty signature gives '?', which matches no getter.
char typeOf(const std::string& signature) {
    if (signature.empty()) return '?';
    return signature[0] == '[' ? 'L' : signature[0];
}

// Parameter types of a method signature "(...)R", one character each; false
// when the signature is malformed.
bool parseParameters(const std::string& sig, std::vector<char>* out) {
    // A method signature must open with '('. Anything else is malformed.
    if (sig.empty() || sig[0] != '(') return false;
    size_t i = 1;
    while (i < sig.size() && sig[i] != ')') {
        // Remembers where this parameter starts, so the length it took tells a single primitive
        // letter apart from an array or class type.
        const size_t start = i;
        while (i < sig.size() && sig[i] == '[') ++i;
        // A signature that ends in '[' with no element type is malformed.
        if (i >= sig.size()) return false;
        if (sig[i] == 'L') {
            // A class type runs to its ';'. i lands on the ';', and the ++i below steps past it.
            i = sig.find(';', i);
            if (i == std::string::npos) return false;
        } else if (!strchr("BCDFIJSZ", sig[i])) {
            return false;
        }
        // Moves past the last character of this parameter, so i - start is 1 only for a bare
        // primitive letter.
        ++i;
        // Any parameter longer than one character is a reference. For "[I", i - start is 2, so it
        // is recorded as 'L'.
        out->push_back(i - start > 1 ? 'L' : sig[start]);
    }
    // Valid only when the ')' was reached and at least one return-type character follows it, so
    // "(I)" and "(I" are both rejected.
    return i < sig.size() && i + 1 < sig.size();
}

// Standard UTF-8 of UTF-16 (a lone surrogate kept as its three-byte form),
// and back (invalid bytes become U+FFFD).
std::string toUtf8(const std::u16string& text) { return utf::toUtf8(text, utf::Surrogates::Keep); }
// Used for the test's standard UTF-8 strings and for messages the host raises itself, never for
// bytes a native passes in.
std::u16string fromUtf8(const std::string& bytes) { return utf::toUtf16(bytes, utf::Surrogates::Keep); }

// Modified UTF-8 of a NUL-terminated string to UTF-16; false on bytes that are
// not modified UTF-8.
bool decodeModifiedUtf8(const char* bytes, std::u16string* out) {
    // Natives pass modified UTF-8, which encodes NUL as two bytes, so strlen finds the true end.
    return utf::fromModifiedUtf8(bytes, strlen(bytes), out);
}

// Pairs of a class name and its superclass name (null for the root), created when State is
// constructed so that FindClass and the exception classes the host raises resolve from the start.
const char* const kPredefined[][2] = {
    {"java/lang/Object", nullptr},
    {"java/lang/Class", "java/lang/Object"},
    {"java/lang/String", "java/lang/Object"},
    {"java/lang/Throwable", "java/lang/Object"},
    {"java/lang/Exception", "java/lang/Throwable"},
    {"java/lang/Error", "java/lang/Throwable"},
    {"java/lang/RuntimeException", "java/lang/Exception"},
    {"java/lang/NullPointerException", "java/lang/RuntimeException"},
    {"java/lang/IllegalArgumentException", "java/lang/RuntimeException"},
    {"java/lang/IndexOutOfBoundsException", "java/lang/RuntimeException"},
    {"java/lang/ArrayIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
    {"java/lang/StringIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
    {"java/lang/ArrayStoreException", "java/lang/RuntimeException"},
    {"java/lang/NegativeArraySizeException", "java/lang/RuntimeException"},
    {"java/lang/InstantiationException", "java/lang/Exception"},
    {"java/io/IOException", "java/lang/Exception"},
    {"java/lang/LinkageError", "java/lang/Error"},
    {"java/lang/NoClassDefFoundError", "java/lang/LinkageError"},
    {"java/lang/IncompatibleClassChangeError", "java/lang/LinkageError"},
    {"java/lang/NoSuchFieldError", "java/lang/IncompatibleClassChangeError"},
    {"java/lang/NoSuchMethodError", "java/lang/IncompatibleClassChangeError"},
    {"java/lang/IllegalAccessError", "java/lang/IncompatibleClassChangeError"},
    {"java/lang/VirtualMachineError", "java/lang/Error"},
    {"java/lang/OutOfMemoryError", "java/lang/VirtualMachineError"},
};

}  // namespace

// The whole host: the object model, the references, the pending exception, and the logs the test
// reads back. Each JniHost owns one, and every JNI function finds it through the JNIEnv it was
// called with.
struct JniHost::State {
    // The JNIEnv handed to natives; envOwner leads back here.
    struct Box {
        // Must stay the first member: S() casts the JNIEnv pointer back to the Box to reach owner.
        JNIEnv_ env;
        State* owner;
    } box;

    Failures failures;
    // A deque, so Object addresses stay valid as more objects are made. Objects are never freed
    // before the host is destroyed.
    std::deque<Object> objects;
    // A deque for the same reason: a jobject is the address of a Ref, so these addresses must
    // never move.
    std::deque<Ref> refs;
    // The addresses of every Ref ever made. refOf looks a pointer up here before casting it, so a
    // pointer that is not a reference is caught rather than dereferenced.
    std::unordered_set<const void*> refSet;
    // Owns every class by name. ClassInfo pointers held elsewhere stay valid because the
    // unique_ptr contents never move.
    std::unordered_map<std::string, std::unique_ptr<ClassInfo>> classes;
    // The pending exception object, or null. A new raise or Throw replaces it.
    Object* pending = nullptr;

    // Starts with the bottom frame of capacity 16. PopLocalFrame refuses to pop it.
    std::vector<Frame> frames{Frame{kDefaultLocalCapacity}};
    // liveLocals counts only references still counted, across all frames. maxLiveLocals is its
    // high-water mark since the last reset.
    size_t liveLocals = 0, maxLiveLocals = 0, liveGlobals = 0;
    // Buffers handed out by the string Get functions, keyed by their address, until the matching
    // Release frees them. unreleasedStringChars reports how many remain.
    std::unordered_map<const void*, Pin> pins;
    // Raised by a successful GetStringCritical and lowered by a matching release. While above
    // zero, enter reports any function not allowed in a critical region.
    int criticalDepth = 0;

    // calls names every JNI function in call order. errors and warnings collect the problems the
    // host detects, and fatal collects FatalError messages.
    std::vector<std::string> calls, errors, warnings, fatal;

    State();
    // Frees the buffers a native never released, so a leaked pin does not outlive the host.
    ~State() {
        for (auto& pin : pins) free(const_cast<void*>(pin.first));
    }

    // For misuse the host cannot sensibly answer: it prints the reason and aborts the test
    // program.
    [[noreturn]] void die(const std::string& what) const {
        fprintf(stderr, "\njnihost: %s\n", what.c_str());
        fflush(stderr);
        abort();
    }
    // A JNI error is only recorded. The call still returns the value the function gives for bad
    // input, so the test can inspect the errors afterwards.
    void error(const std::string& what) { errors.push_back(what); }

    // --- objects and classes ---
    Object* newObjectOf(ClassInfo* cls, Kind kind) {
        // Appended to the deque, so the returned address stays valid.
        objects.emplace_back();
        Object* o = &objects.back();
        o->kind = kind;
        o->cls = cls;
        return o;
    }
    Object* newStringObject(std::u16string text) {
        // Looks up java/lang/String on each call, which always exists once the constructor has
        // run.
        Object* o = newObjectOf(classNamed("java/lang/String"), Kind::String);
        o->text = std::move(text);
        return o;
    }
    ClassInfo* findClass(const std::string& name) const {
        auto it = classes.find(name);
        return it == classes.end() ? nullptr : it->second.get();
    }
    // Finds a class by name, creating it on first mention. Creation also makes its Class object
    // and, except for java/lang/Object, gives it Object as superclass.
    ClassInfo* classNamed(const std::string& name) {
        if (ClassInfo* c = findClass(name)) return c;
        auto info = std::make_unique<ClassInfo>();
        ClassInfo* c = info.get();
        c->name = name;
        // The class is stored before the recursive calls below. Creating java/lang/Object asks for
        // java/lang/Class, whose own creation asks for Object and Class again and must find both
        // already registered rather than recursing forever.
        classes.emplace(name, std::move(info));
        // The default superclass. defineClass keeps it, while setSuperclass and the predefined
        // table overwrite it.
        if (name != "java/lang/Object") c->super = classNamed("java/lang/Object");
        // Each class, including java/lang/Class itself, gets exactly one Class object. FindClass
        // and GetObjectClass hand out references to that same object, so IsSameObject on two of
        // them is true.
        c->object = newObjectOf(classNamed("java/lang/Class"), Kind::Class);
        c->object->represents = c;
        return c;
    }
    // An array class "[Lname;" (or "[[..."), made on first use.
    ClassInfo* arrayClassOf(ClassInfo* element) {
        const std::string& n = element->name;
        // "java/lang/String" gives "[Ljava/lang/String;", and "[Ljava/lang/String;" gives
        // "[[Ljava/lang/String;". The name is the key, so each array class is made once.
        return classNamed(n[0] == '[' ? "[" + n : "[L" + n + ";");
    }
    static bool assignable(const ClassInfo* from, const ClassInfo* to) {
        // Everything is assignable to Object, including array classes.
        if (to->name == "java/lang/Object") return true;
        // Walks from from up its superclass chain, so a class is assignable to itself and to each
        // of its ancestors.
        for (; from; from = from->super)
            if (from == to) return true;
        return false;
    }
    bool instanceOf(const Object* o, const char* className) {
        // Uses findClass, so a class name that was never created answers false without creating
        // it.
        ClassInfo* c = findClass(className);
        return c && assignable(o->cls, c);
    }

    // --- references ---
    jobject makeRef(Object* obj, RefKind kind, const char* fn) {
        // No reference is made for a null object. Null comes back, and no counter moves.
        if (!obj) return nullptr;
        refs.push_back(Ref{obj, kind});
        Ref* r = &refs.back();
        // Makes the new address recognisable to refOf and GetObjectRefType.
        refSet.insert(r);
        if (kind == RefKind::Local) {
            r->counted = true;
            // The reference belongs to the frame that is on top now. PopLocalFrame kills it when
            // that frame goes.
            r->frame = frames.size() - 1;
            Frame& f = frames.back();
            ++f.count;
            if (++liveLocals > maxLiveLocals) maxLiveLocals = liveLocals;
            // Warns once per frame. With the bottom frame's capacity of 16, the 17th counted local
            // produces "17 live local references exceed the frame's capacity of 16". Later ones in
            // the same frame stay silent.
            if (f.count > f.capacity && !f.warned) {
                f.warned = true;
                warnings.push_back(std::string(fn) + ": " + std::to_string(f.count) +
                                   " live local references exceed the frame's capacity of " +
                                   std::to_string(f.capacity));
            }
        } else if (kind == RefKind::Global) {
            ++liveGlobals;
        }
        // The jobject is the Ref's address. refOf turns it back after checking refSet.
        return reinterpret_cast<jobject>(r);
    }
    jobject local(Object* obj, const char* fn) { return makeRef(obj, RefKind::Local, fn); }
    // Test references stand for arguments, so they are never counted and never belong to a frame.
    jobject testRef(Object* obj) { return makeRef(obj, RefKind::Test, "test"); }

    Ref* refOf(const void* ref, const char* fn) const {
        // A pointer the host never issued is not a JNI error the test can inspect; the program
        // aborts.
        if (!refSet.count(ref)) die(std::string(fn) + ": not a reference of this host");
        return static_cast<Ref*>(const_cast<void*>(ref));
    }
    void uncount(Ref* r) {
        // Does nothing for test and global references, and for locals already uncounted or reset.
        if (!r->counted) return;
        r->counted = false;
        --liveLocals;
        // Guards against a frame index that has since been popped. The per-frame count is only
        // lowered while that frame still exists, and never below zero.
        if (r->frame < frames.size()) {
            Frame& f = frames[r->frame];
            if (f.count) --f.count;
        }
    }
    // The object behind a reference a native passed; null for null. A deleted
    // reference is a JNI error, but its object is still answered so that the
    // test sees the error rather than a crash.
    Object* resolve(const void* ref, const char* fn) {
        // Null is a legal argument to many functions. Each caller decides whether null is an
        // error.
        if (!ref) return nullptr;
        Ref* r = refOf(ref, fn);
        // Only recorded, so the native still gets the object and the test sees the error instead
        // of a crash.
        if (!r->live) error(std::string(fn) + ": use of a deleted reference");
        return r->obj;
    }
    // For the test's own accessors. They have no frame of use-after-delete to report, so a deleted
    // reference is read without an error.
    Object* resolveForTest(const void* ref, const char* fn) const {
        return ref ? refOf(ref, fn)->obj : nullptr;
    }
    // Like resolve, and the object must be of this kind: a JNI error otherwise.
    Object* resolveAs(const void* ref, Kind kind, const char* fn, const char* what) {
        // A deleted reference is reported by resolve first, and then may also fail the null or
        // kind check here.
        Object* o = resolve(ref, fn);
        if (!o) {
            error(std::string(fn) + ": null " + what);
            return nullptr;
        }
        if (o->kind != kind) {
            error(std::string(fn) + ": argument is not a " + what);
            return nullptr;
        }
        return o;
    }

    // --- exceptions ---
    void raise(const std::string& className, const std::u16string* message) {
        // The exception is a plain instance of the named class, created if the name is new, with
        // its message as a String object.
        Object* e = newObjectOf(classNamed(className), Kind::Instance);
        e->message = message ? newStringObject(*message) : nullptr;
        // Replaces any exception already pending.
        pending = e;
    }
    void raise(const std::string& className, const std::string& utf8Message) {
        // Host messages are standard UTF-8, converted with invalid bytes turned into U+FFFD.
        const std::u16string m = fromUtf8(utf8Message);
        raise(className, &m);
    }
    // Used by the failure switches in Failures to simulate a VM that cannot allocate: the function
    // returns null with OutOfMemoryError pending.
    void outOfMemory() { raise("java/lang/OutOfMemoryError", std::string("jnihost: injected failure")); }

    // --- bookkeeping at the entry of every JNI function ---
    void enter(const char* fn, bool exceptionSafe, bool criticalSafe = false) {
        // Recorded before the checks, so calls also lists calls that were made in error.
        calls.emplace_back(fn);
        // Only functions marked exception-safe may run with an exception pending. The others still
        // run, but the call is recorded as a JNI error.
        if (pending && !exceptionSafe) error(std::string(fn) + " called with an exception pending");
        // Outside the critical string functions, any call made while a critical region is open is
        // recorded as a JNI error.
        if (criticalDepth > 0 && !criticalSafe) error(std::string(fn) + " called inside a critical region");
    }
};

namespace {

using State = JniHost::State;

// The JNIEnv pointer is the address of Box::env, the Box's first member, so the cast leads back to
// the owning State.
State& S(JNIEnv* env) { return *reinterpret_cast<State::Box*>(env)->owner; }

// JNI functions that may be called with an exception pending.
State& enterSafe(JNIEnv* env, const char* fn) {
    State& s = S(env);
    s.enter(fn, true);
    return s;
}
// For every other function: a pending exception at entry is recorded as a JNI error.
State& enter(JNIEnv* env, const char* fn) {
    State& s = S(env);
    s.enter(fn, false);
    return s;
}

// ------------------------------------------------------------ version, classes

jint JNICALL jGetVersion(JNIEnv* env) {
    enter(env, "GetVersion");
    // Reports the JNI_VERSION_10 constant from the JNI header.
    return JNI_VERSION_10;
}

jclass JNICALL jFindClass(JNIEnv* env, const char* name) {
    State& s = enter(env, "FindClass");
    // A null name is an error; nothing is raised.
    if (!name) {
        s.error("FindClass: null name");
        return nullptr;
    }
    // Recorded, but the lookup goes on with the dotted name, which matches no class, so
    // NoClassDefFoundError follows.
    if (strchr(name, '.')) s.error(std::string("FindClass: a dotted name \"") + name + "\"; JNI names use slashes");
    // A test can force a chosen exception class for a particular name. The forced error wins over
    // an existing class.
    auto forced = s.failures.findClassErrors.find(name);
    if (forced != s.failures.findClassErrors.end()) {
        s.raise(forced->second, std::string(name));
        return nullptr;
    }
    // With failures.findClass set, every lookup fails with NoClassDefFoundError. FindClass never
    // creates classes; only classes already known to the host are found.
    ClassInfo* c = s.failures.findClass ? nullptr : s.findClass(name);
    if (!c) {
        s.raise("java/lang/NoClassDefFoundError", std::string(name));
        return nullptr;
    }
    // Each call makes a new counted local reference to the class's single Class object.
    return static_cast<jclass>(s.local(c->object, "FindClass"));
}

jclass JNICALL jGetSuperclass(JNIEnv* env, jclass cls) {
    State& s = enter(env, "GetSuperclass");
    Object* c = s.resolveAs(cls, Kind::Class, "GetSuperclass", "class");
    // Only java/lang/Object has no superclass; it gets null with no exception, as in the VM.
    if (!c || !c->represents->super) return nullptr;
    return static_cast<jclass>(s.local(c->represents->super->object, "GetSuperclass"));
}

jboolean JNICALL jIsAssignableFrom(JNIEnv* env, jclass sub, jclass sup) {
    State& s = enter(env, "IsAssignableFrom");
    Object* a = s.resolveAs(sub, Kind::Class, "IsAssignableFrom", "class");
    Object* b = s.resolveAs(sup, Kind::Class, "IsAssignableFrom", "class");
    // A bad argument yields false; the error was already recorded by resolveAs.
    return a && b && State::assignable(a->represents, b->represents) ? JNI_TRUE : JNI_FALSE;
}

jclass JNICALL jGetObjectClass(JNIEnv* env, jobject obj) {
    State& s = enter(env, "GetObjectClass");
    // Uses resolve, not resolveAs, because any kind of object, including strings and arrays, has a
    // class.
    Object* o = s.resolve(obj, "GetObjectClass");
    if (!o) {
        s.error("GetObjectClass: null object");
        return nullptr;
    }
    return static_cast<jclass>(s.local(o->cls->object, "GetObjectClass"));
}

jboolean JNICALL jIsInstanceOf(JNIEnv* env, jobject obj, jclass cls) {
    State& s = enter(env, "IsInstanceOf");
    Object* o = s.resolve(obj, "IsInstanceOf");
    Object* c = s.resolveAs(cls, Kind::Class, "IsInstanceOf", "class");
    if (!c) return JNI_FALSE;
    // A null object is an instance of every class, so it answers true, as the JNI specifies.
    return !o || State::assignable(o->cls, c->represents) ? JNI_TRUE : JNI_FALSE;
}

// ------------------------------------------------------------ exceptions

jint JNICALL jThrow(JNIEnv* env, jthrowable obj) {
    State& s = enter(env, "Throw");
    Object* o = s.resolve(obj, "Throw");
    // The object's class must descend from java/lang/Throwable. instanceOf answers false, not an
    // error, for other objects.
    if (!o || !s.instanceOf(o, "java/lang/Throwable")) {
        s.error("Throw: argument is not a Throwable");
        return -1;
    }
    // Throw makes the given object pending; it is not copied.
    s.pending = o;
    return 0;
}

jint JNICALL jThrowNew(JNIEnv* env, jclass cls, const char* message) {
    State& s = enter(env, "ThrowNew");
    Object* c = s.resolveAs(cls, Kind::Class, "ThrowNew", "class");
    if (!c) return -1;
    // classNamed always finds Throwable, since it is predefined.
    if (!State::assignable(c->represents, s.classNamed("java/lang/Throwable"))) {
        s.error("ThrowNew: " + c->represents->name + " is not a Throwable");
        return -1;
    }
    std::u16string text;
    // Bytes from a native that are not modified UTF-8 abort the test rather than become a wrong
    // message.
    if (message && !decodeModifiedUtf8(message, &text)) s.die("ThrowNew: message is not modified UTF-8");
    // A null message leaves the exception's message null, which pendingMessageIsNull reports.
    s.raise(c->represents->name, message ? &text : nullptr);
    return 0;
}

jthrowable JNICALL jExceptionOccurred(JNIEnv* env) {
    State& s = enterSafe(env, "ExceptionOccurred");
    // Null when nothing is pending, since makeRef returns null for a null object without counting
    // anything.
    return static_cast<jthrowable>(s.local(s.pending, "ExceptionOccurred"));
}

// Prints the pending exception and clears it, as the VM does.
void JNICALL jExceptionDescribe(JNIEnv* env) {
    State& s = enterSafe(env, "ExceptionDescribe");
    if (!s.pending) return;
    // Prints the class name and the message, converted to standard UTF-8.
    fprintf(stderr, "jnihost: exception %s: %s\n", s.pending->cls->name.c_str(),
            s.pending->message ? toUtf8(s.pending->message->text).c_str() : "(no message)");
    s.pending = nullptr;
}

void JNICALL jExceptionClear(JNIEnv* env) {
    State& s = enterSafe(env, "ExceptionClear");
    s.pending = nullptr;
}

jboolean JNICALL jExceptionCheck(JNIEnv* env) {
    State& s = enterSafe(env, "ExceptionCheck");
    return s.pending ? JNI_TRUE : JNI_FALSE;
}

// The VM would end the process; the host records the message and unwinds to
// the test with FatalErrorCalled.
void JNICALL jFatalError(JNIEnv* env, const char* message) {
    State& s = enterSafe(env, "FatalError");
    // A null message is recorded as empty.
    const std::string text = message ? message : "";
    s.fatal.push_back(text);
    // A C++ exception unwinds through the native back to the test. Natives must therefore not
    // catch everything on their way out.
    throw JniHost::FatalErrorCalled{text};
}

// ------------------------------------------------------------ references

jint JNICALL jPushLocalFrame(JNIEnv* env, jint capacity) {
    State& s = enterSafe(env, "PushLocalFrame");
    // A negative capacity is an error, and no frame is pushed.
    if (capacity < 0) {
        s.error("PushLocalFrame: negative capacity");
        return -1;
    }
    // The new frame's capacity is exactly what was asked. Its overflow warning, like the bottom
    // frame's, fires once.
    s.frames.push_back(Frame{static_cast<size_t>(capacity)});
    return 0;
}

jobject JNICALL jPopLocalFrame(JNIEnv* env, jobject result) {
    State& s = enterSafe(env, "PopLocalFrame");
    // The result is resolved before the frame's references die, so its object survives the pop
    // even when the reference itself was made in this frame.
    Object* keep = s.resolve(result, "PopLocalFrame");
    // The bottom frame stands for the native's own frame and cannot be popped. A pop with no push
    // is an error and returns null.
    if (s.frames.size() < 2) {
        s.error("PopLocalFrame: no frame pushed");
        return nullptr;
    }
    const size_t top = s.frames.size() - 1;
    // Kills every live local reference made in the top frame. Test and global references are left
    // alone.
    for (Ref& r : s.refs) {
        if (r.kind == RefKind::Local && r.live && r.frame == top) {
            s.uncount(&r);
            r.live = false;
        }
    }
    s.frames.pop_back();
    // After the pop, frames.back() is the outer frame, so the returned reference is counted there.
    // A null result gives null.
    return s.local(keep, "PopLocalFrame");
}

jint JNICALL jEnsureLocalCapacity(JNIEnv* env, jint capacity) {
    // Not exception-safe here, so calling it with an exception pending is recorded as a JNI error.
    State& s = enter(env, "EnsureLocalCapacity");
    if (capacity < 0) {
        s.error("EnsureLocalCapacity: negative capacity");
        return -1;
    }
    Frame& f = s.frames.back();
    // Ensures room for capacity more references beyond those already live. With 10 live and 20
    // requested, capacity becomes 30. It never shrinks.
    f.capacity = std::max(f.capacity, f.count + static_cast<size_t>(capacity));
    return 0;
}

jobject JNICALL jNewGlobalRef(JNIEnv* env, jobject obj) {
    State& s = enter(env, "NewGlobalRef");
    // A null or deleted object still yields null or a new global, after resolve records any error.
    return s.makeRef(s.resolve(obj, "NewGlobalRef"), RefKind::Global, "NewGlobalRef");
}

void JNICALL jDeleteGlobalRef(JNIEnv* env, jobject ref) {
    State& s = enterSafe(env, "DeleteGlobalRef");
    // Deleting null is allowed and does nothing.
    if (!ref) return;
    Ref* r = s.refOf(ref, "DeleteGlobalRef");
    if (r->kind != RefKind::Global || !r->live) {
        // Distinguishes a second delete from deleting a live local or test reference.
        s.error(r->live ? "DeleteGlobalRef: not a global reference" : "DeleteGlobalRef: already deleted");
        return;
    }
    r->live = false;
    --s.liveGlobals;
}

// Accepts null, and the references a native received as arguments.
void JNICALL jDeleteLocalRef(JNIEnv* env, jobject ref) {
    State& s = enterSafe(env, "DeleteLocalRef");
    if (!ref) return;
    Ref* r = s.refOf(ref, "DeleteLocalRef");
    if (!r->live) {
        s.error("DeleteLocalRef: already deleted");
        return;
    }
    if (r->kind == RefKind::Global) {
        s.error("DeleteLocalRef: a global reference");
        return;
    }
    // Does nothing for test references, which were never counted.
    s.uncount(r);
    r->live = false;
}

jobject JNICALL jNewLocalRef(JNIEnv* env, jobject ref) {
    State& s = enter(env, "NewLocalRef");
    // The copy is counted in the current frame; the original stays live.
    return s.local(s.resolve(ref, "NewLocalRef"), "NewLocalRef");
}

jboolean JNICALL jIsSameObject(JNIEnv* env, jobject a, jobject b) {
    State& s = enterSafe(env, "IsSameObject");
    // Compares the objects, so two different references to one object are the same, and two nulls
    // are the same.
    return s.resolve(a, "IsSameObject") == s.resolve(b, "IsSameObject") ? JNI_TRUE : JNI_FALSE;
}

jobjectRefType JNICALL jGetObjectRefType(JNIEnv* env, jobject ref) {
    State& s = enter(env, "GetObjectRefType");
    // Checks refSet before casting, so a pointer that is not a reference answers JNIInvalidRefType
    // instead of aborting as refOf would.
    if (!ref || !s.refSet.count(ref)) return JNIInvalidRefType;
    const Ref* r = static_cast<const Ref*>(static_cast<const void*>(ref));
    if (!r->live) return JNIInvalidRefType;
    // Test references report as local, which matches what a native sees for its arguments.
    return r->kind == RefKind::Global ? JNIGlobalRefType : JNILocalRefType;
}

// ------------------------------------------------------------ objects

jobject JNICALL jAllocObject(JNIEnv* env, jclass cls) {
    State& s = enter(env, "AllocObject");
    Object* c = s.resolveAs(cls, Kind::Class, "AllocObject", "class");
    // Allocates without running any constructor, so every field reads as zero.
    return c ? s.local(s.newObjectOf(c->represents, Kind::Instance), "AllocObject") : nullptr;
}

jmethodID JNICALL jGetMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    State& s = enter(env, "GetMethodID");
    Object* c = s.resolveAs(cls, Kind::Class, "GetMethodID", "class");
    if (!c) return nullptr;
    if (!name || !sig) {
        s.error("GetMethodID: null name or signature");
        return nullptr;
    }
    // Constructors are the class's own; other methods may be inherited.
    const bool constructor = strcmp(name, "<init>") == 0;
    // For "<init>" only the class itself is searched, since the loop ends after it. Other names
    // walk up the superclass chain, nearest definition first.
    for (ClassInfo* k = c->represents; k; k = constructor ? nullptr : k->super)
        for (MethodEntry& m : k->methods)
            if (m.name == name && m.signature == sig && !m.isStatic) return reinterpret_cast<jmethodID>(&m);
    // The NoSuchMethodError message is the name followed by the signature, e.g. "run(I)V".
    s.raise("java/lang/NoSuchMethodError", std::string(name) + sig);
    return nullptr;
}

jmethodID JNICALL jGetStaticMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    State& s = enter(env, "GetStaticMethodID");
    Object* c = s.resolveAs(cls, Kind::Class, "GetStaticMethodID", "class");
    if (!c) return nullptr;
    if (!name || !sig) {
        s.error("GetStaticMethodID: null name or signature");
        return nullptr;
    }
    // Searches the class and then its superclasses, matching only static methods.
    for (ClassInfo* k = c->represents; k; k = k->super)
        for (MethodEntry& m : k->methods)
            if (m.name == name && m.signature == sig && m.isStatic) return reinterpret_cast<jmethodID>(&m);
    s.raise("java/lang/NoSuchMethodError", std::string(name) + sig);
    return nullptr;
}

// Runs the constructor for a new object of cls: null with the exception
// pending when the constructor raised one.
jobject construct(State& s, const char* fn, jclass cls, jmethodID id, const std::vector<jvalue>& args) {
    Object* c = s.resolveAs(cls, Kind::Class, fn, "class");
    if (!c) return nullptr;
    // A jmethodID is the MethodEntry's address. It must name a constructor of exactly this class,
    // not one inherited from a superclass.
    auto* m = reinterpret_cast<MethodEntry*>(id);
    if (!m || m->cls != c->represents || m->name != "<init>") {
        s.error(std::string(fn) + ": not a constructor of " + c->represents->name);
        return nullptr;
    }
    // Made before the constructor runs, so the constructor receives it as self and can set its
    // fields.
    Object* o = s.newObjectOf(c->represents, Kind::Instance);
    // A constructor defined without a function body just yields the allocated object.
    if (m->ctor) {
        // The constructor gets a test reference, so it may keep or delete it like any argument.
        jobject self = s.testRef(o);
        m->ctor(self, args);
    }
    // If the constructor raised, the object is dropped and null is returned with the exception
    // still pending.
    if (s.pending) return nullptr;
    return s.local(o, fn);
}

// Reads one va_list value per declared parameter. It relies on the MethodEntry the id points at,
// so a null id reads nothing; construct or invoke then reports the bad id.
std::vector<jvalue> readArgs(const MethodEntry* m, va_list args) {
    std::vector<jvalue> out;
    if (!m) return out;
    for (char t : m->parameters) {
        jvalue v;
        // Zeroes the whole union first so that narrow members leave no stray bytes.
        memset(&v, 0, sizeof v);
        switch (t) {
            // Variadic arguments undergo the default promotions: boolean, byte, char and short
            // arrive as int, and float as double. Each value must be read at its promoted type and
            // then narrowed.
            case 'Z': v.z = static_cast<jboolean>(va_arg(args, int)); break;
            case 'B': v.b = static_cast<jbyte>(va_arg(args, int)); break;
            case 'C': v.c = static_cast<jchar>(va_arg(args, int)); break;
            case 'S': v.s = static_cast<jshort>(va_arg(args, int)); break;
            case 'I': v.i = va_arg(args, jint); break;
            case 'J': v.j = va_arg(args, jlong); break;
            case 'F': v.f = static_cast<jfloat>(va_arg(args, double)); break;
            case 'D': v.d = va_arg(args, double); break;
            // Covers 'L', the type parseParameters records for objects and arrays alike.
            default: v.l = va_arg(args, jobject); break;
        }
        out.push_back(v);
    }
    return out;
}

jobject JNICALL jNewObjectV(JNIEnv* env, jclass cls, jmethodID id, va_list args) {
    State& s = enter(env, "NewObjectV");
    return construct(s, "NewObjectV", cls, id, readArgs(reinterpret_cast<MethodEntry*>(id), args));
}

jobject JNICALL jNewObject(JNIEnv* env, jclass cls, jmethodID id, ...) {
    State& s = enter(env, "NewObject");
    va_list args;
    va_start(args, id);
    // The arguments are read into a vector before va_end. construct only ever sees this vector.
    std::vector<jvalue> values = readArgs(reinterpret_cast<MethodEntry*>(id), args);
    va_end(args);
    return construct(s, "NewObject", cls, id, values);
}

jobject JNICALL jNewObjectA(JNIEnv* env, jclass cls, jmethodID id, const jvalue* args) {
    State& s = enter(env, "NewObjectA");
    auto* m = reinterpret_cast<MethodEntry*>(id);
    std::vector<jvalue> values;
    // A method with no parameters needs no array, so a null args is accepted then.
    if (m && !m->parameters.empty()) {
        if (!args) {
            s.error("NewObjectA: null arguments");
            return nullptr;
        }
        // Copies exactly one jvalue per declared parameter.
        values.assign(args, args + m->parameters.size());
    }
    return construct(s, "NewObjectA", cls, id, values);
}

// The definition of m that runs for a receiver of class k, as the VM
// dispatches an instance method: the nearest one from k up to m's own class.
const MethodEntry* dispatch(ClassInfo* k, const MethodEntry* m) {
    // Stops at m's own class, so with B extending A and both defining run()V, a receiver of class
    // B runs B's run. A receiver of class A runs the entry m points at.
    for (; k && k != m->cls; k = k->super)
        for (const MethodEntry& e : k->methods)
            if (!e.isStatic && e.name == m->name && e.signature == m->signature) return &e;
    // No override on the way means the entry the id names is the one to run.
    return m;
}

// Runs a method the test defined and hands its result to the caller as a
// local reference: null with the exception pending when the method raised one.
// The JNI errors -Xcheck:jni reports: a method id that is not one of this
// class's (or, for an instance method, of the receiver's class) methods of the
// right kind, a method that does not return an object, a null receiver.
jobject invoke(State& s, const char* fn, Object* self, Object* cls, jmethodID id, const std::vector<jvalue>& args) {
    auto* m = reinterpret_cast<MethodEntry*>(id);
    // A class argument means a static call; a receiver means an instance call.
    const bool wantStatic = cls != nullptr;
    // Rejects null ids, constructor ids, and ids whose static-ness differs from the call form.
    if (!m || m->name == "<init>" || m->isStatic != wantStatic) {
        s.error(std::string(fn) + ": not the id of " + (wantStatic ? "a static" : "an instance") + " method");
        return nullptr;
    }
    // The id must belong to the named class or one of its ancestors, or, for an instance call, to
    // the receiver's class or one of its ancestors.
    if (wantStatic ? !State::assignable(cls->represents, m->cls) : !State::assignable(self->cls, m->cls)) {
        s.error(std::string(fn) + ": " + m->name + " is not a method of " +
                (wantStatic ? cls->represents->name : self->cls->name));
        return nullptr;
    }
    // Only object-returning methods are callable, since only the Object Call functions are
    // implemented.
    if (m->result != 'L') {
        s.error(std::string(fn) + ": " + m->name + m->signature + " does not return an object");
        return nullptr;
    }
    const MethodEntry* run = wantStatic ? m : dispatch(self->cls, m);
    jobject result = nullptr;
    // A method without a function body returns null. An instance method gets the receiver as a new
    // test reference.
    if (run->method) result = run->method(wantStatic ? nullptr : s.testRef(self), args);
    // A method that raised gives null, with the exception still pending.
    if (s.pending) return nullptr;
    // Whatever reference the method returned is resolved to its object and handed back as a new
    // local counted in the native's frame, so the native owns it.
    return s.local(s.resolve(result, fn), fn);
}

jobject JNICALL jCallObjectMethodV(JNIEnv* env, jobject obj, jmethodID id, va_list args) {
    State& s = enter(env, "CallObjectMethodV");
    // The receiver must be a plain instance. A string, array or Class object is reported as not a
    // receiver.
    Object* self = s.resolveAs(obj, Kind::Instance, "CallObjectMethodV", "receiver");
    if (!self) return nullptr;
    return invoke(s, "CallObjectMethodV", self, nullptr, id, readArgs(reinterpret_cast<MethodEntry*>(id), args));
}

jobject JNICALL jCallObjectMethod(JNIEnv* env, jobject obj, jmethodID id, ...) {
    State& s = enter(env, "CallObjectMethod");
    Object* self = s.resolveAs(obj, Kind::Instance, "CallObjectMethod", "receiver");
    if (!self) return nullptr;
    va_list args;
    va_start(args, id);
    // The arguments are read before va_end, and invoke only sees the vector.
    std::vector<jvalue> values = readArgs(reinterpret_cast<MethodEntry*>(id), args);
    va_end(args);
    return invoke(s, "CallObjectMethod", self, nullptr, id, values);
}

// The jvalues of an A-form call, one per parameter of the method.
bool arrayArgs(State& s, const char* fn, jmethodID id, const jvalue* args, std::vector<jvalue>* out) {
    auto* m = reinterpret_cast<MethodEntry*>(id);
    // A parameterless method needs no array, so a null args is accepted then.
    if (m && !m->parameters.empty()) {
        if (!args) {
            s.error(std::string(fn) + ": null arguments");
            return false;
        }
        out->assign(args, args + m->parameters.size());
    }
    return true;
}

jobject JNICALL jCallObjectMethodA(JNIEnv* env, jobject obj, jmethodID id, const jvalue* args) {
    State& s = enter(env, "CallObjectMethodA");
    Object* self = s.resolveAs(obj, Kind::Instance, "CallObjectMethodA", "receiver");
    std::vector<jvalue> values;
    // A bad receiver or a missing argument array is reported, and null comes back without running
    // anything.
    if (!self || !arrayArgs(s, "CallObjectMethodA", id, args, &values)) return nullptr;
    return invoke(s, "CallObjectMethodA", self, nullptr, id, values);
}

jobject JNICALL jCallStaticObjectMethodV(JNIEnv* env, jclass cls, jmethodID id, va_list args) {
    State& s = enter(env, "CallStaticObjectMethodV");
    // A static call's class must be a Class object; invoke then checks the id against it.
    Object* c = s.resolveAs(cls, Kind::Class, "CallStaticObjectMethodV", "class");
    if (!c) return nullptr;
    return invoke(s, "CallStaticObjectMethodV", nullptr, c, id, readArgs(reinterpret_cast<MethodEntry*>(id), args));
}

jobject JNICALL jCallStaticObjectMethod(JNIEnv* env, jclass cls, jmethodID id, ...) {
    State& s = enter(env, "CallStaticObjectMethod");
    Object* c = s.resolveAs(cls, Kind::Class, "CallStaticObjectMethod", "class");
    if (!c) return nullptr;
    va_list args;
    va_start(args, id);
    std::vector<jvalue> values = readArgs(reinterpret_cast<MethodEntry*>(id), args);
    va_end(args);
    return invoke(s, "CallStaticObjectMethod", nullptr, c, id, values);
}

jobject JNICALL jCallStaticObjectMethodA(JNIEnv* env, jclass cls, jmethodID id, const jvalue* args) {
    State& s = enter(env, "CallStaticObjectMethodA");
    Object* c = s.resolveAs(cls, Kind::Class, "CallStaticObjectMethodA", "class");
    std::vector<jvalue> values;
    if (!c || !arrayArgs(s, "CallStaticObjectMethodA", id, args, &values)) return nullptr;
    return invoke(s, "CallStaticObjectMethodA", nullptr, c, id, values);
}

// ------------------------------------------------------------ fields

jfieldID JNICALL jGetFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    State& s = enter(env, "GetFieldID");
    Object* c = s.resolveAs(cls, Kind::Class, "GetFieldID", "class");
    if (!c) return nullptr;
    if (!name || !sig) {
        s.error("GetFieldID: null name or signature");
        return nullptr;
    }
    // Searches the class first, then each superclass, so a field declared in a subclass hides one
    // with the same name higher up.
    for (ClassInfo* k = c->represents; k; k = k->super) {
        for (size_t i = 0; i < k->fields.size(); ++i) {
            const FieldSpec& f = k->fields[i];
            // With failures.acceptAnySignature set, a name alone is enough, so a native that asks
            // with a wrong signature still gets the field.
            if (f.name == name && (f.signature == sig || s.failures.acceptAnySignature))
                return reinterpret_cast<jfieldID>(&k->fieldIds[i]);
        }
    }
    // The NoSuchFieldError message is only the field's name.
    s.raise("java/lang/NoSuchFieldError", std::string(name));
    return nullptr;
}

// A field's value in an object; all zero until written.
FieldValue& storage(Object* o, const FieldEntry* f) {
    auto it = o->fields.find(f);
    if (it == o->fields.end()) {
        FieldValue zero;
        memset(&zero, 0, sizeof zero);
        it = o->fields.emplace(f, zero).first;
    }
    return it->second;
}

// The stored value of a field, checked against the getter's type; null (and a
// JNI error) when the object, the id or the type does not fit.
FieldValue* fieldSlot(State& s, jobject obj, jfieldID id, char type, const char* fn) {
    // Fields are only on plain instances; strings, arrays and Class objects are rejected.
    Object* o = s.resolveAs(obj, Kind::Instance, fn, "object");
    auto* f = reinterpret_cast<FieldEntry*>(id);
    if (!o) return nullptr;
    if (!f) {
        s.error(std::string(fn) + ": null field id");
        return nullptr;
    }
    // The object must be of the field's class or a subclass of it, so an id from an unrelated
    // class is a JNI error.
    if (!State::assignable(o->cls, f->cls)) {
        s.error(std::string(fn) + ": field of " + f->cls->name + " read on a " + o->cls->name);
        return nullptr;
    }
    const FieldSpec& desc = f->cls->fields[f->index];
    // Compares the getter or setter's type with the field's declared type. "[I" counts as 'L', so
    // an int[] field is read with GetObjectField, and GetIntField on it is an error.
    if (typeOf(desc.signature) != type) {
        s.error(std::string(fn) + ": field " + desc.name + " has type " + desc.signature);
        return nullptr;
    }
    return &storage(o, f);
}

// Defines a typed Get and Set for each primitive type. Both record the call and go through
// fieldSlot; on a bad object, id or type the getter returns zero and the setter writes nothing.
#define RW_FIELD_ACCESS(Name, JType, member, typeChar)                                 \
    JType JNICALL jGet##Name##Field(JNIEnv* env, jobject obj, jfieldID id) {           \
        State& s = enter(env, "Get" #Name "Field");                                    \
        FieldValue* v = fieldSlot(s, obj, id, typeChar, "Get" #Name "Field");          \
        return v ? v->value.member : JType();                                          \
    }                                                                                  \
    void JNICALL jSet##Name##Field(JNIEnv* env, jobject obj, jfieldID id, JType val) { \
        State& s = enter(env, "Set" #Name "Field");                                    \
        FieldValue* v = fieldSlot(s, obj, id, typeChar, "Set" #Name "Field");          \
        if (!v) return;                                                                \
        memset(&v->value, 0, sizeof v->value);                                         \
        v->value.member = val;                                                         \
    }

RW_FIELD_ACCESS(Boolean, jboolean, z, 'Z')
RW_FIELD_ACCESS(Byte, jbyte, b, 'B')
RW_FIELD_ACCESS(Char, jchar, c, 'C')
RW_FIELD_ACCESS(Short, jshort, s, 'S')
RW_FIELD_ACCESS(Int, jint, i, 'I')
RW_FIELD_ACCESS(Long, jlong, j, 'J')
RW_FIELD_ACCESS(Float, jfloat, f, 'F')
RW_FIELD_ACCESS(Double, jdouble, d, 'D')
#undef RW_FIELD_ACCESS

jobject JNICALL jGetObjectField(JNIEnv* env, jobject obj, jfieldID id) {
    State& s = enter(env, "GetObjectField");
    FieldValue* v = fieldSlot(s, obj, id, 'L', "GetObjectField");
    // A field holding null gives null with no reference made; otherwise a new counted local.
    return v ? s.local(v->object, "GetObjectField") : nullptr;
}

void JNICALL jSetObjectField(JNIEnv* env, jobject obj, jfieldID id, jobject value) {
    State& s = enter(env, "SetObjectField");
    FieldValue* v = fieldSlot(s, obj, id, 'L', "SetObjectField");
    // A deleted value reference is reported, but its object is still stored.
    if (v) v->object = s.resolve(value, "SetObjectField");
}

// ------------------------------------------------------------ strings

Object* stringArg(State& s, jstring str, const char* fn) { return s.resolveAs(str, Kind::String, fn, "string"); }

jstring JNICALL jNewString(JNIEnv* env, const jchar* chars, jsize len) {
    State& s = enter(env, "NewString");
    // A null pointer is accepted only when the length is zero.
    if (len < 0 || (len > 0 && !chars)) {
        s.error("NewString: bad characters or length");
        return nullptr;
    }
    // failures.newString makes NewString fail with OutOfMemoryError pending.
    if (s.failures.newString) {
        s.outOfMemory();
        return nullptr;
    }
    // jchar and char16_t are both 16-bit code units, so the characters are copied unchanged,
    // unpaired surrogates included.
    std::u16string text(reinterpret_cast<const char16_t*>(chars), reinterpret_cast<const char16_t*>(chars) + len);
    return static_cast<jstring>(s.local(s.newStringObject(std::move(text)), "NewString"));
}

jsize JNICALL jGetStringLength(JNIEnv* env, jstring str) {
    State& s = enter(env, "GetStringLength");
    Object* o = stringArg(s, str, "GetStringLength");
    // Counts UTF-16 code units, so a supplementary character counts as 2.
    return o ? static_cast<jsize>(o->text.size()) : 0;
}

// A copy of the characters, exactly as long as the string (no terminator: the
// JNI gives none), pinned until released.
const jchar* pinChars(State& s, jstring str, PinKind kind, jboolean* isCopy, const char* fn) {
    // Only a live-or-deleted String object gives characters. Anything else is a JNI error and
    // yields null.
    Object* o = stringArg(s, str, fn);
    if (!o) return nullptr;
    // Shared by GetStringChars and GetStringCritical, so failures.getStringChars makes both fail
    // with OutOfMemoryError.
    if (s.failures.getStringChars) {
        s.outOfMemory();
        return nullptr;
    }
    // At least one unit is allocated, so even an empty string gets a distinct non-null buffer to
    // use as its pin key.
    auto* buf = static_cast<jchar*>(malloc(std::max<size_t>(1, o->text.size()) * sizeof(jchar)));
    if (!o->text.empty()) memcpy(buf, o->text.data(), o->text.size() * sizeof(jchar));
    // The buffer stays pinned to this string and Get function until the matching Release frees it.
    s.pins.emplace(buf, Pin{o, kind});
    // Always a copy, and the host says so.
    if (isCopy) *isCopy = JNI_TRUE;
    return buf;
}

void unpin(State& s, jstring str, const void* chars, PinKind kind, const char* fn) {
    // A buffer that was never handed out, or was already released, is not in pins.
    auto it = s.pins.find(chars);
    if (it == s.pins.end()) {
        s.error(std::string(fn) + ": characters not obtained from the matching Get function, or released twice");
        return;
    }
    // A mismatched kind or string is recorded, but the buffer is still freed and unpinned.
    if (it->second.kind != kind) s.error(std::string(fn) + ": characters obtained by another Get function");
    if (s.resolve(str, fn) != it->second.string) s.error(std::string(fn) + ": characters of another string");
    free(const_cast<void*>(it->first));
    s.pins.erase(it);
}

const jchar* JNICALL jGetStringChars(JNIEnv* env, jstring str, jboolean* isCopy) {
    State& s = enter(env, "GetStringChars");
    return pinChars(s, str, PinKind::Chars, isCopy, "GetStringChars");
}

void JNICALL jReleaseStringChars(JNIEnv* env, jstring str, const jchar* chars) {
    State& s = enterSafe(env, "ReleaseStringChars");
    unpin(s, str, chars, PinKind::Chars, "ReleaseStringChars");
}

const jchar* JNICALL jGetStringCritical(JNIEnv* env, jstring str, jboolean* isCopy) {
    State& s = S(env);
    // Not exception-safe, but allowed inside a critical region, so nested critical string access
    // is not reported.
    s.enter("GetStringCritical", false, true);
    const jchar* chars = pinChars(s, str, PinKind::Critical, isCopy, "GetStringCritical");
    // The region opens only when characters were actually pinned. A failed Get leaves the depth
    // unchanged.
    if (chars) ++s.criticalDepth;
    return chars;
}

void JNICALL jReleaseStringCritical(JNIEnv* env, jstring str, const jchar* chars) {
    State& s = S(env);
    s.enter("ReleaseStringCritical", true, true);
    // Checked before unpin, which erases the entry. An unknown buffer must not close a region it
    // never opened.
    const bool known = s.pins.count(chars) != 0;
    unpin(s, str, chars, PinKind::Critical, "ReleaseStringCritical");
    // Never drops below zero.
    if (known && s.criticalDepth > 0) --s.criticalDepth;
}

jstring JNICALL jNewStringUTF(JNIEnv* env, const char* bytes) {
    State& s = enter(env, "NewStringUTF");
    // Null gives null with nothing pending, as the VM does.
    if (!bytes) return nullptr;  // as the VM: null in, null out, nothing raised
    std::u16string text;
    if (!decodeModifiedUtf8(bytes, &text)) {
        std::string hex;
        // The abort message shows the offending bytes in hex, at most 64 of them, so a long bad
        // string does not flood the output.
        for (const char* p = bytes; *p && hex.size() < 3 * 64; ++p) {
            char b[4];
            snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(*p));
            hex += b;
        }
        s.die("NewStringUTF: bytes that are not modified UTF-8: " + hex);
    }
    return static_cast<jstring>(s.local(s.newStringObject(std::move(text)), "NewStringUTF"));
}

jsize JNICALL jGetStringUTFLength(JNIEnv* env, jstring str) {
    State& s = enter(env, "GetStringUTFLength");
    Object* o = stringArg(s, str, "GetStringUTFLength");
    // The length in bytes of the modified UTF-8 form, without a terminator. NUL counts as two
    // bytes and a supplementary character as six.
    return o ? static_cast<jsize>(JniHost::modifiedUtf8(o->text).size()) : 0;
}

// A NUL-terminated copy of the modified UTF-8 form, exactly as long as that.
const char* JNICALL jGetStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy) {
    State& s = enter(env, "GetStringUTFChars");
    Object* o = stringArg(s, str, "GetStringUTFChars");
    if (!o) return nullptr;
    // Converted again on each call. The copy is pinned like the Chars functions' but is not
    // affected by failures.getStringChars.
    const std::string utf = JniHost::modifiedUtf8(o->text);
    char* buf = static_cast<char*>(malloc(utf.size() + 1));
    // Copies the terminating NUL as well.
    memcpy(buf, utf.c_str(), utf.size() + 1);
    s.pins.emplace(buf, Pin{o, PinKind::Utf});
    if (isCopy) *isCopy = JNI_TRUE;
    return buf;
}

void JNICALL jReleaseStringUTFChars(JNIEnv* env, jstring str, const char* chars) {
    State& s = enterSafe(env, "ReleaseStringUTFChars");
    unpin(s, str, chars, PinKind::Utf, "ReleaseStringUTFChars");
}

bool regionOk(State& s, const Object* o, jsize start, jsize len) {
    // The sum is taken in size_t, so a large start plus a large length cannot overflow. For a
    // 4-character string, start 2 with length 3 reaches 5 > 4 and is out of bounds.
    if (start < 0 || len < 0 || static_cast<size_t>(start) + static_cast<size_t>(len) > o->text.size()) {
        // A bad region raises StringIndexOutOfBoundsException, and nothing is written to the
        // buffer.
        s.raise("java/lang/StringIndexOutOfBoundsException", std::string("region out of bounds"));
        return false;
    }
    return true;
}

void JNICALL jGetStringRegion(JNIEnv* env, jstring str, jsize start, jsize len, jchar* buf) {
    State& s = enter(env, "GetStringRegion");
    Object* o = stringArg(s, str, "GetStringRegion");
    if (!o || !regionOk(s, o, start, len)) return;
    // A zero length writes nothing, so a null buffer is then left untouched.
    if (len > 0) memcpy(buf, o->text.data() + start, static_cast<size_t>(len) * sizeof(jchar));
}

// Writes the region's modified UTF-8 and a terminating NUL, as the VM does.
void JNICALL jGetStringUTFRegion(JNIEnv* env, jstring str, jsize start, jsize len, char* buf) {
    State& s = enter(env, "GetStringUTFRegion");
    Object* o = stringArg(s, str, "GetStringUTFRegion");
    if (!o || !regionOk(s, o, start, len)) return;
    // start and len count UTF-16 units; the region is cut out first and then converted.
    const std::string utf = JniHost::modifiedUtf8(o->text.substr(static_cast<size_t>(start), static_cast<size_t>(len)));
    // The buffer must hold the converted bytes plus the NUL, which can exceed len.
    memcpy(buf, utf.c_str(), utf.size() + 1);
}

// ------------------------------------------------------------ arrays

jsize JNICALL jGetArrayLength(JNIEnv* env, jarray array) {
    State& s = enter(env, "GetArrayLength");
    Object* a = s.resolveAs(array, Kind::Array, "GetArrayLength", "array");
    // Only arrays made by the host (NewObjectArray or newStringArray) have this kind.
    return a ? static_cast<jsize>(a->elements.size()) : 0;
}

jobjectArray JNICALL jNewObjectArray(JNIEnv* env, jsize len, jclass elementClass, jobject init) {
    State& s = enter(env, "NewObjectArray");
    Object* c = s.resolveAs(elementClass, Kind::Class, "NewObjectArray", "class");
    // init is resolved before the class is checked, so a deleted init reference is reported even
    // when the class argument is bad.
    Object* first = s.resolve(init, "NewObjectArray");
    if (!c) return nullptr;
    if (len < 0) {
        // The NegativeArraySizeException message is the length, e.g. "-1".
        s.raise("java/lang/NegativeArraySizeException", std::to_string(len));
        return nullptr;
    }
    // failures.newObjectArray makes the call fail with OutOfMemoryError pending.
    if (s.failures.newObjectArray) {
        s.outOfMemory();
        return nullptr;
    }
    Object* a = s.newObjectOf(s.arrayClassOf(c->represents), Kind::Array);
    a->elementClass = c->represents;
    // Every element starts as the init object, or null when init is null.
    a->elements.assign(static_cast<size_t>(len), first);
    return static_cast<jobjectArray>(s.local(a, "NewObjectArray"));
}

Object* checkedArray(State& s, jobjectArray array, jsize index, const char* fn) {
    Object* a = s.resolveAs(array, Kind::Array, fn, "array");
    if (!a) return nullptr;
    // An index outside 0 to length-1 aborts the test program with the index and the length,
    // instead of raising an exception.
    if (index < 0 || static_cast<size_t>(index) >= a->elements.size())
        s.die(std::string(fn) + ": index " + std::to_string(index) + " out of range for length " +
              std::to_string(a->elements.size()));
    return a;
}

jobject JNICALL jGetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    State& s = enter(env, "GetObjectArrayElement");
    Object* a = checkedArray(s, array, index, "GetObjectArrayElement");
    return a ? s.local(a->elements[static_cast<size_t>(index)], "GetObjectArrayElement") : nullptr;
}

void JNICALL jSetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
    State& s = enter(env, "SetObjectArrayElement");
    Object* a = checkedArray(s, array, index, "SetObjectArrayElement");
    // The value is resolved before the array result is checked, so a deleted value reference is
    // reported even when the array argument is bad.
    Object* v = s.resolve(value, "SetObjectArrayElement");
    if (!a) return;
    // Null can be stored in any array. Otherwise the value's class must be assignable to the
    // element class, or ArrayStoreException is raised and the element keeps its old value.
    if (v && !State::assignable(v->cls, a->elementClass)) {
        s.raise("java/lang/ArrayStoreException", v->cls->name);
        return;
    }
    a->elements[static_cast<size_t>(index)] = v;
}

// ------------------------------------------------------------ the table

const char* slotName(size_t slot);

// Called by every unimplemented slot. It records the call under its JNI name so calls() shows it,
// then aborts with that name.
[[noreturn]] void unimplemented(JNIEnv* env, size_t slot) {
    State& s = S(env);
    s.calls.emplace_back(slotName(slot));
    s.die(std::string("the JNI function ") + slotName(slot) + " is not implemented by the test host");
}

// Builds, for a slot index and that slot's function-pointer type, a stub of exactly that signature
// which ends in unimplemented.
template <size_t Slot, typename F>
struct Missing;
template <size_t Slot, typename R, typename... A>
struct Missing<Slot, R(JNICALL*)(JNIEnv*, A...)> {
    // Needs no return statement, since unimplemented never returns.
    static R JNICALL call(JNIEnv* env, A...) { unimplemented(env, Slot); }
};
// The C-variadic slots, such as CallIntMethod, need their own form because the trailing ... is
// part of the type.
template <size_t Slot, typename R, typename... A>
struct Missing<Slot, R(JNICALL*)(JNIEnv*, A..., ...)> {
    static R JNICALL call(JNIEnv* env, A..., ...) { unimplemented(env, Slot); }
};

// Every function slot of the JNI table by name. It is used both to fill each slot with a stub and
// to map slot indexes back to names.
#define RW_JNI_SLOTS(X)                                                                                          \
    X(GetVersion) X(DefineClass) X(FindClass) X(FromReflectedMethod) X(FromReflectedField) X(ToReflectedMethod)   \
    X(GetSuperclass) X(IsAssignableFrom) X(ToReflectedField) X(Throw) X(ThrowNew) X(ExceptionOccurred)           \
    X(ExceptionDescribe) X(ExceptionClear) X(FatalError) X(PushLocalFrame) X(PopLocalFrame) X(NewGlobalRef)      \
    X(DeleteGlobalRef) X(DeleteLocalRef) X(IsSameObject) X(NewLocalRef) X(EnsureLocalCapacity) X(AllocObject)    \
    X(NewObject) X(NewObjectV) X(NewObjectA) X(GetObjectClass) X(IsInstanceOf) X(GetMethodID)                    \
    X(CallObjectMethod) X(CallObjectMethodV) X(CallObjectMethodA) X(CallBooleanMethod) X(CallBooleanMethodV)     \
    X(CallBooleanMethodA) X(CallByteMethod) X(CallByteMethodV) X(CallByteMethodA) X(CallCharMethod)              \
    X(CallCharMethodV) X(CallCharMethodA) X(CallShortMethod) X(CallShortMethodV) X(CallShortMethodA)             \
    X(CallIntMethod) X(CallIntMethodV) X(CallIntMethodA) X(CallLongMethod) X(CallLongMethodV) X(CallLongMethodA) \
    X(CallFloatMethod) X(CallFloatMethodV) X(CallFloatMethodA) X(CallDoubleMethod) X(CallDoubleMethodV)          \
    X(CallDoubleMethodA) X(CallVoidMethod) X(CallVoidMethodV) X(CallVoidMethodA) X(CallNonvirtualObjectMethod)   \
    X(CallNonvirtualObjectMethodV) X(CallNonvirtualObjectMethodA) X(CallNonvirtualBooleanMethod)                 \
    X(CallNonvirtualBooleanMethodV) X(CallNonvirtualBooleanMethodA) X(CallNonvirtualByteMethod)                  \
    X(CallNonvirtualByteMethodV) X(CallNonvirtualByteMethodA) X(CallNonvirtualCharMethod)                        \
    X(CallNonvirtualCharMethodV) X(CallNonvirtualCharMethodA) X(CallNonvirtualShortMethod)                       \
    X(CallNonvirtualShortMethodV) X(CallNonvirtualShortMethodA) X(CallNonvirtualIntMethod)                       \
    X(CallNonvirtualIntMethodV) X(CallNonvirtualIntMethodA) X(CallNonvirtualLongMethod)                          \
    X(CallNonvirtualLongMethodV) X(CallNonvirtualLongMethodA) X(CallNonvirtualFloatMethod)                       \
    X(CallNonvirtualFloatMethodV) X(CallNonvirtualFloatMethodA) X(CallNonvirtualDoubleMethod)                    \
    X(CallNonvirtualDoubleMethodV) X(CallNonvirtualDoubleMethodA) X(CallNonvirtualVoidMethod)                    \
    X(CallNonvirtualVoidMethodV) X(CallNonvirtualVoidMethodA) X(GetFieldID) X(GetObjectField)                    \
    X(GetBooleanField) X(GetByteField) X(GetCharField) X(GetShortField) X(GetIntField) X(GetLongField)           \
    X(GetFloatField) X(GetDoubleField) X(SetObjectField) X(SetBooleanField) X(SetByteField) X(SetCharField)      \
    X(SetShortField) X(SetIntField) X(SetLongField) X(SetFloatField) X(SetDoubleField) X(GetStaticMethodID)      \
    X(CallStaticObjectMethod) X(CallStaticObjectMethodV) X(CallStaticObjectMethodA) X(CallStaticBooleanMethod)   \
    X(CallStaticBooleanMethodV) X(CallStaticBooleanMethodA) X(CallStaticByteMethod) X(CallStaticByteMethodV)     \
    X(CallStaticByteMethodA) X(CallStaticCharMethod) X(CallStaticCharMethodV) X(CallStaticCharMethodA)           \
    X(CallStaticShortMethod) X(CallStaticShortMethodV) X(CallStaticShortMethodA) X(CallStaticIntMethod)          \
    X(CallStaticIntMethodV) X(CallStaticIntMethodA) X(CallStaticLongMethod) X(CallStaticLongMethodV)             \
    X(CallStaticLongMethodA) X(CallStaticFloatMethod) X(CallStaticFloatMethodV) X(CallStaticFloatMethodA)        \
    X(CallStaticDoubleMethod) X(CallStaticDoubleMethodV) X(CallStaticDoubleMethodA) X(CallStaticVoidMethod)      \
    X(CallStaticVoidMethodV) X(CallStaticVoidMethodA) X(GetStaticFieldID) X(GetStaticObjectField)                \
    X(GetStaticBooleanField) X(GetStaticByteField) X(GetStaticCharField) X(GetStaticShortField)                  \
    X(GetStaticIntField) X(GetStaticLongField) X(GetStaticFloatField) X(GetStaticDoubleField)                    \
    X(SetStaticObjectField) X(SetStaticBooleanField) X(SetStaticByteField) X(SetStaticCharField)                 \
    X(SetStaticShortField) X(SetStaticIntField) X(SetStaticLongField) X(SetStaticFloatField)                     \
    X(SetStaticDoubleField) X(NewString) X(GetStringLength) X(GetStringChars) X(ReleaseStringChars)              \
    X(NewStringUTF) X(GetStringUTFLength) X(GetStringUTFChars) X(ReleaseStringUTFChars) X(GetArrayLength)        \
    X(NewObjectArray) X(GetObjectArrayElement) X(SetObjectArrayElement) X(NewBooleanArray) X(NewByteArray)       \
    X(NewCharArray) X(NewShortArray) X(NewIntArray) X(NewLongArray) X(NewFloatArray) X(NewDoubleArray)           \
    X(GetBooleanArrayElements) X(GetByteArrayElements) X(GetCharArrayElements) X(GetShortArrayElements)          \
    X(GetIntArrayElements) X(GetLongArrayElements) X(GetFloatArrayElements) X(GetDoubleArrayElements)            \
    X(ReleaseBooleanArrayElements) X(ReleaseByteArrayElements) X(ReleaseCharArrayElements)                       \
    X(ReleaseShortArrayElements) X(ReleaseIntArrayElements) X(ReleaseLongArrayElements)                          \
    X(ReleaseFloatArrayElements) X(ReleaseDoubleArrayElements) X(GetBooleanArrayRegion) X(GetByteArrayRegion)    \
    X(GetCharArrayRegion) X(GetShortArrayRegion) X(GetIntArrayRegion) X(GetLongArrayRegion)                      \
    X(GetFloatArrayRegion) X(GetDoubleArrayRegion) X(SetBooleanArrayRegion) X(SetByteArrayRegion)                \
    X(SetCharArrayRegion) X(SetShortArrayRegion) X(SetIntArrayRegion) X(SetLongArrayRegion)                      \
    X(SetFloatArrayRegion) X(SetDoubleArrayRegion) X(RegisterNatives) X(UnregisterNatives) X(MonitorEnter)       \
    X(MonitorExit) X(GetJavaVM) X(GetStringRegion) X(GetStringUTFRegion) X(GetPrimitiveArrayCritical)            \
    X(ReleasePrimitiveArrayCritical) X(GetStringCritical) X(ReleaseStringCritical) X(NewWeakGlobalRef)           \
    X(DeleteWeakGlobalRef) X(ExceptionCheck) X(NewDirectByteBuffer) X(GetDirectBufferAddress)                    \
    X(GetDirectBufferCapacity) X(GetObjectRefType) X(GetModule)

// The slot's position in the table in pointer units. The four reserved slots come first, so
// GetVersion is slot 4.
#define RW_SLOT_INDEX(name) (offsetof(JNINativeInterface_, name) / sizeof(void*))

const char* slotName(size_t slot) {
    // Built once, on the first call, from the same slot list.
    static const std::unordered_map<size_t, const char*> names = {
#define RW_NAME(name) {RW_SLOT_INDEX(name), #name},
        RW_JNI_SLOTS(RW_NAME)
#undef RW_NAME
    };
    auto it = names.find(slot);
    // Only indexes not in the list, such as the reserved slots, get the placeholder.
    return it == names.end() ? "(unknown slot)" : it->second;
}

JNINativeInterface_ makeTable() {
    JNINativeInterface_ t;
    memset(&t, 0, sizeof t);  // the four reserved slots stay null, as in the VM
// On x64 JNICALL's __stdcall names the one calling convention there is, and
// GCC says so when a slot's type, which carries it, is a template argument.
#if defined(__GNUC__) && defined(_WIN64)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
#define RW_MISSING(name) t.name = &Missing<RW_SLOT_INDEX(name), decltype(t.name)>::call;
    // First every listed slot gets its stub; the implemented functions below then overwrite their
    // own slots. Reversing the two steps would replace the real functions with stubs.
    RW_JNI_SLOTS(RW_MISSING)
#undef RW_MISSING
#if defined(__GNUC__) && defined(_WIN64)
#pragma GCC diagnostic pop
#endif
#define RW_IMPL(name) t.name = &j##name;
    RW_IMPL(GetVersion)
    RW_IMPL(FindClass)
    RW_IMPL(GetSuperclass)
    RW_IMPL(IsAssignableFrom)
    RW_IMPL(Throw)
    RW_IMPL(ThrowNew)
    RW_IMPL(ExceptionOccurred)
    RW_IMPL(ExceptionDescribe)
    RW_IMPL(ExceptionClear)
    RW_IMPL(ExceptionCheck)
    RW_IMPL(FatalError)
    RW_IMPL(PushLocalFrame)
    RW_IMPL(PopLocalFrame)
    RW_IMPL(NewGlobalRef)
    RW_IMPL(DeleteGlobalRef)
    RW_IMPL(DeleteLocalRef)
    RW_IMPL(IsSameObject)
    RW_IMPL(NewLocalRef)
    RW_IMPL(EnsureLocalCapacity)
    RW_IMPL(GetObjectRefType)
    RW_IMPL(AllocObject)
    RW_IMPL(NewObject)
    RW_IMPL(NewObjectV)
    RW_IMPL(NewObjectA)
    RW_IMPL(GetObjectClass)
    RW_IMPL(IsInstanceOf)
    RW_IMPL(GetMethodID)
    RW_IMPL(GetStaticMethodID)
    RW_IMPL(CallObjectMethod)
    RW_IMPL(CallObjectMethodV)
    RW_IMPL(CallObjectMethodA)
    RW_IMPL(CallStaticObjectMethod)
    RW_IMPL(CallStaticObjectMethodV)
    RW_IMPL(CallStaticObjectMethodA)
    RW_IMPL(GetFieldID)
    RW_IMPL(GetObjectField)
    RW_IMPL(GetBooleanField)
    RW_IMPL(GetByteField)
    RW_IMPL(GetCharField)
    RW_IMPL(GetShortField)
    RW_IMPL(GetIntField)
    RW_IMPL(GetLongField)
    RW_IMPL(GetFloatField)
    RW_IMPL(GetDoubleField)
    RW_IMPL(SetObjectField)
    RW_IMPL(SetBooleanField)
    RW_IMPL(SetByteField)
    RW_IMPL(SetCharField)
    RW_IMPL(SetShortField)
    RW_IMPL(SetIntField)
    RW_IMPL(SetLongField)
    RW_IMPL(SetFloatField)
    RW_IMPL(SetDoubleField)
    RW_IMPL(NewString)
    RW_IMPL(GetStringLength)
    RW_IMPL(GetStringChars)
    RW_IMPL(ReleaseStringChars)
    RW_IMPL(NewStringUTF)
    RW_IMPL(GetStringUTFLength)
    RW_IMPL(GetStringUTFChars)
    RW_IMPL(ReleaseStringUTFChars)
    RW_IMPL(GetStringRegion)
    RW_IMPL(GetStringUTFRegion)
    RW_IMPL(GetStringCritical)
    RW_IMPL(ReleaseStringCritical)
    RW_IMPL(GetArrayLength)
    RW_IMPL(NewObjectArray)
    RW_IMPL(GetObjectArrayElement)
    RW_IMPL(SetObjectArrayElement)
#undef RW_IMPL
    return t;
}

const JNINativeInterface_& table() {
    // Built once and shared by every host. Each host differs only in the owner its Box points at.
    static const JNINativeInterface_ t = makeTable();
    return t;
}

}  // namespace

JniHost::State::State() {
    // Every env points at the shared table. The owner pointer is what tells hosts apart.
    box.env.functions = &table();
    box.owner = this;
    // Creates each predefined class. One with a superclass listed gets it instead of the default
    // Object.
    for (const auto& c : kPredefined) {
        ClassInfo* info = classNamed(c[0]);
        if (c[1]) info->super = classNamed(c[1]);
    }
}

// ------------------------------------------------------------ the test's side

JniHost::JniHost() : state_(std::make_unique<State>()) {}
JniHost::~JniHost() = default;

JNIEnv* JniHost::env() { return &state_->box.env; }
Failures& JniHost::failures() { return state_->failures; }

jstring JniHost::newString(const std::u16string& text) {
    // A test reference, not counted as a local, standing for an argument the test passes to a
    // native.
    return static_cast<jstring>(state_->testRef(state_->newStringObject(text)));
}

jstring JniHost::newStringUtf8(const std::string& standardUtf8) { return newString(fromUtf8(standardUtf8)); }

std::u16string JniHost::text(jstring s) const {
    const Object* o = state_->resolveForTest(s, "text");
    // Aborts when the reference is null or not a string.
    if (!o || o->kind != Kind::String) state_->die("text: not a string");
    return o->text;
}

std::string JniHost::utf8(jstring s) const { return toUtf8(text(s)); }

std::string JniHost::modifiedUtf8(const std::u16string& text) { return utf::toModifiedUtf8(text); }

jclass JniHost::defineClass(const std::string& name, const std::vector<FieldSpec>& fields) {
    // Defining an existing class adds to it: a field already present with the same name and
    // signature is skipped, and ids handed out earlier keep working.
    ClassInfo* c = state_->classNamed(name);
    for (const FieldSpec& f : fields) {
        bool known = false;
        for (const FieldSpec& g : c->fields) known = known || (g.name == f.name && g.signature == f.signature);
        if (known) continue;
        c->fields.push_back(f);
        // The id records the index of the FieldSpec just appended, keeping fieldIds parallel to
        // fields.
        c->fieldIds.push_back(FieldEntry{c, c->fields.size() - 1});
    }
    // Returns a new test reference to the class's Class object on each call.
    return static_cast<jclass>(state_->testRef(c->object));
}

void JniHost::setSuperclass(const std::string& className, const std::string& superName) {
    ClassInfo* c = state_->classNamed(className);
    ClassInfo* s = state_->classNamed(superName);
    // Rejects a superclass that already is the class or descends from it. If B extends A, making A
    // extend B aborts.
    if (State::assignable(s, c)) state_->die("setSuperclass: " + superName + " would make a cycle");
    c->super = s;
}

void JniHost::defineConstructor(const std::string& className, const std::string& signature, Constructor ctor) {
    ClassInfo* c = state_->classNamed(className);
    // Aggregate initialisation sets cls, name, signature and ctor. parameters is filled by
    // parseParameters just below.
    MethodEntry m{c, "<init>", signature, {}, std::move(ctor)};
    // A constructor's signature must be well formed and return void, e.g. "(I)V".
    if (!parseParameters(signature, &m.parameters) || signature.back() != 'V')
        state_->die("defineConstructor: malformed signature " + signature);
    // Redefining a constructor with the same signature replaces only its body. Its jmethodID stays
    // the same.
    for (MethodEntry& e : c->methods) {
        if (e.name == m.name && e.signature == signature) {
            e.ctor = std::move(m.ctor);
            return;
        }
    }
    c->methods.push_back(std::move(m));
}

void JniHost::defineMethod(const std::string& className, const std::string& name, const std::string& signature,
                           Method method) {
    defineMethodImpl(className, name, signature, false, std::move(method));
}

void JniHost::defineStaticMethod(const std::string& className, const std::string& name, const std::string& signature,
                                 Method method) {
    defineMethodImpl(className, name, signature, true, std::move(method));
}

void JniHost::defineMethodImpl(const std::string& className, const std::string& name, const std::string& signature,
                               bool isStatic, Method method) {
    ClassInfo* c = state_->classNamed(className);
    MethodEntry m{c, name, signature, {}, nullptr};
    // Names beginning with '<' are rejected here, so constructors can only come from
    // defineConstructor.
    if (name.empty() || name[0] == '<' || !parseParameters(signature, &m.parameters))
        state_->die("defineMethod: malformed name or signature " + name + signature);
    m.isStatic = isStatic;
    // The return type follows the ')': "(I)Ljava/lang/String;" and "()[I" both give 'L', "()V"
    // gives 'V'.
    m.result = typeOf(signature.substr(signature.find(')') + 1));
    m.method = std::move(method);
    for (MethodEntry& e : c->methods) {
        if (e.name == name && e.signature == signature) {
            // The same name and signature cannot be both static and an instance method. Redefining
            // with the same static-ness replaces only the body and keeps the id.
            if (e.isStatic != isStatic) state_->die("defineMethod: " + name + signature + " is already defined");
            e.method = std::move(m.method);
            return;
        }
    }
    c->methods.push_back(std::move(m));
}

jobject JniHost::newObject(const std::string& className) {
    // Allocates without running any constructor; all fields start at zero.
    return state_->testRef(state_->newObjectOf(state_->classNamed(className), Kind::Instance));
}

namespace {
// The object's field of that name (and signature, unless null), its own
// class's first, then its superclasses'.
FieldValue* namedField(State& s, jobject obj, const std::string& name, const std::string* signature,
                       const FieldSpec** desc) {
    // For the test's own access: a deleted reference is read without a JNI error, but anything
    // other than a plain instance aborts.
    Object* o = s.resolveForTest(obj, "field");
    if (!o || o->kind != Kind::Instance) s.die("field: not an instance object");
    for (ClassInfo* k = o->cls; k; k = k->super) {
        for (size_t i = 0; i < k->fields.size(); ++i) {
            // A null signature matches by name alone, taking the first match from the object's
            // class upward.
            if (k->fields[i].name == name && (!signature || k->fields[i].signature == *signature)) {
                *desc = &k->fields[i];
                // Reports which FieldSpec matched, so the caller knows whether the field is
                // reference-typed.
                return &storage(o, &k->fieldIds[i]);
            }
        }
    }
    // die never returns, so no return value is needed after it.
    s.die("field: " + o->cls->name + " has no field " + name);
}
}  // namespace

void JniHost::setField(jobject obj, const std::string& name, jvalue value) {
    setFieldImpl(obj, name, nullptr, value);
}

void JniHost::setField(jobject obj, const std::string& name, const std::string& signature, jvalue value) {
    setFieldImpl(obj, name, &signature, value);
}

jvalue JniHost::field(jobject obj, const std::string& name) const { return fieldImpl(obj, name, nullptr); }

jvalue JniHost::field(jobject obj, const std::string& name, const std::string& signature) const {
    return fieldImpl(obj, name, &signature);
}

void JniHost::setFieldImpl(jobject obj, const std::string& name, const std::string* signature, jvalue value) {
    const FieldSpec* desc = nullptr;
    FieldValue* v = namedField(*state_, obj, name, signature, &desc);
    // A reference-typed field keeps the object behind value.l. Its jvalue part is zeroed, as
    // SetObjectField leaves it.
    if (typeOf(desc->signature) == 'L') {
        v->object = state_->resolveForTest(value.l, "setField");
        memset(&v->value, 0, sizeof v->value);
    } else {
        // A primitive field stores the whole jvalue as given, so the test should set the member
        // matching the field's type.
        v->value = value;
    }
}

jvalue JniHost::fieldImpl(jobject obj, const std::string& name, const std::string* signature) const {
    const FieldSpec* desc = nullptr;
    FieldValue* v = namedField(*state_, obj, name, signature, &desc);
    // Primitive fields return the stored jvalue as it is.
    if (typeOf(desc->signature) != 'L') return v->value;
    jvalue out;
    memset(&out, 0, sizeof out);
    // Each read makes a new test reference, or null for a null field.
    out.l = state_->testRef(v->object);
    return out;
}

std::string JniHost::className(jobject obj) const {
    const Object* o = state_->resolveForTest(obj, "className");
    // An empty string for a null reference.
    return o ? o->cls->name : std::string();
}

jobjectArray JniHost::newStringArray(const std::vector<std::u16string>& items) {
    ClassInfo* string = state_->classNamed("java/lang/String");
    Object* a = state_->newObjectOf(state_->arrayClassOf(string), Kind::Array);
    a->elementClass = string;
    // Elements are stored as objects; no references are made for them until elements() or
    // GetObjectArrayElement asks.
    for (const auto& item : items) a->elements.push_back(state_->newStringObject(item));
    return static_cast<jobjectArray>(state_->testRef(a));
}

std::vector<jobject> JniHost::elements(jobjectArray array) const {
    const Object* a = state_->resolveForTest(array, "elements");
    if (!a || a->kind != Kind::Array) state_->die("elements: not an array");
    std::vector<jobject> out;
    // Each call makes a fresh test reference per element. A null element gives a null jobject.
    for (Object* e : a->elements) out.push_back(state_->testRef(e));
    return out;
}

// These accessors read the pending exception without clearing it and without recording a call.
bool JniHost::exceptionPending() const { return state_->pending != nullptr; }

std::string JniHost::pendingClass() const { return state_->pending ? state_->pending->cls->name : std::string(); }

bool JniHost::pendingMessageIsNull() const { return state_->pending && !state_->pending->message; }

std::string JniHost::pendingMessage() const {
    return state_->pending && state_->pending->message ? toUtf8(state_->pending->message->text) : std::string();
}

void JniHost::clearException() { state_->pending = nullptr; }

void JniHost::throwNew(const std::string& className, const char* message) {
    // A null message takes the u16string overload with null, so the exception's message is null
    // and pendingMessageIsNull is true.
    if (message)
        state_->raise(className, std::string(message));
    else
        state_->raise(className, static_cast<const std::u16string*>(nullptr));
}

size_t JniHost::liveLocalReferences() const { return state_->liveLocals; }
size_t JniHost::maxLiveLocalReferences() const { return state_->maxLiveLocals; }

// Starts the counts afresh: every existing local stays live but is no longer counted, so deleting
// it or popping its frame later changes no count, and each frame may warn again.
void JniHost::resetLocalReferenceCount() {
    for (Ref& r : state_->refs) r.counted = false;
    for (Frame& f : state_->frames) {
        f.count = 0;
        f.warned = false;
    }
    state_->liveLocals = 0;
    state_->maxLiveLocals = 0;
}

const std::vector<std::string>& JniHost::calls() const { return state_->calls; }
// Only the call log is cleared. Errors, warnings and fatal messages are kept.
void JniHost::clearCalls() { state_->calls.clear(); }
size_t JniHost::unreleasedStringChars() const { return state_->pins.size(); }

// Returns copies, so later calls do not change a list the test already holds.
std::vector<std::string> JniHost::jniErrors() const { return state_->errors; }
std::vector<std::string> JniHost::jniWarnings() const { return state_->warnings; }
std::vector<std::string> JniHost::fatalErrors() const { return state_->fatal; }
size_t JniHost::liveGlobalReferences() const { return state_->liveGlobals; }

}  // namespace jnihost
