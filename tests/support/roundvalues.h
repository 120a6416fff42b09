// Values that prove themselves whole, for the tests that set and read
// environment variables from several threads at once (host and Wine tiers).
// roundValue(round) is "<round>:" and a body whose length and characters (Ж
// among them) follow from the round, so that a reader can tell a value that was
// set, whole, from a torn, cut or freed one: roundOf gives the round back, or
// -1 for any other text.
#pragma once

#include <string>

namespace roundvalues {

inline std::u16string roundValue(unsigned round) {
    std::u16string v;
    for (char c : std::to_string(round)) v += static_cast<char16_t>(c);
    v += u':';
    const unsigned length = 1 + round % 97 * 13;
    for (unsigned i = 0; i < length; ++i) v += i % 7 == 3 ? u'\u0416' : static_cast<char16_t>(u'a' + (round + i) % 26);
    return v;
}

inline long roundOf(const std::u16string& v) {
    const size_t colon = v.find(u':');
    if (colon == std::u16string::npos || colon == 0 || colon > 9) return -1;
    unsigned long round = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (v[i] < u'0' || v[i] > u'9') return -1;
        round = round * 10 + (v[i] - u'0');
    }
    return roundValue(static_cast<unsigned>(round)) == v ? static_cast<long>(round) : -1;
}

}  // namespace roundvalues
