/*
 * Each rule is a matcher that returns the length of a match at a position. replaceAll walks the
 * text, writing the mask in place of a match and copying any other character. The passes run
 * links, then UUIDs, then long key-like runs, each on the previous output.
 */
#include "diag/redact.h"

#include <cctype>

namespace zk {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' ||
           c == '/' || c == '=';
}

bool matchNoCase(std::string_view s, size_t at, std::string_view word) {
    // Callers pass at below s.size(), so the difference is the characters left; word must be lower
    // case, since only s is folded.
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
    return true;
}

// Length of a link starting at 'at', or 0.
size_t linkAt(std::string_view s, size_t at) {
    static constexpr std::string_view schemes[] = {"https", "http", "vless", "hysteria2",
                                                   "hy2",   "ss",   "trojan", "vmess"};
    for (std::string_view scheme : schemes) {
        if (!matchNoCase(s, at, scheme)) continue;
        size_t p = at + scheme.size();
        if (s.substr(p, 3) != "://") continue;
        p += 3;
        // A link runs to the next white space, trailing punctuation included; a scheme with
        // nothing after :// is no link.
        size_t end = p;
        while (end < s.size() && !isSpace(s[end])) ++end;
        if (end > p) return end - at;
    }
    return 0;
}

// Length of a UUID starting at 'at', or 0.
size_t uuidAt(std::string_view s, size_t at) {
    // Groups of 8-4-4-4-12 hex digits give a length of 36; what follows is not checked.
    static constexpr int groups[] = {8, 4, 4, 4, 12};
    size_t p = at;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (p >= s.size() || s[p] != '-') return 0;
            ++p;
        }
        for (int i = 0; i < groups[g]; ++i, ++p)
            if (p >= s.size() || !isHex(s[p])) return 0;
    }
    return p - at;
}

size_t keyAt(std::string_view s, size_t at) {
    size_t end = at;
    while (end < s.size() && isKeyChar(s[end])) ++end;
    // Runs shorter than 32 give 0, so the walk copies one character and tries again at the next
    // one; a 40-character base64 run becomes a single mask.
    return end - at >= 32 ? end - at : 0;
}

template <class Match>
std::string replaceAll(std::string_view s, Match match, std::string_view with) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        // A match is never empty, so the position always moves forward.
        if (size_t n = match(s, i)) {
            out += with;
            i += n;
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

std::string redact(std::string_view text) {
    std::string a = replaceAll(text, linkAt, "<已隐藏链接>");
    std::string b = replaceAll(a, uuidAt, "<已隐藏>");
    return replaceAll(b, keyAt, "<已隐藏>");
}

}  // namespace zk
