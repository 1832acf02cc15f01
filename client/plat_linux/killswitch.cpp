// The kill switch: a table of our own in nftables (family inet) whose output
// chain drops what leaves the machine, except loopback, the core's TUN
// device, the node servers' addresses, name resolution, address assignment
// and answers to connections that came in. Any other table's accept cannot
// let a packet past our drop. killswitch.json exists exactly while the kill
// switch is engaged; it is written before the table is made.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nftables/libnftables.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "mihomocfg/mihomocfg.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

using namespace linux_util;

namespace {

std::string statePath(const std::string& dataDir) { return files::join(dataDir, "killswitch.json"); }

void freeNft(nft_ctx* c) { nft_ctx_free(c); }
using UniqueNft = unique_any<nft_ctx*, freeNft>;

// Runs an nft script as one transaction: all of it takes effect or none.
Error nft(const std::string& script) {
    UniqueNft ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) return Error("nft: no context");
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    if (nft_run_cmd_from_buffer(ctx.get(), script.c_str()) == 0) return {};
    const char* err = nft_ctx_get_error_buffer(ctx.get());
    std::string text = trimSpace(err ? err : "");
    // The first line says what went wrong; the rest repeats the script.
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return Error("nft: " + (text.empty() ? std::string("failed") : text));
}

std::string nowRFC3339() {
    std::time_t t = std::time(nullptr);
    std::tm local = localTm(t);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out = buf;
    // %z gives +0800; RFC 3339 wants +08:00, or Z for UTC.
    if (out.ends_with("+0000")) return out.substr(0, out.size() - 5) + "Z";
    if (out.size() > 2) out.insert(out.size() - 2, ":");
    return out;
}

// A state file is written beside it first; a crash before the rename
// leaves that temporary file, and nothing in the firewall changed yet.
void removeStrayTemps(const std::string& dataDir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(files::path(dataDir), ec)) {
        if (files::utf8(e.path().filename()).starts_with("killswitch.json.tmp-")) files::remove(files::utf8(e.path()));
    }
}

// Only literal addresses reach the script: a name or anything else would
// be nft syntax of somebody else's choosing.
void splitAddrs(const std::vector<std::string>& addrs, std::set<std::string>& v4, std::set<std::string>& v6) {
    for (const std::string& a : addrs) {
        unsigned char buf[16];
        char norm[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET, a.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, norm, sizeof norm))
            v4.insert(norm);
        else if (inet_pton(AF_INET6, a.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, norm, sizeof norm))
            v6.insert(norm);
        else if (!a.empty())
            log::line("killswitch: not an address, left out:", a);
    }
}

std::string elements(const std::set<std::string>& addrs) {
    std::string out;
    for (const std::string& a : addrs) out += (out.empty() ? "" : ", ") + a;
    return out;
}

// Makes the table anew, in one transaction with the removal of any older
// table of that name.
std::string engageScript(const std::string& table, const std::vector<std::string>& servers) {
    std::set<std::string> v4, v6;
    splitAddrs(servers, v4, v6);
    std::string s = "table inet " + table + " {}\n" + "delete table inet " + table + "\n" + "table inet " + table +
                    " {\n"
                    "  set servers4 { type ipv4_addr; " +
                    (v4.empty() ? "" : "elements = { " + elements(v4) + " }; ") +
                    "}\n"
                    "  set servers6 { type ipv6_addr; " +
                    (v6.empty() ? "" : "elements = { " + elements(v6) + " }; ") +
                    "}\n"
                    "  chain output {\n"
                    "    type filter hook output priority filter; policy drop;\n"
                    "    oifname \"lo\" accept\n"
                    "    oifname \"" + std::string(mihomocfg::kTunDevice) + "\" accept\n"
                    "    ip daddr @servers4 accept\n"
                    "    ip6 daddr @servers6 accept\n"
                    "    ct direction reply accept\n"
                    "    meta l4proto { tcp, udp } th dport 53 accept\n"
                    "    udp sport 68 udp dport 67 accept\n"
                    "    udp dport 547 accept\n"
                    "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
                    "  }\n"
                    "}\n";
    return s;
}

}  // namespace

bool LinuxPlatform::tableExists() {
    if (!opts_.systemChanges) return false;
    return !nft("list table inet " + opts_.nftTable);
}

Error LinuxPlatform::dropTable() {
    // Adding an empty table first makes the delete succeed whether or not
    // the table was there.
    Error err = nft("table inet " + opts_.nftTable + " {}\ndelete table inet " + opts_.nftTable + "\n");
    if (!err && tableExists()) return Error("nft: table " + opts_.nftTable + " still there");
    return err;
}

bool LinuxPlatform::KillSwitchActive() { return files::exists(statePath(opts_.dataDir)); }

Error LinuxPlatform::KillSwitchEngage(const std::vector<std::string>&, const std::vector<std::string>& servers) {
    if (!opts_.systemChanges) return notSupported("kill switch");
    std::lock_guard lock(ksMu_);
    std::string state = statePath(opts_.dataDir);
    if (files::exists(state)) return {};
    removeStrayTemps(opts_.dataDir);
    json::OJson st;
    st["table"] = "inet " + opts_.nftTable;
    st["servers"] = servers;
    st["at"] = nowRFC3339();
    // Written and flushed before the table is made: from here on a crash
    // leaves a state that the next release or start-up undoes.
    if (Error err = files::writeAtomic(state, json::dump(st))) return err;
    // The programs are allowed by address instead: nftables cannot tell
    // which program sends a packet.
    if (Error err = nft(engageScript(opts_.nftTable, servers))) {
        // One transaction: nothing of it took effect, so not engaged either.
        files::remove(state);
        return err;
    }
    return {};
}

Error LinuxPlatform::releaseLocked() {
    std::string state = statePath(opts_.dataDir);
    removeStrayTemps(opts_.dataDir);
    if (!files::exists(state)) return {};
    // The state goes only once the table really is gone.
    if (Error err = dropTable()) return err;
    return files::remove(state);
}

Error LinuxPlatform::KillSwitchRelease() {
    std::lock_guard lock(ksMu_);
    return releaseLocked();
}

Error LinuxPlatform::releaseLeftovers(bool* found) {
    std::lock_guard lock(ksMu_);
    if (found) *found = false;
    removeStrayTemps(opts_.dataDir);
    if (files::exists(statePath(opts_.dataDir)) || !tableExists()) return {};
    if (found) *found = true;
    log::line("killswitch: table left without a state file; removing it");
    return dropTable();
}

bool LinuxPlatform::TunUp() {
    // Asked through a socket rather than /sys, which shows the namespace it
    // was mounted in, not necessarily ours.
    struct if_nameindex* list = if_nameindex();
    if (!list) return false;
    bool up = false;
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (struct if_nameindex* i = list; sock >= 0 && i->if_index != 0; ++i) {
        if (lowerAscii(i->if_name) != "zelkor") continue;
        ifreq req{};
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", i->if_name);
        if (ioctl(sock, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP)) up = true;
    }
    if (sock >= 0) ::close(sock);
    if_freenameindex(list);
    return up;
}

}  // namespace zk
