#include <gtest/gtest.h>

#include "ipcheck/ipcheck.h"
#include "update/update.h"

namespace zk {
namespace {

TEST(Update, VersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"3.0.2", "3.0.10", true},  {"3.0.2", "3.0.2.1", false}, {"3.0.2", "3.1", true},
        {"3.0.2", "3.0", false},    {"3.0.2", "v3.1.0", false},  {"3.0.2", "3.0.2", false},
        {"3.0.2", "4", true},       {"3.0.2", "3-beta.9", false}, {"", "0.0.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(update::verLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(IpCheck, CountryNames) {
    struct Case {
        const char* code;
        const char* name;
    } cases[] = {{"HK", "中国香港"}, {"JP", "日本"}, {"AU", "澳大利亚"}, {"BR", "BR"}, {"hk", "hk"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(ipcheck::countryName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace zk
