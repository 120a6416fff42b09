// UTF-8 and UTF-16, one converter for the test support: the host stand-in
// (its UTF-8 code page, file names, recorded launch texts) and the JNI test
// host (standard and modified UTF-8). Header-only and free of any platform
// header, so that the host and the win builds include it as it is.
//
// UTF-16 here is any sequence of 16-bit units, as Windows and Java texts are:
// a surrogate without its partner (a lone surrogate) is not a character, and
// each caller says what becomes of one:
//   Surrogates::Replace  encoding writes U+FFFD for it, and decoding turns the
//                        three-byte form of a surrogate into U+FFFD: strict
//                        UTF-8, as Windows' UTF-8 code page converts.
//   Surrogates::Keep     it travels as its three-byte form both ways, so that
//                        every UTF-16 text survives the round trip (a pair
//                        written as two three-byte forms decodes to the pair).
// Other bytes that are not UTF-8 (a stray continuation byte, an overlong form,
// a cut-off sequence, a value above U+10FFFF) decode to one U+FFFD per
// maximal invalid part, the replacement Unicode recommends.
#pragma once

#include <cstddef>
#include <string>

namespace utf {

enum class Surrogates { Replace, Keep };

inline bool isHighSurrogate(unsigned u) { return u >= 0xD800 && u < 0xDC00; }
inline bool isLowSurrogate(unsigned u) { return u >= 0xDC00 && u < 0xE000; }

// Appends the UTF-8 form of a code point below 0x110000 (a surrogate value
// gets its three-byte form).
inline void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 of n UTF-16 units (char16_t, WCHAR, jchar: any 16-bit unit type).
template <typename Unit>
std::string toUtf8(const Unit* s, size_t n, Surrogates lone) {
    static_assert(sizeof(Unit) == 2, "UTF-16 units are 16 bits wide");
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned long cp = static_cast<unsigned short>(s[i]);
        if (isHighSurrogate(cp) && i + 1 < n && isLowSurrogate(static_cast<unsigned short>(s[i + 1]))) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned short>(s[i + 1]) - 0xDC00);
            ++i;
        } else if ((isHighSurrogate(cp) || isLowSurrogate(cp)) && lone == Surrogates::Replace) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

inline std::string toUtf8(const std::u16string& s, Surrogates lone) { return toUtf8(s.data(), s.size(), lone); }

// Appends the UTF-16 of n bytes of UTF-8 to out, a container of 16-bit units
// with push_back (std::u16string, std::vector<WCHAR>).
template <typename Out>
void appendUtf16(Out& out, const char* bytes, size_t n, Surrogates lone) {
    using Unit = typename Out::value_type;
    static_assert(sizeof(Unit) == 2, "UTF-16 units are 16 bits wide");
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < n) {
        const unsigned lead = p[i];
        if (lead < 0x80) {
            out.push_back(static_cast<Unit>(lead));
            ++i;
            continue;
        }
        // The sequence's length and the range its second byte must fall in,
        // which excludes overlong forms, values above U+10FFFF and (strict)
        // surrogates; later bytes are plain continuation bytes.
        size_t need = 0;
        unsigned low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED && lone == Surrogates::Replace) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        unsigned long cp = lead & (0x7F >> (need + 1));
        size_t k = 1;
        for (; need != 0 && k <= need && i + k < n; ++k) {
            const unsigned b = p[i + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (need == 0 || k <= need) {
            out.push_back(static_cast<Unit>(0xFFFD));
            i += need == 0 ? 1 : k;  // the lead byte and the valid continuation bytes behind it
            continue;
        }
        i += need + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<Unit>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<Unit>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<Unit>(cp));
        }
    }
}

inline std::u16string toUtf16(const std::string& bytes, Surrogates lone) {
    std::u16string out;
    appendUtf16(out, bytes.data(), bytes.size(), lone);
    return out;
}

// Modified UTF-8, Java's form for JNI: U+0000 as C0 80, and each UTF-16 unit
// encoded on its own, so a surrogate pair takes two three-byte forms.
inline std::string toModifiedUtf8(const std::u16string& text) {
    std::string out;
    for (char16_t u : text) {
        if (u == 0) {
            out += "\xC0\x80";
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// Modified UTF-8 to UTF-16; false on bytes that are not modified UTF-8: a raw
// NUL, a four-byte form, an overlong form other than C0 80, a stray or missing
// continuation byte.
inline bool fromModifiedUtf8(const char* bytes, size_t n, std::u16string* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    auto continuation = [&](size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b != 0 && b < 0x80) {
            out->push_back(static_cast<char16_t>(b));
            i += 1;
        } else if ((b & 0xE0) == 0xC0) {
            if (!continuation(i + 1)) return false;
            const unsigned c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
            if (c != 0 && c < 0x80) return false;
            out->push_back(static_cast<char16_t>(c));
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            if (!continuation(i + 1) || !continuation(i + 2)) return false;
            const unsigned c = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (c < 0x800) return false;
            out->push_back(static_cast<char16_t>(c));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace utf
