// The stand-in's text services: UTF-8/UTF-16, the ANSI code page (1252 or
// 65001), the process's environment block and msvcrt's environment tables.
#include "model.h"

#include <string.h>

#include <crtenv.h>

#include <algorithm>

// The UTF-8/UTF-16 converter the stand-in shares with the JNI test host.
#include "../../tests/support/utf.h"

namespace standin {

namespace {

// Windows-1252's 0x80..0x9F; the five unassigned bytes map to the same code point.
const WCHAR k1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// A few of Windows' best-fit mappings for 1252, which WideCharToMultiByte uses
// without WC_NO_BEST_FIT_CHARS: U+0100..U+0107 (A with macron, breve, ogonek;
// C with acute) become their base letters, not '?'.
const char kBestFit0100[8] = {'A', 'a', 'A', 'a', 'A', 'a', 'C', 'c'};

}  // namespace

// Strict UTF-8, as Windows' UTF-8 code page converts: a lone surrogate
// becomes U+FFFD either way.
std::vector<WCHAR> utf16(const std::string& s) {
    std::vector<WCHAR> out;
    utf::appendUtf16(out, s.data(), s.size(), utf::Surrogates::Replace);
    return out;
}

std::string utf8(const WCHAR* s, size_t n) { return utf::toUtf8(s, n, utf::Surrogates::Replace); }

std::vector<WCHAR> decode(UINT cp, const char* s, size_t n) {
    if (cp == CP_UTF8) return utf16(std::string(s, n));
    std::vector<WCHAR> out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out.push_back(c >= 0x80 && c < 0xA0 ? k1252[c - 0x80] : c);
    }
    return out;
}

std::string encode(UINT cp, const WCHAR* s, size_t n, bool* lost) {
    if (lost) *lost = false;
    if (cp == CP_UTF8) return utf8(s, n);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        WCHAR w = s[i];
        int byte = -1;
        if (w < 0x80 || (w >= 0xA0 && w < 0x100)) {
            byte = w;
        } else if (w >= 0x100 && w < 0x108) {
            byte = kBestFit0100[w - 0x100];
        } else {
            for (int k = 0; k < 32; ++k) {
                if (k1252[k] == w) byte = 0x80 + k;
            }
        }
        if (byte < 0) {
            if (lost) *lost = true;
            byte = '?';
            if (w >= 0xD800 && w < 0xDC00 && i + 1 < n) ++i;  // one '?' per character
        }
        out += static_cast<char>(byte);
    }
    return out;
}

// --- the process environment: the block and msvcrt's tables ---

namespace {

// Names compare as msvcrt's do in the C locale: ASCII letters without case,
// every other character exactly. The stand-in's block compares names the same
// way (kernel32 folds the case of every letter; no test here depends on that).
WCHAR foldAscii(WCHAR c) { return c >= 'A' && c <= 'Z' ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

bool wideNameEquals(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

size_t wideLength(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// A separately allocated, zero-terminated copy, as msvcrt allocates each entry.
std::unique_ptr<char[]> narrowCopy(const std::string& s) {
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

std::unique_ptr<WCHAR[]> wideCopy(const WCHAR* s, size_t n) {
    std::unique_ptr<WCHAR[]> p(new WCHAR[n + 1]);
    std::copy(s, s + n, p.get());
    p[n] = 0;
    return p;
}

std::unique_ptr<WCHAR[]> wideCopy(const std::vector<WCHAR>& s) { return wideCopy(s.data(), s.size()); }

// The block's entry of this name (name=value, or the name alone), or end().
std::vector<std::vector<WCHAR>>::iterator findInBlock(std::vector<std::vector<WCHAR>>& block, const WCHAR* name,
                                                      size_t n) {
    for (auto it = block.begin(); it != block.end(); ++it) {
        if (it->size() > n && (*it)[n] == '=' && wideNameEquals(it->data(), name, n)) return it;
    }
    return block.end();
}

}  // namespace

void Environment::rebuild() {
    std::unique_ptr<char*[]> narrowFresh(new char*[entries.size() + 1]);
    std::unique_ptr<WCHAR*[]> wideFresh(new WCHAR*[entries.size() + 1]);
    for (size_t i = 0; i < entries.size(); ++i) {
        narrowFresh[i] = entries[i].narrow.get();
        wideFresh[i] = entries[i].wide.get();
    }
    narrowFresh[entries.size()] = nullptr;
    wideFresh[entries.size()] = nullptr;
    narrowTable = std::move(narrowFresh);  // frees the arrays a reader may still hold
    wideTable = std::move(wideFresh);
    narrowPointer = narrowTable.get();
    widePointer = wideInitialised ? wideTable.get() : nullptr;
}

void Environment::initWide(UINT codePage) {
    if (wideInitialised) return;
    wideInitialised = true;
    if (derivation == WideDerivation::FromBlock) {
        std::vector<Entry> fresh;
        for (const std::vector<WCHAR>& text : block) {
            if (!text.empty() && text[0] == '=') continue;  // the per-drive directories: no C runtime lists them
            fresh.push_back(Entry{narrowCopy(encode(codePage, text.data(), text.size(), nullptr)), wideCopy(text)});
        }
        entries = std::move(fresh);
    } else {
        for (Entry& e : entries) e.wide = wideCopy(decode(codePage, e.narrow.get(), strlen(e.narrow.get())));
    }
    rebuild();
}

int Environment::put(const std::string& narrow, const std::vector<WCHAR>& wide, bool byWideName) {
    const size_t eq = narrow.find('=');
    const size_t weq = static_cast<size_t>(std::find(wide.begin(), wide.end(), WCHAR('=')) - wide.begin());
    if (eq == std::string::npos || eq == 0 || weq == wide.size() || weq == 0) return -1;
    auto it = entries.begin();
    for (; it != entries.end(); ++it) {
        if (byWideName ? wideNameEquals(it->wide.get(), wide.data(), weq + 1)
                       : strncasecmp(it->narrow.get(), narrow.c_str(), eq + 1) == 0) {
            break;
        }
    }
    const bool remove = eq + 1 == narrow.size();
    if (it != entries.end()) {
        if (remove) {
            entries.erase(it);  // frees the entry
        } else {
            *it = Entry{narrowCopy(narrow), wideCopy(wide)};  // frees the entry it replaces
        }
    } else if (!remove) {
        entries.push_back(Entry{narrowCopy(narrow), wideCopy(wide)});
    }
    rebuild();
    if (blockFollowsPuts) {  // SetEnvironmentVariable(name, value or null)
        auto b = findInBlock(block, wide.data(), weq);
        if (remove) {
            if (b != block.end()) block.erase(b);
        } else if (b != block.end()) {
            *b = wide;
        } else {
            block.push_back(wide);
        }
    }
    return 0;
}

Environment::Entry* Environment::find(const std::string& name) {
    for (auto& e : entries) {
        const char* text = e.narrow.get();
        if (strlen(text) > name.size() && text[name.size()] == '=' && strncasecmp(text, name.c_str(), name.size()) == 0) {
            return &e;
        }
    }
    return nullptr;
}

namespace {

// A fresh environment with the switches of the current one.
void start(State& s, std::vector<std::vector<WCHAR>> block, const std::vector<std::string>& narrow) {
    Environment fresh;
    fresh.derivation = s.environment.derivation;
    fresh.blockFollowsPuts = s.environment.blockFollowsPuts;
    fresh.block = std::move(block);
    // Verbatim, as a process may start with them: "NAME=" entries included.
    for (const std::string& entry : narrow) {
        fresh.entries.push_back(
            Environment::Entry{narrowCopy(entry), wideCopy(decode(s.codePage, entry.data(), entry.size()))});
    }
    s.environment = std::move(fresh);
}

}  // namespace

void setEnvironment(const std::vector<std::string>& entries) {
    Locked s;
    std::vector<std::vector<WCHAR>> block;
    for (const std::string& entry : entries) block.push_back(decode(s->codePage, entry.data(), entry.size()));
    start(*s, std::move(block), entries);
}

void setEnvironmentBlock(const std::vector<std::string>& utf8Entries) {
    Locked s;
    std::vector<std::vector<WCHAR>> block;
    std::vector<std::string> narrow;
    for (const std::string& entry : utf8Entries) {
        block.push_back(utf16(entry));
        if (entry[0] == '=') continue;  // the per-drive directories: no C runtime lists them
        narrow.push_back(encode(s->codePage, block.back().data(), block.back().size(), nullptr));
    }
    start(*s, std::move(block), narrow);
}

void setWideDerivation(WideDerivation derivation) { Locked()->environment.derivation = derivation; }

void setBlockFollowsPuts(bool follows) { Locked()->environment.blockFollowsPuts = follows; }

std::vector<std::string> environmentBlock() {
    Locked s;
    std::vector<std::string> out;
    for (const std::vector<WCHAR>& text : s->environment.block) out.push_back(utf8(text.data(), text.size()));
    return out;
}

bool wideEnvironmentInitialised() { return Locked()->environment.wideInitialised; }

}  // namespace standin

using namespace standin;

extern "C" {

UINT WINAPI GetACP(void) { return Locked()->codePage; }

int WINAPI MultiByteToWideChar(UINT cp, DWORD, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
    if (cp == CP_ACP) cp = Locked()->codePage;
    size_t n = srcLen < 0 ? strlen(src) + 1 : static_cast<size_t>(srcLen);
    std::vector<WCHAR> w = decode(cp, src, n);
    if (dstLen == 0) return static_cast<int>(w.size());
    if (w.size() > static_cast<size_t>(dstLen)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(w.begin(), w.end(), dst);
    return static_cast<int>(w.size());
}

int WINAPI WideCharToMultiByte(UINT cp, DWORD, LPCWSTR src, int srcLen, LPSTR dst, int dstLen, LPCSTR,
                               LPBOOL usedDefault) {
    if (cp == CP_ACP) cp = Locked()->codePage;
    size_t n = srcLen < 0 ? wideLength(src) + 1 : static_cast<size_t>(srcLen);
    bool lost = false;
    std::string a = encode(cp, src, n, &lost);
    if (usedDefault) *usedDefault = lost ? TRUE : FALSE;
    if (dstLen == 0) return static_cast<int>(a.size());
    if (a.size() > static_cast<size_t>(dstLen)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dst, a.data(), a.size());
    return static_cast<int>(a.size());
}

// The addresses stay the same for the life of the process; the tables behind
// them are read without the lock, as msvcrt's are.
char*** __p__environ(void) { return &Locked()->environment.narrowPointer; }

WCHAR*** __p__wenviron(void) { return &Locked()->environment.widePointer; }

char* standin_getenv(const char* name) {
    Locked s;
    Environment::Entry* e = s->environment.find(name);
    return e ? &e->narrow[strlen(name) + 1] : nullptr;
}

WCHAR* _wgetenv(const WCHAR* name) {
    Locked s;
    Environment& env = s->environment;
    env.initWide(s->codePage);
    size_t n = wideLength(name);
    for (auto& e : env.entries) {
        WCHAR* text = e.wide.get();
        if (wideLength(text) > n && text[n] == '=' && wideNameEquals(name, text, n)) return text + n + 1;
    }
    return nullptr;
}

int _putenv(const char* entry) {
    Locked s;
    return s->environment.put(entry, decode(s->codePage, entry, strlen(entry)));
}

int _wputenv(const WCHAR* entry) {
    Locked s;
    Environment& e = s->environment;
    e.initWide(s->codePage);
    size_t n = wideLength(entry);
    return e.put(encode(s->codePage, entry, n, nullptr), std::vector<WCHAR>(entry, entry + n), true);
}

// A copy of the block: entries each ended by U+0000, and one more after the last.
LPWSTR WINAPI GetEnvironmentStringsW(void) {
    Locked s;
    std::vector<WCHAR> all;
    for (const std::vector<WCHAR>& text : s->environment.block) {
        all.insert(all.end(), text.begin(), text.end());
        all.push_back(0);
    }
    if (all.empty()) all.push_back(0);
    all.push_back(0);
    WCHAR* copy = new WCHAR[all.size()];
    std::copy(all.begin(), all.end(), copy);
    return copy;
}

BOOL WINAPI FreeEnvironmentStringsW(LPWSTR block) {
    delete[] block;
    return TRUE;
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    Locked s;
    std::vector<std::vector<WCHAR>>& block = s->environment.block;
    const size_t n = wideLength(name);
    auto it = findInBlock(block, name, n);
    if (it == block.end()) {
        SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
        return 0;
    }
    const size_t length = it->size() - n - 1;
    if (size <= length) return static_cast<DWORD>(length + 1);
    std::copy(it->begin() + static_cast<long>(n) + 1, it->end(), buffer);
    buffer[length] = 0;
    return static_cast<DWORD>(length);
}

}  // extern "C"
