/*
 * Quotes arguments for a Windows command line, doubling backslashes only where they come before a
 * quote.
 */
#include "base/process.h"

namespace zk {

std::string windowsCommandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty()) out += ' ';
        // An empty argument still gets quoted, as "", so it is not lost.
        if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
            out += a;
            continue;
        }
        out += '"';
        size_t backslashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                // Backslashes before a quote are doubled and one more escapes the quote, so a\"b
                // becomes a\\\"b.
                out.append(backslashes * 2 + 1, '\\');
                out += '"';
                backslashes = 0;
            } else {
                out.append(backslashes, '\\');
                out += c;
                backslashes = 0;
            }
        }
        out.append(backslashes * 2, '\\');
        out += '"';
    }
    return out;
}

}  // namespace zk
