// Small text helpers shared by the modules.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace zk {

namespace detail {

// White space as UTF-8: the ASCII blanks and the Unicode White_Space
// characters an input method or a copied text may leave around a value
// (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), and U+FEFF, which is not White_Space but comes as an invisible
// byte order mark at the front of text pasted from a file.
// clang-format off
inline constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF",
};
// clang-format on

// The byte length of the white space character at the front (or the end)
// of s, or 0. Each entry begins with an ASCII or a lead byte, which never
// occurs inside a character, so a match never takes part of one.
inline size_t spaceAt(std::string_view s, bool front) {
    for (std::string_view sp : kSpaces)
        if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
    return 0;
}

}  // namespace detail

// Without white space (ASCII and Unicode, see detail::kSpaces) at both ends;
// what lies between stays as it is.
inline std::string trimSpace(std::string_view s) {
    while (size_t n = detail::spaceAt(s, true)) s.remove_prefix(n);
    while (size_t n = detail::spaceAt(s, false)) s.remove_suffix(n);
    return std::string(s);
}

// ASCII letters in lower case; other bytes unchanged.
inline std::string lowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace zk
