// The kill switch: outbound traffic blocked by the firewall's default
// policy, with allow rules for our programs, the local network, DNS and
// DHCP. killswitch.json holds the previous policy; it exists exactly while
// the kill switch is engaged.
#include <winsock2.h>
#include <iphlpapi.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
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

// What a profile does now. A missing value means the firewall's own
// default: inbound blocked, outbound allowed.
struct Policy {
    bool found = false;  // the profile's key could be read
    uint64_t in = 1;     // 1 block
    uint64_t out = 0;
    bool on = false;  // EnableFirewall is 1
};

Policy readPolicy(const Profile& p) {
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\" +
                        win::wide(p.key);
    Policy pol;
    auto key = winreg::open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE);
    if (!key) return pol;
    pol.found = true;
    pol.in = winreg::num(key.get(), L"DefaultInboundAction", 1);
    pol.out = winreg::num(key.get(), L"DefaultOutboundAction", 0);
    pol.on = winreg::num(key.get(), L"EnableFirewall") == 1;
    return pol;
}

std::string policyArg(uint64_t in, uint64_t out) {
    return std::string(in == 1 ? "blockinbound" : "allowinbound") + "," + (out == 1 ? "blockoutbound" : "allowoutbound");
}

// The recorded default actions by registry key name: [inbound, outbound].
using Recorded = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// Nothing when the text is not a state we wrote: then none of it can be
// trusted, and not even which profiles we blocked is known.
std::optional<Recorded> decodeState(const std::string& text) {
    json::Json st = json::parse(text);
    if (!st.is_object() || !st.contains("profiles") || !st["profiles"].is_object()) return std::nullopt;
    Recorded rec;
    for (auto it = st["profiles"].begin(); it != st["profiles"].end(); ++it) {
        const json::Json& v = *it;
        if (!netshName(it.key()) || !v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() ||
            !v[1].is_number_unsigned())
            return std::nullopt;
        rec[it.key()] = {v[0].get<uint64_t>(), v[1].get<uint64_t>()};
    }
    return rec;
}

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

std::string notRestored(const char* netshProfile) {
    return std::string("防火墙设置未能恢复（") + netshProfile + "）";
}

// Whether rules of ours are in the firewall. Only asks; changes nothing.
bool ourRulesExist() {
    ToolRun r = runTool("netsh", {"advfirewall", "firewall", "show", "rule", "name=ZELKOR-KS"});
    return r.ok() && r.output.find("ZELKOR-KS") != std::string::npos;
}

// A state file is written beside it first; a crash before the rename
// leaves that temporary file, and nothing in the firewall changed yet.
void removeStrayTemps(const std::string& dataDir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(files::path(dataDir), ec)) {
        if (files::utf8(e.path().filename()).starts_with("killswitch.json.tmp-")) files::remove(files::utf8(e.path()));
    }
}

// Without a record of the user's own policy: every profile that blocks
// outbound traffic allows it again, its inbound action as it is; our rules
// go. Checked afterwards, since netsh can answer success to a policy that
// does not take effect.
Error unblockAll(winPlat& p) {
    std::vector<std::string> errs;
    for (const auto& prof : kProfiles) {
        Policy pol = readPolicy(prof);
        if (!pol.found || pol.out != 1) continue;
        if (Error err = p.netsh({"advfirewall", "set", prof.netsh, "firewallpolicy", policyArg(pol.in, 0)}))
            errs.push_back(err.text());
    }
    p.netsh(kDelete);
    if (errs.empty()) {
        for (const auto& prof : kProfiles)
            if (readPolicy(prof).out == 1) errs.push_back(notRestored(prof.netsh));
    }
    return errs.empty() ? Error() : Error(joined(errs));
}

}  // namespace

bool winPlat::KillSwitchActive() { return files::exists(statePath(dataDir_)); }

Error winPlat::KillSwitchEngage(const std::vector<std::string>& programs, const std::vector<std::string>&) {
    std::lock_guard lock(mu_);
    std::string state = statePath(dataDir_);
    if (files::exists(state)) return {};
    removeStrayTemps(dataDir_);

    // Rules of ours without a state file: the file of an earlier engage was
    // lost, and a profile that blocks outbound now does so because of us,
    // not because the user chose it. Asked before anything is written.
    bool leftovers = ourRulesExist();
    if (leftovers) log::line("killswitch: rules left without a state file; outbound counted as allowed");
    json::OJson profiles = json::OJson::object();
    std::vector<std::pair<const char*, uint64_t>> recorded;  // netsh name, inbound
    bool anyOn = false;
    for (const auto& p : kProfiles) {
        Policy pol = readPolicy(p);
        if (!pol.found) continue;
        if (pol.on) anyOn = true;
        profiles[p.key] = json::OJson::array({pol.in, leftovers ? 0 : pol.out});
        recorded.emplace_back(p.netsh, pol.in);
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
    for (const auto& [name, in] : recorded)
        run({"advfirewall", "set", name, "firewallpolicy", policyArg(in, 1)});
    if (!anyOn) errs.push_back("Windows 防火墙处于关闭状态，断线保护无法生效");
    if (!errs.empty()) return Error(joined(errs));
    return {};
}

Error winPlat::KillSwitchRelease() {
    std::lock_guard lock(mu_);
    std::string state = statePath(dataDir_);
    removeStrayTemps(dataDir_);
    if (!files::exists(state)) return {};
    std::optional<Recorded> rec;
    if (auto text = files::readAll(state, 1 << 20)) rec = decodeState(*text);
    if (!rec) {
        // Engaged, but what the user had is lost: the network comes back.
        log::line("killswitch: state file unreadable or damaged; allowing outbound on every profile");
        if (Error err = unblockAll(*this)) return err;
    } else {
        std::vector<std::string> errs;
        for (const auto& [key, act] : *rec) {
            if (Error err = netsh({"advfirewall", "set", netshName(key), "firewallpolicy", policyArg(act.first, act.second)}))
                errs.push_back(err.text());
        }
        netsh(kDelete);
        // The state goes only once the firewall really is as recorded.
        if (errs.empty()) {
            for (const auto& prof : kProfiles) {
                auto want = rec->find(prof.key);
                if (want == rec->end()) continue;
                Policy now = readPolicy(prof);
                if (!now.found || (now.in == 1) != (want->second.first == 1) || (now.out == 1) != (want->second.second == 1))
                    errs.push_back(notRestored(prof.netsh));
            }
        }
        if (!errs.empty()) return Error(joined(errs));
    }
    return files::remove(state);
}

Error winPlat::releaseLeftovers(bool* found) {
    std::lock_guard lock(mu_);
    if (found) *found = false;
    removeStrayTemps(dataDir_);
    if (files::exists(statePath(dataDir_)) || !ourRulesExist()) return {};
    if (found) *found = true;
    log::line("killswitch: rules left without a state file; allowing outbound on every profile");
    return unblockAll(*this);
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
