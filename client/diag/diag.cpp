/*
 * Runs the one-click diagnostics for App and turns them into page items and a text report.
 * Diagnose walks a fixed sequence of checks and appends a DiagItem for each: TCP reach and DNS for
 * the service host, line delays and mode when connected, clock skew from the Date header of a HEAD
 * request to the service, and the account plan. The rules that choose a status from a number live
 * in diag:: so tests can call them. The date parsers build seconds since the epoch through
 * daysFromCivil, without the C library's time zone handling. At the end the items are written into
 * a report under a header of client and settings, counted by status, and the whole report is
 * passed through redact.
 */
#include "diag/diag.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include "app/app.h"
#include "base/clock.h"
#include "base/strings.h"
#include "diag/redact.h"
#include "net/net.h"
#include "net/settings.h"

namespace zk {

json::OJson toJson(const DiagResult& r) {
    json::OJson items = json::OJson::array();
    for (const DiagItem& i : r.Items)
        items.push_back(json::OJson{{"key", i.Key}, {"name", i.Name}, {"status", i.Status}, {"detail", i.Detail}});
    json::OJson j;
    j["items"] = items;
    j["report"] = r.Report;
    j["pass"] = r.Pass;
    j["warn"] = r.Warn;
    j["fail"] = r.Fail;
    return j;
}

namespace diag {

namespace {

// The pattern must hold exactly one %lld; output longer than 255 bytes is cut.
std::string fmt(const char* pattern, int64_t n) {
    char buf[256];
    std::snprintf(buf, sizeof buf, pattern, static_cast<long long>(n));
    return buf;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // The year is shifted so that it starts in March and the leap day falls last. For 1970-01-01:
    // y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    // For negative years this division floors toward minus infinity instead of truncating toward
    // zero.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Only the exact English three-letter names match, case-sensitively; anything else gives 0.
int monthOf(std::string_view m) {
    static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (m == names[i]) return i + 1;
    return 0;
}

}  // namespace

std::optional<int64_t> parseHTTPDate(std::string_view text) {
    std::string s(text);
    char wd[16] = {}, mon[4] = {}, zone[4] = {};
    // The %n count must equal the text length, so trailing characters reject a form; the buffers
    // are one byte larger than their field widths.
    int d = 0, y = 0, hh = 0, mm = 0, ss = 0, n = 0;
    // IMF fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wd, &d, mon, &y, &hh, &mm, &ss, zone, &n) == 8 &&
        static_cast<size_t>(n) == s.size() && std::string_view(zone) == "GMT") {
    } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wd, &d, mon, &y, &hh, &mm, &ss, zone, &n) == 8 &&
               static_cast<size_t>(n) == s.size() && std::string_view(zone) == "GMT") {
        // RFC 850: a two-digit year; read as within 50 years of now, as HTTP asks.
        y += y < 70 ? 2000 : 1900;
    } else if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wd, mon, &d, &hh, &mm, &ss, &y, &n) == 7 &&
               static_cast<size_t>(n) == s.size()) {
        // asctime: Sun Nov  6 08:49:37 1994
    } else {
        return std::nullopt;
    }
    int m = monthOf(mon);
    // Only the 1–31 day range is checked, and a second of 60 is allowed for a leap second.
    if (!m || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    // For "Sun, 06 Nov 1994 08:49:37 GMT" this gives 9075 days * 86400 + 31777 = 784111777.
    return daysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

std::optional<int64_t> parseRFC3339(std::string_view text) {
    // The date and time parse like an IMF date once reshaped. The service
    // writes the text: field widths keep every number small, and a field
    // out of its range makes it no date.
    std::string e(text);
    int y, mo, d, hh, mi, ss;
    // Only the leading date and time are read; a fraction or a trailing Z is left to the zone
    // search below.
    if (std::sscanf(e.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &hh, &mi, &ss) != 6) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || hh < 0 || hh > 23 || mi < 0 || mi > 59 || ss < 0 || ss > 60)
        return std::nullopt;
    int64_t end = daysFromCivil(y, mo, d) * 86400 + hh * 3600 + mi * 60 + ss;
    // The search starts at index 19, past the date's own hyphens; no sign found means the time is
    // taken as UTC, as with Z.
    size_t tz = e.find_first_of("+-", 19);
    if (tz != std::string::npos) {
        int oh = 0, om = 0, n = 0;
        // The offset must run to the end of the text, and its hours and minutes must be in range.
        if (std::sscanf(e.c_str() + tz + 1, "%2d:%2d%n", &oh, &om, &n) != 2 || tz + 1 + n != e.size() || oh < 0 ||
            oh > 23 || om < 0 || om > 59)
            return std::nullopt;
        // A + offset is ahead of UTC, so it is subtracted: 08:00+08:00 becomes 00:00 UTC, 28800
        // seconds less.
        end -= (e[tz] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    }
    return end;
}

DiagItem lineItem(size_t index, size_t count, const std::string& name, int64_t delayMs) {
    DiagItem it{"line", "", "", ""};
    std::string n = trimSpace(name);
    // Index 0 is labelled the main line only when there are several lines; a single line gets the
    // plain label.
    it.Name = index > 0 ? "备用线路 · " + n : count > 1 ? "主线路 · " + n : "线路 " + n;
    // Below 0 fails, up to 600 ms passes, and above that warns: 600 passes and 601 warns.
    if (delayMs < 0) it.Status = "fail", it.Detail = "连接失败";
    else if (delayMs <= 600) it.Status = "pass", it.Detail = fmt("连接成功 · %lld 毫秒", delayMs);
    else it.Status = "warn", it.Detail = fmt("延迟较高 · %lld 毫秒，仍可使用", delayMs);
    return it;
}

DiagItem clockItem(int64_t skew) {
    DiagItem it{"time", "时间同步", "", ""};
    // The skew is an absolute count of seconds: 30 or less passes, 31 to 90 warns, and above 90
    // fails.
    if (skew > 90) it.Status = "fail", it.Detail = fmt("系统时间误差 %lld 秒，会导致连不上。请在 Windows 设置里点「立即同步」时间", skew);
    else if (skew <= 30) it.Status = "pass", it.Detail = fmt("系统时间误差 %lld 秒", skew);
    else it.Status = "warn", it.Detail = fmt("系统时间误差 %lld 秒，建议同步时间", skew);
    return it;
}

int64_t daysUntil(int64_t end, int64_t now) {
    double hours = static_cast<double>(end - now) / 3600.0;
    // The ceiling turns any part of a day into a whole day: 1 hour left gives 1, exactly 48 hours
    // gives 2, and -30 hours gives -1.
    return static_cast<int64_t>(std::ceil(hours / 24.0));
}

DiagItem planItem(int64_t days) {
    // Three days or fewer warn, zero and negative counts included.
    return DiagItem{"acct", "账号与套餐", days <= 3 ? "warn" : "pass", fmt("套餐有效，还剩 %lld 天", days)};
}

}  // namespace diag

namespace {

// "host" or "host:port" (tests point the service at loopback ports).
std::pair<std::string, int> hostPort(const std::string& h) {
    size_t colon = h.rfind(':');
    if (colon != std::string::npos && h.find(']') == std::string::npos && h.find(':') == colon)
        return {h.substr(0, colon), std::atoi(h.c_str() + colon + 1)};
    return {h, 443};
}

std::string localStamp() {
    std::time_t t = std::time(nullptr);
    std::tm local = localTm(t), utc = utcTm(t);
    // The offset is the difference in minutes between the local and UTC clock readings, with the
    // day difference covering midnight: local 01:30 the next day against UTC 17:30 gives 1440-960
    // = 480, printed as +0800.
    int64_t offset = (diag::daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) -
                      diag::daysFromCivil(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday)) * 1440 +
                     (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02lld%02lld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  static_cast<long long>(std::llabs(offset) / 60), static_cast<long long>(std::llabs(offset) % 60));
    return buf;
}

}  // namespace

DiagResult App::Diagnose() {
    using namespace std::chrono;
    DiagResult r;
    const std::string service = net::settings().serviceHost;
    auto [host, port] = hostPort(service);

    auto start = steady_clock::now();
    // A truthy result from tcpConnect is a failure; the else branch times the successful connect.
    if (net::tcpConnect(host, port, seconds(6))) {
        r.Items.push_back({"net", "本机网络", "fail", "连不上互联网，请检查网线、Wi-Fi 或路由器"});
    } else {
        auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
        char buf[128];
        std::snprintf(buf, sizeof buf, "网络正常，可以访问互联网（%lld 毫秒）", static_cast<long long>(ms));
        r.Items.push_back({"net", "本机网络", "pass", buf});
    }

    // Sockets are initialised before getaddrinfo, which Winsock requires on Windows.
    net::initSockets();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        r.Items.push_back({"dns", "DNS", "fail", "域名解析失败，可以点「一键修复网络」后再试"});
    } else {
        r.Items.push_back({"dns", "DNS", "pass", "域名解析正常"});
    }
    // res is freed whenever it was set, including on the failure branch.
    if (res) freeaddrinfo(res);

    bool on;
    std::string mode;
    {
        // state and mode are copied under mu, so the slow checks below run without holding the
        // lock.
        std::lock_guard lock(mu);
        on = state == "on";
        mode = S.Mode;
    }
    if (!on) {
        r.Items.push_back({"lines", "线路", "skip", "未连接，跳过线路检测（连接后再诊断可以测线路）"});
    } else {
        // The delays are refreshed first, so Nodes returns fresh figures; one item is added per
        // node.
        TestDelays();
        std::vector<NodeView> nodes = Nodes();
        for (size_t i = 0; i < nodes.size(); ++i)
            r.Items.push_back(diag::lineItem(i, nodes.size(), nodes[i].Name, nodes[i].Delay));
    }

    const char* modeName = "系统代理 / 全局模式";
    if (!on) r.Items.push_back({"mode", modeName, "skip", "未连接"});
    else if (mode == "global" && P.TunUp()) r.Items.push_back({"mode", modeName, "pass", "全局模式运行中，虚拟网卡正常"});
    else if (mode == "global") r.Items.push_back({"mode", modeName, "warn", "全局模式没开起来，已用系统代理代替（可能被杀毒软件拦截）"});
    else if (P.SystemProxyOurs()) r.Items.push_back({"mode", modeName, "pass", "仅浏览器模式，系统代理已设置"});
    else r.Items.push_back({"mode", modeName, "fail", "系统代理被其他软件改掉了，可以点「一键修复网络」"});

    net::Options o;
    o.timeout = seconds(8);
    net::Client clock(o);
    net::Request head;
    head.method = "HEAD";
    head.url = "https://" + service + "/api/health";
    // With no response the time check is skipped; a response whose Date does not parse adds no
    // time item at all.
    if (auto resp = clock.Do(head); !resp) {
        r.Items.push_back({"time", "时间同步", "skip", "无法获取标准时间"});
    } else if (auto t = diag::parseHTTPDate(resp->headers.get("Date"))) {
        double now = duration<double>(system_clock::now().time_since_epoch()).count();
        // The skew is the absolute difference, truncated to whole seconds.
        r.Items.push_back(diag::clockItem(static_cast<int64_t>(std::fabs(now - static_cast<double>(*t)))));
    }

    if (auto me = Account(true); !me) {
        r.Items.push_back({"acct", "账号与套餐", "fail", me.error().text()});
    } else if (!me->Plan.Active) {
        r.Items.push_back({"acct", "账号与套餐", "fail", "套餐未开通或已到期"});
    } else if (me->Plan.ExpireAt) {
        if (auto end = diag::parseRFC3339(*me->Plan.ExpireAt)) {
            int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
            r.Items.push_back(diag::planItem(diag::daysUntil(*end, now)));
        }
    }

    Settings s = settings();
    std::string report = "KestravaVPN 诊断报告\n时间：" + localStamp() + "\n客户端：" + std::string(clientSystem) + " " +
                         std::string(clientVersion) +
                         "\n系统：" + P.OSLabel() + "\n";
    for (const std::string& line : P.ReportLines()) report += line + "\n";
    report += std::string("模式：") + (s.Mode == "global" ? "全局" : "仅浏览器") + "  国内直连：" +
              (s.CNDirect ? "true" : "false") + "  断线保护：" + (s.KillSwitch ? "true" : "false") +
              "  应用分流：" + (s.SplitOnly ? "true" : "false") + "\n\n";
    for (const DiagItem& it : r.Items) {
        // Any status other than the three named ones is reported as skipped; the bools add 0 or 1
        // to each count.
        const char* word = it.Status == "pass" ? "正常" : it.Status == "warn" ? "注意" : it.Status == "fail" ? "异常" : "跳过";
        report += std::string("[") + word + "] " + it.Name + "：" + it.Detail + "\n";
        r.Pass += it.Status == "pass";
        r.Warn += it.Status == "warn";
        r.Fail += it.Status == "fail";
    }
    // The whole report is redacted, including error texts that came from the service.
    r.Report = redact(report);
    return r;
}

}  // namespace zk
