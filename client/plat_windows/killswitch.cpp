// The kill switch: outbound traffic blocked by the firewall's default
// policy, with allow rules for our programs, the local network, DNS and
// DHCP. killswitch.json holds the previous policy; it exists exactly while
// the kill switch is engaged.
#include <winsock2.h>
#include <iphlpapi.h>

#include <ctime>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

namespace {

struct Profile {
    const char* key;    // registry key name
    const char* netsh;  // netsh profile name
};
constexpr Profile kProfiles[] = {
    {"DomainProfile", "domainprofile"},
    {"StandardProfile", "privateprofile"},
    {"PublicProfile", "publicprofile"},
};

const char* netshName(const std::string& key) {
    for (const auto& p : kProfiles)
        if (key == p.key) return p.netsh;
    return nullptr;
}

std::string statePath(const std::string& dataDir) { return files::join(dataDir, "killswitch.json"); }

std::string nowRFC3339() {
    std::tm local = localTm(std::time(nullptr));
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    TIME_ZONE_INFORMATION tz{};
    DWORD mode = GetTimeZoneInformation(&tz);
    long bias = -tz.Bias - (mode == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
    std::string out = buf;
    if (bias == 0) return out + "Z";
    char off[8];
    std::snprintf(off, sizeof off, "%c%02ld:%02ld", bias < 0 ? '-' : '+', std::labs(bias) / 60, std::labs(bias) % 60);
    return out + off;
}

const std::vector<std::string> kAdd{"advfirewall", "firewall", "add",          "rule",
                                    "name=ZELKOR-KS", "dir=out", "action=allow", "enable=yes"};
const std::vector<std::string> kDelete{"advfirewall", "firewall", "delete", "rule", "name=ZELKOR-KS"};

std::vector<std::string> add(std::initializer_list<std::string> more) {
    std::vector<std::string> a = kAdd;
    a.insert(a.end(), more);
    return a;
}

std::string joined(const std::vector<std::string>& errs) {
    std::string out;
    for (const auto& e : errs) out += (out.empty() ? "" : "; ") + e;
    return out;
}

}  // namespace

bool winPlat::KillSwitchActive() { return files::exists(statePath(dataDir_)); }

Error winPlat::KillSwitchEngage(const std::vector<std::string>& programs, const std::vector<std::string>&) {
    std::lock_guard lock(mu_);
    std::string state = statePath(dataDir_);
    if (files::exists(state)) return {};

    json::OJson profiles = json::OJson::object();
    std::vector<std::pair<std::string, uint64_t>> recorded;  // key, inbound
    bool anyOn = false;
    for (const auto& p : kProfiles) {
        std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\" +
                            win::wide(p.key);
        auto key = winreg::open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE);
        if (!key) continue;
        uint64_t in = winreg::num(key.get(), L"DefaultInboundAction");
        uint64_t out = winreg::num(key.get(), L"DefaultOutboundAction");
        if (winreg::num(key.get(), L"EnableFirewall") == 1) anyOn = true;
        profiles[p.key] = json::OJson::array({in, out});
        recorded.emplace_back(p.key, in);
    }
    json::OJson st;
    st["profiles"] = profiles;
    st["at"] = nowRFC3339();
    // Written and flushed before the first firewall change: from here on a
    // crash leaves a state that the next release undoes.
    if (Error err = files::writeAtomic(state, json::dump(st))) return err;

    std::vector<std::string> errs;
    auto run = [&](const std::vector<std::string>& args) {
        if (Error err = netsh(args)) errs.push_back(err.text());
    };
    netsh(kDelete);  // rules left by an earlier run
    for (const std::string& prog : programs)
        if (!prog.empty()) run(add({"program=" + prog}));
    run(add({"remoteip=LocalSubnet,127.0.0.0/8"}));
    run(add({"protocol=udp", "remoteport=53"}));
    run(add({"protocol=tcp", "remoteport=53"}));
    run(add({"protocol=udp", "localport=68", "remoteport=67"}));
    for (const auto& [key, in] : recorded)
        run({"advfirewall", "set", netshName(key), "firewallpolicy",
             std::string(in == 1 ? "blockinbound" : "allowinbound") + ",blockoutbound"});
    if (!anyOn) errs.push_back("Windows 防火墙处于关闭状态，断线保护无法生效");
    if (!errs.empty()) return Error(joined(errs));
    return {};
}

Error winPlat::KillSwitchRelease() {
    std::lock_guard lock(mu_);
    std::string state = statePath(dataDir_);
    auto text = files::readAll(state, 1 << 20);
    if (!text) return {};
    json::Json st = json::parse(*text);
    std::vector<std::string> errs;
    if (st.is_object() && st.contains("profiles") && st["profiles"].is_object()) {
        for (auto it = st["profiles"].begin(); it != st["profiles"].end(); ++it) {
            const char* name = netshName(it.key());
            if (!name || !it->is_array() || it->size() != 2) continue;
            auto num = [](const json::Json& v) { return v.is_number_unsigned() || v.is_number_integer() ? v.get<int64_t>() : 0; };
            std::string in = num((*it)[0]) == 1 ? "blockinbound" : "allowinbound";
            std::string out = num((*it)[1]) == 1 ? "blockoutbound" : "allowoutbound";
            if (Error err = netsh({"advfirewall", "set", name, "firewallpolicy", in + "," + out}))
                errs.push_back(err.text());
        }
    }
    netsh(kDelete);
    if (!errs.empty()) return Error(joined(errs));
    files::remove(state);
    return {};
}

bool winPlat::TunUp() {
    ULONG size = 16 * 1024;
    std::string buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return false;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->FriendlyName && _wcsicmp(a->FriendlyName, L"ZELKOR") == 0 && a->OperStatus == IfOperStatusUp)
            return true;
    }
    return false;
}

}  // namespace zk
