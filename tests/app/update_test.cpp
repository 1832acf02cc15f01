/*
 * Table tests for helpers that take values and return results without side effects. They cover
 * version ordering in update, country names in ipcheck, and in diag the parsing of HTTP and RFC
 * 3339 dates. They also cover the rules that turn a line's delay, the clock skew and the days left
 * on the plan into pass, warn or fail items.
 */
#include <optional>
#include <gtest/gtest.h>

#include "ipcheck/ipcheck.h"
#include "update/update.h"

namespace zk {
namespace {

// Parts compare as numbers, so 3.0.2 is less than 3.0.10. A version with fewer or extra trailing
// parts is not less in either direction. Versions with a leading "v" or a "-beta" suffix do not
// count as greater here, and the empty version is less than 0.0.1.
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

// Known upper-case codes map to names; unknown, lower-case and empty codes come back unchanged.
TEST(IpCheck, CountryNames) {
    struct Case {
        const char* code;
        const char* name;
    } cases[] = {{"HK", "中国香港"}, {"JP", "日本"}, {"AU", "澳大利亚"}, {"BR", "BR"}, {"hk", "hk"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(ipcheck::countryName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace zk

#include "diag/diag.h"

namespace zk {
namespace {

// The three HTTP date forms must all give the same Unix time, while an unknown month or a zone
// other than GMT gives no value.
TEST(Diag, HttpDates) {
    const int64_t t = 784111777;  // 1994-11-06 08:49:37 UTC
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", t},
        {"Sunday, 06-Nov-94 08:49:37 GMT", t},
        {"Sun Nov  6 08:49:37 1994", t},
        {"Wed, 16 Dec 2026 08:00:00 GMT", 1797408000},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::parseHTTPDate(c.text), c.want) << c.text;
}

// The plan's end as the service writes it. Numbers the fuzzer sent once
// overflowed the arithmetic (an hour of 125601281 in the offset); fields out
// of their range are no date.
TEST(Diag, PlanEndDates) {
    const int64_t t = 1814313600;  // 2027-06-30 00:00:00 UTC
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    } cases[] = {
        {"2027-06-30T00:00:00Z", t},
        {"2027-06-30T08:00:00+08:00", t},
        {"2027-06-29T19:30:00-04:30", t},
        {"2027-06-30T00:00:00.123Z", t},
        {"2027-06-30", std::nullopt},
        {"2027-13-30T00:00:00Z", std::nullopt},
        {"2027-06-30T24:00:00Z", std::nullopt},
        {"2027-06-30T08:00:01+125601281:49", std::nullopt},
        {"2027-06-30T08:00:00+99:00", std::nullopt},
        {"2027-06-30T2147483647:00:00Z", std::nullopt},
        {"99999999999-06-30T00:00:00Z", std::nullopt},
    };
    // The offset is applied to reach UTC. 08:00+08:00 on the 30th and 19:30-04:30 on the 29th both
    // give midnight on the 30th, and fractional seconds are dropped. A date alone, month 13, hour
    // 24, an offset hour of 99 and oversize years or hours give nothing.
    for (const auto& c : cases) EXPECT_EQ(diag::parseRFC3339(c.text), c.want) << c.text;
}

// lineItem trims the region and labels a line by its index and count: the first of several, the
// others and a lone line each get their own name. A delay up to 600 ms passes, 601 warns, and -1
// fails.
TEST(Diag, ItemRules) {
    struct Line {
        size_t index, count;
        int64_t delay;
        const char* name;
        const char* status;
        const char* detail;
    } lines[] = {
        {0, 3, 120, "主线路 · 香港", "pass", "连接成功 · 120 毫秒"},
        {1, 3, 600, "备用线路 · 香港", "pass", "连接成功 · 600 毫秒"},
        {2, 3, 601, "备用线路 · 香港", "warn", "延迟较高 · 601 毫秒，仍可使用"},
        {0, 1, -1, "线路 香港", "fail", "连接失败"},
    };
    for (const auto& l : lines) {
        DiagItem it = diag::lineItem(l.index, l.count, "  香港 ", l.delay);
        EXPECT_EQ(it.Name, l.name);
        EXPECT_EQ(it.Status, l.status) << l.delay;
        EXPECT_EQ(it.Detail, l.detail);
    }
    struct Clock {
        int64_t skew;
        const char* status;
    } clocks[] = {{0, "pass"}, {30, "pass"}, {31, "warn"}, {90, "warn"}, {91, "fail"}};
    // Skew up to 30 seconds passes, 31 to 90 warns, and above 90 fails with advice to sync the
    // clock.
    for (const auto& c : clocks) EXPECT_EQ(diag::clockItem(c.skew).Status, c.status) << c.skew;
    EXPECT_EQ(diag::clockItem(91).Detail, "系统时间误差 91 秒，会导致连不上。请在 Windows 设置里点「立即同步」时间");

    const int64_t now = 1800000000;
    // daysUntil rounds up: 2 hours ahead is 1 day, 3 days and 1 hour is 4, and an end already past
    // is 0.
    EXPECT_EQ(diag::daysUntil(now + 2 * 3600, now), 1);
    EXPECT_EQ(diag::daysUntil(now + 3 * 86400 + 3600, now), 4);
    EXPECT_EQ(diag::daysUntil(now - 10, now), 0);
    // One day left warns and four pass; zero days still yields a plan-valid detail showing 0.
    EXPECT_EQ(diag::planItem(1).Status, "warn");
    EXPECT_EQ(diag::planItem(4).Status, "pass");
    EXPECT_EQ(diag::planItem(0).Detail, "套餐有效，还剩 0 天");
}

}  // namespace
}  // namespace zk
