// The HTTP date of the service's answer (the clock check), the plan's end
// date, and redact, which cleans a report before it leaves the machine: no
// link of the schemes it names, no UUID and no run of 32 key characters may
// be left in its output.
#include <cctype>
#include <string>

#include "diag/diag.h"
#include "diag/redact.h"
#include "fuzz_util.h"

using namespace zk;
using fuzz::require;

namespace {

bool keyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' || c == '/' || c == '=';
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void checkRedacted(const std::string& out) {
    size_t run = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        run = keyChar(out[i]) ? run + 1 : 0;
        require(run < 32, "no run of 32 key characters is left", out);
        for (std::string_view scheme : {"https", "http", "vless", "hysteria2", "hy2", "ss", "trojan", "vmess"}) {
            size_t n = scheme.size();
            if (out.size() - i < n + 4) continue;
            bool same = true;
            for (size_t k = 0; k < n && same; ++k)
                same = std::tolower(static_cast<unsigned char>(out[i + k])) == scheme[k];
            require(!same || out.compare(i + n, 3, "://") != 0 || space(out[i + n + 3]), "no link is left", out);
        }
        size_t p = i;
        bool uuid = true;
        for (int g : {8, 4, 4, 4, 12}) {
            if (p != i && (p >= out.size() || out[p++] != '-')) uuid = false;
            for (int k = 0; k < g && uuid; ++k, ++p)
                uuid = p < out.size() && std::isxdigit(static_cast<unsigned char>(out[p]));
        }
        require(!uuid, "no UUID is left", out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    (void)diag::parseHTTPDate(text);
    (void)diag::parseRFC3339(text);
    checkRedacted(redact(text));
    return 0;
}
