// Small text helpers shared by the modules.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace zk {

// Without white space (ASCII) at both ends.
inline std::string trimSpace(std::string_view s) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    size_t b = 0, e = s.size();
    while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// ASCII letters in lower case; other bytes unchanged.
inline std::string lowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace zk
