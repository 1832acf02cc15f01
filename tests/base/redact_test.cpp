/*
 * Checks redact against a table. Links with a scheme become the link marker, and UUIDs and runs of
 * 32 or more letters and digits become the shorter marker. Ordinary text, including a 31-character
 * run, passes through unchanged.
 */
#include "diag/redact.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

TEST(Redact, ThreePatternsInOrder) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"sub: HTTPS://sub.example.com/api?token=abc next", "sub: <已隐藏链接> next"},
        {"vless://uuid@host:443?x=y#name\tend", "<已隐藏链接>\tend"},
        {"Hy2://a hysteria2://b ss://c trojan://d vmess://e", "<已隐藏链接> <已隐藏链接> <已隐藏链接> <已隐藏链接> <已隐藏链接>"},
        {"bass://x", "ba<已隐藏链接>"},
        {"http:// alone", "http:// alone"},
        {"id 0e3e5b3a-0000-4000-8000-ABCDEF000001.", "id <已隐藏>."},
        {"key ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 end", "key <已隐藏> end"},
        {"short ABCDEFGHIJKLMNOPQRSTUVWXYZ01234 end", "short ABCDEFGHIJKLMNOPQRSTUVWXYZ01234 end"},
        {"hwid 0123456789abcdef0123456789abcdef", "hwid <已隐藏>"},
        {"节点 香港 01 延迟 120ms", "节点 香港 01 延迟 120ms"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;
}

TEST(Redact, LargeInputIsOnePass) {
    // 8 MiB of one letter is one long run, so the whole text collapses into a single marker.
    std::string big(8 << 20, 'a');
    EXPECT_EQ(redact(big), "<已隐藏>");
}

}  // namespace
}  // namespace zk
