// The natives of Env: the VM process's environment, as the shared C runtime
// (msvcrt.dll) holds it, so that every module using that runtime sees the same.
//
// Texts cross as text: names, values and entries are handed to msvcrt's wide
// functions (_wputenv, the wide table) as the Java string's UTF-16, and come
// back through NewString, so every character survives the round trip. msvcrt
// keeps its narrow table in step, converted through the ANSI code page: a
// module that reads the narrow getenv sees the same variables, with '?' for a
// character that code page cannot hold.
//
// Inherited texts. Windows' msvcrt takes its narrow table from the process's
// environment block through the ANSI code page and, on the first wide call,
// derives its wide table from the narrow one, so a variable the process
// inherited with characters that code page cannot hold is held as '?' (or a
// best fit) in both tables, while the block still holds it intact. Where
// msvcrt's entry is exactly the lossy image of one block entry (the code page
// and back, as msvcrt converted it) the natives give the block's text instead.
// Which variables exist, their order, and what the setters do stay msvcrt's.
// (Wine's msvcrt builds the wide table from the block: nothing is lossy there.)
//
// Concurrency. msvcrt's puts move and free its tables and the entries they
// replace, and its readers take no lock. The four natives share one lock,
// held while the tables and the block are read and what is given back is
// copied, and around each put: among themselves, every value read is a value
// that was set, whole, and every listing is one moment. No JNI call runs under
// the lock. Other code of the process that uses msvcrt's environment directly
// is not ordered by it; no DLL can order that.
//
// Texts of any length up to the platform's limit are handled whole. An entry
// longer than kMaxEntryChars is refused (false) rather than handed to _wputenv,
// which would accept it and, past the platform's limit for a value, cut it.
// Null arguments, texts holding U+0000 (which no Windows text can), names that
// are empty or hold '=', and memory that runs out give null (reads) or false
// (writes).
#include <jni.h>
#include <string.h>
#include <windows.h>

#include "../platform/crtenv.h"
#include "../platform/javatext.h"

namespace {

// The longest environment text Windows holds, in characters.
constexpr size_t kMaxEntryChars = 32767;

// Created when the DLL is loaded, before any native can run.
CRITICAL_SECTION environmentLock;

class Locked {
public:
    Locked() { EnterCriticalSection(&environmentLock); }
    ~Locked() { LeaveCriticalSection(&environmentLock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

void* allocate(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }
void release(void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

// A zero-terminated copy of n characters; null when memory runs out.
WCHAR* copyText(const WCHAR* text, size_t n) {
    WCHAR* copy = static_cast<WCHAR*>(allocate((n + 1) * sizeof(WCHAR)));
    if (!copy) return nullptr;
    memcpy(copy, text, n * sizeof(WCHAR));
    copy[n] = 0;
    return copy;
}

bool sameText(const WCHAR* a, const WCHAR* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Characters up to the entry's first '=' (all of them when it has none).
size_t nameLength(const WCHAR* entry) {
    size_t n = 0;
    while (entry[n] && entry[n] != '=') ++n;
    return n;
}

// Names compare as msvcrt compares them: ASCII letters without case, every
// other character exactly.
WCHAR foldAscii(WCHAR c) { return c >= 'A' && c <= 'Z' ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

bool sameName(const WCHAR* a, size_t an, const WCHAR* b, size_t bn) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

unsigned textHash(const WCHAR* s) {
    unsigned h = 2166136261u;
    for (; *s; ++s) h = (h ^ *s) * 16777619u;
    return h;
}

// msvcrt builds its wide table on the first wide call; until then it is null.
WCHAR** wideTable() {
    static const WCHAR kAnyName[] = {'P', 'A', 'T', 'H', 0};
    _wgetenv(kAnyName);
    return *rw::crtWideTable();
}

// --- names whose text is msvcrt's own although the block differs ---
//
// A variable set through the natives after start holds in msvcrt exactly the
// text that was set. msvcrt's puts also set it in the block (Windows' and
// Wine's do), so the block never offers a stale text for it. On a runtime that
// left the block behind, the name is remembered here, so that the block's
// older text, whose lossy image the new value may happen to be, is not given
// in its place. Only touched under the lock.
struct OwnNames {
    WCHAR** names = nullptr;  // zero-terminated copies
    size_t count = 0, capacity = 0;

    bool contains(const WCHAR* name, size_t n) const { return find(name, n) < count; }
    // Room for one more name; false when memory runs out.
    bool reserve() {
        if (count < capacity) return true;
        const size_t more = capacity ? capacity * 2 : 8;
        WCHAR** grown = static_cast<WCHAR**>(allocate(more * sizeof(WCHAR*)));
        if (!grown) return false;
        if (count) memcpy(grown, names, count * sizeof(WCHAR*));
        release(names);
        names = grown;
        capacity = more;
        return true;
    }
    // Takes a zero-terminated copy made with allocate; reserve() came first.
    void adopt(WCHAR* name) { names[count++] = name; }
    void remove(const WCHAR* name, size_t n) {
        const size_t i = find(name, n);
        if (i == count) return;
        release(names[i]);
        names[i] = names[--count];
        if (!count) clear();
    }
    void clear() {
        for (size_t i = 0; i < count; ++i) release(names[i]);
        release(names);
        names = nullptr;
        count = capacity = 0;
    }

private:
    size_t find(const WCHAR* name, size_t n) const {
        for (size_t i = 0; i < count; ++i) {
            if (sameName(names[i], rw::textLength(names[i]), name, n)) return i;
        }
        return count;
    }
};

OwnNames ownNames;

// Hands an entry to msvcrt, under the lock, and keeps OwnNames: a name set to
// a non-empty value is remembered when the block does not hold that value
// afterwards; a removal forgets it. What can run out of memory is done before
// the put, so a variable is never set without its bookkeeping. False when
// msvcrt refuses the entry or memory runs out, and then nothing has changed.
jboolean put(const WCHAR* entry, size_t length) {
    if (length > kMaxEntryChars) return JNI_FALSE;
    const size_t n = nameLength(entry);
    const size_t valueLength = n < length ? length - n - 1 : 0;
    if (n == 0 || n == length || valueLength == 0) {  // no name, no '=', or a removal
        Locked lock;
        if (_wputenv(entry) != 0) return JNI_FALSE;
        if (n > 0 && n < length) ownNames.remove(entry, n);
        return JNI_TRUE;
    }
    WCHAR* name = copyText(entry, n);
    WCHAR* held = static_cast<WCHAR*>(allocate((valueLength + 1) * sizeof(WCHAR)));
    jboolean accepted = JNI_FALSE;
    if (name && held) {
        Locked lock;
        if (ownNames.reserve() && _wputenv(entry) == 0) {
            accepted = JNI_TRUE;
            const DWORD got = GetEnvironmentVariableW(name, held, static_cast<DWORD>(valueLength + 1));
            const bool blockHoldsIt = got == valueLength && memcmp(held, entry + n + 1, valueLength * sizeof(WCHAR)) == 0;
            if (!blockHoldsIt && !ownNames.contains(name, n)) {
                ownNames.adopt(name);
                name = nullptr;
            }
        }
        if (ownNames.count == 0) ownNames.clear();  // the room reserved was not needed
    }
    release(name);
    release(held);
    return accepted;
}

// --- the block's texts for msvcrt's lossy entries ---
//
// Built under the lock for one call: the process's wide environment block,
// and for each of its entries that the ANSI code page cannot hold, its lossy
// image: WideCharToMultiByte(CP_ACP, 0) and MultiByteToWideChar(CP_ACP, 0)
// back, as msvcrt converted it (best-fit mapping included). An entry of
// ASCII only is its own image in every ANSI code page.
class BlockTexts {
public:
    BlockTexts() {
        block_ = GetEnvironmentStringsW();
        if (!block_) return;  // nothing to give in msvcrt's place: its own texts stand
        size_t candidates = 0;
        for (const WCHAR* e = block_; *e; e += rw::textLength(e) + 1) {
            if (maybeLossy(e)) ++candidates;
        }
        if (!candidates) return;
        lossy_ = static_cast<Lossy*>(allocate(candidates * sizeof(Lossy)));
        if (!lossy_) {
            ok_ = false;
            return;
        }
        for (const WCHAR* e = block_; *e && ok_; e += rw::textLength(e) + 1) {
            if (!maybeLossy(e)) continue;
            WCHAR* image = lossyImage(e);
            if (!image) {
                ok_ = false;
            } else if (sameText(image, e)) {
                release(image);  // the code page holds it: msvcrt's text is the block's
            } else {
                lossy_[lossyCount_++] = Lossy{e, image, textHash(image)};
            }
        }
    }
    ~BlockTexts() {
        for (size_t i = 0; i < lossyCount_; ++i) release(lossy_[i].image);
        release(lossy_);
        if (block_) FreeEnvironmentStringsW(block_);
    }
    BlockTexts(const BlockTexts&) = delete;
    BlockTexts& operator=(const BlockTexts&) = delete;

    // False when memory ran out.
    bool ok() const { return ok_; }

    // The text to give for msvcrt's entry: the block entry whose lossy image it
    // is, when exactly one block entry has that image and the name is not
    // msvcrt's own (OwnNames); otherwise msvcrt's entry itself. Two block
    // entries with one image (Ж=1 and Я=1 under 1252, or Ж=1 beside a literal
    // ?=1) cannot be told apart: msvcrt's text stands for both.
    const WCHAR* textFor(const WCHAR* entry) const {
        if (!lossyCount_) return entry;
        const unsigned hash = textHash(entry);
        const WCHAR* found = nullptr;
        for (size_t i = 0; i < lossyCount_; ++i) {
            if (lossy_[i].hash != hash || !sameText(lossy_[i].image, entry)) continue;
            if (found) return entry;
            found = lossy_[i].text;
        }
        if (!found) return entry;
        for (const WCHAR* e = block_; *e; e += rw::textLength(e) + 1) {
            if (sameText(e, entry)) return entry;
        }
        if (ownNames.contains(entry, nameLength(entry))) return entry;
        return found;
    }

private:
    struct Lossy {
        const WCHAR* text;  // in the block
        WCHAR* image;
        unsigned hash;
    };

    // Entries beginning with '=' (the per-drive directories) are in no C
    // runtime's table; entries of ASCII only are their own image.
    static bool maybeLossy(const WCHAR* e) {
        if (*e == '=') return false;
        for (; *e; ++e) {
            if (*e >= 0x80) return true;
        }
        return false;
    }

    static WCHAR* lossyImage(const WCHAR* text) {
        const int n = static_cast<int>(rw::textLength(text));
        const int bytes = WideCharToMultiByte(CP_ACP, 0, text, n, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0) return copyText(text, static_cast<size_t>(n));  // no image: taken as its own
        char* narrow = static_cast<char*>(allocate(static_cast<size_t>(bytes)));
        if (!narrow) return nullptr;
        WideCharToMultiByte(CP_ACP, 0, text, n, narrow, bytes, nullptr, nullptr);
        const int chars = MultiByteToWideChar(CP_ACP, 0, narrow, bytes, nullptr, 0);
        WCHAR* image = static_cast<WCHAR*>(allocate((static_cast<size_t>(chars > 0 ? chars : 0) + 1) * sizeof(WCHAR)));
        if (image) {
            const int written = chars > 0 ? MultiByteToWideChar(CP_ACP, 0, narrow, bytes, image, chars) : 0;
            image[written > 0 ? written : 0] = 0;
        }
        release(narrow);
        return image;
    }

    WCHAR* block_ = nullptr;
    Lossy* lossy_ = nullptr;
    size_t lossyCount_ = 0;
    bool ok_ = true;
};

// Texts copied out under the lock, one after another, each zero-terminated;
// made into Java strings after the lock is released.
struct Copied {
    WCHAR* texts = nullptr;
    jsize count = 0;
    ~Copied() { release(texts); }
};

// Every entry as it is given (BlockTexts::textFor), in msvcrt's table order.
// False when memory runs out.
bool copyListing(Copied& out) {
    Locked lock;
    BlockTexts block;
    if (!block.ok()) return false;
    WCHAR** table = wideTable();
    size_t n = 0;
    while (table && table[n]) ++n;
    if (n > 0x7FFFFFFF / sizeof(WCHAR*)) return false;
    const WCHAR** given = static_cast<const WCHAR**>(allocate((n ? n : 1) * sizeof(WCHAR*)));
    if (!given) return false;
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        given[i] = block.textFor(table[i]);
        total += rw::textLength(given[i]) + 1;
    }
    out.texts = static_cast<WCHAR*>(allocate((total ? total : 1) * sizeof(WCHAR)));
    if (out.texts) {
        WCHAR* at = out.texts;
        for (size_t i = 0; i < n; ++i) {
            const size_t length = rw::textLength(given[i]) + 1;
            memcpy(at, given[i], length * sizeof(WCHAR));
            at += length;
        }
        out.count = static_cast<jsize>(n);
    }
    release(given);
    return out.texts != nullptr;
}

// The value of the first entry given under this name (names compared as
// msvcrt compares them). A variable msvcrt holds only lossily is found under
// its intact name. Under the lock; null when there is none or memory runs out.
WCHAR* copyValue(const WCHAR* name, size_t n) {
    Locked lock;
    BlockTexts block;
    if (!block.ok()) return nullptr;
    WCHAR** table = wideTable();
    for (size_t i = 0; table && table[i]; ++i) {
        const WCHAR* text = block.textFor(table[i]);
        if (sameName(text, nameLength(text), name, n) && text[n] == '=') {
            return copyText(text + n + 1, rw::textLength(text + n + 1));
        }
    }
    return nullptr;
}

// A name that can be set and read as itself: not empty, no '='.
bool usableName(const rw::JavaText& name) {
    return name.length() > 0 && nameLength(name.get()) == name.length();
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&environmentLock);
        DisableThreadLibraryCalls(module);
    }
    if (reason == DLL_PROCESS_DETACH) {
        ownNames.clear();
        DeleteCriticalSection(&environmentLock);
    }
    return TRUE;
}

// Every entry, in the runtime's table order, as one moment of it. Each
// element's local reference is deleted once stored, so a large environment
// stays within the VM's local reference capacity.
JNIEXPORT jobjectArray JNICALL Java_com_velmora_util_exec_Env_getEnvironments(JNIEnv* env, jclass) {
    Copied listing;
    if (!copyListing(listing)) return nullptr;
    jclass stringClass = env->FindClass("java/lang/String");
    if (!stringClass) return nullptr;
    jobjectArray result = env->NewObjectArray(listing.count, stringClass, nullptr);
    env->DeleteLocalRef(stringClass);
    if (!result) return nullptr;
    const WCHAR* text = listing.texts;
    for (jsize i = 0; i < listing.count; ++i) {
        jstring entry = rw::newJavaString(env, text);
        if (!entry) return nullptr;  // the VM's exception is pending
        env->SetObjectArrayElement(result, i, entry);
        env->DeleteLocalRef(entry);
        text += rw::textLength(text) + 1;
    }
    return result;
}

JNIEXPORT jstring JNICALL Java_com_velmora_util_exec_Env_getEnvironment(JNIEnv* env, jclass, jstring name) {
    rw::JavaText key(env, name);
    if (!key.ok() || !usableName(key)) return nullptr;
    WCHAR* value = copyValue(key.get(), key.length());
    if (!value) return nullptr;
    jstring result = rw::newJavaString(env, value);
    release(value);
    return result;
}

// An empty value removes the variable, as msvcrt's _wputenv does with NAME=.
JNIEXPORT jboolean JNICALL Java_com_velmora_util_exec_Env_setEnvironment(JNIEnv* env, jclass, jstring name,
                                                                        jstring value) {
    rw::JavaText n(env, name);
    if (!n.ok()) return JNI_FALSE;  // a VM failure leaves its exception pending: ask nothing more
    if (!usableName(n)) return JNI_FALSE;
    rw::JavaText v(env, value);
    if (!v.ok()) return JNI_FALSE;
    const size_t length = n.length() + 1 + v.length();
    if (length > kMaxEntryChars) return JNI_FALSE;
    WCHAR* entry = static_cast<WCHAR*>(allocate((length + 1) * sizeof(WCHAR)));
    if (!entry) return JNI_FALSE;
    memcpy(entry, n.get(), n.length() * sizeof(WCHAR));
    entry[n.length()] = '=';
    memcpy(entry + n.length() + 1, v.get(), (v.length() + 1) * sizeof(WCHAR));
    const jboolean accepted = put(entry, length);
    release(entry);
    return accepted;
}

JNIEXPORT jboolean JNICALL Java_com_velmora_util_exec_Env_setEnvironment2(JNIEnv* env, jclass, jstring entry) {
    rw::JavaText text(env, entry);
    if (!text.ok()) return JNI_FALSE;
    return put(text.get(), text.length());
}

}  // extern "C"

#ifndef _WIN32
// The host builds have no loader that calls DllMain.
__attribute__((constructor)) static void attachOnLoad() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
#endif
