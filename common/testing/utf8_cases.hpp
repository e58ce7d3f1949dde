#pragma once

// One table of texts that are or are not valid UTF-8, for every reader of
// outside text that checks it: overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are refused; Khmer, emoji and the edges
// of the valid ranges pass.

#include <string>
#include <vector>

namespace kiv::tables {

struct Utf8Case {
    const char* what;
    std::string text;
    bool valid;
};

inline const std::vector<Utf8Case>& utf8_cases() {
    static const std::vector<Utf8Case> cases = {
        {"empty", "", true},
        {"ASCII", "Computer Lab 1", true},
        {"Khmer", "\xe1\x9e\x97\xe1\x9e\xb6\xe1\x9e\x9f\xe1\x9e\xb6\xe1\x9e\x81\xe1\x9f\x92\xe1\x9e\x98\xe1\x9f\x82\xe1\x9e\x9a", true},
        {"Khmer with a digit", "\xe1\x9e\x94\xe1\x9e\x93\xe1\x9f\x92\xe1\x9e\x91\xe1\x9e\x94\xe1\x9f\x8b\x20\xe1\x9f\xa1", true},
        {"two-byte", "caf\xc3\xa9", true},
        {"emoji", "\xf0\x9f\x98\x80", true},
        {"U+0080, the first two-byte value", "\xc2\x80", true},
        {"U+0800, the first three-byte value", "\xe0\xa0\x80", true},
        {"U+D7FF, below the surrogates", "\xed\x9f\xbf", true},
        {"U+E000, above the surrogates", "\xee\x80\x80", true},
        {"U+FFFD", "\xef\xbf\xbd", true},
        {"U+10000, the first four-byte value", "\xf0\x90\x80\x80", true},
        {"U+10FFFF, the last value", "\xf4\x8f\xbf\xbf", true},
        {"NUL inside", std::string("a\0b", 3), true},
        {"overlong NUL", "\xc0\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong two-byte with C1", "\xc1\xbf", false},
        {"overlong three-byte", "\xe0\x80\xaf", false},
        {"overlong three-byte, top", "\xe0\x9f\xbf", false},
        {"overlong four-byte", "\xf0\x80\x80\xaf", false},
        {"overlong four-byte, top", "\xf0\x8f\xbf\xbf", false},
        {"high surrogate", "\xed\xa0\x80", false},
        {"low surrogate", "\xed\xbf\xbf", false},
        {"surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", false},
        {"U+110000", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"five-byte form", "\xf8\x88\x80\x80\x80", false},
        {"six-byte form", "\xfc\x84\x80\x80\x80\x80", false},
        {"FE", "\xfe", false},
        {"FF", "\xff", false},
        {"FF after text", "lab\xff", false},
        {"stray continuation", "\x80", false},
        {"stray continuation after text", "ok\xbf", false},
        // Lone bytes that a lax reader takes for U+00A0 and U+0085, both spaces.
        {"lone A0", "a\xa0", false},
        {"lone 85", "\x85" "a", false},
        {"truncated two-byte", "\xc3", false},
        {"truncated two-byte before text", "\xc3" "a", false},
        {"truncated three-byte", "\xe1\x9e", false},
        {"truncated four-byte", "\xf0\x9f\x98", false},
        {"truncated at the end of Khmer", "\xe1\x9e\x94\xe1\x9e", false},
        {"address with an overlong colon", "1.2.3.4:\xc0\x80", false},
    };
    return cases;
}

}  // namespace kiv::tables
