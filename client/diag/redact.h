// Cleans a diagnostics report of what looks like a link, an identifier or a
// key before it leaves the machine.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// Replaces, in this order and each on the result of the one before:
//   links of the schemes http(s), vless, hysteria2, hy2, ss, trojan, vmess
//     (any letter case, up to the next white space) by "<已隐藏链接>";
//   UUIDs (any letter case) by "<已隐藏>";
//   runs of 32 or more of [A-Za-z0-9_-+/=] by "<已隐藏>".
// Written as linear scans: a report of any size costs one pass per rule.
std::string redact(std::string_view text);

}  // namespace zk
