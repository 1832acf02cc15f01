// One-click diagnostics: the checks a support agent would ask about, as
// items for the page and a redacted plain-text report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zk {

struct DiagItem {
    std::string Key;
    std::string Name;
    std::string Status;  // "pass", "warn", "fail" or "skip"
    std::string Detail;
};

struct DiagResult {
    std::vector<DiagItem> Items;
    std::string Report;
    int64_t Pass = 0;
    int64_t Warn = 0;
    int64_t Fail = 0;
};

json::OJson toJson(const DiagResult& r);

namespace diag {

// An HTTP date in any of the three forms HTTP allows, as seconds since the
// epoch (UTC).
std::optional<int64_t> parseHTTPDate(std::string_view text);
// An RFC 3339 date and time, as the account service writes a plan's end, as
// seconds since the epoch (UTC).
std::optional<int64_t> parseRFC3339(std::string_view text);

// The item rules, open for tests.
DiagItem lineItem(size_t index, size_t count, const std::string& name, int64_t delayMs);
DiagItem clockItem(int64_t skewSeconds);
DiagItem planItem(int64_t daysLeft);
// Days until end: hours left divided by 24, raised to the next whole number.
int64_t daysUntil(int64_t endSeconds, int64_t nowSeconds);

}  // namespace diag
}  // namespace zk
